/*
 * Runs the HTTP client's request and URL functions against a scripted loopback server and checks
 * what each side saw. In the request tests a handler runs on the server's thread, recording the
 * request or choosing an answer, while HttpDo runs in the test body, or in an async task for
 * cancellation. Handlers capture locals of the test by reference, so those locals are declared
 * before the server, whose destructor joins the thread that uses them. The URL test needs no
 * server and compares parsed and resolved strings.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "net/http_test_server.h"

namespace marlix::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestRequest;
using testing::HttpTestResponse;
using testing::HttpTestServer;

TEST(HttpClient, SendsHeadersAndReadsAnswer) {
  HttpTestRequest seen;
  HttpTestServer server([&](const HttpTestRequest& r) {
    // The copy is made before the answer is returned, so once HttpDo has a response `seen` holds
    // the request that caused it.
    seen = r;
    return HttpTestResponse(404, "Not Found", "gone", {{"X-Thing", "7"}});
  });
  HttpRequest req;
  req.url = server.URL("/list?client=MRLX&hostfile=1");
  req.headers = {{"User-Agent", "Marlix/1.0.2"}, {"Accept", "text/plain"}};
  req.family = HttpFamily::kIPv4;
  auto resp = HttpDo(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->StatusText(), "404 Not Found");
  // Sent as "X-Thing" and looked up in lower case, which exercises the case-insensitive match.
  EXPECT_EQ(resp->Header("x-thing"), "7");
  EXPECT_EQ(AsText(resp->body), "gone");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/list?client=MRLX&hostfile=1");
  EXPECT_EQ(seen.Header("User-Agent"), "Marlix/1.0.2");
  EXPECT_EQ(seen.Header("Accept"), "text/plain");
  // Has() is used because it tests for the header itself, where comparing a value could not tell
  // an absent header from an empty one.
  EXPECT_FALSE(seen.Has("Accept-Encoding"));
}

// The boundary matters here: a 1000-byte body under a limit of 1000 is complete and not truncated,
// while a limit of 999 drops one byte and must say so. In each case the request still succeeds.
TEST(HttpClient, BodyLimitKeepsAtMostTheLimit) {
  const std::string body(1000, 'x');
  HttpTestServer server([&](const HttpTestRequest&) { return HttpTestResponse(200, "OK", body); });
  struct Case {
    std::size_t limit;
    std::size_t kept;
    bool truncated;
  };
  for (Case c : {Case{1000, 1000, false}, Case{999, 999, true}, Case{10, 10, true}}) {
    HttpRequest req;
    req.url = server.URL();
    req.max_body = c.limit;
    auto resp = HttpDo(Context(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body.size(), c.kept) << c.limit;
    EXPECT_EQ(resp->truncated, c.truncated) << c.limit;
  }
}

TEST(HttpClient, RedirectPolicyDecidesEachHop) {
  HttpTestServer server([&](const HttpTestRequest& r) {
    // The last character of the target is the hop number, so "/hop0" gives 0 and is sent on to
    // "/hop1"; "/hop3" ends the chain with a 200.
    int hop = r.target.back() - '0';
    if (hop < 3)
      return HttpTestResponse(302, "Found", "", {{"Location", "/hop" + std::to_string(hop + 1)}});
    return HttpTestResponse(200, "OK", "end");
  });
  HttpRequest req;
  // From /hop0 the policy is asked about /hop1, /hop2 and /hop3 with `followed` at 0, 1 and 2. The
  // third call refuses, so `asked` holds three entries although only two redirects were followed.
  req.url = server.URL("/hop0");
  std::vector<std::string> asked;
  req.redirect_policy = [&](std::string_view next, int followed) -> Result<> {
    asked.emplace_back(next);
    if (followed >= 2) return Fail("too many bootstrap redirects");
    return {};
  };
  auto refused = HttpDo(Context(), req);
  ASSERT_FALSE(refused);
  // The policy's own message must come back unchanged, not wrapped in a transport error.
  EXPECT_EQ(refused.error().message(), "too many bootstrap redirects");
  ASSERT_EQ(asked.size(), 3u);
  // The Location header was only "/hop1", so this also shows that the policy receives an absolute
  // URL.
  EXPECT_EQ(asked[0], server.URL("/hop1"));

  // The same policy stays in place: it sees /hop2 with 0 followed and /hop3 with 1, both below its
  // limit of 2.
  req.url = server.URL("/hop1");  // two redirects: allowed
  auto ok = HttpDo(Context(), req);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->url, server.URL("/hop3"));
  EXPECT_EQ(AsText(ok->body), "end");

  req.redirect_policy = nullptr;  // not followed at all
  auto raw = HttpDo(Context(), req);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
}

TEST(HttpClient, PostCarriesBodyAndHeaders) {
  HttpTestRequest seen;
  HttpTestServer server([&](const HttpTestRequest& r) {
    seen = r;
    return HttpTestResponse(200, "OK", "<ok/>");
  });
  HttpRequest req;
  req.method = "POST";
  req.url = server.URL("/ctl");
  req.body = "<envelope/>";
  // The values hold quotes, a semicolon and a '#', which must reach the server exactly as given.
  req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                 {"SOAPAction", "\"urn:x#AddPortMapping\""}};
  auto resp = HttpDo(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "<envelope/>");
  EXPECT_EQ(seen.Header("SOAPAction"), "\"urn:x#AddPortMapping\"");
  EXPECT_EQ(seen.Header("Content-Type"), "text/xml; charset=\"utf-8\"");
}

// Two requests share one gate. The first is left to time out, then released so that the
// single-threaded server can take the second, which is cancelled once it is known to be inside the
// handler.
TEST(HttpClient, TimeoutAndCancellationEndTheRequest) {
  // The server answers the n-th request only once the test has released n: before that only
  // the client's time-out or its context can end the request.
  // Members, so that the analysis holds the guard (it ignores one on a local).
  struct gate {
    Mutex mu;
    std::condition_variable cv;
    // Numbers requests in order of arrival: the handler increments it and keeps the result as its
    // own turn.
    int arrived GUARDED_BY(mu) = 0;
    // Highest request number allowed to answer; a handler waits until this reaches its own number.
    int released GUARDED_BY(mu) = 0;
  } g;
  HttpTestServer server([&](const HttpTestRequest&) {
    MutexLock lock(g.mu);
    const int mine = ++g.arrived;
    // Wakes the test body, which waits further down for the second arrival.
    g.cv.notify_all();
    // The wait is bounded, so a test that never releases the gate still lets the server thread
    // finish.
    g.cv.wait_for(lock.Native(), marlix::testing::kHangGuard,
                  [&]() REQUIRES(g.mu) { return g.released >= mine; });
    return HttpTestResponse(200, "OK", "late");
  });
  auto release = [&](int n) {
    {
      MutexLock lock(g.mu);
      g.released = n;
    }
    g.cv.notify_all();
  };
  // Declared after the server, so it runs before the server's destructor, which joins the thread
  // and would otherwise wait for a handler still held at the gate.
  ScopeExit release_all([&] { release(1 << 20); });

  HttpRequest req;
  req.url = server.URL();
  req.timeout = 100ms;
  auto timed = HttpDo(Context(), req);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrorCode::kTimeout)) << timed.error().message();
  // The server handles one connection at a time, so the second request cannot reach the handler
  // until the first one has left it.
  release(1);

  // With no time-out, cancellation is the only thing on the client's side that can end this
  // request.
  req.timeout = {};
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return HttpDo(ctx, req); });
  // Declared after `pending`, so it runs first on an early return. The destructor of a future from
  // std::async blocks until its task ends, and the cancel is what ends it.
  ScopeExit cancel_on_every_path([cancel = cancel] { cancel(); });
  {
    MutexLock lock(g.mu);
    // Cancelling only after the second arrival proves that a request already waiting for its
    // answer is interrupted, not one refused before it started.
    ASSERT_TRUE(g.cv.wait_for(lock.Native(), marlix::testing::kHangGuard,
                              [&]() REQUIRES(g.mu) { return g.arrived == 2; }));
  }
  cancel();
  auto cancelled = marlix::testing::GetWithinGuard(pending, "the cancelled request");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled())) << cancelled.error().message();
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  // Port 0 lets the system pick a free port. The number is read first and the listener then
  // closed, so that nothing is listening when the client connects.
  auto l = TcpListener::Listen("tcp4", "127.0.0.1:0").value();
  std::string url = "http://127.0.0.1:" + std::to_string(l->Port()) + "/";
  (void)l->Close();
  HttpRequest req;
  req.url = url;
  EXPECT_FALSE(HttpDo(Context(), req));
}

TEST(URL, ParseAndResolve) {
  auto p = ParseURL("HTTP://[fe80::1]:5000/desc.xml?x=1");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->host, "fe80::1");
  EXPECT_EQ(p->port, "5000");
  EXPECT_EQ(p->path, "/desc.xml?x=1");
  // Parsing does not limit the scheme to HTTP; a caller that accepts only some schemes has to
  // check this field itself.
  EXPECT_EQ(ParseURL("ftp://example.net/x")->scheme, "ftp");
  EXPECT_FALSE(ParseURL("not a url"));

  EXPECT_EQ(ResolveURL("http://192.168.1.1:5000/root/desc.xml", "/ctl/IPConn").value(),
            "http://192.168.1.1:5000/ctl/IPConn");
  // A reference without a leading slash replaces the last path segment, so "desc.xml" gives way to
  // "ctl" and "/root/" stays.
  EXPECT_EQ(ResolveURL("http://192.168.1.1:5000/root/desc.xml", "ctl").value(),
            "http://192.168.1.1:5000/root/ctl");
  EXPECT_EQ(ResolveURL("http://192.168.1.1/a", "http://10.0.0.1/b").value(), "http://10.0.0.1/b");
  // An empty reference resolves to the base itself.
  EXPECT_EQ(ResolveURL("http://192.168.1.1/igd/desc.xml", "").value(),
            "http://192.168.1.1/igd/desc.xml");
  // A reference that is only a fragment keeps the base's path and replaces its fragment.
  EXPECT_EQ(ResolveURL("http://192.168.1.1/igd/desc.xml#x", "#f").value(),
            "http://192.168.1.1/igd/desc.xml#f");
}

}  // namespace
}  // namespace marlix::net
