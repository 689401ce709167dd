#include "peers/detail/filler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "peers/host_store_testing.h"

namespace marlix::peers::detail {
namespace {

// The user adds hosts while the loop's passes take them: each host is dialled once or is
// still pending, never lost between a pass's rewrite of the pending list and an addition,
// and never handed out twice.
TEST(FillerTest, UserHostsAddedDuringPassesAreEachTakenOnceOrStillPending) {
  testing::TempDir dir;
  const FakeClock clock;
  auto store = testing::openWith(dir.path() / "peers.json", {}, clock);
  ASSERT_TRUE(store);
  PeerTable table(clock);
  HostCacheSchedule schedule;
  LeafRotation rotation;
  const netmode::Mode mode{std::string(netmode::kModeIPv4)};
  const std::atomic<bool> ultrapeer{false};
  const std::atomic<std::int64_t> target{8};
  const Logger logger;
  Filler filler({.table = table,
                 .store = *store,
                 .schedule = schedule,
                 .rotation = rotation,
                 .mode = mode,
                 .act_as_ultrapeer = ultrapeer,
                 .target = target,
                 .logger = logger});

  std::vector<std::string> added;
  for (int i = 1; i <= 100; ++i) {
    added.push_back("198.51.100." + std::to_string(i) + ":6346");
    added.push_back("203.0.113." + std::to_string(i) + ":6346");
  }
  std::atomic<bool> adding{true};
  std::thread user([&] {
    for (const std::string& address : added) filler.AddManual(address);
    adding = false;
  });
  std::map<std::string, int> taken;
  for (;;) {
    const bool last = !adding.load();
    for (const Record& r : filler.List(false, clock.Now(), 8, 8).records) {
      EXPECT_EQ(r.Source, kSourceManual);
      ++taken[r.Address];
    }
    if (last && filler.ManualPending().empty()) break;
  }
  user.join();

  std::vector<std::string> lost_or_repeated;
  for (const std::string& address : added) {
    if (taken[address] != 1) lost_or_repeated.push_back(address);
  }
  EXPECT_EQ(lost_or_repeated, std::vector<std::string>{});
  EXPECT_EQ(taken.size(), added.size());
}

}  // namespace
}  // namespace marlix::peers::detail
