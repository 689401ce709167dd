#include "app/detail/settings_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "base/eventually_testing.h"
#include "base/temp_dir_testing.h"

namespace marlix::app::detail {
namespace {
namespace fs = std::filesystem;
using Order = SettingsStore::Order;

// A change whose core apply is slow holds up the next change, not the readers: while the
// first one sits in its apply, the record still reads as stored, and the second waits for it
// without writing anything, then builds on its result. Were the second to copy the record
// during the first one's apply, one of the two would be lost from the file.
TEST(SettingsStoreTest, ChangesQueueBehindASlowApplyWhileReadersGoOn) {
  marlix::testing::TempDir dir;
  const fs::path path = dir.path() / "gui-settings.json";
  const FakeClock clock;
  SettingsStore store(path);
  ASSERT_TRUE(store.Load({}, clock, /*fresh_install=*/true));
  const GUISettings before = store.Get();

  std::promise<void> applying;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto slow = std::async(std::launch::async, [&] {
    return store.Update(
        Order::kLiveFirst, [](GUISettings& s) { s.max_concurrent_downloads = 7; },
        [&](const GUISettings&) -> Result<> {
          applying.set_value();
          if (released.wait_for(marlix::testing::kHangGuard) != std::future_status::ready)
            marlix::testing::AbortOnHang("the held apply");
          return {};
        });
  });
  std::future<void> in_apply = applying.get_future();
  marlix::testing::GetWithinGuard(in_apply, "the first change's apply");

  auto read = std::async(std::launch::async, [&] {
    GUISettings seen;
    store.Read([&](const GUISettings& s) { seen = s; });
    return std::make_pair(store.Get(), seen);
  });
  const auto [got, seen] = marlix::testing::GetWithinGuard(read, "a read during the apply");
  EXPECT_EQ(got, before);
  EXPECT_EQ(seen, before);

  std::atomic<pid_t> second_tid{0};
  auto second = std::async(std::launch::async, [&] {
    second_tid = marlix::testing::CurrentThreadID();
    return store.Update(Order::kFileOnly, [](GUISettings& s) { s.expert_mode = true; });
  });
  ASSERT_TRUE(marlix::testing::Eventually(
      [&] { return second_tid != 0 && marlix::testing::ThreadSleeps(second_tid); }));
  EXPECT_FALSE(marlix::testing::ReadyWithin(second, Duration::zero()));
  EXPECT_FALSE(fs::exists(path)) << "written while the first change was half applied";

  release.set_value();
  const Result<GUISettings> first = marlix::testing::GetWithinGuard(slow, "the first change");
  const Result<GUISettings> then = marlix::testing::GetWithinGuard(second, "the second change");
  ASSERT_TRUE(first);
  ASSERT_TRUE(then);
  EXPECT_EQ(first->max_concurrent_downloads, 7);
  EXPECT_FALSE(first->expert_mode);
  EXPECT_EQ(then->max_concurrent_downloads, 7);
  EXPECT_TRUE(then->expert_mode);
  EXPECT_EQ(store.Get(), *then);
  auto loaded = LoadGUISettings(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->max_concurrent_downloads, 7);
  EXPECT_TRUE(loaded->expert_mode);
}

}  // namespace
}  // namespace marlix::app::detail
