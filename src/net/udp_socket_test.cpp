/*
 * Checks the UDP socket against the real network stack over loopback: datagrams in both
 * directions, truncation, deadlines, closing during a read, and the errors for wrong networks and
 * families. Sockets bind to port 0 and peers learn the port from LocalEndpoint, so runs do not
 * collide. Reads that expect data carry a kHangGuard deadline, which turns a lost datagram into a
 * failure instead of a hang.
 */
#include "net/udp_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/eventually_testing.h"

namespace marlix::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tries the bind once and keeps the answer for later calls, so a host without ::1 skips the IPv6
// checks instead of failing them.
bool udp6LoopbackAvailable() {
  static const bool available = UdpSocket::Open("udp6", "[::1]:0").has_value();
  return available;
}

TEST(UdpSocketTest, RoundTripOnBothFamilies) {
  struct Case {
    std::string_view network;
    std::string_view bind;
  };
  const Case kCases[] = {{"udp4", "127.0.0.1:0"}, {"udp6", "[::1]:0"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.network);
    // GTEST_SKIP leaves the whole test, not just this iteration; udp4 comes first in kCases, so it
    // has already been checked by then.
    if (c.network == "udp6" && !udp6LoopbackAvailable()) {
      GTEST_SKIP() << "IPv6 loopback (::1) is not available here";
    }
    auto a = UdpSocket::Open(c.network, c.bind);
    auto b = UdpSocket::Open(c.network, c.bind);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    ASSERT_TRUE(b.has_value()) << b.error().message();
    // Port 0 was requested, so a non-zero value shows that the endpoint holds the port really
    // bound.
    EXPECT_NE((*a)->LocalEndpoint().port, 0);
    EXPECT_EQ((*a)->Family(), c.network == "udp4" ? kFamilyIPv4 : kFamilyIPv6);

    ASSERT_TRUE((*a)->SendTo((*b)->LocalEndpoint(), AsBytes("ping")).has_value());
    ASSERT_TRUE((*b)->SetReadDeadline(Clock::now() + marlix::testing::kHangGuard).has_value());
    std::uint8_t buf[64];
    auto d = (*b)->ReadFrom(buf);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(AsText(std::span(buf, d->size)), "ping");
    EXPECT_FALSE(d->truncated);
    EXPECT_EQ(d->from, (*a)->LocalEndpoint());

    // Answer the sender at the address the datagram came from.
    ASSERT_TRUE((*b)->SendTo(d->from, AsBytes("pong, and more")).has_value());
    ASSERT_TRUE((*a)->SetReadDeadline(Clock::now() + marlix::testing::kHangGuard).has_value());
    // The reply has 14 bytes and this buffer four, so "pong" arrives and the remainder is dropped.
    std::uint8_t small[4];
    auto e = (*a)->ReadFrom(small);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->size, 4u);
    EXPECT_TRUE(e->truncated);
    EXPECT_EQ(AsText(std::span(small, 4)), "pong");
  }
}

TEST(UdpSocketTest, ReadDeadlineAndCloseEndABlockedRead) {
  auto s = UdpSocket::Open("udp4", "127.0.0.1:0");
  ASSERT_TRUE(s.has_value());
  std::uint8_t buf[16];

  // Nothing sends to this socket, so only the deadline can end the read.
  ASSERT_TRUE((*s)->SetReadDeadline(Clock::now() + 50ms).has_value());
  auto t = (*s)->ReadFrom(buf);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(ErrTimeout()));
  EXPECT_EQ(t.error().message(), "read udp4 " + (*s)->LocalEndpoint().String() + ": i/o timeout");

  // The earlier deadline has passed; left in place, it would end the next read with a timeout
  // before Close could.
  ASSERT_TRUE((*s)->SetReadDeadline(kNoDeadline).has_value());
  std::atomic<bool> reading{false};
  auto pending = std::async(std::launch::async, [&] {
    // Set just before the call, so seeing it true does not prove that the read is already blocked.
    reading = true;
    auto r = (*s)->ReadFrom(buf);
    // An empty optional means the read succeeded, which the test treats as a failure.
    return r ? std::optional<Error>() : r.error();
  });
  // Closed before or during the read, the read ends with the same error.
  ASSERT_TRUE(marlix::testing::Eventually([&] { return reading.load(); }));
  ASSERT_TRUE((*s)->Close().has_value());
  // The read has no deadline: only the close can end it.
  ASSERT_TRUE(marlix::testing::ReadyWithin(pending));
  auto err = pending.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrClosed()));
  // SendTo tests for closure before it converts the address or sends, so nothing needs to listen
  // on port 9.
  EXPECT_TRUE(
      (*s)->SendTo(Endpoint{IpAddr::V4Loopback(), 9}, AsBytes("x")).error().Is(ErrClosed()));
  // A second Close reports ErrClosed rather than succeeding quietly.
  EXPECT_TRUE((*s)->Close().error().Is(ErrClosed()));
}

TEST(UdpSocketTest, OpenAndFamilyErrors) {
  // An empty address means the unspecified IP and a port picked by the system.
  auto any = UdpSocket::Open("udp4", "");
  ASSERT_TRUE(any.has_value()) << any.error().message();
  EXPECT_TRUE((*any)->LocalEndpoint().ip.IsUnspecified());
  EXPECT_NE((*any)->LocalEndpoint().port, 0);

  auto bad = UdpSocket::Open("tcp4", ":0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "listen tcp4 :0: unknown network \"tcp4\"");

  auto v4 = UdpSocket::Open("udp4", "127.0.0.1:0");
  ASSERT_TRUE(v4.has_value());
  auto to_v6 = (*v4)->SendTo(*Endpoint::Parse("[::1]:9"), AsBytes("x"));
  ASSERT_FALSE(to_v6.has_value());
  EXPECT_NE(to_v6.error().message().find("non-IPv4 address"), std::string::npos);

  // An IPv4-mapped destination is IPv4 and goes out of the IPv4 socket.
  auto peer = UdpSocket::Open("udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer.has_value());
  Endpoint mapped{*IpAddr::Parse("::ffff:127.0.0.1"), (*peer)->LocalEndpoint().port};
  ASSERT_TRUE((*v4)->SendTo(mapped, AsBytes("via mapped")).has_value());
  ASSERT_TRUE((*peer)->SetReadDeadline(Clock::now() + marlix::testing::kHangGuard).has_value());
  std::uint8_t buf[32];
  auto d = (*peer)->ReadFrom(buf);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(AsText(std::span(buf, d->size)), "via mapped");

  // Placed after the IPv4 checks, so they have run even where the rest is skipped.
  if (!udp6LoopbackAvailable()) GTEST_SKIP() << "IPv6 loopback (::1) is not available here";
  auto v6 = UdpSocket::Open("udp6", "[::1]:0");
  ASSERT_TRUE(v6.has_value());
  // The destination that the IPv4 socket accepted must fail here, since a mapped address counts as
  // IPv4 despite its IPv6 spelling.
  auto to_v4 = (*v6)->SendTo(mapped, AsBytes("x"));
  ASSERT_FALSE(to_v4.has_value());
  EXPECT_NE(to_v4.error().message().find("non-IPv6 address"), std::string::npos);
}

}  // namespace
}  // namespace marlix::net
