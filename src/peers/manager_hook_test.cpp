// The pool's message hook: pong timing and host vectors, inter-ultrapeer route tables, and
// the two dual-stack operations.
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "gnutella/ggep.h"
#include "gnutella/qrp_update.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"
#include "peers/pool_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using testing::CountingConn;
using testing::Eventually;
using testing::FakeUltrapeer;
using testing::FakeUltrapeerScript;
using testing::PoolFixture;
using testing::RunningPool;
using testing::TestConfig;

Bytes ipp(std::initializer_list<std::pair<std::string_view, std::uint16_t>> hosts) {
  Bytes out;
  for (const auto& [ip, port] : hosts) {
    auto parsed = net::IpAddr::Parse(ip).value();
    auto b = parsed.Bytes();
    out.insert(out.end(), b.begin(), b.end());
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    out.push_back(static_cast<std::uint8_t>(port >> 8));
  }
  return out;
}

Bytes ipp6(std::initializer_list<std::pair<std::string_view, std::uint16_t>> hosts) {
  Bytes out;
  for (const auto& [ip, port] : hosts) {
    auto b = net::IpAddr::Parse(ip).value().Bytes16();
    out.insert(out.end(), b.begin(), b.end());
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    out.push_back(static_cast<std::uint8_t>(port >> 8));
  }
  return out;
}

// Builds a pong whose fixed 14 bytes are zero except for the port, with the extensions appended as
// one GGEP block. Without an id from the caller a fresh one is drawn per call, so such a pong
// answers no ping that the pool noted; the timing test passes the ping's own id instead.
gnutella::Message pong(std::vector<gnutella::GGEPExtension> extensions,
                       gnutella::MessageID id = gnutella::NewMessageID().value()) {
  Bytes payload(14, 0);
  payload[0] = 0xCA;  // port 6346
  payload[1] = 0x18;
  // With no extensions the payload stays at the bare 14 bytes, which gives the tests a pong that
  // has no GGEP block at all.
  if (!extensions.empty()) {
    Bytes block = gnutella::EncodeGGEP(extensions).value();
    payload.insert(payload.end(), block.begin(), block.end());
  }
  return gnutella::MakeMessage(id, gnutella::kTypePong, 1, 0, std::move(payload));
}

// The expected lists are in byte order of the endpoint text, not in the order of the vectors: the
// first case packs ::2 before ::1 and wants ::1 first.
TEST(PackedPongCandidatesTest, Table) {
  struct Case {
    std::string name;
    std::vector<gnutella::GGEPExtension> extensions;
    int limit;
    std::vector<std::string> want;
  };
  // A vector whose length is no multiple of the host size is dropped whole: 7 bytes are one IPv4
  // host and a stray byte, and not even that host is kept. In the limit case the two "IPP" hosts
  // already use up the limit of 2, so the "IPP6" host is not taken.
  const std::vector<Case> cases = {
      {"IPP of 7 bytes skipped, IPP6 of two hosts kept",
       {{"IPP", Bytes(7, 1)}, {"IPP6", ipp6({{"2a00:1450::2", 6346}, {"2a00:1450::1", 6347}})}},
       256,
       {"[2a00:1450::1]:6347", "[2a00:1450::2]:6346"}},
      {"port 0, unspecified, private, loopback and repeats dropped",
       {{"IPP", ipp({{"8.8.8.8", 0},
                     {"0.0.0.0", 6346},
                     {"10.1.2.3", 6346},
                     {"127.0.0.1", 6346},
                     {"8.8.4.4", 6346},
                     {"8.8.4.4", 6346}})},
        {"IPP6", ipp6({{"::", 6346}, {"::ffff:9.9.9.9", 7000}})}},
       256,
       {"8.8.4.4:6346", "9.9.9.9:7000"}},
      {"other extensions ignored",
       {{"DU", Bytes{1, 2}}, {"IPP", ipp({{"1.1.1.1", 6346}})}},
       256,
       {"1.1.1.1:6346"}},
      {"the limit stops the walk in extension order",
       {{"IPP", ipp({{"9.9.9.9", 1}, {"8.8.8.8", 1}})}, {"IPP6", ipp6({{"2a00:1450::1", 1}})}},
       2,
       {"8.8.8.8:1", "9.9.9.9:1"}},
      {"limit below 1", {{"IPP", ipp({{"1.1.1.1", 6346}})}}, 0, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(packedPongCandidates(c.extensions, c.limit), c.want) << c.name;
}

// Drives the hook by hand from the test's thread, so the two halves can be told apart:
// HandlePeerMessage collects the hosts, and FlushPongHostVectors stores them later.
TEST(PongHostVectorsTest, DualModeStoresThemInOneWriteOffTheReaderThread) {
  PoolFixture fx;
  ManagerConfig cfg = TestConfig();
  cfg.NetworkMode = "dual";
  std::vector<std::uint8_t> handed_on;
  cfg.OnMessage = [&](std::string_view, const gnutella::Message& m) {
    handed_on.push_back(m.Header.Type);
  };
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);

  peer.HandlePeerMessage("11.0.0.1:6346",
                         pong({{"IPP", Bytes(7, 1)},
                               {"IPP6", ipp6({{"2a00:1450::1", 6346}, {"2a00:1450::2", 6346}})}}));
  peer.HandlePeerMessage("11.0.0.2:6346", pong({{"IPP", ipp({{"8.8.8.8", 6346}})}}));
  peer.HandlePeerMessage("11.0.0.1:6346", pong({{"IPP", ipp({{"8.8.4.4", 6346}})}}));
  peer.HandlePeerMessage("11.0.0.2:6346", pong({}));  // 14 bytes: nothing
  // All four pongs reach the core, including the one with a malformed vector and the one with no
  // extensions; collecting hosts does not consume the message.
  EXPECT_EQ(handed_on, std::vector<std::uint8_t>(4, gnutella::kTypePong));
  // Nothing reaches the store (and its file) on the session's reader.
  EXPECT_EQ(fx.store()->Count(), 0);

  peer.FlushPongHostVectors();
  for (std::string a :
       {"[2a00:1450::1]:6346", "[2a00:1450::2]:6346", "8.8.8.8:6346", "8.8.4.4:6346"}) {
    auto r = fx.StoreRecord(a);
    ASSERT_TRUE(r) << a;
    EXPECT_EQ(r->Source, "pong-host-vector") << a;
  }
  EXPECT_EQ(fx.store()->Count(), 4);
  auto lines = fx.LogLines("learned dual-stack peers from proven session");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"peer\":\"11.0.0.1:6346\",\"new_candidates\":3"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"peer\":\"11.0.0.2:6346\",\"new_candidates\":1"), std::string::npos)
      << lines[1];
  // The store is flushed first, so that the file read next holds what the pool has just added in
  // memory.
  ASSERT_TRUE(fx.store()->Flush());
  const std::string file = testing::readFile(fx.dir() / "peers.json");
  EXPECT_NE(file.find("8.8.4.4:6346"), std::string::npos);

  // Known hosts add nothing and log nothing more.
  peer.HandlePeerMessage("11.0.0.2:6346", pong({{"IPP", ipp({{"8.8.8.8", 6346}})}}));
  peer.FlushPongHostVectors();
  EXPECT_EQ(fx.LogLines("learned dual-stack peers from proven session").size(), 2u);
}

// Outside dual mode the vectors are ignored altogether, even the one of the node's own family:
// "ipv4" does not take the IPv4 host either. The flush is called all the same, so that a host
// merely waiting to be stored would show up in the count.
TEST(PongHostVectorsTest, OnlyInDualMode) {
  for (std::string mode : {"ipv4", "ipv6"}) {
    PoolFixture fx;
    ManagerConfig cfg = TestConfig();
    cfg.NetworkMode = mode;
    auto m = fx.MustBuild(cfg);
    ASSERT_TRUE(m);
    ManagerTestPeer peer(*m);
    peer.HandlePeerMessage("11.0.0.1:6346", pong({{"IPP", ipp({{"8.8.8.8", 6346}})},
                                                  {"IPP6", ipp6({{"2a00:1450::1", 6346}})}}));
    peer.FlushPongHostVectors();
    EXPECT_EQ(fx.store()->Count(), 0) << mode;
  }
}

// The fake clock moves only by Advance, which makes the round trips exact: 400 microseconds for
// the first ping and 2999 for the second.
TEST(PongTimingTest, RoundTripOfTheKeepAlivePing) {
  FakeClock clock;
  PoolFixture fx({}, &clock);
  auto m = fx.MustBuild();
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  auto entry = peer.Put("11.0.0.1:6346");
  const auto id = gnutella::NewMessageID().value();
  const auto other = gnutella::NewMessageID().value();

  peer.NotePingSent("11.0.0.1:6346", id);
  clock.Advance(400us);
  // A pong with a foreign id must neither set the time nor use up the noted ping, because the
  // right pong still has to match two lines further down.
  peer.ObservePong("11.0.0.1:6346", other);  // not our ping
  EXPECT_EQ(entry->rtt_millis.load(), 0);
  peer.ObservePong("11.0.0.1:6346", id);
  EXPECT_EQ(entry->rtt_millis.load(), 1) << "at least 1 ms";
  clock.Advance(5s);
  // The first match used up the noted ping. Were it still kept, this repeat five seconds later
  // would overwrite the 1 ms with about 5000.
  peer.ObservePong("11.0.0.1:6346", id);  // the same pong again
  EXPECT_EQ(entry->rtt_millis.load(), 1);

  peer.NotePingSent("11.0.0.1:6346", other);
  // 2999 microseconds are cut to 2 ms, not rounded up to 3; the lift to 1 ms applies to times
  // below one millisecond.
  clock.Advance(2999us);
  peer.HandlePeerMessage("11.0.0.1:6346", pong({}, other));  // through the hook
  EXPECT_EQ(entry->rtt_millis.load(), 2) << "whole milliseconds";

  // A session without an entry (already removed) is ignored.
  peer.NotePingSent("11.0.0.9:6346", id);
  peer.ObservePong("11.0.0.9:6346", id);
}

// One row of the route table test: as_ultrapeer and last_hop are set on the entry, valid picks the
// message to send, and the want fields tell what the pool must do with it.
struct qrpCase {
  std::string name;
  bool as_ultrapeer;
  bool last_hop;
  bool valid;
  bool want_handed_on;
  bool want_closed;
  std::uint64_t want_received;
};

TEST(InterUltrapeerQRPTest, OnlyBackboneLastHopPeersRebuildTheirTable) {
  // The first message of an empty table's update is enough to count as one received update. Its
  // counterpart has an empty payload, which cannot be a valid update.
  auto reset = gnutella::EmptyLeafQRPUpdate().value()[0];
  const gnutella::Message invalid = gnutella::MakeMessage(
      gnutella::NewMessageID().value(), gnutella::kTypeRouteTableUpdate, 1, 0, Bytes{});
  // The last two rows send the invalid update on purpose: a link that is no backbone link with
  // last-hop routing does not have its updates applied, so even a bad one is handed on and the
  // connection stays open.
  const std::vector<qrpCase> cases = {
      {"applied", true, true, true, true, false, 1},
      {"invalid closes the link and goes no further", true, true, false, false, true, 0},
      {"no last-hop routing: handed on unapplied", true, false, false, true, false, 0},
      {"leaf-role session: handed on unapplied", false, true, false, true, false, 0},
  };
  for (const qrpCase& c : cases) {
    PoolFixture fx;
    ManagerConfig cfg = TestConfig();
    cfg.ActAsUltrapeer = true;
    cfg.Target = 32;
    // Declared before the callback, which captures it by reference and reads it when a message
    // comes. By then MustBuild has assigned it, since messages are sent only further down.
    std::unique_ptr<Manager> m;
    // Reading the counter from inside the callback proves the order: a 1 seen there means the pool
    // had applied the update before the core got the message.
    std::vector<std::uint64_t> seen_received;  // the pool's counter when the core saw it
    cfg.OnMessage = [&](std::string_view, const gnutella::Message&) {
      seen_received.push_back(m->Summary().InterQRPReceived);
    };
    m = fx.MustBuild(cfg);
    ASSERT_TRUE(m);
    ManagerTestPeer peer(*m);
    auto conn = std::make_shared<CountingConn>();
    auto e = peer.Put("11.0.0.1:6346");
    e->conn = conn;
    e->connected = true;
    e->as_ultrapeer = c.as_ultrapeer;
    e->last_hop_qrp = c.last_hop;

    peer.HandlePeerMessage("11.0.0.1:6346", c.valid ? reset : invalid);
    EXPECT_EQ(!seen_received.empty(), c.want_handed_on) << c.name;
    if (!seen_received.empty()) {
      // The pool's own step came first.
      EXPECT_EQ(seen_received[0], c.want_received) << c.name;
    }
    EXPECT_EQ(conn->closes.load(), c.want_closed ? 1 : 0) << c.name;
    EXPECT_EQ(m->Summary().InterQRPReceived, c.want_received) << c.name;
    EXPECT_EQ(fx.LogLines("invalid inter-ultrapeer QRP; closing backbone peer").size(),
              c.want_closed ? 1u : 0u)
        << c.name;
  }
}

TEST(InterUltrapeerQRPTest, EveryMessageOfALiveLinkReachesTheCoreInOrder) {
  // A backbone peer that sends a pong, a query, a valid table, then an invalid update.
  const auto table = gnutella::EmptyLeafQRPUpdate().value();
  FakeUltrapeerScript script;
  script.headers = {{"X-Ultrapeer-Query-Routing", "0.1"}};
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  ManagerConfig cfg = TestConfig();
  cfg.ActAsUltrapeer = true;
  cfg.Target = 32;
  // The callback runs while the pool's own threads serve the session, and the test reads the list
  // from its own thread, hence the lock on both sides.
  Mutex mu;
  std::vector<std::uint8_t> handed_on;
  cfg.OnMessage = [&](std::string_view, const gnutella::Message& m) {
    MutexLock lock(mu);
    handed_on.push_back(m.Header.Type);
  };
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  RunningPool run(*m);
  ASSERT_TRUE(Eventually([&] { return m->Summary().ProvenPeers == 1; }));

  const auto id = [] { return gnutella::NewMessageID().value(); };
  ASSERT_TRUE(up.Send(pong({})));
  // A query payload is two bytes, then the search text ended by a zero byte; here the text is "x".
  ASSERT_TRUE(
      up.Send(gnutella::MakeMessage(id(), gnutella::kTypeQuery, 2, 0, Bytes{0, 0, 'x', 0})));
  for (const auto& msg : table) ASSERT_TRUE(up.Send(msg));
  // The table must be complete before the bad update goes out. That update closes the link, and
  // the ready count might then drop before the test had seen it reach 1.
  ASSERT_TRUE(Eventually([&] { return m->Summary().BackboneQRPReady == 1; }));
  ASSERT_TRUE(up.Send(gnutella::MakeMessage(id(), gnutella::kTypeRouteTableUpdate, 1, 0, Bytes{})));

  // The pool closes the link; the loop then backs the host off.
  ASSERT_TRUE(up.WaitSessionsEnded(1));
  ASSERT_TRUE(Eventually([&] {
    auto r = fx.StoreRecord(up.Address());
    return r && r->FailureCount == 1;
  }));
  {
    MutexLock lock(mu);
    // Five messages were sent and four are expected: the table is two messages long, and the
    // invalid update after it is kept from the core. The counter of 2 below agrees.
    EXPECT_EQ(handed_on, (std::vector<std::uint8_t>{gnutella::kTypePong, gnutella::kTypeQuery,
                                                    gnutella::kTypeRouteTableUpdate,
                                                    gnutella::kTypeRouteTableUpdate}));
  }
  EXPECT_EQ(m->Summary().InterQRPReceived, 2u);
  ASSERT_TRUE(run.Stop());
}

// The "ipv4" round is the control: the same proof must send no ping at all there, which the marker
// query makes provable without a fixed wait.
TEST(DualStackTest, ProvenSessionsAskForIPv6HostsOnceInDualMode) {
  for (std::string mode : {"dual", "ipv4"}) {
    FakeUltrapeer up({});
    PoolFixture fx({up.Address()});
    ManagerConfig cfg = TestConfig();
    cfg.NetworkMode = mode;
    auto m = fx.MustBuild(cfg);
    ASSERT_TRUE(m);
    RunningPool run(*m);
    // Logged once the proof's own sends are queued; a query queued after them arrives after
    // them too, so whatever ping there is has arrived with it.
    ASSERT_TRUE(Eventually([&] { return fx.LogLines("ultrapeer session proven").size() == 1; }));
    const gnutella::Message marker = gnutella::MakeMessage(
        gnutella::NewMessageID().value(), gnutella::kTypeQuery, 1, 0, Bytes{0, 0, 'm', 0});
    ASSERT_EQ(m->BroadcastToProven(marker).sent, 1);
    ASSERT_TRUE(up.WaitReceived(gnutella::kTypeQuery, 1));
    auto pings = up.ReceivedOfType(gnutella::kTypePing);
    ASSERT_EQ(pings.size(), mode == "dual" ? 1u : 0u) << mode;
    if (mode == "dual") {
      const gnutella::Message& ping = pings[0];
      // TTL 1 with no hops behind it keeps the ping between the two neighbours: the receiver does
      // not relay it.
      EXPECT_EQ(ping.Header.TTL, 1);
      EXPECT_EQ(ping.Header.Hops, 0);
      EXPECT_EQ(ping.Header.ID[8], 0xFF);
      auto ext = gnutella::ParseGGEP(ping.Payload).value();
      ASSERT_EQ(ext.size(), 1u);
      EXPECT_EQ(ext[0].ID, "SCP");
      EXPECT_EQ(ext[0].Data, Bytes{0x04});
    }
    ASSERT_TRUE(run.Stop());
  }
}

TEST(DualStackTest, DiscoveryPingNeedsASessionAndDualMode) {
  PoolFixture fx;
  auto m = fx.MustBuild();
  ASSERT_TRUE(m);
  // Without a session there is nothing to send on, and the call reports success rather than an
  // error.
  EXPECT_TRUE(ManagerTestPeer(*m).SendDualStackDiscoveryPing(nullptr, "11.0.0.1:6346"));
}

// One table entry to set up. connected_after_s is an offset from a fixed start, so a greater
// number means a newer session.
struct slotEntry {
  std::string address;
  bool proven;
  int connected_after_s;
  bool retiring = false;
};

// The rows vary one condition at a time. A session is rotated out when the mode is dual, the live
// sessions fill the target, none of them is IPv6, no earlier victim is still retiring and the
// store has an IPv6 host to try.
TEST(DualStackTest, FamilySlotRotatesOneIPv4SessionForAnIPv6Host) {
  struct Case {
    std::string name;
    std::string mode;
    int target;
    std::vector<slotEntry> entries;
    std::vector<std::string> seeds;
    std::string want_victim;  // "" for no rotation
  };
  const std::vector<std::string> v6_seed = {"[2a00:1450::9]:6346"};
  // The retiring row has two live sessions for a target of 2 and an IPv6 host at hand, so the
  // third, retiring entry alone holds the rotation back. Without that rule, repeated calls could
  // give up one session after another before the first had gone.
  const std::vector<Case> cases = {
      {"unproven newest goes",
       "dual",
       3,
       {{"11.0.0.1:6346", true, 1}, {"11.0.0.2:6346", false, 2}, {"11.0.0.3:6346", false, 3}},
       v6_seed,
       "11.0.0.3:6346"},
      {"equal times: the greater address",
       "dual",
       2,
       {{"11.0.0.1:6346", true, 4}, {"11.0.0.2:6346", true, 4}},
       v6_seed,
       "11.0.0.2:6346"},
      {"an IPv6 session already",
       "dual",
       2,
       {{"11.0.0.1:6346", true, 1}, {"[2a00:1450::1]:6346", true, 2}},
       v6_seed,
       ""},
      {"a victim still retiring",
       "dual",
       2,
       {{"11.0.0.1:6346", true, 1}, {"11.0.0.2:6346", true, 2}, {"11.0.0.3:6346", true, 3, true}},
       v6_seed,
       ""},
      {"pool not full",
       "dual",
       3,
       {{"11.0.0.1:6346", true, 1}, {"11.0.0.2:6346", true, 2}},
       v6_seed,
       ""},
      {"no IPv6 host to try",
       "dual",
       2,
       {{"11.0.0.1:6346", true, 1}, {"11.0.0.2:6346", true, 2}},
       {"8.8.8.8:6346"},
       ""},
      {"not dual",
       "ipv4",
       2,
       {{"11.0.0.1:6346", true, 1}, {"11.0.0.2:6346", true, 2}},
       v6_seed,
       ""},
  };
  const Time t0 = FromUnixSeconds(1'700'000'000);
  for (const Case& c : cases) {
    PoolFixture fx(c.seeds);
    ManagerConfig cfg = TestConfig();
    cfg.NetworkMode = c.mode;
    cfg.Target = c.target;
    auto m = fx.MustBuild(cfg);
    ASSERT_TRUE(m);
    ManagerTestPeer peer(*m);
    // Keeps the connections within reach by address, so that the closes can be counted after the
    // call.
    std::map<std::string, std::shared_ptr<CountingConn>> conns;
    for (const slotEntry& se : c.entries) {
      auto e = peer.Put(se.address);
      auto conn = std::make_shared<CountingConn>();
      conns[se.address] = conn;
      e->conn = conn;
      e->connected = true;
      e->proven = se.proven;
      e->retiring = se.retiring;
      e->connected_at = t0 + std::chrono::seconds(se.connected_after_s);
    }
    peer.EnsureDualStackFamilySlot();
    for (const slotEntry& se : c.entries) {
      // These were marked before the call, so their flag tells nothing about what the call did.
      if (se.retiring) continue;
      const bool victim = se.address == c.want_victim;
      EXPECT_EQ(peer.WithEntry(se.address, [](activePeer* e) { return e->retiring.load(); }),
                victim)
          << c.name << " " << se.address;
      // Marking and closing go together: the victim is closed exactly once, and the other live
      // sessions keep both their flag and their connection.
      EXPECT_EQ(conns[se.address]->closes.load(), victim ? 1 : 0) << c.name << " " << se.address;
    }
    EXPECT_EQ(fx.LogLines("rotating IPv4 backbone slot for IPv6 dual-stack probe").size(),
              c.want_victim.empty() ? 0u : 1u)
        << c.name;
  }
}

}  // namespace
}  // namespace marlix::peers
