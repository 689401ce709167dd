#include "ultrapeer/routing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "gnutella/session.h"
#include "ultrapeer/routing_testing.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer {
namespace {

using namespace std::chrono_literals;
using namespace routing_testing;
using ::testing::ElementsAre;

constexpr std::string_view kPeer = "203.0.113.7:6346";
constexpr std::string_view kURN = "urn:sha1:PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB";

struct RoutingFixture : ::testing::Test {
  FakeClock clock;
  RecordingBackbone backbone;
  std::unique_ptr<Server> server = NewRoutingServer(backbone, clock);
  serverCounters& c() { return server->counters(); }
};

using QueryRouting = RoutingFixture;

TEST_F(QueryRouting, ExpiredOrOverTravelledQueriesAreIgnoredEntirely) {
  TestLeaf leaf = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music"}));
  struct Case {
    std::uint8_t ttl, hops;
  };
  for (Case cs : {Case{0, 0}, Case{3, 15}, Case{3, 16}, Case{0, 20}}) {
    server->HandleBackboneMessage(kPeer, Query(1, cs.ttl, cs.hops, "music"));
  }
  EXPECT_EQ(server->routes().RouteCount(), 0u);
  EXPECT_TRUE(backbone.RoutedQueries().empty());
  EXPECT_TRUE(leaf.Received().empty());
  EXPECT_EQ(c().duplicateQueries.load() + c().routingKeywordQueries.load() +
                c().leafQueriesFiltered.load() + c().queriesRouted.load(),
            0u);
}

TEST_F(QueryRouting, BackboneQueriesAreForwardedWhileTTLAllowsAndAlwaysOfferedToLeaves) {
  TestLeaf leaf = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music"}));
  struct Case {
    std::uint8_t ttl, hops;
    bool forwarded;
    std::uint8_t forwarded_ttl, leaf_ttl;
  };
  const Case cases[] = {
      {1, 0, false, 0, 1},  // last hop: leaves only
      {2, 0, true, 1, 1},
      {3, 2, true, 2, 2},
      // A TTL above the announced 4 is taken as 4: relayed copies carry 3 at most.
      {7, 14, true, 3, 3},
      {5, 13, true, 3, 3},
  };
  std::uint8_t id = 10;
  for (const Case& cs : cases) {
    const auto before = backbone.RoutedQueries().size();
    const Message q = Query(id++, cs.ttl, cs.hops, "music");
    server->HandleBackboneMessage(kPeer, q);
    const auto routed = backbone.RoutedQueries();
    SCOPED_TRACE(fmt::format("ttl {} hops {}", cs.ttl, cs.hops));
    ASSERT_EQ(routed.size(), before + (cs.forwarded ? 1 : 0));
    if (cs.forwarded) {
      const auto& r = routed.back();
      EXPECT_EQ(r.message.Header.ID, q.Header.ID);
      EXPECT_EQ(r.message.Header.TTL, cs.forwarded_ttl);
      EXPECT_EQ(r.message.Header.Hops, cs.hops + 1);
      EXPECT_EQ(r.message.Payload, q.Payload);
      EXPECT_EQ(r.except, kPeer);
      EXPECT_THAT(r.routing.Words, ElementsAre("music"));
    }
    const auto got = leaf.Received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().Header.ID, q.Header.ID);
    EXPECT_EQ(got.back().Header.TTL, cs.leaf_ttl);
    EXPECT_EQ(got.back().Header.Hops, cs.hops + 1);
  }
  EXPECT_EQ(leaf.Received().size(), std::size(cases));
  // Forwards count what the pool sent (3 each here) and skipped (2 each); every leaf delivery
  // counts once.
  EXPECT_EQ(c().queriesRouted.load(), 4u * 3 + std::size(cases));
  EXPECT_EQ(c().lastHopQueriesFiltered.load(), 4u * 2);
  EXPECT_EQ(c().leafQueriesSent.load(), std::size(cases));
  EXPECT_EQ(c().routingKeywordQueries.load(), std::size(cases));
}

// The n-th of many distinct queries for "music".
Message NthQuery(int n, std::uint8_t ttl = 3) {
  Message q = Query(1, ttl, 0, "music");
  q.Header.ID[1] = static_cast<std::uint8_t>(n);
  q.Header.ID[2] = static_cast<std::uint8_t>(n >> 8);
  q.Header.ID[3] = static_cast<std::uint8_t>(n >> 16);
  return q;
}

TEST_F(QueryRouting, EachLinkIsHeldToItsQueryRate) {
  TestLeaf source = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"other"}));
  TestLeaf target = AddLeaf(*server, "198.51.100.2:5001", LeafTable({"music"}));
  int n = 0;
  // A leaf: its burst at once, then its sustained rate.
  for (int i = 0; i < 100; ++i) server->handleLeafMessage(*source.peer, NthQuery(n++));
  EXPECT_EQ(target.Received().size(), static_cast<std::size_t>(kLeafQueryBurst));
  EXPECT_EQ(c().queriesRateLimited.load(), 100 - static_cast<std::uint64_t>(kLeafQueryBurst));
  clock.Advance(1s);
  for (int i = 0; i < 20; ++i) server->handleLeafMessage(*source.peer, NthQuery(n++));
  EXPECT_EQ(target.Received().size(), static_cast<std::size_t>(kLeafQueryBurst + kLeafQueryRate));
  // Dropped queries leave no route behind.
  EXPECT_EQ(server->routes().SourceRouteCount(source.peer->address),
            static_cast<std::size_t>(kLeafQueryBurst + kLeafQueryRate));

  // A backbone link likewise, on its own count: another link is not held back by it.
  const std::size_t before = target.Received().size();
  const std::uint64_t limited = c().queriesRateLimited.load();
  const int burst = static_cast<int>(kBackboneQueryBurst);
  for (int i = 0; i < burst + 200; ++i) server->HandleBackboneMessage(kPeer, NthQuery(n++));
  server->HandleBackboneMessage("203.0.113.8:6346", NthQuery(n++));
  EXPECT_EQ(target.Received().size(), before + static_cast<std::size_t>(burst) + 1);
  EXPECT_EQ(c().queriesRateLimited.load(), limited + 200);
  // A quiet link's rate is forgotten at the sweep, and it starts from a full burst.
  clock.Advance(1h);
  server->cleanupRoutes();
  for (int i = 0; i < burst; ++i) server->HandleBackboneMessage(kPeer, NthQuery(n++));
  EXPECT_EQ(c().queriesRateLimited.load(), limited + 200);
}

TEST_F(QueryRouting, OversizedQueriesGoNowhere) {
  // Not even to the node's own library: a leaf's dropped query never reaches OnMessage.
  std::atomic<int> handed_on{0};
  Config cfg = RoutingConfig();
  cfg.OnMessage = [&](std::string_view, const Message&, const gnutella::LazyQueryRouting&) {
    ++handed_on;
  };
  server = NewRoutingServer(backbone, clock, {}, cfg);
  TestLeaf source = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"other"}));
  TestLeaf target = AddLeaf(*server, "198.51.100.2:5001", LeafTable({"music"}));
  auto sized = [](std::uint8_t id, std::size_t payload) {
    Message q = Query(id, 3, 0, "music");
    q.Payload.resize(payload, 'x');  // after the criteria's NUL: an extension's bytes
    q.Header.Length = static_cast<std::uint32_t>(q.Payload.size());
    return q;
  };
  server->handleLeafMessage(*source.peer, sized(1, kMaxRoutedQueryPayload + 1));
  server->HandleBackboneMessage(kPeer, sized(2, 1 << 20));
  EXPECT_TRUE(target.Received().empty());
  EXPECT_TRUE(backbone.RoutedQueries().empty());
  EXPECT_EQ(server->routes().RouteCount(), 0u);
  EXPECT_EQ(c().queriesOversized.load(), 2u);
  EXPECT_EQ(handed_on.load(), 0);
  server->handleLeafMessage(*source.peer, sized(3, kMaxRoutedQueryPayload));
  EXPECT_EQ(target.Received().size(), 1u);
  EXPECT_EQ(handed_on.load(), 1);
}

TEST_F(QueryRouting, DuplicatesWithinTheRouteLifetimeGoNowhere) {
  TestLeaf leaf = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music"}));
  const Message q = Query(1, 3, 0, "music");
  server->HandleBackboneMessage(kPeer, q);
  clock.Advance(299s);
  server->HandleBackboneMessage("203.0.113.99:6346", q);  // another peer, same ID
  EXPECT_EQ(c().duplicateQueries.load(), 1u);
  EXPECT_EQ(backbone.RoutedQueries().size(), 1u);
  EXPECT_EQ(leaf.Received().size(), 1u);

  clock.Advance(1s);  // 300 s after the first copy: routed again
  server->HandleBackboneMessage("203.0.113.99:6346", q);
  EXPECT_EQ(c().duplicateQueries.load(), 1u);
  EXPECT_EQ(backbone.RoutedQueries().size(), 2u);
  EXPECT_EQ(backbone.RoutedQueries().back().except, "203.0.113.99:6346");
  EXPECT_EQ(leaf.Received().size(), 2u);
}

TEST_F(QueryRouting, HopsFlowHoldsBackQueriesThatTravelledTooFar) {
  // Hops flow v: a leaf copy (arrival hops + 1) passes only below v.
  TestLeaf none = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music"}));
  TestLeaf zero = AddLeaf(*server, "198.51.100.2:5001", LeafTable({"music"}), 0);
  TestLeaf one = AddLeaf(*server, "198.51.100.3:5001", LeafTable({"music"}), 1);
  TestLeaf two = AddLeaf(*server, "198.51.100.4:5001", LeafTable({"music"}), 2);
  TestLeaf five = AddLeaf(*server, "198.51.100.5:5001", LeafTable({"music"}), 5);
  std::uint8_t id = 1;
  for (std::uint8_t hops : {0, 1, 3, 4, 10}) {
    server->HandleBackboneMessage(kPeer, Query(id++, 3, hops, "music"));
  }
  EXPECT_EQ(none.Received().size(), 5u);
  EXPECT_EQ(zero.Received().size(), 0u);
  EXPECT_EQ(one.Received().size(), 0u);
  ASSERT_EQ(two.Received().size(), 1u);
  EXPECT_EQ(two.Received()[0].Header.Hops, 1);
  EXPECT_EQ(five.Received().size(), 3u);  // arrivals with hops 0, 1 and 3
  EXPECT_EQ(c().hopsFlowFiltered.load(), 5u + 5 + 4 + 2);
  EXPECT_EQ(one.peer->queryFiltered.load(), 5u);
  EXPECT_EQ(c().leafQueriesFiltered.load(), c().hopsFlowFiltered.load());
}

TEST_F(QueryRouting, RouteTablesDecideWhichLeavesAreOffered) {
  TestLeaf music = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music", std::string(kURN)}));
  TestLeaf other = AddLeaf(*server, "198.51.100.2:5001", LeafTable({"video"}));
  TestLeaf unready = AddLeaf(*server, "198.51.100.3:5001", {});
  // A table whose patch sequence is incomplete is not ready either.
  TestLeaf partial = AddLeaf(*server, "198.51.100.4:5001", {LeafTable({"music"})[0]});
  server->HandleBackboneMessage(kPeer, Query(1, 3, 0, "music"));
  server->HandleBackboneMessage(kPeer, Query(2, 3, 0, "nothing", kURN));
  server->HandleBackboneMessage(kPeer, Query(3, 3, 0, gnutella::kWhatsNewCriteria));

  EXPECT_EQ(music.Received().size(), 3u);
  ASSERT_EQ(other.Received().size(), 1u);  // What's New matches any non-empty table
  EXPECT_EQ(other.Received()[0].Header.ID[0], 3);
  EXPECT_TRUE(unready.Received().empty());
  EXPECT_TRUE(partial.Received().empty());

  EXPECT_EQ(c().leafQueriesSent.load(), 4u);
  // Per query: the unready and partial leaves, and "other" for the first two.
  EXPECT_EQ(c().leafQueriesFiltered.load(), 3u + 3 + 2);
  EXPECT_EQ(c().leafURNPassed.load(), 1u);
  EXPECT_EQ(c().leafURNFiltered.load(), 3u);
  // The URN query has the word "nothing" too; What's New counts as a keyword query.
  EXPECT_EQ(c().leafKeywordPassed.load(), 4u);
  EXPECT_EQ(c().leafKeywordFiltered.load(), 3u + 3 + 2);
  EXPECT_EQ(other.peer->queryFiltered.load(), 2u);
}

TEST_F(QueryRouting, CountsTheKindsOfRoutingKeys) {
  struct Case {
    std::string criteria;
    std::string extension;
    std::uint64_t keyword, urn, unicode, whats_new;
  };
  const Case cases[] = {
      {"free music", "", 1, 0, 0, 0},
      {"ab", std::string(kURN), 0, 1, 0, 0},  // words under 3 bytes do not count
      {"musique \xC3\xA9t\xC3\xA9", "", 1, 0, 1, 0},
      {"WhatIsNewXOXO", "", 1, 0, 0, 1},
  };
  std::uint8_t id = 1;
  for (const Case& cs : cases) {
    RecordingBackbone bb;
    auto s = NewRoutingServer(bb, clock);
    s->HandleBackboneMessage(kPeer, Query(id++, 3, 0, cs.criteria, cs.extension));
    auto& k = s->counters();
    EXPECT_EQ(k.routingKeywordQueries.load(), cs.keyword) << cs.criteria;
    EXPECT_EQ(k.routingURNQueries.load(), cs.urn) << cs.criteria;
    EXPECT_EQ(k.routingUnicodeQueries.load(), cs.unicode) << cs.criteria;
    EXPECT_EQ(k.routingWhatsNewQueries.load(), cs.whats_new) << cs.criteria;
  }
}

// A leaf's query is parsed once for the node's library (behind OnMessage) and its routing:
// the keys OnMessage is handed are what the library parsed for itself before, and routing by
// them, parsed first by the library or first by the routing, gives the same deliveries and
// counters.
TEST_F(QueryRouting, LeafQueryKeysAreSharedWithTheLibraryUnchanged) {
  const std::string kAccented = "musique \xC3\xA9t\xC3\xA9";
  std::vector<Message> queries = {
      Query(1, 3, 0, "free music"),
      Query(2, 3, 0, "ab", kURN),
      Query(3, 3, 0, kAccented),
      Query(4, 3, 0, gnutella::kWhatsNewCriteria),
      Query(5, 3, 0, "nothing here", std::string(kURN) + "\x1Curn:btih:ABCDEFGH"),
      Query(1, 3, 0, "free music"),  // a duplicate
      Query(6, 1, 0, "music"),
      Query(7, 3, 0, "  "),  // empty criteria: does not parse
  };
  Message unterminated = Query(8, 3, 0, "music");
  unterminated.Payload.pop_back();
  unterminated.Header.Length = static_cast<std::uint32_t>(unterminated.Payload.size());
  queries.push_back(unterminated);

  struct Run {
    std::vector<std::vector<Message>> received;
    std::vector<std::uint64_t> counts;
    int asked = 0;
  };
  auto run = [&](bool library_asks_first) {
    Run out;
    Config cfg = RoutingConfig();
    cfg.OnMessage = [&](std::string_view, const Message& m,
                        const gnutella::LazyQueryRouting& query) {
      if (!library_asks_first || m.Header.Type != gnutella::kTypeQuery) return;
      ++out.asked;
      const Result<gnutella::QueryRouting> own = gnutella::ParseQueryRouting(m.Payload);
      const Result<gnutella::QueryRouting>& shared = query.Get();
      ASSERT_EQ(shared.has_value(), own.has_value());
      if (own) {
        EXPECT_EQ(*shared, *own);
      } else {
        EXPECT_EQ(shared.error().message(), own.error().message());
      }
    };
    RecordingBackbone bb;
    auto s = NewRoutingServer(bb, clock, {.unlimited_query_rates = true}, cfg);
    TestLeaf source = AddLeaf(*s, "198.51.100.1:5001", LeafTable({"music"}));
    TestLeaf music = AddLeaf(*s, "198.51.100.2:5001", LeafTable({"music", std::string(kURN)}));
    TestLeaf accented = AddLeaf(*s, "198.51.100.3:5001", LeafTable({kAccented}));
    for (const Message& q : queries) s->handleLeafMessage(*source.peer, q);
    out.received = {music.Received(), accented.Received()};
    const serverCounters& k = s->counters();
    out.counts = {k.routingKeywordQueries.load(), k.routingURNQueries.load(),
                  k.routingUnicodeQueries.load(), k.routingWhatsNewQueries.load(),
                  k.routingInvalidQueries.load(), k.duplicateQueries.load(),
                  k.leafQueriesSent.load(),       k.leafQueriesFiltered.load(),
                  k.leafURNPassed.load(),         k.leafKeywordPassed.load()};
    return out;
  };
  const Run shared = run(true);
  const Run plain = run(false);
  EXPECT_EQ(shared.asked, static_cast<int>(queries.size()));
  EXPECT_EQ(shared.received, plain.received);
  EXPECT_EQ(shared.counts, plain.counts);
  // The queries exercise every kind of key, every counter, and reach the leaves.
  for (std::uint64_t n : plain.counts) EXPECT_GT(n, 0u);
}

TEST_F(QueryRouting, UnparsableQueriesAreRememberedButNotRouted) {
  TestLeaf leaf = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music"}));
  Message bad = Query(1, 3, 0, "music");
  bad.Payload.pop_back();  // no terminator
  bad.Header.Length = static_cast<std::uint32_t>(bad.Payload.size());
  server->HandleBackboneMessage(kPeer, bad);
  server->HandleBackboneMessage(kPeer, bad);
  EXPECT_EQ(c().routingInvalidQueries.load(), 1u);
  EXPECT_EQ(c().duplicateQueries.load(), 1u);
  EXPECT_TRUE(backbone.RoutedQueries().empty());
  EXPECT_TRUE(leaf.Received().empty());
}

TEST_F(QueryRouting, DenseTablesPassTwoPerSecondThenByScore) {
  // 29 of 64 slots present: fill 45.3 %, pass percentage 30.
  TestLeaf dense = AddLeaf(*server, "198.51.100.1:5001", PresenceTable(64, {"music"}, 29));
  // A sparse table: pass percentage 100, nothing is throttled.
  TestLeaf sparse = AddLeaf(*server, "198.51.100.2:5001", LeafTable({"music"}));
  {
    MutexLock lock(dense.peer->qrpMu);
    ASSERT_EQ(dense.peer->qrp.DensePassPercent(), 30);
  }
  std::vector<Message> burst;
  for (std::uint8_t i = 0; i < 12; ++i) burst.push_back(Query(0x40 + i, 3, 0, "music"));
  std::vector<std::uint8_t> want;
  int expect_held = 0;
  for (std::size_t i = 0; i < burst.size(); ++i) {
    const bool pass = i < 2 || denseQueryScore(burst[i].Header.ID, dense.peer->address) < 30;
    if (pass) want.push_back(burst[i].Header.ID[0]);
    if (!pass) ++expect_held;
    server->HandleBackboneMessage(kPeer, burst[i]);
    clock.Advance(50ms);  // the whole burst stays within one second
  }
  ASSERT_GT(expect_held, 0) << "the burst should exercise the throttle";
  ASSERT_LT(static_cast<std::size_t>(expect_held), burst.size() - 2);
  std::vector<std::uint8_t> got;
  for (const Message& m : dense.Received()) got.push_back(m.Header.ID[0]);
  EXPECT_EQ(got, want);
  EXPECT_EQ(sparse.Received().size(), burst.size());
  EXPECT_EQ(dense.peer->denseFiltered.load(), static_cast<std::uint64_t>(expect_held));
  EXPECT_EQ(c().denseQRPFiltered.load(), static_cast<std::uint64_t>(expect_held));

  // A second later a new window opens: the next two pass whatever their scores.
  clock.Advance(1s);
  const std::size_t before = dense.Received().size();
  server->HandleBackboneMessage(kPeer, Query(0x60, 3, 0, "music"));
  server->HandleBackboneMessage(kPeer, Query(0x61, 3, 0, "music"));
  EXPECT_EQ(dense.Received().size(), before + 2);
}

TEST_F(QueryRouting, LeafQueriesAreNotEchoedToTheirLeafAndFailedSendsAreNotCounted) {
  TestLeaf source = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music"}));
  TestLeaf broken = AddLeaf(*server, "198.51.100.2:5001", LeafTable({"music"}));
  broken.conn->write_error = Error("broken pipe");
  TestLeaf other = AddLeaf(*server, "198.51.100.3:5001", LeafTable({"music"}));
  // No proven ultrapeer: no dynamic query, the other leaves still get it.
  server->routeQuery(RouteKind::kLeaf, source.peer->address, Query(1, 3, 0, "music"));
  EXPECT_TRUE(source.Received().empty());
  EXPECT_TRUE(broken.Received().empty());
  EXPECT_EQ(other.Received().size(), 1u);
  EXPECT_EQ(c().leafQueriesSent.load(), 1u);
  EXPECT_EQ(c().queriesRouted.load(), 1u);
  EXPECT_EQ(c().dynamicQueriesStarted.load(), 0u);
  EXPECT_EQ(server->routes().DynamicCount(), 0u);
}

TEST_F(QueryRouting, RoleOffRoutesNothingAndForgetsRoutes) {
  TestLeaf leaf = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music"}));
  const Message q = Query(1, 3, 0, "music");
  server->HandleBackboneMessage(kPeer, q);
  ASSERT_EQ(server->routes().RouteCount(), 1u);
  server->SetEnabled(false);
  EXPECT_EQ(server->routes().RouteCount(), 0u);
  server->HandleBackboneMessage(kPeer, Query(2, 3, 0, "music"));
  server->routeQuery(RouteKind::kBackbone, kPeer, Query(3, 3, 0, "music"));
  EXPECT_EQ(server->routes().RouteCount(), 0u);
  EXPECT_EQ(backbone.RoutedQueries().size(), 1u);
  // Other message types are never routed.
  server->SetEnabled(true);
  server->HandleBackboneMessage(kPeer,
                                gnutella::MakeMessage(q.Header.ID, gnutella::kTypePing, 3, 0, {}));
  EXPECT_EQ(server->routes().RouteCount(), 0u);
}

using HitRouting = RoutingFixture;

TEST_F(HitRouting, HitsGoBackAlongTheRecordedRouteOnly) {
  TestLeaf leaf = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music"}));
  const Message from_backbone = Query(1, 3, 2, "music");
  server->HandleBackboneMessage(kPeer, from_backbone);
  const Message from_leaf = Query(2, 1, 0, "music");  // TTL 1: no dynamic query
  server->routeQuery(RouteKind::kLeaf, leaf.peer->address, from_leaf);
  const std::size_t leaf_before = leaf.Received().size();

  struct Case {
    Message hit;
    bool to_backbone, to_leaf;
  };
  const Case cases[] = {
      {HitFor(from_backbone, 5, 2, 3), true, false},
      {HitFor(from_backbone, 2, 14, 3), true, false},
      {HitFor(from_backbone, 1, 3, 3), false, false},   // would leave with TTL 0
      {HitFor(from_backbone, 4, 15, 3), false, false},  // travelled too far
      {HitFor(from_leaf, 5, 2, 3), false, true},
      {HitFor(from_leaf, 1, 14, 3), false, true},            // a leaf copy keeps TTL 1
      {HitFor(from_leaf, 3, 15, 3), false, false},           // travelled too far
      {HitFor(Query(9, 3, 0, "x"), 5, 2, 3), false, false},  // no route
  };
  std::size_t sends = 0;
  std::size_t delivered = leaf_before;
  for (const Case& cs : cases) {
    SCOPED_TRACE(fmt::format("id {} ttl {} hops {}", cs.hit.Header.ID[0], cs.hit.Header.TTL,
                             cs.hit.Header.Hops));
    server->HandleBackboneMessage("203.0.113.50:6346", cs.hit);
    if (cs.to_backbone) {
      ++sends;
      const auto all = backbone.Sends();
      ASSERT_EQ(all.size(), sends);
      const auto& s = all.back();
      EXPECT_EQ(s.address, kPeer);
      EXPECT_EQ(s.message.Header.TTL, cs.hit.Header.TTL - 1);
      EXPECT_EQ(s.message.Header.Hops, cs.hit.Header.Hops + 1);
      EXPECT_EQ(s.message.Payload, cs.hit.Payload);
    }
    EXPECT_EQ(backbone.Sends().size(), sends);
    if (cs.to_leaf) {
      ++delivered;
      const auto received = leaf.Received();
      ASSERT_EQ(received.size(), delivered);
      const Message& got = received.back();
      EXPECT_EQ(got.Header.Type, gnutella::kTypeQueryHit);
      EXPECT_EQ(got.Header.TTL, LeafCopyTTL(cs.hit.Header.TTL));
      EXPECT_EQ(got.Header.Hops, cs.hit.Header.Hops + 1);
    }
    EXPECT_EQ(leaf.Received().size(), delivered);
  }
  EXPECT_EQ(server->counters().queryHitsRouted.load(), 4u);
}

TEST_F(HitRouting, HitsAfterTheRouteExpiredOrTheLeafLeftAreDropped) {
  TestLeaf leaf = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music"}));
  const Message q_backbone = Query(1, 3, 0, "music");
  // Its route names a leaf that is no longer hosted.
  const Message q_gone = Query(2, 1, 0, "music");
  server->HandleBackboneMessage(kPeer, q_backbone);
  server->routeQuery(RouteKind::kLeaf, "198.51.100.2:5001", q_gone);
  ASSERT_EQ(server->routes().RouteCount(), 2u);
  const std::size_t leaf_before = leaf.Received().size();

  server->HandleBackboneMessage(kPeer, HitFor(q_gone, 5, 1, 1));
  EXPECT_EQ(leaf.Received().size(), leaf_before);

  clock.Advance(301s);
  server->HandleBackboneMessage(kPeer, HitFor(q_backbone, 5, 1, 1));
  EXPECT_TRUE(backbone.Sends().empty());
  EXPECT_EQ(server->routes().RouteCount(), 1u) << "the expired route went with the hit";
  server->cleanupRoutes();
  EXPECT_EQ(server->routes().RouteCount(), 0u);
  EXPECT_EQ(server->counters().queryHitsRouted.load(), 0u);
}

// What the leaves of one routing scenario were given, in order, and what was counted.
struct DeliveryOutcome {
  std::vector<std::vector<Message>> received;  // per leaf
  std::vector<std::uint64_t> counters;
  std::vector<std::uint64_t> leaf_counters;  // per leaf: filtered, dense-filtered, sent
};

// A leaf sends a run of queries with a hit in the middle, and a leaf joins halfway, with
// the leaves' decisions (source, route tables, readiness, hops flow, the dense-table
// throttle) all in play. In a handling pass (as on the leaf's reader thread) nothing
// reaches a leaf before the pass flushes.
DeliveryOutcome deliverLeafRun(bool in_pass) {
  FakeClock clock;
  RecordingBackbone backbone;
  auto server = NewRoutingServer(backbone, clock);
  std::vector<TestLeaf> leaves;
  leaves.push_back(AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music"})));  // source
  leaves.push_back(AddLeaf(*server, "198.51.100.2:5001", LeafTable({"music", "video"})));
  leaves.push_back(AddLeaf(*server, "198.51.100.3:5001", LeafTable({"video", std::string(kURN)})));
  leaves.push_back(AddLeaf(*server, "198.51.100.4:5001", LeafTable({"music"}), 1));
  leaves.push_back(AddLeaf(*server, "198.51.100.5:5001", LeafTable({"music"}), 2));
  leaves.push_back(AddLeaf(*server, "198.51.100.6:5001", PresenceTable(64, {"music"}, 29)));
  leaves.push_back(AddLeaf(*server, "198.51.100.7:5001", {}));
  leafPeer& source = *leaves[0].peer;
  // The second leaf's own query: the hit for it goes back to that leaf.
  const Message asked = Query(0x70, 1, 0, "zebra");
  server->handleLeafMessage(*leaves[1].peer, asked);

  const char* const criteria[] = {"music", "video", "music video", "nothing", "music"};
  std::uint8_t id = 0x10;
  auto send_queries = [&](int n) {
    for (int i = 0; i < n; ++i, ++id) {
      const bool urn = id % 5 == 3;
      server->handleLeafMessage(
          source, Query(id, 3, 0, urn ? "nothing" : criteria[id % 5], urn ? kURN : ""));
      clock.Advance(30ms);
    }
  };
  {
    std::optional<gnutella::HandlingPass> pass;
    if (in_pass) pass.emplace();
    send_queries(6);
    server->handleLeafMessage(source, HitFor(asked, 3, 0, 2));
    leaves.push_back(AddLeaf(*server, "198.51.100.8:5001", LeafTable({"music"})));
    send_queries(7);
    if (in_pass) {
      for (const TestLeaf& leaf : leaves) EXPECT_TRUE(leaf.Received().empty());
    }
  }
  DeliveryOutcome out;
  for (const TestLeaf& leaf : leaves) {
    out.received.push_back(leaf.Received());
    out.leaf_counters.insert(out.leaf_counters.end(),
                             {leaf.peer->queryFiltered.load(), leaf.peer->denseFiltered.load(),
                              leaf.peer->queryTX.load()});
  }
  const serverCounters& c = server->counters();
  for (const auto* counter :
       {&c.leafQueriesSent, &c.queriesRouted, &c.leafQueriesFiltered, &c.hopsFlowFiltered,
        &c.denseQRPFiltered, &c.leafKeywordPassed, &c.leafKeywordFiltered, &c.leafURNPassed,
        &c.leafURNFiltered, &c.queryHitsRouted, &c.duplicateQueries}) {
    out.counters.push_back(counter->load());
  }
  return out;
}

// A leaf's reader gives the other leaves its queries per pass, each leaf its share at once:
// every leaf is given exactly what, in the order, and counted as when each query went alone.
TEST(LeafQueryRuns, AHandlingPassDeliversWhatEachQueryAloneWouldHave) {
  const DeliveryOutcome alone = deliverLeafRun(false);
  const DeliveryOutcome run = deliverLeafRun(true);
  // The scenario exercises every decision.
  ASSERT_EQ(alone.received.size(), 8u);
  EXPECT_TRUE(alone.received[0].empty()) << "the source is not given its own queries";
  ASSERT_FALSE(alone.received[1].empty());
  EXPECT_EQ(
      std::count_if(alone.received[1].begin(), alone.received[1].end(),
                    [](const Message& m) { return m.Header.Type == gnutella::kTypeQueryHit; }),
      1);
  EXPECT_NE(alone.received[1].back().Header.Type, gnutella::kTypeQueryHit)
      << "queries after the hit";
  EXPECT_FALSE(alone.received[2].empty());
  EXPECT_TRUE(alone.received[3].empty()) << "hops flow 1";
  EXPECT_FALSE(alone.received[4].empty());
  EXPECT_FALSE(alone.received[5].empty());
  EXPECT_LT(alone.received[5].size(), alone.received[4].size()) << "the dense-table throttle";
  EXPECT_TRUE(alone.received[6].empty()) << "no table";
  EXPECT_FALSE(alone.received[7].empty());
  EXPECT_LT(alone.received[7].size(), alone.received[4].size()) << "joined halfway";

  ASSERT_EQ(run.received.size(), alone.received.size());
  for (std::size_t i = 0; i < run.received.size(); ++i)
    EXPECT_EQ(run.received[i], alone.received[i]) << "leaf " << i;
  EXPECT_EQ(run.counters, alone.counters);
  EXPECT_EQ(run.leaf_counters, alone.leaf_counters);
}

}  // namespace
}  // namespace marlix::ultrapeer
