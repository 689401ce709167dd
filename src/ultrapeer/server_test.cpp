// Construction, the role switch, leaf-slot reservations, diagnostics and the status record.
#include "ultrapeer/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "ultrapeer/server_testing.h"

namespace marlix::ultrapeer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Drives a server over a fake backbone and checks what it returns, logs and counts. The
// construction tests call New directly because they need its error or the configuration it settled
// on, while later tests reach the server through TestServer, which also keeps the log lines. The
// slot tests follow a ticket: reserveLeafSlot hands it out, and registerLeaf,
// completeLeafHandshake or releasePending then acts on it. The status tests record diagnostics and
// read them back directly or as JSON through WriteSnapshot. No server is shared between tests, so
// counts start afresh in each.
TEST(ServerNewTest, RefusesBadConfigurationInOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool no_backbone;
    std::string want;
  };
  // Values sit just outside each range, such as 0 and 65536 for the port or 0 and 101 for the
  // slots. Rows with two faults pin the order of the checks: port -1 with 0 slots must report the
  // port, and a missing backbone must win over port 0.
  const Case cases[] = {
      {"no backbone", [](Config& c) { c.ListenPort = 0; }, true, "backbone is empty"},
      {"port 0", [](Config& c) { c.ListenPort = 0; }, false,
       "listen port must be between 1 and 65535"},
      {"port 65536", [](Config& c) { c.ListenPort = 65536; }, false,
       "listen port must be between 1 and 65535"},
      {"port before slots", [](Config& c) { c.ListenPort = -1, c.LeafSlots = 0; }, false,
       "listen port must be between 1 and 65535"},
      {"slots 0", [](Config& c) { c.LeafSlots = 0; }, false,
       "leaf slots must be between 1 and 100"},
      {"slots 101", [](Config& c) { c.LeafSlots = 101; }, false,
       "leaf slots must be between 1 and 100"},
      {"handshake 0", [](Config& c) { c.HandshakeTimeout = 0s; }, false,
       "ultrapeer durations must be positive"},
      {"keep-alive negative", [](Config& c) { c.KeepAliveInterval = -1s; }, false,
       "ultrapeer durations must be positive"},
      {"payload 0", [](Config& c) { c.MaxPayloadBytes = 0; }, false,
       "max payload bytes must be positive"},
      {"durations before payload", [](Config& c) { c.WriteTimeout = 0s, c.MaxPayloadBytes = 0; },
       false, "ultrapeer durations must be positive"},
      {"bad mode", [](Config& c) { c.NetworkMode = netmode::Mode("ipv4/ipv6"); }, false,
       "network mode must be ipv4, ipv6 or dual"},
  };
  FakeBackbone backbone;
  for (const Case& c : cases) {
    // A fresh configuration for each row keeps one row's fault from leaking into the next.
    Config cfg = TestConfig();
    c.change(cfg);
    // The quarantine is supplied here so that the row's own fault is the one reported.
    auto s = New(c.no_backbone ? nullptr : &backbone, Logger(), cfg,
                 {.quarantine = &RoutingQuarantine()});
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  // Backbone and configuration are good this time, so the missing quarantine alone causes the
  // refusal.
  auto unguarded = New(&backbone, Logger(), TestConfig());
  ASSERT_FALSE(unguarded.has_value());
  EXPECT_EQ(unguarded.error().message(), "quarantine is empty");
}

TEST(ServerNewTest, NormalisesModeNodeIDAndReadyTimeout) {
  FakeBackbone backbone;
  Config cfg = TestConfig();
  // Padding, capitals and the longer spelling must all reduce to the plain "dual" that text()
  // returns.
  cfg.NetworkMode = netmode::Mode(" Dual-Stack ");
  // Trimming, dropping the four dashes and raising the case turns the 36-character form into 32
  // hex digits.
  cfg.NodeID = " 01234567-89ab-cdef-0123-456789abcdef ";
  // Unlike the zero handshake and write timeouts, which are refused, a zero here selects the
  // default.
  cfg.QRPReadyTimeout = 0s;
  const ServerOptions options{.quarantine = &RoutingQuarantine()};
  auto s = New(&backbone, Logger(), cfg, options);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->config().NetworkMode.text(), "dual");
  EXPECT_EQ((*s)->config().NodeID, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ((*s)->config().QRPReadyTimeout, kDefaultQRPReadyTimeout);

  // An unreadable node ID is not a construction error: the server is still built, with an empty
  // ID.
  cfg.NodeID = "not an id";
  s = New(&backbone, Logger(), cfg, options);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->config().NodeID, "");
}

TEST(ServerRoleTest, SwitchLogsOnceAndTurningOffForgetsPendingWork) {
  FakeBackbone backbone;
  Config cfg = TestConfig();
  // Starting with the role off makes the first SetEnabled(true) a real change; the second repeats
  // the current state and must log nothing.
  cfg.Enabled = false;
  TestServer ts(&backbone, cfg);
  EXPECT_FALSE(ts->Enabled());

  ts->SetEnabled(true);
  ts->SetEnabled(true);
  EXPECT_TRUE(ts->Enabled());
  int enabled_logs = 0;
  // Each comparison adds 0 or 1, so the sum is the number of lines holding the message.
  for (const auto& line : ts.LogLines())
    enabled_logs += line.find("Ultrapeer routing enabled live") != std::string::npos;
  EXPECT_EQ(enabled_logs, 1);
  // Switching on asks for a publication.
  EXPECT_TRUE(ts->interUPQRPPending());

  ts->SetEnabled(false);
  EXPECT_FALSE(ts->Enabled());
  // The publication requested by switching on was still pending, so this shows that switching off
  // clears it.
  EXPECT_FALSE(ts->interUPQRPPending());
  EXPECT_TRUE(ts.Logged("Ultrapeer routing disabled live"));
  // Requests while the role is off do nothing.
  ts->NotifyLocalQRP();
  EXPECT_FALSE(ts->interUPQRPPending());
}

TEST(ServerSlotsTest, ReservationsCountAgainstSlotsInTotalAndPerAddress) {
  using Slot = Server::LeafSlot;
  FakeBackbone backbone;
  Config cfg = TestConfig();
  cfg.LeafSlots = 4;
  TestServer ts(&backbone, cfg);
  // The expected results below are worked out for two places per address, so the test stops here
  // if the constant changes.
  ASSERT_EQ(kMaxLeafSlotsPerIP, 2);
  auto reserve = [&](const std::string& ip) { return ts->reserveLeafSlot(ip); };
  auto a1 = reserve("198.51.100.1");
  auto a2 = reserve("198.51.100.1");
  EXPECT_EQ(a1.slot, Slot::kReserved);
  EXPECT_EQ(a2.slot, Slot::kReserved);
  // Release works by ticket, so two reservations from one address need different ones.
  EXPECT_NE(a1.ticket, a2.ticket);
  // Only two of the four slots are taken here, so the refusal comes from the address bound and not
  // from the total.
  EXPECT_EQ(reserve("198.51.100.1").slot, Slot::kAddressFull);
  auto b = reserve("198.51.100.2");
  EXPECT_EQ(b.slot, Slot::kReserved);
  ts->releasePending(a1.ticket);
  // If repeats were counted, the address would drop below the one place a2 still holds. Instead a2
  // and a3 make two, and the reservation after them is refused.
  for (int i = 0; i < 6; ++i) ts->releasePending(a1.ticket);  // gives back one place only
  auto a3 = reserve("198.51.100.1");
  EXPECT_EQ(a3.slot, Slot::kReserved);
  EXPECT_EQ(reserve("198.51.100.1").slot, Slot::kAddressFull);
  // Gives back everything still held, so the second half starts with all four slots free.
  ts->releasePending(a2.ticket);
  ts->releasePending(a3.ticket);
  ts->releasePending(b.ticket);

  // A hosted leaf counts for its address as a reservation does, and registering a
  // reserved leaf takes the place of its reservation.
  auto leaf = std::make_shared<leafPeer>();
  leaf->address = "198.51.100.9:6346";
  leaf->ip = "198.51.100.9";
  auto c = reserve("198.51.100.9");
  EXPECT_EQ(c.slot, Slot::kReserved);
  ts->registerLeaf(leaf, c.ticket);
  // The hosted leaf is one and this reservation is two. Had ticket c still counted beside the
  // leaf, the address would already be full.
  EXPECT_EQ(reserve("198.51.100.9").slot, Slot::kReserved);
  EXPECT_EQ(reserve("198.51.100.9").slot, Slot::kAddressFull);
  // The leaf and one reservation hold two of the four slots, so these two other addresses take the
  // third and fourth.
  EXPECT_EQ(reserve("198.51.100.5").slot, Slot::kReserved);
  EXPECT_EQ(reserve("198.51.100.6").slot, Slot::kReserved);
}

// Every slot taken: a new leaf takes the place of the oldest handshake still in progress
// (whose cancel comes back to be called), never that of a hosted leaf or of a handshake that
// has succeeded; with none of those left it is refused.
TEST(ServerSlotsTest, AFullServerDisplacesTheOldestHandshakeInProgress) {
  using Slot = Server::LeafSlot;
  FakeBackbone backbone;
  Config cfg = TestConfig();
  cfg.LeafSlots = 4;
  TestServer ts(&backbone, cfg);

  // Each reservation's handshake context, by address; a displaced one is cancelled.
  std::map<std::string, Context> handshakes;
  auto reserve = [&](const std::string& ip) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Keyed by address, so each address is used for a single reservation in this test; a second
    // would overwrite the first context.
    handshakes[ip] = ctx;
    auto r = ts->reserveLeafSlot(ip, cancel);
    // The server hands back the displaced handshake's cancel, and running it here is what marks
    // that context as done.
    if (r.displaced) (*r.displaced)();
    return r;
  };
  // The map iterates in address order, so the list can be compared with a fixed vector.
  auto ended = [&] {
    std::vector<std::string> out;
    for (const auto& [ip, ctx] : handshakes)
      if (ctx.Done()) out.push_back(ip);
    return out;
  };
  auto hosted = std::make_shared<leafPeer>();
  hosted->address = "198.51.100.1:6346";
  hosted->ip = "198.51.100.1";
  // Registered without a ticket, this leaf takes a slot directly.
  ts->registerLeaf(hosted);
  auto done = reserve("198.51.100.2");
  // Completing keeps the slot but takes the reservation out of those that can be displaced,
  // although it is older than the next two.
  ASSERT_TRUE(ts->completeLeafHandshake(done.ticket));
  auto oldest = reserve("198.51.100.3");
  auto younger = reserve("198.51.100.4");
  // The hosted leaf, the completed handshake and two in progress fill the four slots exactly, so
  // nobody has been pushed out yet.
  EXPECT_TRUE(ended().empty());

  auto first = reserve("198.51.100.5");
  EXPECT_EQ(first.slot, Slot::kReserved);
  EXPECT_EQ(ended(), std::vector<std::string>{"198.51.100.3"});
  // The displaced handshake can neither complete nor free a second place.
  EXPECT_FALSE(ts->completeLeafHandshake(oldest.ticket));
  ts->releasePending(oldest.ticket);
  auto second = reserve("198.51.100.6");
  EXPECT_EQ(second.slot, Slot::kReserved);
  EXPECT_EQ(ended(), (std::vector<std::string>{"198.51.100.3", "198.51.100.4"}));
  EXPECT_FALSE(ts->completeLeafHandshake(younger.ticket));
  // Completing both leaves the four slots with one hosted leaf and three finished handshakes, none
  // of which may be displaced.
  ASSERT_TRUE(ts->completeLeafHandshake(first.ticket));
  ASSERT_TRUE(ts->completeLeafHandshake(second.ticket));

  // Nothing left in progress: the next leaf is refused and nobody is cancelled.
  EXPECT_EQ(reserve("198.51.100.7").slot, Slot::kFull);
  // The refused attempt's own context is in the map too, and it is not cancelled either.
  EXPECT_EQ(ended().size(), 2u);
}

// The per-address bound comes before displacement: an address that holds its share is
// refused even when there are handshakes it could push out.
TEST(ServerSlotsTest, AnAddressAtItsBoundDisplacesNobody) {
  using Slot = Server::LeafSlot;
  FakeBackbone backbone;
  Config cfg = TestConfig();
  cfg.LeafSlots = 3;
  TestServer ts(&backbone, cfg);
  // Kept in call order and not by address, because one address reserves more than once here.
  std::vector<Context> handshakes;
  auto reserve = [&](const std::string& ip) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    handshakes.push_back(ctx);
    auto r = ts->reserveLeafSlot(ip, cancel);
    if (r.displaced) (*r.displaced)();
    return r.slot;
  };
  auto cancelled = [&] {
    return std::count_if(handshakes.begin(), handshakes.end(),
                         [](const Context& c) { return c.Done(); });
  };
  EXPECT_EQ(reserve("198.51.100.1"), Slot::kReserved);
  EXPECT_EQ(reserve("198.51.100.1"), Slot::kReserved);
  EXPECT_EQ(reserve("198.51.100.2"), Slot::kReserved);
  // All three slots hold handshakes that could be displaced, yet the address already has its two
  // and is refused first.
  EXPECT_EQ(reserve("198.51.100.1"), Slot::kAddressFull);
  EXPECT_EQ(cancelled(), 0);
  // A new address succeeds in the same state by displacing the first reservation, so displacement
  // was possible a moment earlier.
  EXPECT_EQ(reserve("198.51.100.3"), Slot::kReserved);
  EXPECT_EQ(cancelled(), 1);
  EXPECT_TRUE(handshakes[0].Done());
}

TEST(ServerDiagnosticsTest, KeepsTheLast80AndCutsLongTexts) {
  FakeBackbone backbone;
  TestServer ts(&backbone, TestConfig());
  // Records r0 to r80, one more than is kept, so r0 drops out and the list runs oldest first from
  // r1.
  for (int i = 0; i < 81; ++i) {
    ts->recordInboundDiagnostic("192.0.2.1:6346", "Leaf", "", "DECLINED", fmt::format("r{}", i));
  }
  auto events = ts->inboundDiagnostics();
  ASSERT_EQ(events.size(), kInboundDiagnosticsLimit);
  EXPECT_EQ(events.front().Reason, "r1");
  EXPECT_EQ(events.back().Reason, "r80");

  std::string long_ua(200, 'u');
  // The padding shows that trimming comes before cutting: cut first, the leading spaces would use
  // up part of the limit and leave fewer letters than expected.
  std::string long_reason = "  " + std::string(300, 'r') + "  ";
  ts->recordInboundDiagnostic("[2001:db8::1]:6346", " Ultrapeer ", "  " + long_ua, " FAILED ",
                              long_reason);
  // An entry with no address is still recorded, and its address family stays empty.
  ts->recordInboundDiagnostic("", "Unknown", "", "FAILED", "x");
  events = ts->inboundDiagnostics();
  // The entry without an address came last, so the long one is second from the end.
  const auto& cut = events[events.size() - 2];
  EXPECT_EQ(cut.UserAgent, std::string(kDiagnosticUserAgentMaxBytes, 'u'));
  EXPECT_EQ(cut.Reason, std::string(kDiagnosticReasonMaxBytes, 'r'));
  EXPECT_EQ(cut.Role, "Ultrapeer");
  EXPECT_EQ(cut.Outcome, "FAILED");
  EXPECT_EQ(cut.AddressFamily, "ipv6");
  EXPECT_EQ(events.back().Address, "");
  EXPECT_EQ(events.back().AddressFamily, "");
}

TEST(ServerSnapshotTest, SummaryText) {
  struct Case {
    bool enabled;
    bool listening;
    int leaves;
    std::string want;
  };
  // The disabled row also sets listening and three leaves, to show that neither reaches the text
  // once the role is off.
  const Case cases[] = {
      {true, true, 0, "TCP 6346 \u00b7 leaves 0/100 \u00b7 listening"},
      {true, false, 3, "TCP 6346 \u00b7 leaves 3/100 \u00b7 not listening"},
      {false, true, 3, "Leaf mode"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.Enabled = c.enabled;
    s.Listening = c.listening;
    s.ListenPort = 6346;
    s.LeafSlots = 100;
    s.LeavesConnected = c.leaves;
    EXPECT_EQ(s.Summary(), c.want);
  }
}

TEST(ServerSnapshotTest, JsonKeysInOrderWithAbsentListsAsNull) {
  FakeBackbone backbone;
  TestServer ts(&backbone, TestConfig());
  // With a diagnostic on record, the null expected below must come from asking for the summary and
  // not from an empty list.
  ts->recordInboundDiagnostic("192.0.2.1:6346", "Leaf", "ua", "DECLINED", "why");

  JsonWriter w;
  WriteSnapshot(w, ts->Summary(false));
  ASSERT_FALSE(w.error().has_value());
  const std::string& json = w.str();
  const char* keys[] = {"enabled",
                        "listen_port",
                        "listening",
                        "listening_ipv4",
                        "listening_ipv6",
                        "network_mode",
                        "leaf_slots",
                        "leaves_connected",
                        "leaves_seen",
                        "incoming_connections",
                        "inbound_gnutella_attempts",
                        "inbound_ultrapeer_attempts",
                        "inbound_ultrapeer_declined",
                        "inbound_ultrapeer_accepted",
                        "inbound_leaf_accepted",
                        "inbound_unknown_rejected",
                        "inbound_diagnostics",
                        "handshake_failures",
                        "qrp_ready",
                        "qrp_updates",
                        "queries_routed",
                        "query_hits_routed",
                        "duplicate_queries",
                        "dynamic_queries_started",
                        "dynamic_queries_stopped",
                        "dynamic_backbone_sends",
                        "last_hop_queries_filtered",
                        "inter_qrp_rebuilds",
                        "inter_qrp_messages",
                        "leaf_queries_sent",
                        "leaf_queries_filtered",
                        "leaf_tx_messages",
                        "leaf_tx_pings",
                        "leaf_tx_pongs",
                        "leaf_tx_qrp",
                        "leaf_tx_queries",
                        "leaf_tx_query_hits",
                        "leaf_tx_push",
                        "leaf_tx_other",
                        "hops_flow_messages",
                        "hops_flow_filtered",
                        "dense_qrp_filtered",
                        "routing_keyword_queries",
                        "routing_urn_queries",
                        "routing_unicode_queries",
                        "routing_whats_new_queries",
                        "routing_invalid_queries",
                        "leaf_keyword_passed",
                        "leaf_keyword_filtered",
                        "leaf_urn_passed",
                        "leaf_urn_filtered",
                        "leaves"};
  // Each search starts at the previous match, so a key written too early is not found. The closing
  // quote and colon in the pattern keep "leaves" from matching "leaves_connected".
  std::size_t at = 0;
  for (const char* key : keys) {
    std::size_t found = json.find(fmt::format("\"{}\":", key), at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << json;
    at = found;
  }
  EXPECT_NE(json.find("\"inbound_diagnostics\":null"), std::string::npos);
  EXPECT_NE(json.find("\"leaves\":null"), std::string::npos);

  // A new writer starts a separate document for the full snapshot.
  w = JsonWriter();
  WriteSnapshot(w, ts->Snapshot());
  EXPECT_NE(w.str().find("\"inbound_diagnostics\":[{\"at\":"), std::string::npos) << w.str();
  // The closing bracket right after the brace shows that address_family ends the last entry of the
  // list.
  EXPECT_NE(w.str().find("\"address_family\":\"ipv4\"}]"), std::string::npos);
  // No leaf is connected, so the full snapshot writes an empty list where the summary writes null.
  EXPECT_NE(w.str().find("\"leaves\":[]"), std::string::npos);
}

}  // namespace
}  // namespace marlix::ultrapeer
