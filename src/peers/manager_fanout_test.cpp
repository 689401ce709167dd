// Fan-out and query routing over the pool's proven sessions: who is selected by which
// operation, the last-hop route filter, the route tables the pool publishes, and the host
// lists of GUESS.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/mutex.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query_routing.h"
#include "peers/detail/pool.h"
#include "peers/fanout_testing.h"
#include "peers/manager.h"
#include "peers/pool_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeUltrapeer;
using testing::FakeUltrapeerScript;
using testing::PoolFixture;
using testing::RunningPool;
using testing::TestConfig;
using testing::UltrapeerTestConfig;

// Checks which sessions each broadcast, targeted send, route-table publication and GUESS host list
// of the manager picks, and what counts and errors come back. Most tests put scripted entries
// straight into the manager's table through a test peer, then compare the returned result with the
// messages recorded on the fake connections. Two tests dial fake ultrapeers over a running pool
// instead and must wait for proof or arrival before asserting. Budgets on recorded connections set
// the exact byte at which writes start to fail, so partial sends can be counted. The small
// builders and text helpers here feed those comparisons.
gnutella::Message query(std::uint8_t ttl, std::string_view text = "beatles") {
  Bytes payload{0, 0};
  payload.insert(payload.end(), text.begin(), text.end());
  payload.push_back(0);
  return gnutella::MakeMessage(gnutella::NewMessageID().value(), gnutella::kTypeQuery, ttl, 1,
                               std::move(payload));
}

// Callers tell deliveries apart by type through reached(), which never looks at the payload, so
// marker merely makes two vendor messages differ in content.
gnutella::Message vendorMessage(std::uint8_t marker) {
  return gnutella::MakeMessage(gnutella::MessageID{}, gnutella::kTypeVendor, 1, 0,
                               Bytes{'M', 'R', 'L', 'X', marker, 0, 1, 0});
}

// Splits on newlines and keeps empty pieces: "a\nb" gives two strings, an empty text gives one
// empty string. On the last piece end is npos, so the length passed to substr is far too large and
// is clamped to the rest of the text.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Takes its argument by value, so the caller's vector keeps its order and a braced list can be
// passed directly.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The table every selection test starts from.
struct selectionPool {
  // Declared before m so that it is destroyed after the manager that was built from it.
  PoolFixture fx;
  std::unique_ptr<Manager> m;
  std::map<std::string, std::shared_ptr<RecordingConn>> conns;

  // Five entries that each differ in what an operation may look at: two live sessions with a
  // Marlix agent (.10 and .4), one live session with the default agent (.9), one retiring (.2) and
  // one connected but unproven (.3). Adding an entry changes the expected counts in the tests that
  // use this pool.
  explicit selectionPool(bool ultrapeer) {
    m = fx.MustBuild(ultrapeer ? UltrapeerTestConfig() : TestConfig());
    FanOutTestPeer peer(*m);
    conns["11.0.0.10:6346"] = peer.PutProven("11.0.0.10:6346", spec().agent("Marlix/1.0.2"));
    conns["11.0.0.9:6346"] = peer.PutProven("11.0.0.9:6346");
    conns["11.0.0.4:6346"] = peer.PutProven("11.0.0.4:6346", spec().agent("Marlix/1.0.1"));
    conns["11.0.0.2:6346"] =
        peer.PutProven("11.0.0.2:6346", spec().agent("Marlix/1.0.2").retired());
    conns["11.0.0.3:6346"] =
        peer.PutProven("11.0.0.3:6346", spec().agent("Marlix/1.0.2").unproven());
  }
  // Addresses whose connection received `type`.
  std::vector<std::string> reached(std::uint8_t type) {
    // Recorded messages pile up over a test, so the answer covers everything sent so far. A test
    // that checks several broadcasts in a row has to give them different message types.
    std::vector<std::string> out;
    for (const auto& [address, conn] : conns) {
      for (const auto& msg : conn->Messages()) {
        // One hit is enough; the break below keeps an address from being listed twice when it
        // received several messages of the type.
        if (msg.Header.Type == type) {
          out.push_back(address);
          break;
        }
      }
    }
    return out;
  }
};

// The three broadcasts use query, vendor and ping messages in turn, so what an earlier one
// delivered cannot satisfy a later check.
TEST(FanOutSelectionTest, EachOperationPicksItsSessions) {
  selectionPool p(/*ultrapeer=*/true);
  Manager& m = *p.m;

  EXPECT_EQ(m.ProvenPeers(), 4) << "retiring proven sessions count";
  EXPECT_EQ(m.ProvenAddresses(2), (std::vector<std::string>{"11.0.0.10:6346", "11.0.0.4:6346"}))
      << "byte-wise order, retiring and unproven left out";
  // A limit above the number of eligible sessions returns just the three there are; zero and
  // negative limits give an empty list.
  EXPECT_EQ(m.ProvenAddresses(10),
            (std::vector<std::string>{"11.0.0.10:6346", "11.0.0.4:6346", "11.0.0.9:6346"}));
  EXPECT_TRUE(m.ProvenAddresses(0).empty());
  EXPECT_TRUE(m.ProvenAddresses(-1).empty());

  auto all = m.BroadcastToProven(query(3));
  // The plain broadcast still serves the retiring session .2, hence four. The variants below leave
  // retiring sessions out.
  EXPECT_EQ(all.sent, 4);
  EXPECT_FALSE(all.error);
  EXPECT_EQ(p.reached(gnutella::kTypeQuery),
            sorted({"11.0.0.10:6346", "11.0.0.2:6346", "11.0.0.4:6346", "11.0.0.9:6346"}));

  auto except = m.BroadcastToProvenExcept(vendorMessage(1), "11.0.0.9:6346");
  // Of the three live proven sessions, .9 is the excluded address, which leaves .10 and .4.
  EXPECT_EQ(except.sent, 2);
  EXPECT_EQ(p.reached(gnutella::kTypeVendor), sorted({"11.0.0.10:6346", "11.0.0.4:6346"}));

  // Only live proven sessions of this client, in address order.
  auto marlix = m.BroadcastToMarlixProven(
      gnutella::MakeMessage(gnutella::MessageID{}, gnutella::kTypePing, 1, 0, Bytes{}));
  // .9 is dropped for its agent, .2 for retiring and .3 for being unproven. The differing versions
  // 1.0.2 and 1.0.1 both qualify.
  EXPECT_EQ(marlix.sent, 2);
  EXPECT_EQ(p.reached(gnutella::kTypePing), sorted({"11.0.0.10:6346", "11.0.0.4:6346"}));

  struct sendCase {
    std::string address;
    std::string want_error;  // "" for a send
  };
  const std::vector<sendCase> sends = {
      {"11.0.0.9:6346", ""},
      {"11.0.0.3:6346", "proven peer 11.0.0.3:6346 is unavailable"},  // connected, not proven
      {"11.0.0.2:6346", "proven peer 11.0.0.2:6346 is unavailable"},  // retiring
      {"11.0.0.7:6346", "proven peer 11.0.0.7:6346 is unavailable"},  // no entry
  };
  for (const sendCase& c : sends) {
    const std::size_t before =
        p.conns.contains(c.address) ? p.conns[c.address]->Messages().size() : 0;
    auto r = m.SendToProven(c.address, query(2));
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << c.address;
    } else {
      // Must be an ASSERT, since the next line reads the error, which exists only on failure.
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().message(), c.want_error);
    }
    if (p.conns.contains(c.address)) {
      // A refused send has to leave the connection untouched as well as return an error: the count
      // rises by one for .9 and stays as it was for .2 and .3.
      EXPECT_EQ(p.conns[c.address]->Messages().size(), before + (c.want_error.empty() ? 1 : 0))
          << c.address;
    }
  }

  struct marlixCase {
    std::string address;
    bool want;
  };
  // The rule differs from that of the sends: the unproven .3 counts as a Marlix peer, the retiring
  // .2 does not, and blanks or tabs around the address are ignored.
  const std::vector<marlixCase> marlix_peers = {
      {"11.0.0.10:6346", true}, {" 11.0.0.4:6346\t", true}, {"11.0.0.3:6346", true},
      {"11.0.0.2:6346", false}, {"11.0.0.9:6346", false},   {"11.0.0.7:6346", false},
  };
  for (const marlixCase& c : marlix_peers)
    EXPECT_EQ(m.IsMarlixPeer(c.address), c.want) << c.address;
}

// The same entries give two sends in the ultrapeer role. As a leaf the call does nothing and
// reports no error, so zero sent is not a failure here.
TEST(FanOutSelectionTest, CensusBroadcastOnlyAsUltrapeer) {
  selectionPool p(/*ultrapeer=*/false);
  auto r = p.m->BroadcastToMarlixProven(vendorMessage(2));
  EXPECT_EQ(r.sent, 0);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(p.reached(gnutella::kTypeVendor).empty());
}

TEST(FanOutSelectionTest, FailedSendsAreJoinedAndTheOthersStillServed) {
  PoolFixture fx;
  auto m = fx.MustBuild(UltrapeerTestConfig());
  FanOutTestPeer peer(*m);
  auto ok = peer.PutProven("11.0.0.2:6346");
  peer.PutProven("11.0.0.1:6346", spec().budget(0));
  peer.PutProven("11.0.0.3:6346", spec().budget(0));

  // An empty address excludes nobody, so all three sessions are tried.
  auto except = m->BroadcastToProvenExcept(query(2), "");
  EXPECT_EQ(except.sent, 1);
  ASSERT_TRUE(except.error);
  // One line per failed session, in the (unspecified) order of the sends.
  EXPECT_EQ(sorted(lines(except.error->message())),
            (std::vector<std::string>{"11.0.0.1:6346: write refused by test budget",
                                      "11.0.0.3:6346: write refused by test budget"}));
  EXPECT_EQ(ok->Messages().size(), 1u);

  // The broadcast of the search service keeps the bare send errors. A failed write closed
  // each failing session's connection (a partial message must not be followed by
  // another), so they now fail as closed.
  auto all = m->BroadcastToProven(query(2));
  EXPECT_EQ(all.sent, 1);
  ASSERT_TRUE(all.error);
  // Here the errors carry no address prefix, unlike those of the excluding broadcast above. Both
  // lines are identical, so the order of the sends cannot matter and no sorting is needed.
  EXPECT_EQ(all.error->message(),
            "use of closed network connection\nuse of closed network connection");

  auto routed = m->RouteQueryToProvenExcept(query(2), gnutella::QueryRoutingFromCriteria("x"), "");
  EXPECT_EQ(routed.sent, 1);
  // Skipped counts sessions turned down by the route filter. The two failed sends are in neither
  // count and show up only in the error.
  EXPECT_EQ(routed.skipped, 0);
  ASSERT_TRUE(routed.error);
  EXPECT_NE(routed.error->message().find("11.0.0.1:6346: "), std::string::npos);
}

// A decision to drop a query needs a TTL of exactly 1, an announced last-hop routing and a
// completely received table. If one of these is missing the result is undecided, which the routed
// broadcast treats as a send.
TEST(RouteTestTest, OnlyTheLastHopTowardsAReadyTableIsDecided) {
  const auto beatles = gnutella::BuildLeafQRP(std::vector<std::string>{"beatles"}).value();
  const auto keys = gnutella::QueryRoutingFromCriteria("beatles");
  const auto other_keys = gnutella::QueryRoutingFromCriteria("zeppelin");
  struct Case {
    std::string name;
    bool last_hop;
    std::size_t table_messages;  // how many of the table's messages were applied
    std::uint8_t ttl;
    const gnutella::QueryRouting* keys;
    // Lists match first, then decided: {false, true} is a firm refusal, {} is undecided.
    routeDecision want;
  };
  // The undecided rows use the keys that do not match on purpose. If a precondition were ignored,
  // such a row would turn into a decided refusal and the test would notice. The incomplete row
  // applies just the first of the table's messages.
  const std::vector<Case> cases = {
      {"ready table, match", true, beatles.size(), 1, &keys, {true, true}},
      {"ready table, no match", true, beatles.size(), 1, &other_keys, {false, true}},
      {"TTL 2 always goes on", true, beatles.size(), 2, &other_keys, {}},
      {"TTL 0 is no last hop", true, beatles.size(), 0, &other_keys, {}},
      {"no last-hop routing announced", false, beatles.size(), 1, &other_keys, {}},
      {"table still incomplete", true, 1, 1, &other_keys, {}},
      {"no table at all", true, 0, 1, &other_keys, {}},
  };
  for (const Case& c : cases) {
    activePeer e;
    e.last_hop_qrp = c.last_hop;
    {
      // The inner scope drops the lock before the decision is asked for, so the entry is handed
      // over unlocked.
      MutexLock qrp_lock(e.qrp_mu);
      for (std::size_t i = 0; i < c.table_messages; ++i) ASSERT_TRUE(e.qrp.Apply(beatles[i]));
    }
    const routeDecision d = shouldRouteQueryToPeer(&e, c.ttl, *c.keys);
    EXPECT_EQ(d.decided, c.want.decided) << c.name;
    EXPECT_EQ(d.match, c.want.match) << c.name;
    // Declared after e, so the lock is released before the entry and its mutex are destroyed at
    // the end of the iteration.
    MutexLock qrp_lock(e.qrp_mu);
    e.qrp.Release();
  }
  // A null peer is accepted and comes back undecided.
  EXPECT_FALSE(shouldRouteQueryToPeer(nullptr, 1, keys).decided);
}

// Three backbone peers as an ultrapeer dials them: one whose table holds "beatles", one
// whose table holds nothing, and one that announced last-hop routing but never sent a table.
TEST(QueryRoutingTest, LastHopFilterAcrossThreeFakeUltrapeers) {
  FakeUltrapeerScript matching;
  matching.headers = {{"X-Ultrapeer-Query-Routing", "0.1"}};
  matching.after_handshake = gnutella::BuildLeafQRP(std::vector<std::string>{"beatles"}).value();
  FakeUltrapeerScript empty = matching;
  // An empty table is still a complete one: this peer counts as ready and can be skipped, whereas
  // a peer that sent no table cannot.
  empty.after_handshake = gnutella::EmptyLeafQRPUpdate().value();
  FakeUltrapeerScript no_table = matching;
  no_table.after_handshake.clear();
  FakeUltrapeer a(matching), b(empty), c(no_table);

  PoolFixture fx({a.Address(), b.Address(), c.Address()});
  auto m = fx.MustBuild(UltrapeerTestConfig());
  ASSERT_TRUE(m);
  RunningPool run(*m);
  // Waiting for both numbers matters. Proof alone would not do, because a query routed before b's
  // table is complete would be undecided and sent to b. The ready count stops at 2 since c never
  // sends a table.
  ASSERT_TRUE(Eventually([&] {
    auto s = m->Summary();
    return s.ProvenPeers == 3 && s.BackboneQRPReady == 2;
  }));
  const auto beatles = gnutella::QueryRoutingFromCriteria("beatles");

  // TTL 1: the peer whose complete table does not match is skipped.
  auto last_hop = m->RouteQueryToProvenExcept(query(1), beatles, "");
  // a is sent the query because its table matches, c because without a table nothing can be
  // decided; b is the one skipped.
  EXPECT_EQ(last_hop.sent, 2);
  EXPECT_EQ(last_hop.skipped, 1);
  EXPECT_FALSE(last_hop.error);
  ASSERT_TRUE(a.WaitReceived(gnutella::kTypeQuery, 1));
  ASSERT_TRUE(c.WaitReceived(gnutella::kTypeQuery, 1));
  // The target queries apply the same filter without sending anything. Excluding c leaves a alone,
  // a limit of 1 cuts the two candidates to one, and a limit of 0 gives none.
  EXPECT_EQ(sorted(m->QueryRoutingTargets(beatles, 1, "", 64)), sorted({a.Address(), c.Address()}));
  EXPECT_EQ(m->QueryTargets("beatles", 1, c.Address(), 64), std::vector<std::string>{a.Address()});
  EXPECT_EQ(m->QueryRoutingTargets(beatles, 1, "", 1).size(), 1u);
  EXPECT_TRUE(m->QueryTargets("beatles", 1, "", 0).empty());

  // TTL 2 reaches everyone, whatever their tables hold; the excluded peer never.
  auto wide = m->RouteQueryToProvenExcept(query(2), beatles, a.Address());
  EXPECT_EQ(wide.sent, 2);
  EXPECT_EQ(wide.skipped, 0);
  // One query is enough for b, as the TTL 1 query never went there; c has to wait for its second.
  ASSERT_TRUE(b.WaitReceived(gnutella::kTypeQuery, 1));
  ASSERT_TRUE(c.WaitReceived(gnutella::kTypeQuery, 2));
  EXPECT_EQ(m->QueryRoutingTargets(beatles, 2, "", 64).size(), 3u);

  // The pool changes neither TTL nor hops.
  const auto got = c.ReceivedOfType(gnutella::kTypeQuery);
  // The order of arrival is the order of the two calls, so index 0 is the TTL 1 query and index 1
  // the TTL 2 query. Both were built with hops 1.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header.TTL, 1);
  EXPECT_EQ(got[0].Header.Hops, 1);
  EXPECT_EQ(got[1].Header.TTL, 2);
  // a got the first query and was excluded from the second; b was skipped for the first and got
  // the second.
  EXPECT_EQ(a.ReceivedOfType(gnutella::kTypeQuery).size(), 1u);
  EXPECT_EQ(b.ReceivedOfType(gnutella::kTypeQuery).size(), 1u);
  ASSERT_TRUE(run.Stop());
}

// The payloads are 10, 11 and 12 bytes long, filled with 0, 1 and 2, so a lost, swapped or altered
// message shows when whole vectors are compared. The tests rely on the first payload being 10
// bytes when they set write budgets.
std::vector<gnutella::Message> threeTableMessages() {
  std::vector<gnutella::Message> out;
  for (std::uint8_t i = 0; i < 3; ++i) {
    out.push_back(gnutella::MakeMessage(gnutella::NewMessageID().value(),
                                        gnutella::kTypeRouteTableUpdate, 1, 0,
                                        Bytes(10 + i, static_cast<std::uint8_t>(i))));
  }
  return out;
}

TEST(InterUltrapeerQRPPublishTest, ThreeMessagesToTwoPeersWithOneFailing) {
  PoolFixture fx;
  auto m = fx.MustBuild(UltrapeerTestConfig());
  FanOutTestPeer peer(*m);
  const auto table = threeTableMessages();
  // The first peer takes the first message, then refuses.
  auto first = peer.PutProven("11.0.0.1:6346", spec().lastHop().budget(gnutella::kHeaderSize + 10));
  // Has no budget set and must get the whole table although the session before it fails.
  auto second = peer.PutProven("11.0.0.2:6346", spec().lastHop());
  auto plain = peer.PutProven("11.0.0.3:6346");  // no last-hop routing: not a table reader
  auto retiring = peer.PutProven("11.0.0.4:6346", spec().retired().lastHop());

  auto r = m->PublishInterUltrapeerQRP(table);
  // Sent counts messages here, not sessions: one to the first peer before its refusal plus three
  // to the second.
  EXPECT_EQ(r.sent, 4);
  ASSERT_TRUE(r.error);
  // The session yields a single error line although two of its messages did not go out.
  EXPECT_EQ(r.error->message(), "11.0.0.1:6346: write refused by test budget");
  EXPECT_EQ(first->Messages(), std::vector<gnutella::Message>{table[0]});
  EXPECT_EQ(second->Messages(), table);
  EXPECT_TRUE(plain->Messages().empty());
  EXPECT_TRUE(retiring->Messages().empty());
  EXPECT_EQ(m->Summary().InterQRPPublished, 4u);
  // The cache holds the published table of three messages, whatever the outcome of the sends; the
  // counter above adds up messages delivered.
  EXPECT_EQ(ManagerTestPeer(*m).PublishedInterQRP(), 3u);

  // A new publication replaces the cached one, even an empty one.
  EXPECT_EQ(m->PublishInterUltrapeerQRP({}).sent, 0);
  EXPECT_EQ(ManagerTestPeer(*m).PublishedInterQRP(), 0u);
}

TEST(InterUltrapeerQRPPublishTest, CachedTableForSessionsProvenLater) {
  PoolFixture fx;
  auto m = fx.MustBuild(UltrapeerTestConfig());
  FanOutTestPeer peer(*m);
  const auto table = threeTableMessages();
  // Sending to nobody still stores the table, which is what the cases below draw on.
  EXPECT_EQ(m->PublishInterUltrapeerQRP(table).sent, 0) << "nobody to send to yet";

  struct Case {
    std::string name;
    provenEntrySpec spec;
    std::size_t want_messages;
  };
  const std::vector<Case> cases = {
      {"live last-hop peer", spec().lastHop(), 3},
      {"no last-hop routing", {}, 0},
      {"not proven", spec().unproven().lastHop(), 0},
      {"retiring", spec().retired().lastHop(), 0},
  };
  // Each case puts a new entry under the same address and looks at that entry's own connection, so
  // deliveries of earlier cases are not counted.
  for (const Case& c : cases) {
    const std::string address = "11.0.0.1:6346";
    auto conn = peer.PutProven(address, c.spec);
    // Having nothing to send to this session is a success, not an error; only a failed write makes
    // the call fail.
    EXPECT_TRUE(peer.SendCachedInterUltrapeerQRP(address)) << c.name;
    EXPECT_EQ(conn->Messages().size(), c.want_messages) << c.name;
  }
  // All three come from the first case, the one that was eligible.
  EXPECT_EQ(m->Summary().InterQRPPublished, 3u);

  // The first failure ends the sending and comes back unchanged.
  auto failing = peer.PutProven("11.0.0.2:6346", spec().lastHop().budget(40));
  // With a 23-byte header the first message takes 33 of the 40 budgeted bytes. The remaining 7
  // cannot hold the second, so exactly one message gets through.
  auto r = peer.SendCachedInterUltrapeerQRP("11.0.0.2:6346");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write refused by test budget");
  EXPECT_EQ(failing->Messages().size(), 1u);
  // The message sent before the failure still counts: 3 + 1.
  EXPECT_EQ(m->Summary().InterQRPPublished, 4u);

  // A leaf publishes nothing and keeps no table.
  ASSERT_TRUE(m->SetRole(false, 3));
  // Added after the role switch, because a switch retires the entries already in the table. A live
  // last-hop session shows that the role, not retirement, is what keeps the table back.
  auto fresh = peer.PutProven("11.0.0.5:6346", spec().lastHop());
  EXPECT_TRUE(peer.SendCachedInterUltrapeerQRP("11.0.0.5:6346"));
  EXPECT_EQ(m->PublishInterUltrapeerQRP(table).sent, 0);
  EXPECT_TRUE(fresh->Messages().empty());
  EXPECT_EQ(ManagerTestPeer(*m).PublishedInterQRP(), 0u);
}

// The table is published before the pool runs and has no session yet, so the peer can only receive
// it from the cache once its session is proven.
TEST(InterUltrapeerQRPPublishTest, ADialledPeerGetsTheCachedTableAtProof) {
  FakeUltrapeerScript script;
  script.headers = {{"X-Ultrapeer-Query-Routing", "0.1"}};
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  auto m = fx.MustBuild(UltrapeerTestConfig());
  ASSERT_TRUE(m);
  const auto table = threeTableMessages();
  ASSERT_EQ(m->PublishInterUltrapeerQRP(table).sent, 0);

  RunningPool run(*m);
  ASSERT_TRUE(up.WaitReceived(gnutella::kTypeRouteTableUpdate, 3));
  EXPECT_EQ(up.ReceivedOfType(gnutella::kTypeRouteTableUpdate), table);
  // Counted once each send has returned, which may be after the peer has read it.
  EXPECT_TRUE(Eventually([&] { return m->Summary().InterQRPPublished == 3u; }))
      << m->Summary().InterQRPPublished;
  ASSERT_TRUE(run.Stop());
}

// Sent counts sessions that took the whole table, not messages as the inter-ultrapeer publication
// does. That is why an empty table yields 2 and a session that fails midway adds nothing.
TEST(LeafQRPPublishTest, SessionsThatAskedForRoutingGetTheWholeTable) {
  struct Case {
    std::string name;
    bool ultrapeer;
    bool configured;
    std::optional<std::string> build_error;
    std::size_t messages;
    int want_sent;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"two routing sessions, one fails on the second message",
       false,
       true,
       {},
       2,
       1,
       "11.0.0.1:6346: write refused by test budget"},
      {"an empty table counts every routing session", false, true, {}, 0, 2, ""},
      {"builder error", false, true, "no shared index", 2, 0, "no shared index"},
      {"ultrapeer role", true, true, {}, 2, 0, ""},
      {"no builder", false, false, {}, 2, 0, ""},
  };
  for (const Case& c : cases) {
    PoolFixture fx;
    ManagerConfig cfg = c.ultrapeer ? UltrapeerTestConfig() : TestConfig();
    const auto table = gnutella::BuildLeafQRP(std::vector<std::string>{"abc"}).value();
    // The cases take up to two messages from the front of the table, and the budget below needs a
    // second message to refuse.
    ASSERT_GE(table.size(), 2u);
    if (c.configured) {
      // The builder captures c and table by reference. Both outlive the manager, which is declared
      // later in the same iteration.
      cfg.LeafQRP = [&]() -> Result<std::vector<gnutella::Message>> {
        if (c.build_error) return Fail(*c.build_error);
        return std::vector<gnutella::Message>(table.begin(), table.begin() + c.messages);
      };
    }
    auto m = fx.MustBuild(cfg);
    FanOutTestPeer peer(*m);
    // The budget fits the first message exactly, so the second is refused. In the empty-table case
    // nothing is written and this session counts as served too.
    auto failing = peer.PutProven(
        "11.0.0.1:6346", spec().routing().budget(gnutella::kHeaderSize + table[0].Payload.size()));
    auto ok = peer.PutProven("11.0.0.2:6346", spec().routing());
    auto silent = peer.PutProven("11.0.0.3:6346");
    auto retiring = peer.PutProven("11.0.0.4:6346", spec().retired().routing());

    auto r = m->PublishLeafQRP();
    EXPECT_EQ(r.sent, c.want_sent) << c.name;
    EXPECT_EQ(r.error ? r.error->message() : "", c.want_error) << c.name;
    // The healthy session receives the table only with a builder set, in the leaf role and with no
    // builder error; otherwise it must see no message at all.
    const bool sends = c.configured && !c.ultrapeer && !c.build_error;
    EXPECT_EQ(ok->Messages().size(), sends ? c.messages : 0u) << c.name;
    EXPECT_TRUE(silent->Messages().empty()) << c.name;
    EXPECT_TRUE(retiring->Messages().empty()) << c.name;
  }
}

// The expected list is put together from the store's own two queries, so the test fixes how the
// manager combines them and not how the store ranks hosts.
TEST(GuessHostsTest, NetworkOrderFirstThenTheWholeStore) {
  // Mode ipv4: four IPv4 hosts away from the table, one IPv4 host the pool is connected to,
  // two IPv6 hosts.
  const std::vector<std::string> seeds = {
      "8.8.8.1:6346", "8.8.8.2:6346",        "8.8.8.3:6346",       "8.8.8.4:6346",
      "8.8.8.5:6346", "[2a00:1450::1]:6346", "[2a00:1450::2]:6346"};
  PoolFixture fx(seeds);
  auto m = fx.MustBuild();
  FanOutTestPeer peer(*m);
  peer.PutProven("8.8.8.5:6346");

  // The connected host is left out of the first, network-bound part but not out of the second.
  ExclusionSet in_table = {"8.8.8.5:6346"};
  std::vector<std::string> want;
  for (const Record& r :
       fx.store()->GuessCandidatesNetwork(10, &in_table, *netmode::Normalize("ipv4")))
    want.push_back(r.Address);
  ASSERT_EQ(want.size(), 4u);
  // The whole store is appended without repeats: the four IPv4 hosts are already there, so the
  // connected host and the two IPv6 hosts bring the list to seven.
  for (const Record& r : fx.store()->GuessCandidates(10, nullptr))
    if (std::find(want.begin(), want.end(), r.Address) == want.end()) want.push_back(r.Address);
  ASSERT_EQ(want.size(), 7u);

  const auto got = m->GuessCandidates(10);
  EXPECT_EQ(got, want);
  // A limit of 5 takes the four preferred hosts and the first one of the second part, while 3 is
  // met from the first part alone.
  EXPECT_EQ(m->GuessCandidates(5), std::vector<std::string>(want.begin(), want.begin() + 5));
  EXPECT_EQ(m->GuessCandidates(3), std::vector<std::string>(want.begin(), want.begin() + 3));
  EXPECT_TRUE(m->GuessCandidates(0).empty());
}

// Remembering hosts only queues them; the flush, called by hand here since no loop is running, is
// what writes them to the store. An empty list is accepted and leaves the store as it was.
TEST(GuessHostsTest, DiscoveredHostsAreStoredWithTheirSourceByTheLoop) {
  PoolFixture fx;
  auto m = fx.MustBuild();
  m->RememberGuessCandidates({});
  EXPECT_EQ(fx.store()->Count(), 0);
  const std::vector<std::string> hosts = {"9.9.9.9:6346", "10.0.0.1:6346", "9.9.9.8:6346"};
  m->RememberGuessCandidates(hosts);
  // Nothing reaches the store (and its file) on the GUESS socket reader.
  EXPECT_EQ(fx.store()->Count(), 0);
  ManagerTestPeer(*m).FlushPongHostVectors();
  for (std::string a : {"9.9.9.9:6346", "9.9.9.8:6346"}) {
    auto r = fx.StoreRecord(a);
    ASSERT_TRUE(r) << a;
    EXPECT_EQ(r->Source, "guess-ipp");
  }
  EXPECT_FALSE(fx.StoreRecord("10.0.0.1:6346")) << "private hosts are not learned";
}

}  // namespace
}  // namespace marlix::peers
