#include "quarantine/tracked_conn.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/eventually_testing.h"
#include "net/dial.h"
#include "net/tcp_listener.h"
#include "quarantine/quarantine.h"
#include "quarantine/quarantine_testing.h"

namespace marlix::quarantine {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;

Evidence BanOf(std::string ip) {
  Evidence e;
  e.IP = std::move(ip);
  e.TriggerReason = "HIGH RATE";
  return e;
}

class TrackConnTest : public ::testing::Test {
 protected:
  std::unique_ptr<net::Conn> Fake(net::IpAddr ip, std::uint16_t port = 40000) {
    return std::make_unique<FakeConn>(net::Endpoint{ip, port}, &counters_);
  }

  testing::TempDir tmp_;
  FakeClock clock_;
  Quarantine q_{{.path = tmp_.path() / "peer-quarantine.json", .clock = &clock_}};
  FakeConn::Counters counters_;
};

// One loopback TCP connection: the end this node tracks and the peer's end.
struct LoopbackPair {
  std::unique_ptr<net::Conn> ours;
  std::unique_ptr<net::TcpConn> theirs;
};

LoopbackPair Connect(net::TcpListener& listener) {
  auto theirs = net::Dial(Context(), "tcp4", listener.LocalEndpoint().String(), 5s);
  EXPECT_TRUE(theirs) << theirs.error().message();
  auto ours = listener.Accept(Context());
  EXPECT_TRUE(ours) << ours.error().message();
  return {std::move(*ours), std::move(*theirs)};
}

TEST_F(TrackConnTest, DisconnectIPClosesEveryLoopbackConnectionOfTheAddress) {
  auto listener = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  std::array<LoopbackPair, 2> pairs{Connect(**listener), Connect(**listener)};
  std::vector<std::unique_ptr<net::Conn>> tracked;
  for (auto& p : pairs) {
    tracked.push_back(q_.TrackConn(std::move(p.ours)));
    ASSERT_NE(tracked.back(), nullptr);
  }
  // Another address's connection is left alone.
  auto other = q_.TrackConn(Fake(net::IpAddr::V4(198, 51, 100, 7)));
  ASSERT_NE(other, nullptr);

  EXPECT_TRUE(q_.HasConnectedIP("127.0.0.1"));
  EXPECT_TRUE(q_.HasConnectedIP(" [::ffff:127.0.0.1] "));
  EXPECT_FALSE(q_.HasConnectedIP("not an ip"));
  EXPECT_EQ(q_.DisconnectIP("not an ip"), 0);

  EXPECT_EQ(q_.DisconnectIP("127.0.0.1"), 2);
  EXPECT_FALSE(q_.HasConnectedIP("127.0.0.1"));
  EXPECT_TRUE(q_.HasConnectedIP("198.51.100.7"));
  EXPECT_EQ(q_.DisconnectIP("127.0.0.1"), 0);

  // The peers see the connections end.
  for (auto& p : pairs) {
    ASSERT_TRUE(
        p.theirs->SetReadDeadline(std::chrono::steady_clock::now() + marlix::testing::kHangGuard));
    std::array<std::uint8_t, 1> buf{};
    auto n = p.theirs->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(ErrEndOfStream())) << n.error().message();
  }
  // Closing a disconnected wrapper again returns the first close's result and changes
  // nothing; the wrapper's reads fail as on any closed connection.
  EXPECT_TRUE(tracked[0]->Close());
  EXPECT_TRUE(tracked[0]->Close());
  std::array<std::uint8_t, 1> buf{};
  EXPECT_TRUE(FailedWith(tracked[0]->Read(buf), ErrClosed()));
}

TEST_F(TrackConnTest, BannedAddressIsRefusedClosedAndCounted) {
  ASSERT_TRUE(q_.Apply(BanOf("198.51.100.7")));
  EXPECT_EQ(q_.TrackConn(Fake(net::IpAddr::V4(198, 51, 100, 7))), nullptr);
  // The mapped form of the same address is the same host.
  auto mapped = net::IpAddr::Parse("::ffff:198.51.100.7").value();
  EXPECT_EQ(q_.TrackConn(Fake(mapped)), nullptr);
  EXPECT_EQ(counters_.closes, 2);
  EXPECT_EQ(counters_.destroyed, 2);
  EXPECT_FALSE(q_.HasConnectedIP("198.51.100.7"));

  auto active = q_.Active();
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].BlockedAttempts, 2);

  // Once the ban has ended the address is tracked again.
  clock_.Advance(30min);
  auto conn = q_.TrackConn(Fake(net::IpAddr::V4(198, 51, 100, 7)));
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(q_.HasConnectedIP("198.51.100.7"));
}

TEST_F(TrackConnTest, ConnectionWithoutUsableRemoteIPPassesUnregistered) {
  EXPECT_EQ(q_.TrackConn(nullptr), nullptr);
  auto raw = Fake(net::IpAddr::V4Unspecified(), 0);
  net::Conn* before = raw.get();
  auto back = q_.TrackConn(std::move(raw));
  EXPECT_EQ(back.get(), before);  // the very same connection, not a wrapper
  EXPECT_FALSE(q_.HasConnectedIP("0.0.0.0"));
  EXPECT_EQ(counters_.closes, 0);
}

TEST_F(TrackConnTest, DroppedWrapperLeavesTheRegistry) {
  auto conn = q_.TrackConn(Fake(net::IpAddr::V4(203, 0, 113, 4)));
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(q_.HasConnectedIP("203.0.113.4"));
  conn.reset();
  EXPECT_FALSE(q_.HasConnectedIP("203.0.113.4"));
  EXPECT_EQ(counters_.closes, 1);
  EXPECT_EQ(counters_.destroyed, 1);
  EXPECT_EQ(q_.DisconnectIP("203.0.113.4"), 0);
}

// A file send reaches the wrapped connection's own (a socket's is sendfile(2)) instead of the
// copy through Write that a connection without one makes.
TEST_F(TrackConnTest, FileSendsPassToTheWrappedConnection) {
  auto conn = q_.TrackConn(Fake(net::IpAddr::V4(203, 0, 113, 5)));
  ASSERT_NE(conn, nullptr);
  auto sent = conn->SendFile(-1, 0, 4096);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 4096u);
  EXPECT_EQ(counters_.send_files, 1);
}

TEST(ConnRegistryTest, CloseReturnsTheOneRealCloseResultEveryTime) {
  auto registry = std::make_shared<connRegistry>();
  FakeConn::Counters counters;
  auto conn =
      std::make_unique<FakeConn>(net::Endpoint{net::IpAddr::V4(192, 0, 2, 1), 1}, &counters);
  ASSERT_TRUE(conn->Close());  // the wrapped connection was already closed by its owner
  auto tracked = registry->Register(std::move(conn), "192.0.2.1");
  auto first = tracked->Close();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrClosed()));
  auto second = tracked->Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(first.error()));
  EXPECT_EQ(counters.closes, 2);  // the owner's close and the wrapper's one real close
  EXPECT_EQ(registry->Size(), 0u);
}

// Owners close and drop their connections while enforcement closes the same address:
// every connection is closed exactly once and none outlives its owner or the registry's use.
TEST(ConnRegistryTest, ConcurrentDisconnectAndOwnerCloses) {
  auto registry = std::make_shared<connRegistry>();
  FakeConn::Counters counters;
  constexpr int kOwners = 8;
  constexpr int kConnsPerOwner = 200;
  std::atomic<int> disconnected{0};
  std::atomic<bool> done{false};

  std::thread enforcer([&] {
    while (!done) disconnected += registry->CloseIP("192.0.2.1");
  });
  std::vector<std::thread> owners;
  for (int o = 0; o < kOwners; ++o) {
    owners.emplace_back([&, o] {
      for (int i = 0; i < kConnsPerOwner; ++i) {
        auto conn = registry->Register(
            std::make_unique<FakeConn>(net::Endpoint{net::IpAddr::V4(192, 0, 2, 1), 1}, &counters),
            "192.0.2.1");
        if ((i + o) % 2 == 0) (void)conn->Close();
        // Dropped here, closed or not.
      }
    });
  }
  for (auto& t : owners) t.join();
  done = true;
  enforcer.join();

  EXPECT_EQ(registry->Size(), 0u);
  EXPECT_EQ(counters.closes, kOwners * kConnsPerOwner);
  EXPECT_EQ(counters.destroyed, kOwners * kConnsPerOwner);
  EXPECT_LE(disconnected, kOwners * kConnsPerOwner);
}

}  // namespace
}  // namespace marlix::quarantine
