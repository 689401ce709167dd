#include "ultrapeer/routing_table.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/clock.h"

namespace marlix::ultrapeer {
namespace {

using namespace std::chrono_literals;

gnutella::MessageID ID(std::uint8_t b) {
  gnutella::MessageID id{};
  id.fill(b);
  id[8] = 0xFF;
  id[15] = 0;
  return id;
}

TEST(RouteTable, DuplicatesWithinLifetimeFromAnySourceThenRoutedAgain) {
  FakeClock clock;
  RouteTable table;
  const SteadyTime t0 = clock.SteadyNow();
  EXPECT_TRUE(table.RecordQuery(ID(1), RouteKind::kBackbone, "203.0.113.1:6346", t0));
  // Another source, still within 300 s: a duplicate, and the first route stays.
  EXPECT_FALSE(table.RecordQuery(ID(1), RouteKind::kLeaf, "198.51.100.2:5000", t0 + 299s));
  auto route = table.LookupHit(ID(1), t0 + 299s);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->kind, RouteKind::kBackbone);
  EXPECT_EQ(route->peer, "203.0.113.1:6346");
  EXPECT_EQ(route->expires, t0 + kRouteLifetime);
  // At exactly 300 s the entry no longer counts as a duplicate and is overwritten.
  EXPECT_TRUE(table.RecordQuery(ID(1), RouteKind::kLeaf, "198.51.100.2:5000", t0 + 300s));
  route = table.LookupHit(ID(1), t0 + 300s);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->kind, RouteKind::kLeaf);
  EXPECT_EQ(route->peer, "198.51.100.2:5000");
  EXPECT_EQ(route->expires, t0 + 600s);
  // Keys are the bytes: another ID is independent.
  EXPECT_TRUE(table.RecordQuery(ID(2), RouteKind::kBackbone, "x", t0));
  EXPECT_EQ(table.RouteCount(), 2u);
}

TEST(RouteTable, HitAfterExpiryDropsAndRemovesTheRoute) {
  RouteTable table;
  const SteadyTime t0 = FakeClock().SteadyNow();
  ASSERT_TRUE(table.RecordQuery(ID(3), RouteKind::kLeaf, "leaf", t0));
  EXPECT_TRUE(table.LookupHit(ID(3), t0 + 300s));  // expires == now: still routed
  EXPECT_FALSE(table.LookupHit(ID(3), t0 + 301s));
  EXPECT_EQ(table.RouteCount(), 0u);
  EXPECT_FALSE(table.LookupHit(ID(4), t0));
}

TEST(RouteTable, CleanupRemovesOnlyExpiredRoutesAndKeepsDynamicQueries) {
  RouteTable table;
  const SteadyTime t0 = FakeClock().SteadyNow();
  ASSERT_TRUE(table.RecordQuery(ID(1), RouteKind::kBackbone, "a", t0));
  ASSERT_TRUE(table.RecordQuery(ID(2), RouteKind::kBackbone, "b", t0 + 100s));
  auto state = table.RegisterDynamic(ID(1));
  EXPECT_EQ(table.Cleanup(t0 + 300s), 0u);
  EXPECT_EQ(table.Cleanup(t0 + 301s), 1u);
  EXPECT_FALSE(table.LookupHit(ID(1), t0 + 301s));
  EXPECT_TRUE(table.LookupHit(ID(2), t0 + 301s));
  EXPECT_EQ(table.DynamicCount(), 1u);
}

TEST(RouteTable, AFullTableDropsNewQueriesUntilExpiredRoutesAreSwept) {
  RouteTable table(/*max_routes=*/3);
  const SteadyTime t0 = FakeClock().SteadyNow();
  for (std::uint8_t b = 1; b <= 3; ++b)
    ASSERT_TRUE(table.RecordQuery(ID(b), RouteKind::kLeaf, "leaf", t0));
  EXPECT_FALSE(table.RecordQuery(ID(4), RouteKind::kLeaf, "leaf", t0 + 1s));
  EXPECT_FALSE(table.LookupHit(ID(4), t0 + 1s));
  EXPECT_EQ(table.RouteCount(), 3u);
  // An expired route of the same ID is still overwritten in place while full.
  EXPECT_TRUE(table.RecordQuery(ID(1), RouteKind::kBackbone, "ultra", t0 + 301s));
  EXPECT_EQ(table.Cleanup(t0 + 301s), 2u);
  EXPECT_TRUE(table.RecordQuery(ID(4), RouteKind::kLeaf, "leaf", t0 + 301s));
  EXPECT_TRUE(table.LookupHit(ID(4), t0 + 301s));
}

TEST(RouteTable, DynamicResultsReachOnlyTheRegisteredQuery) {
  RouteTable table;
  auto first = table.RegisterDynamic(ID(5));
  table.AddDynamicResults(ID(5), 3);
  table.AddDynamicResults(ID(6), 9);  // no dynamic query: ignored
  EXPECT_EQ(first->results.load(), 3u);

  // A newer registration under the same ID is not removed by the older query's end.
  auto second = table.RegisterDynamic(ID(5));
  table.RemoveDynamic(ID(5), first.get());
  EXPECT_EQ(table.DynamicCount(), 1u);
  table.AddDynamicResults(ID(5), 2);
  EXPECT_EQ(second->results.load(), 2u);
  EXPECT_EQ(first->results.load(), 3u);
  table.RemoveDynamic(ID(5), second.get());
  EXPECT_EQ(table.DynamicCount(), 0u);
}

TEST(RouteTable, ClearForgetsEverything) {
  RouteTable table;
  const SteadyTime t0 = FakeClock().SteadyNow();
  ASSERT_TRUE(table.RecordQuery(ID(1), RouteKind::kBackbone, "a", t0));
  auto state = table.RegisterDynamic(ID(1));
  table.Clear();
  EXPECT_EQ(table.RouteCount(), 0u);
  EXPECT_EQ(table.DynamicCount(), 0u);
  EXPECT_TRUE(table.RecordQuery(ID(1), RouteKind::kBackbone, "a", t0));
  // The running query still holds its state; results for it no longer arrive.
  table.AddDynamicResults(ID(1), 4);
  EXPECT_EQ(state->results.load(), 0u);
}

TEST(RouteTable, ConcurrentCopiesOfOneQueryRecordExactlyOnce) {
  RouteTable table;
  const SteadyTime t0 = FakeClock().SteadyNow();
  constexpr int kThreads = 8;
  constexpr int kIDs = 200;
  std::atomic<int> recorded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIDs; ++i) {
        if (table.RecordQuery(ID(static_cast<std::uint8_t>(i)), RouteKind::kBackbone, "p", t0)) {
          ++recorded;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(recorded.load(), kIDs);
}

TEST(RouteKeyText, LowerCaseHexHighNibbleFirst) {
  gnutella::MessageID id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(RouteKeyText(id), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace marlix::ultrapeer
