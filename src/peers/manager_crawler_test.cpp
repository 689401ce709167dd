// The census crawler's ping over the pool's proven sessions and the pongs it gathers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "gnutella/ggep.h"
#include "net/ip.h"
#include "peers/detail/pool.h"
#include "peers/fanout_testing.h"
#include "peers/manager.h"
#include "peers/pool_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeUltrapeer;
using testing::PoolFixture;
using testing::RunningPool;
using testing::TestConfig;

// Lays out a pong's payload: the port in two bytes, low byte first, four IPv4 bytes, then files
// and KiB as 32-bit values, also low byte first. Port 6346 is 0x18CA and goes in as CA 18; 300
// files become 2C 01 00 00. A GGEP block follows these 14 bytes when an IPv6 address is given.
gnutella::Message pongFor(const gnutella::MessageID& id, std::uint16_t port, std::string_view ipv4,
                          std::uint32_t files, std::uint32_t kib, std::string_view ipv6 = "") {
  Bytes payload;
  payload.push_back(static_cast<std::uint8_t>(port & 0xFF));
  payload.push_back(static_cast<std::uint8_t>(port >> 8));
  const net::IpAddr addr = net::IpAddr::Parse(ipv4).value();
  auto ip = addr.Bytes();
  payload.insert(payload.end(), ip.begin(), ip.end());
  for (std::uint32_t v : {files, kib})
    for (int shift = 0; shift < 32; shift += 8)
      payload.push_back(static_cast<std::uint8_t>(v >> shift));
  if (!ipv6.empty()) {
    const auto b = net::IpAddr::Parse(ipv6).value().Bytes16();
    const gnutella::GGEPExtension six{"6", Bytes(b.begin(), b.end())};
    Bytes block = gnutella::EncodeGGEP(std::span(&six, 1)).value();
    payload.insert(payload.end(), block.begin(), block.end());
  }
  return gnutella::MakeMessage(id, gnutella::kTypePong, 3, 1, std::move(payload));
}

// Three leaf sessions to scripted ultrapeers; each answers the crawler ping itself.
TEST(CrawlerPingTest, GathersPongsFromThreeSessions) {
  FakeUltrapeer a({}), b({}), c({});
  PoolFixture fx({a.Address(), b.Address(), c.Address()});
  ManagerConfig cfg = TestConfig();
  cfg.Target = 3;
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  RunningPool run(*m);
  // The ping goes to the sessions proven at the moment it starts, so starting earlier could reach
  // fewer than three.
  ASSERT_TRUE(Eventually([&] { return m->ProvenPeers() == 3; }));

  CrawlerPingOutcome out;
  // RunCrawlerPing blocks for its whole wait, so it runs in a thread of its own while this one
  // answers as the ultrapeers. The pongs have to arrive within the 2 s, and out may be read only
  // after the join.
  std::thread sample([&] { out = m->RunCrawlerPing(Context::Background(), 2s); });
  std::vector<gnutella::MessageID> ids;
  for (FakeUltrapeer* up : {&a, &b, &c}) {
    ASSERT_TRUE(up->WaitReceived(gnutella::kTypePing, 1));
    auto pings = up->ReceivedOfType(gnutella::kTypePing);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].Header.TTL, 2);
    EXPECT_EQ(pings[0].Header.Hops, 0);
    EXPECT_TRUE(pings[0].Payload.empty());
    ids.push_back(pings[0].Header.ID);
  }
  EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), 3u) << "one fresh ID per session";

  ASSERT_TRUE(a.Send(pongFor(ids[0], 6346, "8.8.8.8", 10, 100)));
  // An IPv6-only host: 127.0.0.0 in the IPv4 field, its address in GGEP "6".
  ASSERT_TRUE(b.Send(pongFor(ids[1], 6347, "127.0.0.0", 20, 200, "2a00:1450::1")));
  // Any of the sample's IDs counts, whichever session it comes back on.
  ASSERT_TRUE(c.Send(pongFor(ids[0], 6346, "9.9.9.9", 1, 1)));
  ASSERT_TRUE(c.Send(pongFor(ids[2], 6346, "9.9.9.9", 30, 300)));   // replaces the one before
  ASSERT_TRUE(c.Send(pongFor(ids[2], 6346, "192.168.1.2", 7, 7)));  // private: not reported
  // No capture is filed under this ID, so the hook drops the pong before it parses the payload.
  auto stranger = gnutella::NewMessageID().value();
  ASSERT_TRUE(c.Send(pongFor(stranger, 6346, "1.1.1.1", 5, 5)));  // no sample's ID
  sample.join();

  EXPECT_FALSE(out.error) << out.error->message();
  const CrawlerPingResult want{
      3,  {{"8.8.8.8:6346", 10, 100}, {"9.9.9.9:6346", 30, 300}, {"[2a00:1450::1]:6347", 20, 200}},
      60, 600,
      2,  1};
  EXPECT_EQ(out.result, want);
  EXPECT_EQ(FanOutTestPeer(*m).CrawlerCaptures(), 0u) << "the sample's IDs are given back";
  ASSERT_TRUE(run.Stop());
}

TEST(CrawlerPingTest, FailuresAndTheirResults) {
  struct Case {
    std::string name;
    int healthy;         // live proven sessions that take the ping
    int failing;         // live proven sessions whose sends fail
    bool only_inactive;  // an unproven and a retiring session besides
    int want_sent;
    std::string want_error;
  };
  // A send error alone does not end the sample: with one ping out it waits, then returns the
  // result together with that error. With none out it returns at once, the errors joined by line
  // breaks. The inactive sessions must add neither a sent ping nor an error.
  const std::vector<Case> cases = {
      {"no proven session", 0, 0, true, 0,
       "no proven ultrapeer sessions are available for crawler ping"},
      {"every send failed: no wait", 0, 2, true, 0,
       "write refused by test budget\nwrite refused by test budget"},
      {"some sends failed: the result after the wait", 1, 1, false, 1,
       "write refused by test budget"},
  };
  for (const Case& c : cases) {
    PoolFixture fx;
    // The pool is not started; the sessions are put straight into its table.
    auto m = fx.MustBuild();
    FanOutTestPeer peer(*m);
    std::vector<std::shared_ptr<RecordingConn>> healthy;
    for (int i = 0; i < c.healthy; ++i)
      healthy.push_back(peer.PutProven("11.0.0." + std::to_string(i + 1) + ":6346"));
    for (int i = 0; i < c.failing; ++i)
      peer.PutProven("11.0.1." + std::to_string(i + 1) + ":6346", spec().budget(0));
    if (c.only_inactive) {
      peer.PutProven("11.0.2.1:6346", spec().unproven());
      peer.PutProven("11.0.2.2:6346", spec().retired());
    }
    // A wrong wait on failure would run into this deadline and report it instead.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    const Duration wait = c.want_sent > 0 ? Duration(50ms) : Duration(60s);
    auto out = m->RunCrawlerPing(ctx, wait);
    cancel();
    EXPECT_EQ(out.result.PingsSent, c.want_sent) << c.name;
    EXPECT_TRUE(out.result.Pongs.empty()) << c.name;
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_EQ(out.error->message(), c.want_error) << c.name;
    EXPECT_EQ(peer.CrawlerCaptures(), 0u) << c.name;
    for (const auto& conn : healthy) {
      auto sent = conn->Messages();
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0].Header.Type, gnutella::kTypePing) << c.name;
    }
  }
}

TEST(CrawlerPingTest, CancellationReturnsTheReportsSoFar) {
  PoolFixture fx;
  auto m = fx.MustBuild();
  FanOutTestPeer peer(*m);
  auto conn = peer.PutProven("11.0.0.1:6346");
  peer.PutProven("11.0.0.2:6346", spec().budget(0));
  auto [ctx, cancel] = WithCancel(Context::Background());
  CrawlerPingOutcome out;
  std::thread sample([&, ctx = ctx] { out = m->RunCrawlerPing(ctx, 60s); });
  // The message ID is made inside the call, so the test has to wait for the ping and read it from
  // there.
  ASSERT_TRUE(Eventually([&] { return conn->Messages().size() == 1; }));
  const gnutella::MessageID id = conn->Messages()[0].Header.ID;
  // Both IDs are filed before the first ping goes out, so they are there once one ping has been
  // seen. A pong that comes back at once therefore finds its capture.
  EXPECT_EQ(peer.CrawlerIDs().size(), 2u) << "both targets registered, sent or not";

  // Through the pool's message hook, as a session's reader hands it over.
  ManagerTestPeer(*m).HandlePeerMessage("11.0.0.1:6346", pongFor(id, 6346, "8.8.8.8", 4, 5));
  // A ping under the same ID is no answer.
  peer.CaptureCrawlerPong(gnutella::MakeMessage(id, gnutella::kTypePing, 1, 0,
                                                pongFor(id, 1, "9.9.9.9", 1, 1).Payload));
  // Both messages were handled on this thread before the cancel, so the snapshot taken after the
  // broken-off wait includes the pong.
  cancel();
  sample.join();
  ASSERT_TRUE(out.error);
  // The cancellation is reported in place of the second session's refused write, and the reports
  // gathered so far still come back.
  EXPECT_TRUE(out.error->Is(ErrCanceled())) << out.error->message();
  EXPECT_EQ(out.result, (CrawlerPingResult{1, {{"8.8.8.8:6346", 4, 5}}, 4, 5, 1, 0}));
  EXPECT_EQ(peer.CrawlerCaptures(), 0u);
}

TEST(CrawlerPingTest, AWaitOfZeroMeansTheDefault) {
  PoolFixture fx;
  auto m = fx.MustBuild();
  FanOutTestPeer peer(*m);
  peer.PutProven("11.0.0.1:6346");
  // A zero wait would return at once without error; the default one outlasts this deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto out = m->RunCrawlerPing(ctx, Duration::zero());
  cancel();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(ErrDeadlineExceeded())) << out.error->message();
  EXPECT_EQ(out.result.PingsSent, 1);
  // The 300 ms deadline proves something only while the default wait is longer, so its value is
  // pinned here.
  static_assert(kDefaultCrawlerPingWait == std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace marlix::peers
