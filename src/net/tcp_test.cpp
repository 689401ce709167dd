// TcpConn, TcpListener and Dial over loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "net/buffered_reader.h"
#include "net/dial.h"
#include "net/tcp_conn.h"
#include "net/tcp_listener.h"

namespace marlix::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocked call below has no deadline of its own, so only the wake under test can end it;
// this bound only keeps a wake that never comes from hanging the test.
constexpr auto kWakeDeadline = marlix::testing::kHangGuard;
constexpr Duration kDialTimeout = std::chrono::seconds(5);

struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConn> client;
  std::unique_ptr<TcpConn> server;
};

bool ipv6LoopbackAvailable() {
  static const bool available = TcpListener::Listen("tcp6", "[::1]:0").has_value();
  return available;
}

Pair connectedPair(std::string_view network = "tcp4", std::string_view host = "127.0.0.1") {
  Pair p;
  auto l = TcpListener::Listen(network, JoinHostPort(host, "0"));
  EXPECT_TRUE(l.has_value()) << l.error().message();
  if (!l) return p;
  p.listener = std::move(*l);
  auto accepted = std::async(std::launch::async, [&] { return p.listener->Accept(Context()); });
  auto c = Dial(Context(), network, p.listener->LocalEndpoint().String(), kDialTimeout);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  auto s = accepted.get();
  EXPECT_TRUE(s.has_value()) << s.error().message();
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

void writeText(Conn& c, std::string_view s) {
  auto w = c.Write(AsBytes(s));
  ASSERT_TRUE(w.has_value()) << w.error().message();
}

std::string readSome(Conn& c) {
  std::uint8_t buf[256];
  auto n = c.Read(buf);
  EXPECT_TRUE(n.has_value()) << n.error().message();
  return n ? std::string(AsText(std::span(buf, *n))) : std::string();
}

TEST(TcpConnTest, BytesEndpointsAndEndOfStream) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->RemoteEndpoint(), p.listener->LocalEndpoint());
  EXPECT_EQ(p.server->RemoteEndpoint(), p.client->LocalEndpoint());
  EXPECT_EQ(p.server->LocalEndpoint(), p.listener->LocalEndpoint());

  writeText(*p.client, "ping");
  EXPECT_EQ(readSome(*p.server), "ping");

  // Half close: the server reads the end, and can still answer.
  ASSERT_TRUE(p.client->CloseWrite().has_value());
  std::uint8_t buf[16];
  auto end = p.server->Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().SameAs(ErrEndOfStream()));
  writeText(*p.server, "pong");
  EXPECT_EQ(readSome(*p.client), "pong");

  ASSERT_TRUE(p.server->Close().has_value());
  auto closed = p.client->Read(buf);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(ErrEndOfStream()));
}

TEST(TcpConnTest, ReadDeadline) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::uint8_t buf[16];

  ASSERT_TRUE(p.server->SetReadDeadline(Clock::now() + 50ms).has_value());
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_EQ(r.error().code(), ErrorCode::kTimeout);
  EXPECT_NE(r.error().message().find("read tcp 127.0.0.1:"), std::string::npos)
      << r.error().message();

  // A deadline in the past fails even with data waiting; clearing it reads the data.
  writeText(*p.client, "data");
  ASSERT_TRUE(p.server->SetReadDeadline(Clock::now() - 1s).has_value());
  EXPECT_FALSE(p.server->Read(buf).has_value());
  ASSERT_TRUE(p.server->SetReadDeadline(kNoDeadline).has_value());
  EXPECT_EQ(readSome(*p.server), "data");
}

TEST(TcpConnTest, AnotherThreadUnblocksABlockedCall) {
  enum class Op { kRead, kWrite };
  enum class How { kClose, kPastDeadline, kSetDeadline };
  struct Case {
    const char* name;
    Op op;
    How how;
    ErrorCode want;
  };
  const Case kCases[] = {
      {"close wakes read", Op::kRead, How::kClose, ErrorCode::kClosed},
      {"past deadline wakes read", Op::kRead, How::kPastDeadline, ErrorCode::kTimeout},
      {"close wakes write", Op::kWrite, How::kClose, ErrorCode::kClosed},
      {"past deadline wakes write", Op::kWrite, How::kPastDeadline, ErrorCode::kTimeout},
      {"SetDeadline wakes write", Op::kWrite, How::kSetDeadline, ErrorCode::kTimeout},
  };
  // More than the kernel buffers of both ends hold, so a write with no reader blocks.
  static const std::vector<std::uint8_t> big(64 << 20, 'x');
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair p = connectedPair();
    ASSERT_TRUE(p.client && p.server);
    TcpConn& conn = *p.server;
    std::promise<Result<>> done;
    auto result = done.get_future();
    std::atomic<pid_t> worker_id{0};
    std::thread worker([&] {
      worker_id = marlix::testing::CurrentThreadID();
      Result<> r;
      if (c.op == Op::kRead) {
        std::uint8_t buf[16];
        auto n = conn.Read(buf);
        r = n ? Result<>() : Result<>(std::unexpected(n.error()));
      } else {
        r = conn.Write(big);
      }
      done.set_value(r);
    });
    // Woken once blocked, not on its way there.
    EXPECT_TRUE(marlix::testing::Eventually(
        [&] { return worker_id != 0 && marlix::testing::ThreadSleeps(worker_id); }));
    switch (c.how) {
      case How::kClose:
        ASSERT_TRUE(conn.Close().has_value());
        break;
      case How::kPastDeadline:
        if (c.op == Op::kRead) {
          ASSERT_TRUE(conn.SetReadDeadline(Clock::now() - 1ms).has_value());
        } else {
          ASSERT_TRUE(conn.SetWriteDeadline(Clock::now() - 1ms).has_value());
        }
        break;
      case How::kSetDeadline:
        ASSERT_TRUE(conn.SetDeadline(Clock::now()).has_value());
        break;
    }
    ASSERT_EQ(result.wait_for(kWakeDeadline), std::future_status::ready);
    Result<> r = result.get();
    worker.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().message();
  }
}

TEST(TcpConnTest, EverythingFailsAfterClose) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->Close().has_value());
  std::uint8_t buf[4];
  EXPECT_TRUE(p.client->Read(buf).error().Is(ErrClosed()));
  EXPECT_TRUE(p.client->Write(AsBytes("x")).error().Is(ErrClosed()));
  EXPECT_TRUE(p.client->SetDeadline(kNoDeadline).error().Is(ErrClosed()));
  EXPECT_TRUE(p.client->CloseWrite().error().Is(ErrClosed()));
  EXPECT_TRUE(p.client->Close().error().Is(ErrClosed()));
  // The peer sees the close.
  auto end = p.server->Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrEndOfStream()));
}

// sendfile(2) has no MSG_NOSIGNAL: sending a file to a peer that has gone must fail the
// call, not end the process with SIGPIPE (the desktop program does not set it aside).
TEST(TcpConnTest, SendFileToAPeerThatHasGoneFailsWithoutSIGPIPE) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        const int fd = ::memfd_create("sendfile-test", MFD_CLOEXEC);
        const std::string block(65536, 'x');
        if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
          std::_Exit(2);
        Pair p = connectedPair();
        if (!p.client || !p.server) std::_Exit(3);
        (void)p.server->Close();
        // The first sends meet the peer's reset; those after it are the broken pipe.
        for (int i = 0; i < 1000; ++i) {
          auto sent = p.client->SendFile(fd, 0, block.size());
          if (!sent && sent.error().message().find("broken pipe") != std::string::npos)
            std::_Exit(0);
        }
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TcpListenerTest, ListensOnBothFamilies) {
  struct Case {
    std::string_view network;
    std::string_view host;
    std::string_view family;
  };
  const Case kCases[] = {{"tcp4", "127.0.0.1", kFamilyIPv4}, {"tcp6", "::1", kFamilyIPv6}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.network);
    if (c.network == "tcp6" && !ipv6LoopbackAvailable()) {
      GTEST_SKIP() << "IPv6 loopback (::1) is not available here";
    }
    Pair p = connectedPair(c.network, c.host);
    ASSERT_TRUE(p.client && p.server);
    EXPECT_NE(p.listener->Port(), 0);
    EXPECT_EQ(p.listener->Family(), c.family);
    EXPECT_EQ(p.server->RemoteEndpoint().ip, *IpAddr::Parse(c.host));
    writeText(*p.client, "hello");
    EXPECT_EQ(readSome(*p.server), "hello");
  }
}

TEST(TcpListenerTest, AnyAddressAndSharedPortAcrossFamilies) {
  auto v4 = TcpListener::Listen("tcp4", ":0");
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  EXPECT_TRUE((*v4)->LocalEndpoint().ip.IsUnspecified());
  EXPECT_EQ((*v4)->Family(), kFamilyIPv4);
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "IPv6 loopback (::1) is not available here";
  // IPV6_V6ONLY: the IPv6 listener does not claim the IPv4 side of the port.
  auto v6 = TcpListener::Listen("tcp6", fmt::format("[::]:{}", (*v4)->Port()));
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  EXPECT_EQ((*v6)->Port(), (*v4)->Port());
}

TEST(TcpListenerTest, ListenErrors) {
  struct Case {
    std::string_view network, address, error;
  };
  const Case kCases[] = {
      {"udp4", ":0", "listen udp4 :0: unknown network \"udp4\""},
      {"tcp4", "127.0.0.1", "listen tcp4 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"tcp4", "[::1]:0", "listen tcp4 [::1]:0: lookup ::1: no suitable address"},
      {"tcp6", "127.0.0.1:0", "listen tcp6 127.0.0.1:0: lookup 127.0.0.1: no suitable address"},
      {"tcp4", "127.0.0.1:99999", "listen tcp4 127.0.0.1:99999: invalid port \"99999\""},
  };
  for (const Case& c : kCases) {
    auto l = TcpListener::Listen(c.network, c.address);
    ASSERT_FALSE(l.has_value()) << c.address;
    EXPECT_EQ(l.error().message(), c.error);
  }
  // A port in use.
  auto first = TcpListener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  auto second = TcpListener::Listen("tcp4", (*first)->LocalEndpoint().String());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("bind: "), std::string::npos);
}

TEST(TcpListenerTest, AcceptWakesOnCloseAndOnContext) {
  enum class How { kClose, kCancel, kContextDeadline };
  struct Case {
    const char* name;
    How how;
    const Error& want;
  };
  const Case kCases[] = {
      {"close", How::kClose, ErrClosed()},
      {"cancel", How::kCancel, ErrCanceled()},
      {"context deadline", How::kContextDeadline, ErrDeadlineExceeded()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto l = TcpListener::Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    auto [ctx, cancel] =
        c.how == How::kContextDeadline ? WithTimeout(Context(), 100ms) : WithCancel(Context());
    std::atomic<pid_t> acceptor{0};
    auto pending = std::async(std::launch::async, [&, ctx = ctx] {
      acceptor = marlix::testing::CurrentThreadID();
      auto r = (*l)->Accept(ctx);
      return r ? std::optional<Error>() : r.error();
    });
    // Woken once blocked, not on its way there (a context deadline may have ended it already).
    EXPECT_TRUE(marlix::testing::Eventually([&] {
      return (acceptor != 0 && marlix::testing::ThreadSleeps(acceptor)) ||
             pending.wait_for(0s) == std::future_status::ready;
    }));
    if (c.how == How::kClose) {
      ASSERT_TRUE((*l)->Close().has_value());
    } else if (c.how == How::kCancel) {
      cancel();
    }
    ASSERT_EQ(pending.wait_for(kWakeDeadline), std::future_status::ready);
    std::optional<Error> err = pending.get();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(c.want)) << err->message();
  }
}

// Running out of descriptors must not end the listener: accept waits and tries again.
TEST(TcpListenerTest, AcceptOutlivesDescriptorExhaustion) {
  auto listener = TcpListener::Listen("tcp4", "127.0.0.1:0").value();
  auto client = Dial(Context(), "tcp4", listener->LocalEndpoint().String(), 5s).value();

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor number is the count the process may hold right now.
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  // The restoring thread exists before the limit tightens: nothing else may need a
  // descriptor meanwhile.
  std::promise<void> tightened;
  std::thread restore([&, ready = tightened.get_future()]() mutable {
    ready.wait();
    std::this_thread::sleep_for(100ms);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  tightened.set_value();
  auto accepted = listener->Accept(Context());
  restore.join();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
}

TEST(DialTest, ClosedPortFailsFast) {
  auto l = TcpListener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string address = (*l)->LocalEndpoint().String();
  ASSERT_TRUE((*l)->Close().has_value());
  auto c = Dial(Context(), "tcp4", address, kDialTimeout);
  ASSERT_FALSE(c.has_value());
  // Refused at once: a dial that waited for its time-out would fail with "i/o timeout".
  EXPECT_EQ(c.error().message(), "dial tcp4 " + address + ": connect: connection refused");
}

// Answers no name, as a name server that never replies: only the give-up time or the
// context ends the wait.
class StuckResolver final : public Resolver {
 public:
  std::atomic<int> entered{0};  // look-ups started

 protected:
  Result<std::vector<IpAddr>> ResolveName(const Context& ctx, std::string_view, LookupFamily,
                                          Deadline give_up) override {
    ++entered;
    Mutex mu;
    std::condition_variable_any cv;
    MutexLock lock(mu);
    if (give_up) {
      ctx.WaitUntil(cv, lock.Native(), *give_up, []() REQUIRES(mu) { return false; });
    } else {
      ctx.Wait(cv, lock.Native(), []() REQUIRES(mu) { return false; });
    }
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(ErrTimeout());
  }
  Result<std::uint16_t> ResolveUdpService(std::string_view) override {
    return Fail("unknown port");
  }
  Result<std::vector<std::string>> ResolveAddr(const Context&, const IpAddr&, SteadyTime) override {
    return Fail("no such host");
  }
};

TEST(DialTest, TimeOutAndCancellationCoverTheLookup) {
  // The stuck lookup never answers: only the dial's time-out (or, below, its context) can
  // end it.
  StuckResolver stuck;
  auto timed_out =
      Dial(Context(), "tcp4", "stuck.test:6346", std::chrono::milliseconds(100), &stuck);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().Is(ErrTimeout())) << timed_out.error().message();
  EXPECT_EQ(timed_out.error().message(), "dial tcp4 stuck.test:6346: i/o timeout");

  auto [ctx, cancel] = WithCancel(Context());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return Dial(ctx, "tcp", "stuck.test:6346", kDialTimeout, &stuck);
  });
  ASSERT_TRUE(marlix::testing::Eventually([&] { return stuck.entered.load() >= 2; }))
      << "the look-up never started";
  cancel();
  ASSERT_TRUE(marlix::testing::ReadyWithin(pending));
  auto canceled = pending.get();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(ErrCanceled())) << canceled.error().message();
}

TEST(DialTest, ConnectTimeOut) {
  // A listener that never accepts, with a queue of one, leaves further connection attempts
  // unanswered: the kernel drops their SYNs.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_storage ss;
  socklen_t len = Endpoint{IpAddr::V4Loopback(), 0}.ToSockaddr(&ss);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  len = sizeof ss;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  std::string address = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)->String();
  std::vector<std::unique_ptr<TcpConn>> queued;
  bool timed_out = false;
  for (int i = 0; i < 16 && !timed_out; ++i) {
    auto c = Dial(Context(), "tcp4", address, std::chrono::milliseconds(200));
    if (c) {
      queued.push_back(std::move(*c));
      continue;
    }
    // Only the time-out ends a connection nobody answers (the budget it gets is below).
    EXPECT_TRUE(c.error().Is(ErrTimeout())) << c.error().message();
    EXPECT_EQ(c.error().message(), "dial tcp4 " + address + ": i/o timeout");
    timed_out = true;
  }
  ::close(fd);
  if (!timed_out) GTEST_SKIP() << "this kernel completes every loopback connection";
}

// Each attempt's deadline: the whole dial's time for a single address, an equal share of
// what is left among several, never less than kMinAttemptTime unless less is left.
TEST(DialTest, AttemptDeadlineSharesTheTimeLeft) {
  const SteadyTime now{std::chrono::hours(1)};
  struct Case {
    Duration left;
    std::size_t addresses;
    Duration want;
  };
  const Case kCases[] = {
      {200ms, 1, 200ms},   {12s, 1, 12s}, {12s, 3, 4s},  {12s, 4, 3s},  {3s, 3, 2s},
      {1500ms, 2, 1500ms}, {0s, 1, 0s},   {-1s, 2, -1s}, {12s, 0, 12s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} ms left, {} addresses", c.left.count() / 1000000, c.addresses));
    const Deadline got = attemptDeadline(
        now, now + std::chrono::duration_cast<SteadyTime::duration>(c.left), c.addresses);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got - now, c.want);
  }
  EXPECT_EQ(attemptDeadline(now, kNoDeadline, 2), kNoDeadline);
}

TEST(DialTest, NetworksAndAddresses) {
  auto l = TcpListener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string port = std::to_string((*l)->Port());
  struct Case {
    std::string_view network;
    std::string address;
    std::string error;  // empty: connects
  };
  const Case kCases[] = {
      {"tcp4", "127.0.0.1:" + port, ""},
      {"tcp", "127.0.0.1:" + port, ""},
      {"tcp4", "[::ffff:127.0.0.1]:" + port, ""},
      {"tcp4", "localhost:" + port, ""},
      {"tcp6", "127.0.0.1:" + port,
       "dial tcp6 127.0.0.1:" + port + ": lookup 127.0.0.1: no suitable address"},
      {"udp", "127.0.0.1:" + port, "dial udp 127.0.0.1:" + port + ": unknown network \"udp\""},
      {"tcp4", "127.0.0.1", "dial tcp4 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"tcp4", "127.0.0.1:http", "dial tcp4 127.0.0.1:http: invalid port \"http\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    auto conn = Dial(Context(), c.network, c.address, kDialTimeout);
    if (c.error.empty()) {
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      auto accepted = (*l)->Accept(Context());
      ASSERT_TRUE(accepted.has_value());
      EXPECT_EQ((*accepted)->RemoteEndpoint(), (*conn)->LocalEndpoint());
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().message(), c.error);
    }
  }
}

TEST(TcpConnTest, BufferedPeekOfTheFirstBytesLosesNothing) {
  // As the listener does: look at four bytes, then hand the same buffer on.
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  writeText(*p.client, "GE");
  // The rest comes once the peek waits for it.
  const pid_t reader_id = marlix::testing::CurrentThreadID();
  std::thread later([&] {
    (void)marlix::testing::Eventually([&] { return marlix::testing::ThreadSleeps(reader_id); });
    writeText(*p.client, "T /uri-res/N2R?urn:sha1:X HTTP/1.1\r\nHost: a\r\n\r\n");
  });
  BufferedReader reader(p.server.get(), 32768);
  ASSERT_TRUE(p.server->SetReadDeadline(Clock::now() + marlix::testing::kHangGuard).has_value());
  auto head = reader.Peek(4);
  later.join();
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(AsText(*head), "GET ");
  EXPECT_EQ(*reader.ReadLine(4096), "GET /uri-res/N2R?urn:sha1:X HTTP/1.1\r\n");
  EXPECT_EQ(*reader.ReadLine(4096), "Host: a\r\n");
}

}  // namespace
}  // namespace marlix::net
