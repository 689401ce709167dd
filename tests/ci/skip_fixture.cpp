// A test binary whose outcome the skip check plants through MARLIX_SKIP_FIXTURE: "pass",
// "skip" (one test skipped, the rest passed) or "skip_and_fail" (one skipped, one failed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string mode() {
  const char* m = std::getenv("MARLIX_SKIP_FIXTURE");
  return m == nullptr ? "pass" : m;
}

TEST(SkipFixture, Passes) { SUCCEED(); }

TEST(SkipFixture, SkipsWhenPlanted) {
  if (mode() == "skip" || mode() == "skip_and_fail") GTEST_SKIP() << "planted skip reason";
}

TEST(SkipFixture, FailsWhenPlanted) {
  if (mode() == "skip_and_fail") ADD_FAILURE() << "planted failure";
}

}  // namespace
