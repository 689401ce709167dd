// Leaf hosting over loopback: joining, the route-table watchdog, what a leaf sends, and the
// operations that reach leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "gnutella/bye.h"
#include "gnutella/query_routing.h"
#include "gnutella/vendor.h"
#include "ultrapeer/detail/leaf_route_index.h"
#include "ultrapeer/publisher.h"
#include "ultrapeer/server.h"
#include "ultrapeer/server_testing.h"

namespace marlix::ultrapeer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Records the addresses and labels the server's callbacks are given.
struct CallbackLog {
  Mutex mu;
  // `batched` holds what OnSentBatch was given, one entry per message as `sent`.
  std::vector<std::string> joined, marlix_joined, received, sent, batched;

  void Bind(Config& cfg) {
    cfg.OnLeafConnected = [this](std::string_view a) { add(joined, a); };
    cfg.OnMarlixLeafConnected = [this](std::string_view a) { add(marlix_joined, a); };
    cfg.OnMessage = [this](std::string_view label, const gnutella::Message& m,
                           const gnutella::LazyQueryRouting&) {
      add(received, fmt::format("{} {:#04x}", label, m.Header.Type));
    };
    cfg.OnSent = [this](std::string_view label, const gnutella::Message& m) {
      add(sent, fmt::format("{} {:#04x}", label, m.Header.Type));
    };
    cfg.OnSentBatch = [this](std::string_view label,
                             std::span<const gnutella::Message* const> messages) {
      for (const gnutella::Message* m : messages)
        add(batched, fmt::format("{} {:#04x}", label, m->Header.Type));
    };
  }
  std::vector<std::string> Get(const std::vector<std::string>& v) {
    MutexLock lock(mu);
    return v;
  }
  bool Has(const std::vector<std::string>& v, const std::string& entry) {
    MutexLock lock(mu);
    return std::find(v.begin(), v.end(), entry) != v.end();
  }

 private:
  void add(std::vector<std::string>& v, std::string_view s) {
    MutexLock lock(mu);
    v.emplace_back(s);
  }
};

gnutella::Message TextQuery(std::string_view text) {
  Bytes payload = {0, 0};
  payload.insert(payload.end(), text.begin(), text.end());
  payload.push_back(0);
  auto id = gnutella::NewMessageID();
  return gnutella::MakeMessage(*id, gnutella::kTypeQuery, 3, 0, std::move(payload));
}

gnutella::Message HopsFlow(std::uint8_t value) {
  std::uint8_t data[] = {value};
  return gnutella::buildVendorMessage(gnutella::kVendorBear, gnutella::kHopsFlowSelector,
                                      gnutella::kHopsFlowVersion, data);
}

std::string addressOf(Client& c) { return c.conn().LocalEndpoint().String(); }

TEST(LeafHostingTest, JoiningLeafIsAnnouncedRegisteredAndReported) {
  struct Case {
    std::string user_agent;
    bool marlix;
  };
  const Case cases[] = {{"Marlix/1.0.2", true}, {"gtk-gnutella/1.2.2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_agent);
    FakeBackbone backbone;
    CallbackLog log;
    Config cfg = TestConfig();
    log.Bind(cfg);
    TestServer ts(&backbone, cfg);
    ts.Start();
    Client leaf(ts.endpoint());
    std::string answer = leaf.LeafHandshake(c.user_agent);
    ASSERT_TRUE(answer.starts_with("GNUTELLA/0.6 200")) << answer;
    const std::string address = addressOf(leaf);

    // The first message announces Hops Flow support.
    auto first = leaf.ReadMessageOfType(gnutella::kTypeVendor);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Payload, gnutella::MessagesSupportedHopsFlow().Payload);
    ASSERT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 1; }));
    // Callbacks and the log line follow the registration on the leaf's own thread.
    ASSERT_TRUE(Eventually([&] { return ts.Logged("shielded leaf connected"); }));

    EXPECT_EQ(log.Get(log.joined), std::vector<std::string>{address});
    EXPECT_EQ(log.Get(log.marlix_joined).size(), c.marlix ? 1u : 0u);
    EXPECT_TRUE(log.Has(log.sent, "leaf:" + address + " 0x31"));
    EXPECT_TRUE(log.Has(log.batched, "leaf:" + address + " 0x31"));
    auto snap = ts->Snapshot();
    EXPECT_EQ(snap.InboundLeafAccepted, 1u);
    EXPECT_EQ(snap.LeafTXMessages, 1u);
    EXPECT_EQ(snap.LeafTXOther, 1u);
    EXPECT_EQ(snap.LeavesSeen, 1u);
    ASSERT_EQ(snap.InboundDiagnostics->size(), 1u);
    EXPECT_EQ(snap.InboundDiagnostics->at(0).Outcome, "ACCEPTED");
    EXPECT_EQ(snap.InboundDiagnostics->at(0).Reason, "shielded leaf handshake completed");
    EXPECT_EQ(snap.InboundDiagnostics->at(0).UserAgent, c.user_agent);
    ASSERT_EQ(snap.Leaves->size(), 1u);
    const LeafSnapshot& l = snap.Leaves->at(0);
    EXPECT_EQ(l.Address, address);
    EXPECT_EQ(l.UserAgent, c.user_agent);
    EXPECT_EQ(l.HopsFlow, 255);
    EXPECT_FALSE(l.QRPReady);
    EXPECT_EQ(l.Direction, "IN");
    EXPECT_EQ(l.AddressFamily, "ipv4");
    EXPECT_TRUE(ts.Logged("shielded leaf connected"));
  }
}

TEST(LeafHostingTest, FailedHandshakeIsRecordedAndFreesTheSlot) {
  FakeBackbone backbone;
  Config cfg = TestConfig();
  cfg.LeafSlots = 1;
  TestServer ts(&backbone, cfg);
  ts.Start();
  Client quitter(ts.endpoint());
  quitter.Write("GNUTELLA CONNECT/0.6\r\nUser-Agent: Quitter/1\r\n\r\n");
  ASSERT_TRUE(quitter.ReadBlock().starts_with("GNUTELLA/0.6 200"));
  quitter.Write("GNUTELLA/0.6 503 Changed my mind\r\n\r\n");
  EXPECT_TRUE(quitter.ClosedWithin(kWait));

  auto snap = ts->Snapshot();
  EXPECT_EQ(snap.HandshakeFailures, 1u);
  EXPECT_EQ(snap.InboundUnknownRejected, 1u);
  ASSERT_EQ(snap.InboundDiagnostics->size(), 1u);
  EXPECT_EQ(snap.InboundDiagnostics->at(0).Role, "Leaf");
  EXPECT_EQ(snap.InboundDiagnostics->at(0).Outcome, "FAILED");
  EXPECT_EQ(snap.InboundDiagnostics->at(0).Reason,
            "remote acknowledgement rejected with status 503 Changed my mind");

  Client next(ts.endpoint());
  EXPECT_TRUE(next.LeafHandshake("Next/1").starts_with("GNUTELLA/0.6 200"));
}

// Whether the server still serves `leaf`: a ping it sends is answered with a pong.
bool AnswersAPing(Client& leaf) {
  auto id = gnutella::NewMessageID();
  if (!id || !leaf.Send(gnutella::MakeMessage(*id, gnutella::kTypePing, 1, 0, {}))) return false;
  auto pong = leaf.ReadMessageOfType(gnutella::kTypePong);
  return pong && pong->Header.ID == *id;
}

TEST(LeafHostingTest, IncompleteRouteTableClosesTheLeafAtTheWatchdogTime) {
  auto table = LeafTable({"alpha", "beta"});
  ASSERT_EQ(table.size(), 2u);
  gnutella::Message first_of_two = table[1];
  first_of_two.Payload[2] = 2;  // sequence size 2: the patch never completes

  struct Case {
    const char* name;
    std::vector<gnutella::Message> sent;
    bool want_closed;
  };
  const Case cases[] = {
      {"nothing", {}, true},
      {"reset only", {table[0]}, true},
      {"one patch of two", {table[0], first_of_two}, true},
      {"complete", table, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackbone backbone;
    // Pongs need an address to announce.
    backbone.public_endpoint = net::Endpoint{*net::IpAddr::Parse("203.0.113.5"), 6346};
    // The watchdog follows the server's clock: it fires when the test moves the clock, so
    // a slow machine never closes a leaf before its table is in. It runs on a timer the
    // test shares, whose entries run one after another in deadline order: an entry of the
    // test's own that has run shows that every earlier one has run too.
    FakeClock clock;
    auto timer = std::make_shared<Timer>(clock);
    Config cfg = TestConfig();
    cfg.QRPReadyTimeout = 400ms;
    TestServer ts(&backbone, cfg, ServerOptions{.clock = &clock, .timer = timer});
    ts.Start();
    Client leaf(ts.endpoint());
    ASSERT_TRUE(leaf.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));
    // The clock has not moved since the leaf joined: the watchdog's deadline is exact. Two
    // wait on the clock: the timer, for the watchdog, and the leaf's session, for its first
    // keep-alive ping (30 s, after the watchdog).
    ASSERT_TRUE(Eventually([&] { return clock.TimedWaiters() == 2; }));
    const SteadyTime deadline = clock.SteadyNow() + cfg.QRPReadyTimeout;
    EXPECT_EQ(clock.NextWaitDeadline(), deadline);
    for (const auto& m : c.sent) ASSERT_TRUE(leaf.Send(m).has_value());
    ASSERT_TRUE(Eventually([&] { return ts->Snapshot().QRPUpdates == c.sent.size(); }));
    if (!c.want_closed) {
      ASSERT_TRUE(Eventually([&] { return ts->Snapshot().QRPReady == 1; }));
    }
    // Runs after every entry due up to `at` (the watchdog's included once `at` is its
    // deadline, as it was scheduled first).
    auto marker = [&](SteadyTime at) {
      auto ran = std::make_shared<std::promise<void>>();
      std::future<void> done = ran->get_future();
      EXPECT_NE(timer->At(at, [ran] { ran->set_value(); }), Timer::kNone);
      return done;
    };

    // Just before the deadline the leaf is still served, whatever it sent.
    std::future<void> before = marker(deadline - 1ms);
    clock.Advance(cfg.QRPReadyTimeout - 1ms);
    ASSERT_TRUE(marlix::testing::ReadyWithin(before));
    EXPECT_TRUE(AnswersAPing(leaf));
    // The timer, back from the marker, waits for the watchdog's time again.
    EXPECT_TRUE(Eventually([&] { return clock.NextWaitDeadline() == deadline; }));
    EXPECT_FALSE(ts.Logged("disconnecting leaf after QRP readiness timeout"));
    EXPECT_EQ(ts->Snapshot().LeavesConnected, 1);

    // At the deadline, once the watchdog has run.
    std::future<void> after = marker(deadline);
    clock.Advance(1ms);
    ASSERT_TRUE(marlix::testing::ReadyWithin(after));
    // The timer has nothing left to wait for; a leaf still served waits for its ping.
    const std::size_t waiting = c.want_closed ? 0 : 1;
    EXPECT_TRUE(Eventually([&] { return clock.TimedWaiters() == waiting; }))
        << "the timer still waits";
    EXPECT_EQ(ts.Logged("disconnecting leaf after QRP readiness timeout"), c.want_closed);
    if (c.want_closed) {
      EXPECT_TRUE(leaf.ClosedWithin(kWait));
      EXPECT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 0; }));
      EXPECT_TRUE(Eventually([&] { return ts.Logged("shielded leaf disconnected"); }));
    } else {
      EXPECT_TRUE(AnswersAPing(leaf));
      auto snap = ts->Snapshot();
      EXPECT_EQ(snap.LeavesConnected, 1);
      EXPECT_EQ(snap.QRPReady, 1);
      EXPECT_TRUE(snap.Leaves->at(0).QRPReady);
      EXPECT_EQ(snap.Leaves->at(0).QRPTableSize, 65536);
    }
  }
}

TEST(LeafHostingTest, InvalidRouteTableClosesTheLeaf) {
  FakeBackbone backbone;
  TestServer ts(&backbone, TestConfig());
  ts.Start();
  Client leaf(ts.endpoint());
  ASSERT_TRUE(leaf.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));
  auto id = gnutella::NewMessageID();
  ASSERT_TRUE(leaf.Send(gnutella::MakeMessage(*id, gnutella::kTypeRouteTableUpdate, 1, 0, {0x07}))
                  .has_value());
  EXPECT_TRUE(leaf.ClosedWithin(kWait));
  EXPECT_TRUE(ts.Logged("invalid leaf QRP; closing leaf"));
  EXPECT_EQ(ts->Snapshot().QRPUpdates, 0u);
}

// The keep-alive pings follow the server's clock, so each ping is sent only when the test
// moves it and the round trip is exactly the time moved between the ping and its pong.
TEST(LeafHostingTest, PongOfTheLastKeepAlivePingSetsTheRoundTrip) {
  FakeBackbone backbone;
  CallbackLog log;
  Config cfg = TestConfig();
  cfg.KeepAliveInterval = 150ms;
  log.Bind(cfg);
  FakeClock clock;
  ServerOptions options;
  options.clock = &clock;
  TestServer ts(&backbone, cfg, options);
  ts.Start();
  Client leaf(ts.endpoint());
  ASSERT_TRUE(leaf.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));
  auto rtt = [&] {
    auto snap = ts->Snapshot();
    return snap.Leaves->empty() ? -1 : snap.Leaves->at(0).RTTMillis;
  };
  // The next ping, once the leaf's session waits for its time (the clock stands still
  // between pings, so that time is one interval from now).
  auto next_ping = [&] {
    EXPECT_TRUE(Eventually(
        [&] { return clock.NextWaitDeadline() == clock.SteadyNow() + cfg.KeepAliveInterval; }));
    clock.Advance(cfg.KeepAliveInterval);
    return leaf.ReadMessageOfType(gnutella::kTypePing);
  };

  auto ping = next_ping();
  ASSERT_TRUE(ping.has_value());
  auto other_id = gnutella::NewMessageID();
  ASSERT_TRUE(leaf.Send(gnutella::MakeMessage(*other_id, gnutella::kTypePong, 1, 0, Bytes(14)))
                  .has_value());
  const std::string label = "leaf:" + addressOf(leaf);
  ASSERT_TRUE(Eventually([&] { return log.Has(log.received, label + " 0x01"); }));
  EXPECT_EQ(rtt(), 0) << "a pong to another ping changed the round trip";

  ping = next_ping();
  ASSERT_TRUE(ping.has_value());
  clock.Advance(7ms);
  ASSERT_TRUE(
      leaf.Send(gnutella::MakeMessage(ping->Header.ID, gnutella::kTypePong, 1, 0, Bytes(14)))
          .has_value());
  EXPECT_TRUE(Eventually([&] { return rtt() == 7; }));
  // Counted after the write, so possibly a moment after the leaf read it.
  EXPECT_TRUE(Eventually([&] { return ts->Snapshot().LeafTXPings >= 2; }));
}

// Only a change of whether the leaf is left out of the inter-ultrapeer table (hops flow 0
// or 1) asks for a publication.
TEST(LeafMessagesTest, HopsFlowRequestsPublicationOnlyWhenExclusionChanges) {
  FakeBackbone backbone;
  TestServer ts(&backbone, TestConfig());
  leafPeer leaf;
  leaf.address = "192.0.2.10:6346";
  PublisherSchedule schedule;
  struct Step {
    std::uint8_t value;
    bool want_request;
  };
  const Step steps[] = {{2, false}, {5, false}, {1, true}, {0, false}, {3, true}, {0, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(int(s.value));
    (void)ts->attemptInterUPQRPPublish(schedule, /*forced=*/true);
    ASSERT_FALSE(ts->interUPQRPPending());
    ts->handleLeafMessage(leaf, HopsFlow(s.value));
    EXPECT_EQ(ts->interUPQRPPending(), s.want_request);
    EXPECT_EQ(leaf.hopsFlowValue(), s.value);
  }
  EXPECT_EQ(ts->Snapshot().HopsFlowMessages, std::size(steps));

  // Other vendor messages change nothing.
  (void)ts->attemptInterUPQRPPublish(schedule, true);
  ts->handleLeafMessage(leaf, gnutella::MessagesSupportedHopsFlow());
  EXPECT_FALSE(ts->interUPQRPPending());
  EXPECT_EQ(leaf.hopsFlowValue(), 0u);
}

TEST(LeafMessagesTest, CompleteRouteTableRequestsPublication) {
  FakeBackbone backbone;
  TestServer ts(&backbone, TestConfig());
  leafPeer leaf;
  leaf.address = "192.0.2.10:6346";
  PublisherSchedule schedule;
  auto table = LeafTable({"alpha"});
  (void)ts->attemptInterUPQRPPublish(schedule, true);
  ts->handleLeafMessage(leaf, table[0]);
  EXPECT_FALSE(ts->interUPQRPPending()) << "a RESET alone leaves the table not ready";
  for (std::size_t i = 1; i < table.size(); ++i) ts->handleLeafMessage(leaf, table[i]);
  EXPECT_TRUE(ts->interUPQRPPending());
  EXPECT_TRUE(leaf.qrpReady());
  EXPECT_EQ(ts->Snapshot().QRPUpdates, table.size());
}

// Routing matches queries in the server's route index: a leaf's table is there once it is
// complete, and goes with the leaf.
TEST(LeafHostingTest, ALeafsRouteTableIsRoutedOnWhileTheLeafIsHosted) {
  FakeBackbone backbone;
  TestServer ts(&backbone, TestConfig());
  ts.Start();
  Client leaf(ts.endpoint());
  ASSERT_TRUE(leaf.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));
  const unsigned bits = 16;  // the leaf table's 65536 slots
  for (const gnutella::Message& m : LeafTable({"alpha"})) ASSERT_TRUE(leaf.Send(m).has_value());
  ASSERT_TRUE(Eventually([&] { return ts->Snapshot().QRPReady == 1; }));
  EXPECT_EQ(ts->leafRoutes().Columns(bits), 1);
  (void)leaf.conn().Close();
  ASSERT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 0; }));
  EXPECT_TRUE(Eventually([&] { return ts->leafRoutes().Columns(bits) == 0; }));
}

TEST(LeafMessagesTest, RouteTablesBeyondTheRateAreIgnoredUntilTheNextReset) {
  FakeBackbone backbone;
  FakeClock clock;
  TestServer ts(&backbone, TestConfig(), {.clock = &clock});
  leafPeer leaf;
  leaf.address = "192.0.2.10:6346";
  auto send = [&](const std::vector<gnutella::Message>& table) {
    for (const gnutella::Message& m : table) ts->handleLeafMessage(leaf, m);
  };
  // The leaf as a hosted list holds it, for the server's route index.
  const std::vector<std::shared_ptr<leafPeer>> hosted = {
      std::shared_ptr<leafPeer>(std::shared_ptr<leafPeer>(), &leaf)};
  auto matches = [&](std::string_view word) {
    bool by_table = false;
    {
      MutexLock lock(leaf.qrpMu);
      by_table = leaf.qrp.Ready() && leaf.qrp.MatchQuery(word, 1);
    }
    // Routing asks the route index, which must follow every table the leaf's table takes.
    const gnutella::QueryRoutingHashes keys =
        gnutella::HashQueryRouting(gnutella::QueryRoutingFromCriteria(word));
    const gnutella::QueryRoutingHashes* run[] = {&keys};
    detail::LeafRouteIndex::RunMatches routed;
    ts->leafRoutes().Match(hosted, run, routed);
    EXPECT_EQ(routed.Matched(0, 0), by_table) << word;
    return by_table;
  };
  // The burst of whole tables is taken, each one in turn.
  const int burst = static_cast<int>(kLeafQRPSequenceBurst);
  for (int i = 0; i < burst; ++i) send(LeafTable({fmt::format("word{}", i)}));
  EXPECT_TRUE(matches(fmt::format("word{}", burst - 1)));
  EXPECT_FALSE(matches("word0"));
  EXPECT_EQ(ts->counters().qrpSequencesIgnored.load(), 0u);

  // Beyond it the next table is ignored, and the one in use stays whole.
  send(LeafTable({"late"}));
  EXPECT_FALSE(matches("late"));
  EXPECT_TRUE(matches(fmt::format("word{}", burst - 1)));
  EXPECT_EQ(ts->counters().qrpSequencesIgnored.load(), 1u);

  // Once the rate allows, a table that starts with a RESET is taken again.
  clock.Advance(std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(1 / kLeafQRPSequenceRate)));
  send(LeafTable({"again"}));
  EXPECT_TRUE(matches("again"));
  EXPECT_FALSE(matches("late"));
}

TEST(LeafOperationsTest, SendBroadcastAndDisconnect) {
  FakeBackbone backbone;
  CallbackLog log;
  Config cfg = TestConfig();
  log.Bind(cfg);
  TestServer ts(&backbone, cfg);
  ts.Start();
  Client marlix(ts.endpoint());
  ASSERT_TRUE(marlix.LeafHandshake("Marlix/1.0.2").starts_with("GNUTELLA/0.6 200"));
  Client other(ts.endpoint());
  ASSERT_TRUE(other.LeafHandshake("Other/1").starts_with("GNUTELLA/0.6 200"));
  ASSERT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 2; }));
  const std::string marlix_address = addressOf(marlix);
  const std::string other_address = addressOf(other);
  // Two leaves from one host count once among the hosts ever seen.
  EXPECT_EQ(ts->Snapshot().LeavesSeen, 1u);

  // By address, with or without the label prefix.
  for (const std::string& to : {other_address, " leaf:" + other_address + " "}) {
    SCOPED_TRACE(to);
    auto q = TextQuery("song");
    ASSERT_TRUE(ts->SendToLeaf(to, q).has_value());
    auto got = other.ReadMessageOfType(gnutella::kTypeQuery);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Header.ID, q.Header.ID);
  }
  EXPECT_TRUE(log.Has(log.sent, "leaf:" + other_address + " 0x80"));
  EXPECT_TRUE(log.Has(log.batched, "leaf:" + other_address + " 0x80"));
  auto snap = ts->Snapshot();
  EXPECT_EQ(snap.LeafTXQueries, 2u);
  for (const auto& l : *snap.Leaves) EXPECT_EQ(l.QueryTX, l.Address == other_address ? 2u : 0u);
  auto missing = ts->SendToLeaf("leaf:192.0.2.9:6346", TextQuery("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "leaf 192.0.2.9:6346 is unavailable");

  // Broadcast reaches only the leaves of this client.
  auto vendor = HopsFlow(9);
  auto b = ts->BroadcastToMarlixLeaves(vendor);
  EXPECT_EQ(b.sent, 1);
  EXPECT_FALSE(b.error.has_value());
  EXPECT_TRUE(Eventually([&] { return ts->Snapshot().LeafTXOther == 3; }));
  EXPECT_TRUE(log.Has(log.sent, "leaf:" + marlix_address + " 0x31"));
  EXPECT_TRUE(log.Has(log.batched, "leaf:" + marlix_address + " 0x31"));

  // Disconnecting: the prefix is not removed here.
  struct Bad {
    std::string address;
    std::string want;
  };
  const Bad bad[] = {
      {"  ", "leaf address is empty"},
      {"leaf:" + marlix_address, "leaf leaf:" + marlix_address + " is not connected"}};
  for (const Bad& c : bad) {
    auto r = ts->DisconnectLeaf(c.address);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  ASSERT_TRUE(ts->DisconnectLeaf(" " + marlix_address).has_value());
  EXPECT_TRUE(marlix.ClosedWithin(kWait));
  EXPECT_TRUE(ts.Logged("leaf manually disconnected"));
  EXPECT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 1; }));

  // Leaving the ultrapeer role closes the rest; broadcasting then sends nothing.
  ts->SetEnabled(false);
  b = ts->BroadcastToMarlixLeaves(vendor);
  EXPECT_EQ(b.sent, 0);
  EXPECT_FALSE(b.error.has_value());
  EXPECT_TRUE(other.ClosedWithin(kWait));
  EXPECT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 0; }));
  EXPECT_EQ(ts->Snapshot().LeavesSeen, 1u);
}

TEST(LeafOperationsTest, MessagesFromALeafReachTheCallbackWithItsLabel) {
  FakeBackbone backbone;
  CallbackLog log;
  Config cfg = TestConfig();
  log.Bind(cfg);
  TestServer ts(&backbone, cfg);
  ts.Start();
  Client leaf(ts.endpoint());
  ASSERT_TRUE(leaf.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));
  ASSERT_TRUE(leaf.Send(HopsFlow(4)).has_value());
  const std::string label = "leaf:" + addressOf(leaf);
  EXPECT_TRUE(Eventually([&] { return log.Has(log.received, label + " 0x31"); }));
  EXPECT_TRUE(Eventually([&] {
    auto snap = ts->Snapshot();
    return !snap.Leaves->empty() && snap.Leaves->at(0).HopsFlow == 4;
  }));
}

// What a leaf sees this node at counts toward the node's address as soon as its handshake
// is read.
TEST(LeafHostingTest, ALeafsReportOfOurAddressReachesThePool) {
  FullBackbone backbone;
  TestServer ts(&backbone, TestConfig());
  ts.Start();
  Client leaf(ts.endpoint());
  ASSERT_TRUE(leaf.LeafHandshake("gtk-gnutella/1.2.3", "Remote-IP: 11.0.0.1\r\n")
                  .starts_with("GNUTELLA/0.6 200"));
  ASSERT_TRUE(Eventually([&] { return !backbone.Reports().empty(); }));
  EXPECT_EQ(backbone.Reports(),
            (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "11.0.0.1"}}));
}

// A leaf closed on purpose hears why when it announced BYE: the user's disconnect and the
// server's stop; one that did not announce it gets the close alone.
TEST(LeafOperationsTest, ALeafClosedOnPurposeHearsWhy) {
  struct Case {
    std::string_view name;
    bool announce;
    bool stop;  // the server stops instead of a disconnect
    std::optional<gnutella::Bye> want;
  };
  const Case cases[] = {
      {"disconnected", true, false, gnutella::Bye{200, "Closed by the user"}},
      {"the server stops", true, true, gnutella::Bye{200, "Servent shutdown"}},
      {"no BYE announced", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackbone backbone;
    TestServer ts(&backbone, TestConfig());
    ts.Start();
    Client leaf(ts.endpoint());
    const std::string answer =
        leaf.LeafHandshake("gtk-gnutella/1.2.3", c.announce ? "Bye-Packet: 0.1\r\n" : "");
    ASSERT_TRUE(answer.starts_with("GNUTELLA/0.6 200")) << answer;
    EXPECT_NE(answer.find("\r\nBye-Packet: 0.1\r\n"), std::string::npos) << answer;
    ASSERT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 1; }));
    if (c.stop) {
      ASSERT_TRUE(ts.Stop());
    } else {
      ASSERT_TRUE(ts->DisconnectLeaf(addressOf(leaf)));
    }
    auto bye = leaf.ReadMessageOfType(gnutella::kTypeBye);
    ASSERT_EQ(bye.has_value(), c.want.has_value());
    if (bye) {
      EXPECT_EQ(gnutella::ParseBye(bye->Payload).value(), *c.want);
    }
  }
}

}  // namespace
}  // namespace marlix::ultrapeer
