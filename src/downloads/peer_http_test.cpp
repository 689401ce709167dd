/*
 * Drives the peer HTTP client against scripted peers over real connections, and tests its request
 * text, address checks and idle pool directly. What the client did with a connection is read from
 * the peer's side: Accepted counts the connections made, Ended those that are over. Endings arrive
 * on other threads, so they are awaited with Eventually. Where expiry matters a fake clock is
 * used, and a test first waits until the deadline is registered, then advances the clock. The fate
 * of a connection is settled when its reply body is finished or destroyed.
 */
#include "downloads/detail/peer_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/eventually_testing.h"
#include "base/timer.h"
#include "downloads/detail/idle_pool.h"
#include "downloads/detail/scripted_peer_testing.h"

namespace marlix::downloads::detail {
namespace {

using marlix::testing::Eventually;
using marlix::testing::PeerHandler;
using marlix::testing::PeerLink;
using marlix::testing::PeerReply;
using marlix::testing::PeerRequest;
using marlix::testing::ScriptedPeer;
using std::chrono::seconds;

// Read reports the end of the body as a failed result, just like an error, so the loop stops on
// either. A broken reply shows only as a shorter text, which is why callers compare the whole of
// it.
std::string readAll(HttpBody& body) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

HttpRequest get(const ScriptedPeer& peer, std::string path = "/f") {
  HttpRequest req;
  req.endpoint = peer.Endpoint();
  req.path = std::move(path);
  req.headers = {{"User-Agent", "test"}};
  return req;
}

// Without a timer the client sees to the expiry of idle connections by itself; with one it
// schedules that on the timer. A test with a fake clock declares it before the client, so that it
// is destroyed after it.
std::unique_ptr<HttpClient> client(const Clock& clock = SystemClock(),
                                   std::shared_ptr<Timer> timer = nullptr) {
  auto c = newHTTPClient(true, "dual", clock, std::move(timer));
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Asks `peer` once and reads the whole reply, which leaves the connection idle in the pool.
void fetchOnce(HttpClient& http, const ScriptedPeer& peer) {
  auto resp = http.Do(Context::Background(), get(peer));
  // A fatal assertion leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(readAll(*resp->body), "hi");
}

// Threads of this process named `name`.
int threadsNamed(std::string_view name) {
  int n = 0;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread may end between the listing and the read; getline then fails and it is not counted.
    // Linux keeps at most 15 characters of a thread name, and the names looked for here fit.
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

PeerHandler sayHi() {
  return [](const PeerRequest&, PeerLink& link) { link.Write(PeerReply("200 OK", {}, "hi")); };
}

TEST(PeerHttpTest, RequestHeadersGoOutInTheirFixedOrder) {
  HttpRequest req;
  req.endpoint = "[2001:db8::1]:6346";
  req.path = "/uri-res/N2R?urn:sha1:ABC";
  // Given out of order, with one name in unusual capitals and a line break inside the last value.
  req.headers = {{"User-Agent", "Marlix/1.0.2"},
                 {"Range", "bytes=0-99"},
                 {"Connection", "Keep-Alive"},
                 {"Accept", "*/*"},
                 {"X-Queue", "1.0"},
                 {"X-Gnutella-Content-URN", "urn:sha1:ABC"},
                 {"X-Alt", "1.2.3.4:6346\r\nX-Evil: 1"}};
  // Host and User-Agent lead and the rest follow by name. "URN" is respelled "Urn". The carriage
  // return and line feed in the X-Alt value become two spaces, so the value cannot start a header
  // of its own.
  EXPECT_EQ(formatRequest(req),
            "GET /uri-res/N2R?urn:sha1:ABC HTTP/1.1\r\n"
            "Host: [2001:db8::1]:6346\r\n"
            "User-Agent: Marlix/1.0.2\r\n"
            "Accept: */*\r\n"
            "Connection: Keep-Alive\r\n"
            "Range: bytes=0-99\r\n"
            "X-Alt: 1.2.3.4:6346  X-Evil: 1\r\n"
            "X-Gnutella-Content-Urn: urn:sha1:ABC\r\n"
            "X-Queue: 1.0\r\n"
            "\r\n");
}

// The endpoint needs a host and a numeric port; the path must start with a slash and hold no blank
// or line break. A host name passes here and is turned down later, by the dialler.
TEST(PeerHttpTest, RequestURLChecks) {
  struct Case {
    std::string_view endpoint;
    std::string_view path;
    bool ok;
  } cases[] = {
      {"1.2.3.4:6346", "/get/5/a%20b/", true},
      {"[2001:db8::1]:80", "/uri-res/N2R?urn:sha1:X", true},
      {"host.example:6346", "/x", true},
      {"1.2.3.4", "/x", false},
      {"1.2.3.4:port", "/x", false},
      {":6346", "/x", false},
      {"a b:6346", "/x", false},
      {"a/b:6346", "/x", false},
      {"1.2.3.4:6346", "x", false},
      {"1.2.3.4:6346", "/a b", false},
      {"1.2.3.4:6346", "/a\r\nHost: evil", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkRequestURL(c.endpoint, c.path).has_value(), c.ok) << c.endpoint << " " << c.path;
}

TEST(PeerHttpTest, DiallerRefusals) {
  struct Case {
    std::string_view address;
    std::string_view mode;
    std::string_view error;
  } cases[] = {
      {"1.2.3.4", "dual",
       "invalid download dial address \"1.2.3.4\": address 1.2.3.4: missing port in address"},
      {"peer.example:6346", "dual", "download target must be a numeric IP: \"peer.example:6346\""},
      {"[2a00:1450::1]:6346", "ipv4", "download target ipv6 is disabled by ipv4 network mode"},
      {"[::ffff:8.8.8.8]:6346", "ipv4", "download target ipv6 is disabled by ipv4 network mode"},
      {"8.8.8.8:6346", "ipv6", "download target ipv4 is disabled by ipv6 network mode"},
      {"10.0.0.1:6346", "dual", "download target is not a public IP: 10.0.0.1"},
      {"127.0.0.1:6346", "ipv4", "download target is not a public IP: 127.0.0.1"},
      {"[::ffff:8.8.8.8]:6346", "dual", "download target is not a public IP: 8.8.8.8"},
      {"[fe80::1]:6346", "dual", "download target is not a public IP: fe80::1"},
  };
  for (const Case& c : cases) {
    auto conn = dialDownloadTarget(Context::Background(), c.address, false, c.mode, seconds(1));
    ASSERT_FALSE(conn) << c.address;
    EXPECT_EQ(conn.error().message(), c.error);
  }
}

TEST(PeerHttpTest, ConnectionsGoBackToThePoolOnlyAfterAWholeBody) {
  // Each reply is asked for twice; the second request reuses the first connection only
  // when the first body ended cleanly on a connection that allows it.
  struct Case {
    std::string_view name;
    std::string reply;
    bool read_body;
    // Whether the second request is expected to travel on the first connection.
    bool reused;
  } cases[] = {
      {"length", PeerReply("200 OK", {}, "hello"), true, true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       true, true},
      {"empty 503", PeerReply("503 Busy", {{"Retry-After", "5"}}), false, true},
      {"small unread body", PeerReply("404 Not Found", {}, "not here"), false, true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, false},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello", true, true},
      {"close", PeerReply("200 OK", {{"Connection", "close"}}, "hello"), true, false},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nhello", true, false},
  };
  for (const Case& c : cases) {
    // True for the last case alone: its body has no stated length, so the peer has to hang up or
    // the reader would wait for more.
    const bool closes = c.reply.find("\r\n\r\nhello") != std::string::npos &&
                        c.reply.find("Content-Length") == std::string::npos;
    ScriptedPeer peer([&](const PeerRequest&, PeerLink& link) {
      link.Write(c.reply);
      if (closes) link.Close();
    });
    auto http = client();
    for (int i = 0; i < 2; ++i) {
      // The reply lives for one round, so its body is destroyed, read or not, before the next
      // request looks for a connection.
      auto resp = http->Do(Context::Background(), get(peer));
      ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
      if (c.read_body) {
        EXPECT_EQ(readAll(*resp->body), "hello") << c.name;
      }
    }
    // Two requests make one connection when it was reused and two when it was not.
    EXPECT_EQ(peer.Accepted(), c.reused ? 1 : 2) << c.name;
  }
}

TEST(PeerHttpTest, APartlyReadBodyClosesItsConnection) {
  ScriptedPeer peer([](const PeerRequest&, PeerLink& link) {
    link.Write(PeerReply("200 OK", {}, std::string(100000, 'x')));
  });
  auto http = client();
  {
    auto resp = http->Do(Context::Background(), get(peer));
    ASSERT_TRUE(resp);
    std::uint8_t buf[10];
    // Takes at most 10 of the 100000 bytes. So much is left that the client gives up the
    // connection instead of reading on, unlike the small unread body above, whose connection is
    // kept.
    ASSERT_TRUE(resp->body->Read(buf));
  }
  EXPECT_TRUE(Eventually([&] { return peer.Ended() == 1; }));
  auto again = http->Do(Context::Background(), get(peer));
  ASSERT_TRUE(again);
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST(PeerHttpTest, OneIdleConnectionPerHost) {
  ScriptedPeer peer(
      [](const PeerRequest&, PeerLink& link) { link.Write(PeerReply("200 OK", {}, "hello")); });
  auto http = client();
  {
    // Two requests at once need two connections; only one may stay idle afterwards.
    auto a = http->Do(Context::Background(), get(peer));
    auto b = http->Do(Context::Background(), get(peer));
    // Both replies are held at the same time, so the second request cannot borrow the first one's
    // connection.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(readAll(*a->body), "hello");
    EXPECT_EQ(readAll(*b->body), "hello");
  }
  EXPECT_EQ(peer.Accepted(), 2);
  EXPECT_TRUE(Eventually([&] { return peer.Ended() == 1; }));
  auto c = http->Do(Context::Background(), get(peer));
  ASSERT_TRUE(c);
  EXPECT_EQ(readAll(*c->body), "hello");
  // Still 2: the third request went out on the connection that was kept.
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST(PeerHttpTest, IdleConnectionsCloseAfterThirtySeconds) {
  FakeClock clock;
  ScriptedPeer peer(
      [](const PeerRequest&, PeerLink& link) { link.Write(PeerReply("200 OK", {}, "hi")); });
  auto http = client(clock);
  {
    auto resp = http->Do(Context::Background(), get(peer));
    ASSERT_TRUE(resp);
    EXPECT_EQ(readAll(*resp->body), "hi");
  }
  // The wait must be registered before the clock moves, as its deadline is compared next.
  ASSERT_TRUE(Eventually([&] { return clock.TimedWaiters() == 1; }));
  const SteadyTime expiry = clock.SteadyNow() + seconds(30);
  // The clock has not moved since the body was read, so the 30 seconds count from now.
  EXPECT_EQ(clock.NextWaitDeadline(), expiry);
  clock.Advance(seconds(29));
  // A second short of it the connection's expiry is still waited for, and nothing closed it.
  EXPECT_EQ(clock.TimedWaiters(), 1u);
  EXPECT_EQ(clock.NextWaitDeadline(), expiry);
  EXPECT_EQ(peer.Ended(), 0);
  // This completes 29 + 1 = 30 seconds, and the limit itself already closes the connection.
  clock.Advance(seconds(1));
  EXPECT_TRUE(Eventually([&] { return peer.Ended() == 1; }));
}

TEST(PeerHttpTest, OnASharedTimerEachIdleConnectionClosesAtItsOwnExpiry) {
  FakeClock clock;
  auto timer = std::make_shared<Timer>(clock, "shared-timer");
  ScriptedPeer a(sayHi());
  ScriptedPeer b(sayHi());
  auto http = client(clock, timer);
  const SteadyTime t0 = clock.SteadyNow();
  ASSERT_NO_FATAL_FAILURE(fetchOnce(*http, a));
  // Sets the two expiries apart: a was idle from t0 and ends at t0 + 30 s, b from t0 + 10 s and
  // ends at t0 + 40 s.
  clock.Advance(seconds(10));
  ASSERT_NO_FATAL_FAILURE(fetchOnce(*http, b));
  // One entry on the timer waits for the first expiry; the client has no thread of its own.
  ASSERT_TRUE(Eventually([&] { return clock.NextWaitDeadline() == t0 + seconds(30); }));
  // One entry serves the whole pool, however many connections are idle.
  EXPECT_EQ(timer->Size(), 1u);
  EXPECT_EQ(threadsNamed("dl-conn-reaper"), 0);
  EXPECT_EQ(threadsNamed("shared-timer"), 1);

  // The clock stands at t0 + 10 s before the first step. The steps bring it to 30 s less 1 ns, to
  // 30 s and to 40 s less 1 ns after t0; the advance behind the loop adds the last nanosecond.
  struct Step {
    Duration advance;
    int a_ended, b_ended;
    SteadyTime then_waits_for;  // the timer's next deadline once the step is done
  };
  const Step steps[] = {
      {seconds(20) - std::chrono::nanoseconds(1), 0, 0, t0 + seconds(30)},  // a just short
      {std::chrono::nanoseconds(1), 1, 0, t0 + seconds(40)},                // a's limit
      {seconds(10) - std::chrono::nanoseconds(1), 1, 0, t0 + seconds(40)},  // b just short
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    // After a is closed the sweep must set itself again for b; checking the deadline first makes
    // sure it has finished before b is looked at.
    ASSERT_TRUE(Eventually([&] { return clock.NextWaitDeadline() == s.then_waits_for; }));
    ASSERT_TRUE(Eventually([&] { return a.Ended() == s.a_ended; }));
    EXPECT_EQ(b.Ended(), s.b_ended);
  }
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(Eventually([&] { return b.Ended() == 1; }));
  // An empty pool leaves nothing on the timer.
  EXPECT_TRUE(Eventually([&] { return clock.TimedWaiters() == 0; }));
  EXPECT_EQ(timer->Size(), 0u);
  // One connection for each peer: neither was dialled again while the clock moved.
  EXPECT_EQ(a.Accepted() + b.Accepted(), 2);
}

TEST(PeerHttpTest, TheClientsEndCancelsItsPendingSweep) {
  FakeClock clock;
  auto timer = std::make_shared<Timer>(clock);
  ScriptedPeer idle(sayHi());
  // Announces 4 bytes and sends 2, so this body cannot end and its connection stays in use.
  ScriptedPeer busy([](const PeerRequest&, PeerLink& link) {
    link.Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhi");
  });
  auto http = client(clock, timer);
  ASSERT_NO_FATAL_FAILURE(fetchOnce(*http, idle));
  // A body still being read when the client ends keeps the pool, not the timer.
  auto reading = http->Do(Context::Background(), get(busy));
  ASSERT_TRUE(reading) << reading.error().message();
  // The test's own entry after the connection's expiry shows the timer going on.
  auto later = std::make_shared<std::atomic<bool>>(false);
  // It is due at 31 s, after the sweep at 30 s. The flag is shared with the callback, so neither
  // depends on the other's lifetime.
  ASSERT_NE(timer->After(seconds(31), [later] { later->store(true); }), Timer::kNone);
  // The sweep for the idle connection and the test's own entry.
  ASSERT_EQ(timer->Size(), 2u);

  http.reset();
  // The idle connection is closed at once and the sweep no longer waits.
  EXPECT_TRUE(Eventually([&] { return idle.Ended() == 1; }));
  EXPECT_EQ(timer->Size(), 1u);
  // The body that outlived the client closes its connection, and schedules nothing.
  reading->body.reset();
  EXPECT_TRUE(Eventually([&] { return busy.Ended() == 1; }));
  EXPECT_EQ(timer->Size(), 1u);
  clock.Advance(seconds(31));
  EXPECT_TRUE(Eventually([&] { return later->load(); }));
  // The test's entry has run and nothing was added after the client's end.
  EXPECT_EQ(timer->Size(), 0u);
}

TEST(PeerHttpTest, AStoppedTimerKeepsNoIdleConnection) {
  FakeClock clock;
  auto timer = std::make_shared<Timer>(clock);
  // Stopped before the client exists, so the client cannot schedule a sweep at any time.
  timer->Stop(Timer::Pending::kDrop);
  ScriptedPeer peer(sayHi());
  auto http = client(clock, timer);
  // Nothing would close a kept connection: each one closes after its reply.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(fetchOnce(*http, peer));
    // Awaiting the end in each round shows that the first connection closed after its own reply,
    // not when the second request came.
    EXPECT_TRUE(Eventually([&] { return peer.Ended() == i; }));
  }
  EXPECT_EQ(peer.Accepted(), 2);
}

// A pooled connection may be dead by the time it is used; the client must then dial anew instead
// of reporting the failure.
TEST(PeerHttpTest, APeerThatDroppedAnIdleConnectionIsAskedAgainOnANewOne) {
  // The peer announces keep-alive but hangs up after each reply.
  ScriptedPeer peer([](const PeerRequest&, PeerLink& link) {
    link.Write(PeerReply("200 OK", {}, "hello"));
    link.Close();
  });
  auto http = client();
  for (int i = 0; i < 3; ++i) {
    auto resp = http->Do(Context::Background(), get(peer));
    ASSERT_TRUE(resp) << i << ": " << resp.error().message();
    EXPECT_EQ(readAll(*resp->body), "hello");
    // The next request must meet a connection that is already closed; without this wait it could
    // race with the peer's hang-up.
    ASSERT_TRUE(Eventually([&] { return peer.Ended() == i + 1; }));
  }
  // Three calls and three requests: none reached the peer twice through the retry.
  EXPECT_EQ(peer.RequestCount(), 3u);
}

TEST(PeerHttpTest, RedirectsAreRefusedAndInterimRepliesSkipped) {
  ScriptedPeer peer([](const PeerRequest& req, PeerLink& link) {
    if (req.target == "/moved")
      link.Write(PeerReply("302 Found", {{"Location", "http://8.8.8.8/"}}));
    if (req.target == "/nowhere") link.Write(PeerReply("302 Found", {}));
    if (req.target == "/interim")
      link.Write("HTTP/1.1 100 Continue\r\n\r\n" + PeerReply("200 OK", {}, "after"));
  });
  auto http = client();
  auto moved = http->Do(Context::Background(), get(peer, "/moved"));
  ASSERT_FALSE(moved);
  // The method and URL are put in front of the message, yet the cause can still be recognised
  // through Is.
  EXPECT_TRUE(moved.error().Is(errRedirectsDisabled()));
  EXPECT_EQ(moved.error().message(),
            "Get \"http://" + peer.Endpoint() + "/moved\": download redirects are disabled");
  // Without a Location there is nowhere to go: the 302 is the reply.
  auto nowhere = http->Do(Context::Background(), get(peer, "/nowhere"));
  ASSERT_TRUE(nowhere);
  EXPECT_EQ(nowhere->status, "302 Found");
  auto interim = http->Do(Context::Background(), get(peer, "/interim"));
  ASSERT_TRUE(interim);
  // The 100 was passed over, and the caller sees the final status.
  EXPECT_EQ(interim->status_code, 200);
  EXPECT_EQ(readAll(*interim->body), "after");
  EXPECT_EQ(peer.RequestCount(), 3u);
}

TEST(PeerHttpTest, TheContextEndsABlockedBodyRead) {
  ScriptedPeer peer([](const PeerRequest&, PeerLink& link) {
    // Promises 10 bytes and sends 3, so a read after those has to block until the context ends it.
    link.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
  auto http = client();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto resp = http->Do(ctx, get(peer));
  ASSERT_TRUE(resp);
  std::uint8_t buf[10];
  ASSERT_TRUE(resp->body->Read(buf));
  // Cancelled once the read is blocked, not on its way there.
  const pid_t reader = marlix::testing::CurrentThreadID();
  std::thread canceller([c = cancel, reader] {
    (void)marlix::testing::Eventually([&] { return marlix::testing::ThreadSleeps(reader); });
    // Runs even if the reader was not seen sleeping in time, so the test cannot hang on the read.
    c();
  });
  auto n = resp->body->Read(buf);
  // Joined before the assertions, since a fatal one returns at once and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrCanceled()));
}

// The pool under test keeps 3 connections in all and 1 for each key, for 30 seconds. It closes
// nothing itself: what it gives up it hands back to the caller, here as plain numbers.
TEST(IdlePoolTest, PerKeyAndTotalBoundsAndExpiry) {
  IdlePool<int> pool(3, 1, seconds(30));
  const SteadyTime t0{};
  auto put = [&](std::string key, int v, SteadyTime at) {
    std::vector<int> closed;
    for (auto& c : pool.Put(key, std::make_unique<int>(v), at)) closed.push_back(*c);
    return closed;
  };
  EXPECT_EQ(put("a", 1, t0), std::vector<int>{});
  // A second idle connection of one host is closed at once.
  EXPECT_EQ(put("a", 2, t0), std::vector<int>{2});
  EXPECT_EQ(put("b", 3, t0 + seconds(1)), std::vector<int>{});
  EXPECT_EQ(put("c", 4, t0 + seconds(2)), std::vector<int>{});
  // Past the total, the connection idle the longest goes.
  EXPECT_EQ(put("d", 5, t0 + seconds(3)), std::vector<int>{1});
  EXPECT_EQ(pool.Take("a", t0 + seconds(3)), nullptr);
  // The oldest is now b, put at 1 s: 1 + 30 = 31.
  EXPECT_EQ(pool.NextExpiry(), t0 + seconds(31));
  // A connection that timed out is never handed out.
  EXPECT_EQ(pool.Take("b", t0 + seconds(31)), nullptr);
  // Put at 3 s, d lasts until 33 s and can still be used at 32.
  auto d = pool.Take("d", t0 + seconds(32));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*d, 5);
  auto expired = pool.Expire(t0 + seconds(32));
  // These are b, already refused above, and c, whose limit of 2 + 30 = 32 s is reached exactly;
  // the oldest comes first.
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(*expired[0], 3);
  EXPECT_EQ(*expired[1], 4);
  EXPECT_EQ(pool.Size(), 0u);
}

}  // namespace
}  // namespace marlix::downloads::detail
