// The pool snapshot and the health figures of the automatic role.
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "gnutella/qrp_update.h"
#include "peers/detail/pool.h"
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

// ---- Snapshot and health ----

TEST(ManagerSnapshotTest, CountsRowsAndRouteTableReadiness) {
  // These two addresses go to the store, not to the table. They account for KnownPeers 2 and one
  // cached peer in each family, independent of the sessions added below.
  PoolFixture fx({"11.0.0.20:6346", "[2a00:1450::20]:6346"});
  ManagerConfig cfg = TestConfig();
  cfg.Target = 8;
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  const Time t0 = FromUnixSeconds(1'700'000'000);
  auto ready = gnutella::EmptyLeafQRPUpdate();
  ASSERT_TRUE(ready);

  // Hands back the entry that went into the table, so the test can still set flags or load a route
  // table after the insertion.
  auto connected = [&](const std::string& address, bool proven, Time at) {
    auto e = std::make_shared<activePeer>();
    e->connected = true;
    e->proven = proven;
    e->connected_at = at;
    e->direction = "OUT";
    e->user_agent = "LimeWire/4.18";
    e->address_family = "ipv4";
    return peer.Put(address, e);
  };
  peer.Put("11.0.0.1:6346");  // still dialling
  connected("11.0.0.2:6346", false, t0);
  auto last_hop_ready = connected("11.0.0.3:6346", true, t0 + 2s);
  last_hop_ready->last_hop_qrp = true;
  {
    MutexLock qrp_lock(last_hop_ready->qrp_mu);
    // Applying the whole update in order makes the table ready, which together with last_hop_qrp
    // makes this the one session counted in BackboneQRPReady.
    for (const auto& msg : *ready) ASSERT_TRUE(last_hop_ready->qrp.Apply(msg));
  }
  auto last_hop_partial = connected("11.0.0.4:6346", true, t0 + 1s);
  last_hop_partial->last_hop_qrp = true;
  {
    MutexLock qrp_lock(last_hop_partial->qrp_mu);
    // The first message alone leaves the table unready, so this session is connected and proven
    // but missing from BackboneQRPReady.
    ASSERT_TRUE(last_hop_partial->qrp.Apply((*ready)[0]));  // RESET only
  }
  auto not_last_hop = connected("11.0.0.5:6346", true, t0 + 1s);
  {
    MutexLock qrp_lock(not_last_hop->qrp_mu);
    for (const auto& msg : *ready) ASSERT_TRUE(not_last_hop->qrp.Apply(msg));
  }
  // Would raise both the connected and the proven count if the retiring check did not come first.
  connected("11.0.0.6:6346", true, t0)->retiring = true;

  const peers::Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Target, 8);
  EXPECT_EQ(s.ConnectingPeers, 1);
  // The four are .2, .3, .4 and .5; all but .2 are proven, which gives the 3 below. The dialling
  // entry and the retiring one are not among them.
  EXPECT_EQ(s.ConnectedPeers, 4);
  EXPECT_EQ(s.ProvenPeers, 3);
  EXPECT_EQ(s.BackboneQRPReady, 1);
  EXPECT_EQ(s.KnownPeers, 2);
  EXPECT_EQ(s.CachedIPv4Peers, 1);
  EXPECT_EQ(s.CachedIPv6Peers, 1);
  EXPECT_EQ(s.NetworkMode, "ipv4");
  std::vector<std::string> order;
  for (const PeerSnapshot& row : s.Peers) order.push_back(row.Address);
  // Proven first, earlier connection first, equal times by address.
  EXPECT_EQ(order, (std::vector<std::string>{"11.0.0.4:6346", "11.0.0.5:6346", "11.0.0.3:6346",
                                             "11.0.0.2:6346"}));
  EXPECT_TRUE(s.Peers[2].QRPReady);
  EXPECT_EQ(s.Peers[2].QRPTableSize, 8);
  EXPECT_FALSE(s.Peers[0].QRPReady);
  EXPECT_EQ(s.Peers[0].VendorCode, "LIME");

  // The rows are gone, yet the count is still taken from the same table walk.
  const peers::Snapshot summary = m->Summary();
  EXPECT_TRUE(summary.Peers.empty());
  EXPECT_EQ(summary.ConnectedPeers, 4);
}

// Uses one manager per family, so the combined endpoint is seen once taken from IPv4 and once
// falling back to IPv6.
TEST(ManagerSnapshotTest, AdvertisedEndpointPrefersIPv4ThenIPv6) {
  PoolFixture fx;
  ManagerConfig cfg = TestConfig();
  cfg.ExternalEndpoint = [] { return net::Endpoint::Parse("8.8.4.4:7000").value(); };
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  peers::Snapshot s = m->Summary();
  EXPECT_EQ(s.AdvertisedEndpoint, "8.8.4.4:7000");
  EXPECT_EQ(s.PublicIPSource, "UPnP");
  EXPECT_EQ(s.AdvertisedIPv4Endpoint, "8.8.4.4:7000");
  EXPECT_EQ(s.AdvertisedIPv6Endpoint, "");

  ManagerConfig v6 = TestConfig();
  v6.NetworkMode = "dual";
  v6.AcceptInbound = true;
  v6.LocalIPv6Provider = [] { return net::IpAddr::Parse("2a00:1450:4001::5"); };
  auto m6 = fx.MustBuild(v6);
  ASSERT_TRUE(m6);
  // The local address has to be picked up before the summary is read; the IPv6 endpoint and its
  // "local interface" source expected below come from this step.
  ASSERT_TRUE(m6->BootstrapLocalIPv6());
  s = m6->Summary();
  EXPECT_EQ(s.AdvertisedIPv4Endpoint, "");
  EXPECT_EQ(s.AdvertisedIPv6Endpoint, "[2a00:1450:4001::5]:6346");
  EXPECT_EQ(s.AdvertisedEndpoint, "[2a00:1450:4001::5]:6346");
  EXPECT_EQ(s.PublicIPSource, "local interface");
}

TEST(ManagerHealthTest, AveragesMeasuredRoundTripsOfProvenSessions) {
  PoolFixture fx;
  ManagerConfig cfg = TestConfig();
  cfg.Target = 8;
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  // With an empty table the average must stay at its default, which also exercises the guard
  // against dividing by zero.
  EXPECT_EQ(m->AutoRoleHealth(), peers::AutoRoleHealth{});

  struct Row {
    std::string address;
    bool proven;
    bool retiring;
    std::int64_t rtt;
    bool needed;
  };
  // Traced through the filter: .4 is retiring and .5 unproven, so their 999 and 50 never reach the
  // sum. Of the remaining three, .1 has no measurement, leaving (100 + 201) / 2 = 150 over two
  // peers, while .1 and .3 ask for ultrapeers.
  for (const Row& r :
       {Row{"11.0.0.1:6346", true, false, 0, true}, Row{"11.0.0.2:6346", true, false, 100, false},
        Row{"11.0.0.3:6346", true, false, 201, true}, Row{"11.0.0.4:6346", true, true, 999, true},
        Row{"11.0.0.5:6346", false, false, 50, true}}) {
    auto e = std::make_shared<activePeer>();
    e->connected = true;
    e->proven = r.proven;
    e->retiring = r.retiring;
    e->rtt_millis = r.rtt;
    e->ultrapeer_needed = r.needed;
    peer.Put(r.address, e);
  }
  const peers::AutoRoleHealth h = m->AutoRoleHealth();
  EXPECT_EQ(h.ProvenPeers, 3);
  EXPECT_EQ(h.MeasuredRTTPeers, 2);
  EXPECT_EQ(h.AverageRTTMillis, 150);
  EXPECT_EQ(h.UltrapeerNeededPeers, 2);
}

// Runs a real session against a fake peer, so the round trip comes from the pool's own pings
// instead of being set by hand.
TEST(ManagerHealthTest, KeepAlivePongsGiveTheLinkItsRoundTrip) {
  // A peer that knows its address answers pings.
  FakeUltrapeerScript script;
  script.pong_endpoint = "11.0.0.99:6346";
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  ManagerConfig cfg = TestConfig();
  // A short interval lets a ping and its pong happen well within the time the test waits.
  cfg.KeepAliveInterval = 100ms;
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  RunningPool run(*m);
  // Only proven sessions are counted as measured, so this single wait covers the connection, the
  // proof and the first pong. The row checks below depend on it.
  ASSERT_TRUE(Eventually([&] { return m->AutoRoleHealth().MeasuredRTTPeers == 1; }));
  const peers::Snapshot s = m->Snapshot();
  ASSERT_EQ(s.Peers.size(), 1u);
  EXPECT_GE(s.Peers[0].RTTMillis, 1);
  EXPECT_GE(m->AutoRoleHealth().AverageRTTMillis, 1);
  ASSERT_TRUE(run.Stop());
}

}  // namespace
}  // namespace marlix::peers
