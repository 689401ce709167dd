#include "peers/detail/inbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers::detail {
namespace {

std::shared_ptr<activePeer> inboundEntry() {
  auto e = std::make_shared<activePeer>();
  e->direction = std::string(kDirectionIn);
  return e;
}

// How many of `keys`, reserved at once from as many threads, took a place.
int takenAtOnce(Inbound& inbound, const std::vector<std::string>& keys, int target) {
  std::latch start(static_cast<std::ptrdiff_t>(keys.size()));
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (const std::string& key : keys) {
    threads.emplace_back([&, key] {
      start.arrive_and_wait();
      if (inbound.Reserve(key, inboundEntry(), target) == Inbound::Slot::kTaken) ++taken;
    });
  }
  for (std::thread& t : threads) t.join();
  return taken.load();
}

// Connections arriving together never take more places than there are: the inbound limit,
// the table's target and one place per IP each hold however the reservations interleave.
TEST(InboundTest, ConnectionsArrivingTogetherNeverOverfillTheirPlaces) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    int target;
    int want;
  };
  std::vector<std::string> distinct;
  std::vector<std::string> one_ip;
  for (int i = 1; i <= 8; ++i) {
    distinct.push_back("198.51.100." + std::to_string(i) + ":6346");
    one_ip.push_back("198.51.100.1:" + std::to_string(40000 + i));
  }
  const Case cases[] = {
      {"inbound limit", distinct, kUltrapeerTargetMax, kInboundUltrapeerLimit},
      {"table target", distinct, 1, 1},
      {"one place per IP", one_ip, kUltrapeerTargetMax, 1},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      const FakeClock clock;
      PeerTable table(clock);
      Inbound inbound(table);
      EXPECT_EQ(takenAtOnce(inbound, c.keys, c.target), c.want) << c.name;
      EXPECT_EQ(inbound.ActiveCount(), c.want) << c.name;
    }
  }
}

// A place given back is free again; one whose entry was replaced under the same key is not
// taken from the new holder.
TEST(InboundTest, ReleaseGivesBackOnlyItsOwnPlace) {
  const FakeClock clock;
  PeerTable table(clock);
  Inbound inbound(table);
  const std::string key = "198.51.100.1:40001";
  auto first = inboundEntry();
  ASSERT_EQ(inbound.Reserve(key, first, kUltrapeerTargetMax), Inbound::Slot::kTaken);
  EXPECT_EQ(inbound.Reserve(key, inboundEntry(), kUltrapeerTargetMax), Inbound::Slot::kDuplicateIP);
  first->retiring = true;  // retired; the same key may not be reused while it closes
  EXPECT_EQ(inbound.Reserve(key, inboundEntry(), kUltrapeerTargetMax), Inbound::Slot::kKeyRetiring);
  EXPECT_FALSE(inbound.Confirm(key, *first, "198.51.100.1:6346"));

  inbound.Release(key, first);
  auto second = inboundEntry();
  ASSERT_EQ(inbound.Reserve(key, second, kUltrapeerTargetMax), Inbound::Slot::kTaken);
  inbound.Release(key, first);  // a late second release of the old entry
  EXPECT_TRUE(inbound.Confirm(key, *second, "198.51.100.1:6346"));
  EXPECT_EQ(second->advertised_address, "198.51.100.1:6346");
}

}  // namespace
}  // namespace marlix::peers::detail
