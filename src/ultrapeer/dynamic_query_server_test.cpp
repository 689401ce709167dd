#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/eventually_testing.h"
#include "ultrapeer/routing_testing.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer {
namespace {

using namespace std::chrono_literals;
using namespace routing_testing;
using marlix::testing::Eventually;
using ::testing::ElementsAre;

std::vector<std::string> Proven(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("203.0.113.{}:6346", 10 + i));
  return out;
}

// The sends of `query` (by its ID) the backbone recorded from the `from`-th on.
std::size_t SendsOf(RecordingBackbone& backbone, const Message& query, std::size_t from = 0) {
  const auto sends = backbone.Sends();
  return static_cast<std::size_t>(std::count_if(
      sends.begin() + static_cast<std::ptrdiff_t>(std::min(from, sends.size())), sends.end(),
      [&](const auto& s) { return s.message.Header.ID == query.Header.ID; }));
}

// The whole road of a leaf's query: probes to the route-table targets, results counted from
// the hits routed back to the leaf, and the end once the leaf has what it asked for. The
// exact pace is covered on a fake clock in dynamic_query_test.cpp; here it runs on the
// server's timer with a short tick.
TEST(DynamicLeafQuery, ProbesTargetsCountsResultsAndStopsWhenTheLeafHasEnough) {
  RecordingBackbone backbone;
  backbone.proven = Proven(10);
  backbone.targets = {backbone.proven[2], backbone.proven[6]};
  ServerOptions options;
  options.dynamic_query_tick = 100ms;
  options.dynamic_query_lifetime = 30s;
  auto server = NewRoutingServer(backbone, SystemClock(), options);
  TestLeaf leaf = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"music"}));
  TestLeaf other = AddLeaf(*server, "198.51.100.2:5001", LeafTable({"music"}));

  // TTL 2, flags 0x8005: 5 results wanted.
  const Message q = Query(0, 2, 0, "music", {}, 0x8005);
  server->routeQuery(RouteKind::kLeaf, leaf.peer->address, q);
  EXPECT_EQ(server->counters().dynamicQueriesStarted.load(), 1u);
  EXPECT_EQ(other.Received().size(), 1u);
  ASSERT_EQ(backbone.target_asks.size(), 1u);
  EXPECT_EQ(backbone.target_asks[0].ttl, 1);
  EXPECT_EQ(backbone.target_asks[0].except, "");
  EXPECT_EQ(backbone.target_asks[0].n, 64);

  ASSERT_TRUE(Eventually([&] { return backbone.Sends().size() >= 2; }));
  const auto probes = backbone.Sends();
  EXPECT_EQ(probes[0].address, backbone.targets[0]);
  EXPECT_EQ(probes[1].address, backbone.targets[1]);
  for (const auto& p : std::vector(probes.begin(), probes.begin() + 2)) {
    EXPECT_EQ(p.message.Header.TTL, 1);
    EXPECT_EQ(p.message.Header.Hops, 1);
    EXPECT_EQ(p.message.Header.ID, q.Header.ID);
  }

  // Hits for the leaf: 2 + 3 results reach the wanted 5.
  server->HandleBackboneMessage(backbone.proven[2], HitFor(q, 3, 1, 2));
  server->HandleBackboneMessage(backbone.proven[6], HitFor(q, 3, 1, 3));
  EXPECT_EQ(leaf.Received().size(), 2u);
  ASSERT_TRUE(Eventually([&] { return server->counters().dynamicQueriesStopped.load() == 1; }));
  EXPECT_EQ(server->routes().DynamicCount(), 0u);
  const std::uint64_t sends = server->counters().dynamicBackboneSends.load();
  EXPECT_EQ(sends, backbone.Sends().size());
  // Nothing is sent after the query stopped. A later query's first tick comes after any
  // tick the stopped one could still have had, on the same thread: once it has sent, a
  // send of the stopped query would be in the record.
  const Message later = Query(1, 2, 0, "music", {}, 0x8005);
  server->routeQuery(RouteKind::kLeaf, other.peer->address, later);
  ASSERT_TRUE(Eventually([&] { return SendsOf(backbone, later) > 2; }))
      << "the later query's probe of two, then its first tick";
  EXPECT_EQ(SendsOf(backbone, q, sends), 0u) << "sent after the query stopped";
}

TEST(DynamicLeafQuery, NeedsTTL2AndAProvenUltrapeer) {
  struct Case {
    std::uint8_t ttl;
    int proven;
    bool started;
  };
  for (Case cs : {Case{1, 5, false}, Case{2, 0, false}, Case{2, 1, true}, Case{7, 3, true}}) {
    RecordingBackbone backbone;
    backbone.proven = Proven(cs.proven);
    auto server = NewRoutingServer(backbone, SystemClock());
    server->routeQuery(RouteKind::kLeaf, "198.51.100.1:5001", Query(1, cs.ttl, 0, "music"));
    EXPECT_EQ(server->counters().dynamicQueriesStarted.load(), cs.started ? 1u : 0u)
        << int(cs.ttl) << " " << cs.proven;
  }
}

TEST(DynamicLeafQuery, RoleOffEndsRunningQueriesAndFailedSendsAreNotCounted) {
  RecordingBackbone backbone;
  backbone.proven = Proven(12);
  backbone.failing = {backbone.proven[1]};
  ServerOptions options;
  options.dynamic_query_tick = 50ms;
  options.dynamic_query_lifetime = 30s;
  auto server = NewRoutingServer(backbone, SystemClock(), options);
  server->routeQuery(RouteKind::kLeaf, "198.51.100.1:5001", Query(0, 4, 0, "music"));
  // No route-table targets: no probe; the first batch goes to entries 0..3 with TTL 2.
  ASSERT_TRUE(Eventually([&] { return backbone.Sends().size() >= 3; }));
  const auto first = backbone.Sends();
  EXPECT_THAT(std::vector<std::string>({first[0].address, first[1].address, first[2].address}),
              ElementsAre(backbone.proven[0], backbone.proven[2], backbone.proven[3]));
  EXPECT_EQ(first[0].message.Header.TTL, 2);
  server->SetEnabled(false);
  ASSERT_TRUE(Eventually([&] { return server->dynamicQueries().scheduler().Running() == 0; }));
  const auto sent = backbone.Sends().size();
  EXPECT_EQ(server->counters().dynamicBackboneSends.load(), sent);
  // Nothing of the dropped query is sent afterwards: once a later query's first tick has
  // sent (on the same thread, after any tick the dropped one could still have had), its
  // sends are all there is.
  server->SetEnabled(true);
  const Message later = Query(1, 4, 0, "music");
  server->routeQuery(RouteKind::kLeaf, "198.51.100.2:5001", later);
  ASSERT_TRUE(Eventually([&] { return SendsOf(backbone, later) > 3; }))
      << "the later query's first batch, then its first tick";
  EXPECT_EQ(SendsOf(backbone, first[0].message, sent), 0u) << "sent after the role went off";
  // A send is counted after the backbone took it: compared once no step runs.
  server->SetEnabled(false);
  ASSERT_TRUE(Eventually([&] { return server->dynamicQueries().scheduler().Running() == 0; }));
  EXPECT_EQ(server->counters().dynamicBackboneSends.load(), backbone.Sends().size());
  EXPECT_EQ(server->counters().dynamicQueriesStopped.load(), 0u);
}

}  // namespace
}  // namespace marlix::ultrapeer
