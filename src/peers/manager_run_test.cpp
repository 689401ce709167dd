// The pool loop against scripted fake ultrapeers on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "base/mutex.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"
#include "peers/pool_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using testing::ErrorText;
using testing::Eventually;
using testing::FakeUltrapeer;
using testing::FakeUltrapeerScript;
using testing::PoolFixture;
using testing::RunningPool;
using testing::TestConfig;

// ---- The loop against fake ultrapeers ----

TEST(ManagerRunTest, ALeafDialsProvesPublishesItsTableAndRecordsTheSuccess) {
  FakeUltrapeerScript script;
  script.headers = {{"X-Query-Routing", "0.1"}};
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  fx.resolver().SetReverse(net::IpAddr::V4Loopback(), {"fake-ultrapeer.test."});

  Mutex mu;
  std::vector<std::string> connected;
  std::vector<std::uint8_t> sent_types;
  ManagerConfig cfg = TestConfig();
  cfg.OnConnected = [&](std::string_view a) {
    MutexLock lock(mu);
    connected.emplace_back(a);
  };
  cfg.OnSent = [&](std::string_view, const gnutella::Message& msg) {
    MutexLock lock(mu);
    sent_types.push_back(msg.Header.Type);
  };
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  RunningPool run(*m);

  ASSERT_TRUE(Eventually([&] { return m->Summary().ProvenPeers == 1; }));
  // The table went out before the session counted as proven: RESET, then PATCH (handed to
  // the connection by then; the peer may read them a moment later).
  ASSERT_TRUE(up.WaitReceived(gnutella::kTypeRouteTableUpdate, 2));
  auto tables = up.ReceivedOfType(gnutella::kTypeRouteTableUpdate);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].Payload.at(0), 0x00);
  EXPECT_EQ(tables[1].Payload.at(0), 0x01);
  EXPECT_TRUE(EqualFold(up.Request().Get("x-ultrapeer"), "false"));

  auto record = fx.StoreRecord(up.Address());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->SuccessCount, 1u);
  EXPECT_FALSE(IsZero(record->LastSuccess));
  EXPECT_EQ(record->UserAgent, "gtk-gnutella/1.2.3");
  EXPECT_EQ(record->Role, "Ultrapeer");
  ASSERT_TRUE(fx.store()->Flush());
  const std::string file = testing::readFile(fx.dir() / "peers.json");
  EXPECT_NE(file.find("\"role\":\"Ultrapeer\""), std::string::npos) << file;

  ASSERT_TRUE(Eventually(
      [&] { return !m->Snapshot().Peers.empty() && !m->Snapshot().Peers[0].Hostname.empty(); }));
  const peers::Snapshot snap = m->Snapshot();
  ASSERT_EQ(snap.Peers.size(), 1u);
  const PeerSnapshot& row = snap.Peers[0];
  EXPECT_EQ(row.Address, up.Address());
  EXPECT_EQ(row.Role, "Ultrapeer");
  EXPECT_EQ(row.Hostname, "fake-ultrapeer.test");
  EXPECT_EQ(row.VendorCode, "GTKG");
  EXPECT_EQ(row.Direction, "OUT");
  EXPECT_EQ(row.AddressFamily, "ipv4");
  EXPECT_TRUE(row.Proven);
  EXPECT_EQ(snap.ConnectionAttempts, 1u);
  EXPECT_EQ(snap.SuccessfulHandshakes, 1u);
  EXPECT_EQ(snap.KnownPeers, 1);
  EXPECT_EQ(snap.CachedProvenPeers, 1);
  {
    MutexLock lock(mu);
    EXPECT_EQ(connected, std::vector<std::string>{up.Address()});
    EXPECT_EQ(std::count(sent_types.begin(), sent_types.end(), gnutella::kTypeRouteTableUpdate), 2);
  }
  EXPECT_EQ(fx.LogLines("leaf QRP published").size(), 1u);
  // Recorded after the session shows as proven (the first pings go out in between).
  EXPECT_TRUE(Eventually([&] { return fx.LogLines("ultrapeer session proven").size() == 1u; }));

  ASSERT_TRUE(run.Stop());
  EXPECT_TRUE(up.WaitSessionsEnded(1)) << "every connection is closed when Run returns";
  ManagerTestPeer peer(*m);
  EXPECT_EQ(peer.Size(), 1u) << "the table keeps its entries";
  // Ended by the shutdown: no failure and no back-off for the host.
  record = fx.StoreRecord(up.Address());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->FailureCount, 0);
  EXPECT_TRUE(IsZero(record->NextAttempt));
}

TEST(ManagerRunTest, ARefusalStoresItsReferralsAndBacksTheHostOff) {
  FakeUltrapeerScript script;
  script.status = 503;
  script.status_text = "Busy";
  script.headers = {{"X-Try-Ultrapeers", "1.2.3.4:6346, 5.6.7.8:6346,10.0.0.1:6346"}};
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  auto m = fx.MustBuild();
  ASSERT_TRUE(m);
  RunningPool run(*m);

  ASSERT_TRUE(Eventually([&] {
    auto r = fx.StoreRecord(up.Address());
    return r && r->FailureCount >= 1;
  }));
  auto refused = fx.StoreRecord(up.Address());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(IsZero(refused->NextAttempt));
  for (std::string a : {"1.2.3.4:6346", "5.6.7.8:6346"}) {
    auto r = fx.StoreRecord(a);
    ASSERT_TRUE(r) << a;
    EXPECT_EQ(r->Source, "handshake-referral") << a;
  }
  EXPECT_FALSE(fx.StoreRecord("10.0.0.1:6346")) << "a private referral is not kept";
  ASSERT_TRUE(run.Stop());
  auto lines = fx.LogLines("peer disconnected");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("handshake: remote rejected handshake with status 503 Busy"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(fx.LogLines("learned peers from handshake referral")[0].find(
                "\"added\":2,\"handshake_accepted\":false"),
            std::string::npos);
}

TEST(ManagerRunTest, AStoreThatCannotRecordAFailureEndsTheLoop) {
  FakeUltrapeerScript script;
  script.status = 503;
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  ManagerConfig cfg = TestConfig();
  cfg.ReconnectMin = 0s;  // the store refuses to record a back-off with it
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  RunningPool run(*m);
  // Run returns on its own, with the store's error behind its own description.
  ASSERT_TRUE(Eventually([&] { return run.Finished(); }));
  Result<> got = run.Stop();
  EXPECT_EQ(ErrorText(got), "record peer failure: invalid reconnect backoff");
}

TEST(ManagerRunTest, TrimmingRetiresALiveSessionGracefully) {
  FakeUltrapeer first({});
  FakeUltrapeer second({});
  PoolFixture fx({first.Address(), second.Address()});
  ManagerConfig cfg = TestConfig();
  cfg.Target = 2;
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  EXPECT_TRUE(IsZero(m->Summary().OnlineSince));
  RunningPool run(*m);
  ASSERT_TRUE(Eventually([&] { return m->Summary().ProvenPeers == 2; }));
  // The node has been online since its first proven session; losing one of two keeps that.
  const Time online_since = m->Summary().OnlineSince;
  EXPECT_FALSE(IsZero(online_since));
  ASSERT_TRUE(m->SetTarget(1));
  ASSERT_TRUE(Eventually([&] { return first.SessionsEnded() + second.SessionsEnded() == 1; }));
  ASSERT_TRUE(Eventually([&] { return ManagerTestPeer(*m).Size() == 1; }));
  EXPECT_EQ(m->Summary().ProvenPeers, 1);
  EXPECT_EQ(m->Summary().OnlineSince, online_since);
  // A retired session is nobody's fault: neither host is backed off.
  for (const std::string& a : {first.Address(), second.Address()}) {
    auto r = fx.StoreRecord(a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->FailureCount, 0) << a;
  }
  EXPECT_TRUE(fx.LogLines("peer disconnected").empty());
  // The last proven session gone (its entry replaced by one not proven): offline again.
  const std::vector<PeerSnapshot> left = m->Snapshot().Peers;
  ASSERT_EQ(left.size(), 1u);
  ManagerTestPeer(*m).Put(left[0].Address);
  EXPECT_TRUE(IsZero(m->Summary().OnlineSince));
  ASSERT_TRUE(run.Stop());
}

}  // namespace
}  // namespace marlix::peers
