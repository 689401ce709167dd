/*
 * Tests the remembered address against real files in a temporary folder: an address written by one
 * object is read by another, and malformed files are refused until a new confirmation overwrites
 * them.
 */
#include "core/remembered_address.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/temp_dir_testing.h"

namespace marlix::core {
namespace {

TEST(RememberedAddressTest, KeepsTheConfirmedAddressForTheNextRun) {
  marlix::testing::TempDir dir;
  const auto path = dir / std::string(kPublicAddressFileName);
  RememberedAddress first(path);
  // The "?" tells a failed Load from one that succeeds with an empty address.
  EXPECT_EQ(first.Load().value_or("?"), "") << "a missing file is no address";
  ASSERT_TRUE(first.Remember("11.0.0.7", Time{}));
  ASSERT_TRUE(first.Remember("11.0.0.8", Time{}));

  // Shares nothing with the first object but the file, as a new run would.
  RememberedAddress next_run(path);
  EXPECT_EQ(next_run.Load().value_or("?"), "11.0.0.8");
}

TEST(RememberedAddressTest, AFileNotOfItsFormIsNoAddress) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {"not JSON", "{\"version\": 1, \"ipv4\": "},
      {"not an object", "[1]"},
      {"another version", R"({"version": 2, "ipv4": "11.0.0.7"})"},
      {"not an address", R"({"version": 1, "ipv4": "eleven"})"},
      {"an IPv6 address", R"({"version": 1, "ipv4": "2a0b:1a6::1"})"},
      {"a wrong type", R"({"version": 1, "ipv4": 11})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    marlix::testing::TempDir dir;
    const auto path = dir / std::string(kPublicAddressFileName);
    ASSERT_TRUE(WriteFileAtomic(path, AsBytes(c.text)));
    RememberedAddress r(path);
    // These files exist, so Load fails instead of returning an empty address.
    EXPECT_FALSE(r.Load().has_value());
    // The next confirmation replaces it.
    ASSERT_TRUE(r.Remember("11.0.0.7", Time{}));
    EXPECT_EQ(r.Load().value_or("?"), "11.0.0.7");
  }
}

}  // namespace
}  // namespace marlix::core
