#include "ultrapeer/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/flat_index.h"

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

TEST(RouteTable, AFullTableMakesRoomOldestFirst) {
  RouteTable table(/*max_routes=*/3);
  const SteadyTime t0 = FakeClock().SteadyNow();
  for (std::uint8_t b = 1; b <= 3; ++b)
    ASSERT_TRUE(table.RecordQuery(ID(b), RouteKind::kLeaf, "leaf", t0 + std::chrono::seconds(b)));
  // A newcomer from another source is routed; the oldest route went for it.
  EXPECT_TRUE(table.RecordQuery(ID(4), RouteKind::kBackbone, "ultra", t0 + 10s));
  EXPECT_TRUE(table.LookupHit(ID(4), t0 + 10s));
  EXPECT_FALSE(table.LookupHit(ID(1), t0 + 10s));
  EXPECT_TRUE(table.LookupHit(ID(2), t0 + 10s));
  EXPECT_EQ(table.RouteCount(), 3u);
  EXPECT_EQ(table.Evicted(), 1u);
  // A route replaced after expiry counts as new, in arrival order: ID(2) and ID(3) are
  // older now and go before it.
  EXPECT_TRUE(table.RecordQuery(ID(2), RouteKind::kLeaf, "leaf", t0 + 302s));
  EXPECT_TRUE(table.RecordQuery(ID(5), RouteKind::kLeaf, "leaf", t0 + 302s));
  EXPECT_TRUE(table.LookupHit(ID(2), t0 + 302s));
  EXPECT_FALSE(table.LookupHit(ID(3), t0 + 302s));
  EXPECT_EQ(table.Cleanup(t0 + 311s), 1u);  // ID(4)
  EXPECT_EQ(table.RouteCount(), 2u);
}

TEST(RouteTable, OneSourceHoldsAtMostItsShareAndLosesItsOwnOldestRoutes) {
  RouteTable table(/*max_routes=*/100, /*max_per_source=*/10);
  const SteadyTime t0 = FakeClock().SteadyNow();
  ASSERT_TRUE(table.RecordQuery(ID(200), RouteKind::kBackbone, "honest", t0));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(table.RecordQuery(ID(static_cast<std::uint8_t>(i)), RouteKind::kLeaf, "flooder",
                                  t0 + std::chrono::milliseconds(i)));
  }
  EXPECT_EQ(table.SourceRouteCount("flooder"), 10u);
  EXPECT_EQ(table.SourceRouteCount("honest"), 1u);
  EXPECT_EQ(table.RouteCount(), 11u);
  EXPECT_EQ(table.Evicted(), 40u);
  EXPECT_TRUE(table.LookupHit(ID(200), t0 + 1s));
  EXPECT_TRUE(table.LookupHit(ID(49), t0 + 1s));
  EXPECT_TRUE(table.LookupHit(ID(40), t0 + 1s));
  EXPECT_FALSE(table.LookupHit(ID(39), t0 + 1s));
  // Once every route of a source expired, the source is forgotten.
  EXPECT_EQ(table.Cleanup(t0 + 400s), 11u);
  EXPECT_EQ(table.SourceRouteCount("flooder"), 0u);
}

TEST(RouteTable, AFloodOfFreshIDsKeepsTheTableAtItsBound) {
  // Millions of recordings from two sources through a small table: its size and the
  // sources' shares hold, and the honest source's latest routes survive.
  RouteTable table(/*max_routes=*/1000, /*max_per_source=*/600);
  const SteadyTime t0 = FakeClock().SteadyNow();
  gnutella::MessageID id{};
  for (std::uint32_t i = 0; i < 200'000; ++i) {
    std::memcpy(id.data(), &i, sizeof i);
    const bool honest = i % 100 == 0;
    ASSERT_TRUE(table.RecordQuery(id, RouteKind::kLeaf, honest ? "honest" : "flooder", t0));
  }
  EXPECT_EQ(table.RouteCount(), 1000u);
  EXPECT_EQ(table.SourceRouteCount("flooder"), 600u);
  EXPECT_EQ(table.SourceRouteCount("honest"), 400u);
  std::uint32_t last_honest = 199'900;
  std::memcpy(id.data(), &last_honest, sizeof last_honest);
  EXPECT_TRUE(table.LookupHit(id, t0));
}

// Random recordings, hits and sweeps over a small ID space (so IDs come back, expired or
// not) from a few sources: every answer matches a plain map that remembers the order of
// arrival. Past the table's bounds routes also go to make room (the source's own oldest,
// else the table's oldest), the queues hold many stale arrivals and are compacted again and
// again, and records and sources are reused.
struct churnCase {
  std::size_t max_routes;
  std::size_t max_per_source;
  int steps;
  int step_ms;
  std::uint32_t ids;
  int record_below;  // of 100: a recording, then a hit up to lookup_below, else a sweep
  int lookup_below;
  unsigned seed;
  bool past_bounds;
  // Of 100 recordings, how many come from one source (the rest spread over all seven): it
  // sits at its share, so its own evictions make most room.
  int one_source_percent = 0;
};

void churnAgainstAPlainMap(const churnCase& c) {
  struct modelRoute {
    RouteKind kind;
    std::string peer;
    SteadyTime expires;
    std::uint64_t arrival;
  };
  std::map<gnutella::MessageID, modelRoute> model;
  std::map<std::string, std::size_t> per_peer;
  std::uint64_t evicted = 0;
  std::uint64_t arrivals = 0;
  RouteTable table(c.max_routes, c.max_per_source);
  const SteadyTime t0 = FakeClock().SteadyNow();
  std::mt19937 rng(c.seed);
  auto idOf = [](std::uint32_t n) {
    gnutella::MessageID id{};
    id[0] = static_cast<std::uint8_t>(n);
    id[9] = static_cast<std::uint8_t>(n >> 8);
    return id;
  };
  // The last source's address is empty: a source that went keeps its number, emptied,
  // until another takes it.
  auto peerName = [](unsigned p) { return p == 6 ? std::string() : "peer" + std::to_string(p); };
  auto erase = [&](std::map<gnutella::MessageID, modelRoute>::iterator it) {
    --per_peer[it->second.peer];
    model.erase(it);
  };
  // The oldest route of `*peer`, or of the table when `peer` is null, goes.
  auto evictOldest = [&](const std::string* peer) {
    auto oldest = model.end();
    for (auto it = model.begin(); it != model.end(); ++it) {
      if ((peer == nullptr || it->second.peer == *peer) &&
          (oldest == model.end() || it->second.arrival < oldest->second.arrival))
        oldest = it;
    }
    if (oldest == model.end()) return;
    erase(oldest);
    ++evicted;
  };
  for (int step = 0; step < c.steps; ++step) {
    const SteadyTime now = t0 + std::chrono::milliseconds(step * c.step_ms);
    const gnutella::MessageID id = idOf(rng() % c.ids);
    const int op = static_cast<int>(rng() % 100);
    if (op < c.record_below) {
      const bool from_one = static_cast<int>(rng() % 100) < c.one_source_percent;
      const std::string peer = peerName(from_one ? 0 : rng() % 7);
      const RouteKind kind = rng() % 2 ? RouteKind::kLeaf : RouteKind::kBackbone;
      auto it = model.find(id);
      const bool fresh = it == model.end() || it->second.expires <= now;
      ASSERT_EQ(table.RecordQuery(id, kind, peer, now), fresh) << step;
      if (!fresh) continue;
      if (it != model.end()) erase(it);
      if (per_peer[peer] >= c.max_per_source) evictOldest(&peer);
      if (model.size() >= c.max_routes) evictOldest(nullptr);
      model[id] = {kind, peer, now + kRouteLifetime, arrivals++};
      ++per_peer[peer];
    } else if (op < c.lookup_below) {
      auto it = model.find(id);
      const auto got = table.LookupHit(id, now);
      if (it == model.end() || it->second.expires < now) {
        ASSERT_FALSE(got) << step;
        if (it != model.end()) erase(it);
      } else {
        ASSERT_TRUE(got) << step;
        EXPECT_EQ(got->kind, it->second.kind);
        EXPECT_EQ(got->peer, it->second.peer);
        EXPECT_EQ(got->expires, it->second.expires);
      }
    } else {
      std::size_t expired = 0;
      for (auto it = model.begin(); it != model.end();) {
        auto next = std::next(it);
        if (it->second.expires < now) {
          erase(it);
          ++expired;
        }
        it = next;
      }
      ASSERT_EQ(table.Cleanup(now), expired) << step;
      ASSERT_EQ(table.RouteCount(), model.size()) << step;
      ASSERT_EQ(table.Evicted(), evicted) << step;
      for (int p = 0; p < 7; ++p) {
        const std::string peer = peerName(p);
        ASSERT_EQ(table.SourceRouteCount(peer), per_peer[peer]) << step;
      }
    }
  }
  EXPECT_EQ(table.Evicted(), evicted);
  if (c.past_bounds) {
    EXPECT_GT(evicted, static_cast<std::uint64_t>(c.steps / 10));
  } else {
    EXPECT_EQ(evicted, 0u);
  }
}

TEST(RouteTable, AgreesWithAPlainMapThroughChurn) {
  churnAgainstAPlainMap({.max_routes = kMaxRoutes,
                         .max_per_source = kMaxRoutesPerSource,
                         .steps = 60'000,
                         .step_ms = 20,
                         .ids = 3000,
                         .record_below = 60,
                         .lookup_below = 99,
                         .seed = 18,
                         .past_bounds = false});
}

TEST(RouteTable, EvictsAsAPlainMapInArrivalOrderThroughChurn) {
  churnAgainstAPlainMap({.max_routes = 200,
                         .max_per_source = 60,
                         .steps = 100'000,
                         .step_ms = 5,
                         .ids = 1500,
                         .record_below = 70,
                         .lookup_below = 98,
                         .seed = 7,
                         .past_bounds = true});
}

TEST(RouteTable, EvictsAsAPlainMapWhenOneSourceSitsAtItsShare) {
  // One source's own evictions and the table's take turns, between expiries and hits that
  // leave stale arrivals anywhere in the queues.
  struct named {
    const char* name;
    churnCase c;
  };
  const named cases[] = {
      {"its share, the table rarely full",
       {.max_routes = 300,
        .max_per_source = 100,
        .steps = 60'000,
        .step_ms = 20,
        .ids = 2000,
        .record_below = 75,
        .lookup_below = 97,
        .seed = 11,
        .past_bounds = true,
        .one_source_percent = 90}},
      {"its share and the table full",
       {.max_routes = 120,
        .max_per_source = 100,
        .steps = 60'000,
        .step_ms = 10,
        .ids = 2000,
        .record_below = 75,
        .lookup_below = 97,
        .seed = 29,
        .past_bounds = true,
        .one_source_percent = 60}},
  };
  for (const named& n : cases) {
    SCOPED_TRACE(n.name);
    churnAgainstAPlainMap(n.c);
  }
}

TEST(RouteTable, EvictsAsAPlainMapWhenTheRoomMadeLetsTheSourceGo) {
  // One route a source and a few in all: a recording's own source often loses its only
  // route to make room, and is then numbered anew for the new one.
  churnAgainstAPlainMap({.max_routes = 4,
                         .max_per_source = 1,
                         .steps = 20'000,
                         .step_ms = 5,
                         .ids = 40,
                         .record_below = 70,
                         .lookup_below = 98,
                         .seed = 53,
                         .past_bounds = true});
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

TEST(RouteHash, IDsOfOneFoldSpreadOverTheIndex) {
  // A peer can send IDs whose halves all fold to one value (any second half, the first
  // solved for it): under the table's seeded hash (HashBytes) they still land apart, about
  // as random places would (4,096 of them in 4,096 slots fill some 2,590).
  constexpr std::uint64_t kFold = 0x0123'4567'89AB'CDEFULL;
  for (const std::uint64_t seed : {0ULL, 1ULL, 0x5EED'0000'0000'0018ULL}) {
    std::set<std::uint32_t> homes;
    for (std::uint64_t hi = 1; hi <= 4096; ++hi) {
      const std::uint64_t lo = kFold ^ (hi * 0x9E37'79B9'7F4A'7C15ULL);
      gnutella::MessageID id{};
      std::memcpy(id.data(), &lo, sizeof lo);
      std::memcpy(id.data() + sizeof lo, &hi, sizeof hi);
      ASSERT_EQ(gnutella::MessageIDHash{}(id), kFold);
      homes.insert(HashBytes(id.data(), id.size(), seed) & 4095);
    }
    EXPECT_GT(homes.size(), 2400u) << seed;
  }
}

TEST(RouteKeyText, LowerCaseHexHighNibbleFirst) {
  gnutella::MessageID id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(RouteKeyText(id), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace marlix::ultrapeer
