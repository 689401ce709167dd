/*
 * Checks the web host-cache client from its configuration rules up to complete fetches. The
 * factory and the line parser are driven by tables of cases and need no server. The remaining
 * tests run the client against an HttpTestServer whose handler scripts the replies and, where
 * needed, records the requests. State shared between a handler and the test body is guarded by a
 * mutex, which the body must not hold while a fetch is running.
 */
#include "peers/bootstrap_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "net/http_test_server.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using net::testing::HttpTestRequest;
using net::testing::HttpTestResponse;
using net::testing::HttpTestServer;

// Each value here passes the factory's checks, provided the URLs do, so a test that changes one
// field sees the error for that field alone.
BootstrapConfig goodConfig(std::vector<std::string> urls) {
  BootstrapConfig cfg;
  cfg.Enabled = true;
  cfg.URLs = std::move(urls);
  cfg.Timeout = 10s;
  cfg.MaxHosts = 500;
  cfg.MaxBytes = 131072;
  cfg.NetworkMode = netmode::Mode("ipv4");
  return cfg;
}

// Uses EXPECT because the fatal ASSERT macros of GoogleTest only compile in functions that return
// void.
std::unique_ptr<HTTPBootstrapper> mustBuild(BootstrapConfig cfg) {
  auto b = NewHTTPBootstrapper(std::move(cfg));
  EXPECT_TRUE(b) << b.error().message();
  EXPECT_NE(b->get(), nullptr);
  return b ? std::move(*b) : nullptr;
}

// Flattening the list lets one string comparison check content, order and count together.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The worked example: an H| line with further fields, a U| line, a plain line with a
// comma and an age, a comment, an empty line and a private address.
constexpr std::string_view kExampleBody =
    "H|1.2.3.4:6346|123|extra\n"
    "U|http://cache.example/gwc\n"
    "5.6.7.8:6346,3600\n"
    "# a comment\n"
    "\n"
    "192.168.1.1:6346\n";

// The cases named "before" or with a rule of order break two settings at once; the expected
// message then shows which check comes first.
TEST(NewHTTPBootstrapper, ChecksInOrder) {
  struct Case {
    std::string_view name;
    std::function<void(BootstrapConfig&)> edit;
    std::string_view want;  // "" for success
  };
  const Case kCases[] = {
      {"valid", [](BootstrapConfig&) {}, ""},
      {"empty list before time-out",
       [](BootstrapConfig& c) {
         c.URLs.clear();
         c.Timeout = 0s;
       },
       "bootstrap URL list is empty"},
      {"time-out before limits",
       [](BootstrapConfig& c) {
         c.Timeout = -1s;
         c.MaxHosts = 0;
       },
       "bootstrap timeout must be positive"},
      {"hosts 0", [](BootstrapConfig& c) { c.MaxHosts = 0; },
       "bootstrap max hosts must be between 1 and 2000"},
      {"hosts 2001 before bytes",
       [](BootstrapConfig& c) {
         // Both values are out of range, 2001 by one, so the host message proves that the byte
         // limit is looked at later.
         c.MaxHosts = 2001;
         c.MaxBytes = 1;
       },
       "bootstrap max hosts must be between 1 and 2000"},
      {"hosts 2000", [](BootstrapConfig& c) { c.MaxHosts = 2000; }, ""},
      {"bytes 1023", [](BootstrapConfig& c) { c.MaxBytes = 1023; },
       "bootstrap max bytes must be between 1024 and 4194304"},
      {"bytes 4194305", [](BootstrapConfig& c) { c.MaxBytes = 4194305; },
       "bootstrap max bytes must be between 1024 and 4194304"},
      {"bytes at both ends",
       [](BootstrapConfig& c) {
         c.MaxBytes = 1024;
         // Adds an https URL beside the http one of the base configuration, so both accepted
         // schemes are covered.
         c.URLs.push_back("https://example.com/x");
       },
       ""},
      {"mode before URLs",
       [](BootstrapConfig& c) {
         // The ftp URL would fail as well; getting the mode message shows that the mode is
         // normalised before the URL loop starts.
         c.NetworkMode = netmode::Mode("ipx");
         c.URLs = {"ftp://example.com/"};
       },
       "network mode must be ipv4, ipv6 or dual"},
      {"scheme", [](BootstrapConfig& c) { c.URLs.push_back("ftp://example.com/list"); },
       R"(bootstrap URL "ftp://example.com/list" must use http or https)"},
      {"empty authority", [](BootstrapConfig& c) { c.URLs = {"http:///list"}; },
       R"(bootstrap URL "http:///list" has no host)"},
      {"unparsable", [](BootstrapConfig& c) { c.URLs = {"not a url"}; },
       R"(parse bootstrap URL "not a url": )"},
  };
  for (const Case& c : kCases) {
    // Built afresh for each case, so no edit leaks into the next one.
    BootstrapConfig cfg = goodConfig({"http://example.com/gwc?client=MRLX"});
    c.edit(cfg);
    auto b = NewHTTPBootstrapper(cfg);
    if (c.want.empty()) {
      ASSERT_TRUE(b) << c.name << ": " << b.error().message();
      EXPECT_NE(b->get(), nullptr) << c.name;
    } else {
      ASSERT_FALSE(b) << c.name;
      // Compared as a prefix because the "unparsable" case ends in the URL parser's own text,
      // which the table leaves open.
      EXPECT_TRUE(b.error().message().starts_with(c.want)) << c.name << ": " << b.error().message();
    }
  }
}

TEST(NewHTTPBootstrapper, DisabledGivesNoneAndFillsDefaults) {
  BootstrapConfig off;  // not Enabled: nothing else is checked
  // A limit of -5 would be refused in an enabled configuration, so success shows that the switch
  // is tested first.
  off.MaxHosts = -5;
  auto none = NewHTTPBootstrapper(off);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get(), nullptr);

  BootstrapConfig cfg = goodConfig({"http://example.com/"});
  // Two spaces trim to nothing, which must count as blank and bring in the default agent.
  cfg.UserAgent = "  ";
  // Padding, capitals and the longer spelling must all reduce to the plain "dual" that
  // httpFamilyForMode compares with.
  cfg.NetworkMode = netmode::Mode(" Dual-Stack ");
  auto b = mustBuild(cfg);
  EXPECT_EQ(b->config().UserAgent, "Marlix/1.0.2");
  EXPECT_EQ(b->config().NetworkMode.text(), "dual");
}

// The modes are given in their normalised spelling, since the function compares the text as it
// stands.
TEST(HttpFamilyForMode, FollowsTheMode) {
  EXPECT_EQ(httpFamilyForMode(netmode::Mode("ipv4")), net::HttpFamily::kIPv4);
  EXPECT_EQ(httpFamilyForMode(netmode::Mode("ipv6")), net::HttpFamily::kIPv6);
  EXPECT_EQ(httpFamilyForMode(netmode::Mode("dual")), net::HttpFamily::kAny);
}

TEST(ParseBootstrapPayload, Lines) {
  // Made of '#' so that the long lines are comments: they add to the line count but give no
  // address, and only their length can cause a failure.
  const std::string line4095(4095, '#');
  const std::string line4096(4096, '#');
  struct Case {
    std::string_view name;
    std::string body;
    int max_hosts;
    std::string_view want;  // addresses joined by spaces, or the error text
    int lines;              // -1 for an error
  };
  const Case kCases[] = {
      {"worked example", std::string(kExampleBody), 500, "1.2.3.4:6346 5.6.7.8:6346", 6},
      {"host limit stops reading", "1.1.1.1:1\n# c\n2.2.2.2:2\n3.3.3.3:3\n4.4.4.4:4\n5.5.5.5:5\n",
       2, "1.1.1.1:1 2.2.2.2:2", 3},
      {"only private, documentation and names",
       "10.0.0.1:6346\n192.0.2.1:6346\nhost.example:6346\n[2001:db8::1]:6346\n127.0.0.1:6346\n",
       500, "", 5},
      {"CRLF, blanks, repeats and spellings",
       "  8.8.8.8:6346  \r\n8.8.8.8:06346\r\n[::ffff:8.8.8.8]:6346\r\n[2a00:1450::1]:6346\r\n", 500,
       "8.8.8.8:6346 [2a00:1450::1]:6346", 4},
      {"H| field trimmed, short H| and other pipes",
       "H| 9.9.9.9:6346 |x\nH|\nX|1.1.1.1:1\nh|2.2.2.2:2\n", 500, "9.9.9.9:6346", 4},
      {"no port, port 0, bad port", "1.2.3.4\n1.2.3.4:0\n1.2.3.4:65536\n", 500, "", 3},
      {"last line without line end", "1.2.3.4:6346\n5.6.7.8:6346", 500, "1.2.3.4:6346 5.6.7.8:6346",
       2},
      {"line of 4096 bytes with its end", line4095 + "\n1.2.3.4:6346\n", 500, "1.2.3.4:6346", 2},
      {"line of 4097 bytes with its end", line4096 + "\n1.2.3.4:6346\n", 500,
       "scan bootstrap response: bufio.Scanner: token too long", -1},
      {"last line of 4096 bytes", "1.2.3.4:6346\n" + line4096, 500, "1.2.3.4:6346", 2},
      {"last line of 4097 bytes", "1.2.3.4:6346\n" + line4096 + "#", 500,
       "scan bootstrap response: bufio.Scanner: token too long", -1},
      {"long line after the host limit is not read", "1.2.3.4:6346\n" + line4096 + "##\n", 1,
       "1.2.3.4:6346", 1},
      {"empty body", "", 500, "", 0},
      {"host limit 0", "1.2.3.4:6346\n", 0, "max hosts must be positive", -1},
  };
  for (const Case& c : kCases) {
    auto got = parseBootstrapPayload(AsBytes(c.body), c.max_hosts);
    // A count of -1 marks a case that must fail, and `want` then holds the full error text instead
    // of addresses.
    if (c.lines < 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(joined(got->addresses), c.want) << c.name;
    EXPECT_EQ(got->lines, c.lines) << c.name;
  }
}

TEST(HTTPBootstrapper, FetchesTheWorkedExampleWithItsHeaders) {
  // Declared before the server, so both outlive it and the handler's references stay valid.
  Mutex mu;
  HttpTestRequest seen;
  HttpTestServer server([&](const HttpTestRequest& req) {
    MutexLock lock(mu);
    seen = req;
    return HttpTestResponse(200, "OK", kExampleBody, {{"Content-Type", "text/plain"}});
  });
  // The query string must reach the server unchanged; the target is compared in full further down.
  const std::string url = server.URL("/gwc?client=MRLX&version=0.1&hostfile=1");
  auto b = mustBuild(goodConfig({url}));
  auto got = b->Fetch(Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->URL, url);
  EXPECT_EQ(joined(got->Addresses), "1.2.3.4:6346 5.6.7.8:6346");
  // All six lines count, including the U| line, the comment, the empty line and the private
  // address.
  EXPECT_EQ(got->RawLines, 6);
  EXPECT_EQ(got->PrimaryError, "");

  // The handler writes `seen` under this mutex, so reading it needs the lock as well.
  MutexLock lock(mu);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/gwc?client=MRLX&version=0.1&hostfile=1");
  EXPECT_EQ(seen.Header("User-Agent"), "Marlix/1.0.2");
  EXPECT_EQ(seen.Header("Accept"), "text/plain");
  EXPECT_EQ(seen.Header("Cache-Control"), "no-cache");
  // Offering encodings would invite a compressed body, which a reader of plain text lines could
  // not use.
  EXPECT_FALSE(seen.Has("Accept-Encoding"));
}

TEST(HTTPBootstrapper, BodyLimit) {
  constexpr std::int64_t kLimit = 1024;
  // A valid first line, then a comment that fills the body to exactly the limit.
  std::string exact = "1.2.3.4:6346\n#";
  // The first line and the '#' take 14 bytes, so 1024 - 14 - 1 = 1009 fillers and the line end
  // make exactly 1024.
  exact += std::string(kLimit - exact.size() - 1, 'x') + "\n";
  ASSERT_EQ(std::ssize(exact), kLimit);
  // Here 14 + 1010 + 1 gives 1025 bytes, the smallest body that must be refused.
  std::string one_more = "1.2.3.4:6346\n#" + std::string(kLimit - 14, 'x') + "\n";
  ASSERT_EQ(std::ssize(one_more), kLimit + 1);

  struct Case {
    std::string_view name;
    std::string body;
    std::string_view want;  // "" for success
  };
  const Case kCases[] = {
      {"exactly the limit", exact, ""},
      {"one byte more", one_more, "response exceeds 1024 bytes"},
      {"far more", std::string(200000, '#'), "response exceeds 1024 bytes"},
  };
  for (const Case& c : kCases) {
    HttpTestServer server(
        [&](const HttpTestRequest&) { return HttpTestResponse(200, "OK", c.body); });
    BootstrapConfig cfg = goodConfig({server.URL("/list")});
    cfg.MaxBytes = kLimit;
    auto b = mustBuild(cfg);
    // Calling fetchURL directly gives the bare message; Fetch would put the URL in front of it.
    auto got = b->fetchURL(Context::Background(), server.URL("/list"));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(joined(got->Addresses), "1.2.3.4:6346") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(HTTPBootstrapper, FollowsTwoRedirectsAndRefusesTheThird) {
  HttpTestServer server([](const HttpTestRequest& req) {
    auto redirect = [](std::string_view to) {
      return HttpTestResponse(302, "Found", "", {{"Location", std::string(to)}});
    };
    // "/two" reaches its list after two redirects, while the chain from "/three" needs a third to
    // get to "/three-c".
    if (req.target == "/two") return redirect("/two-a");
    if (req.target == "/two-a") return redirect("/two-b");
    if (req.target == "/three") return redirect("/three-a");
    if (req.target == "/three-a") return redirect("/three-b");
    if (req.target == "/three-b") return redirect("/three-c");
    return HttpTestResponse(200, "OK", "8.8.8.8:6346\n");
  });
  auto b = mustBuild(goodConfig({server.URL("/two")}));

  auto two = b->fetchURL(Context::Background(), server.URL("/two"));
  ASSERT_TRUE(two) << two.error().message();
  // The result names the location that served the list, not the one first asked.
  EXPECT_EQ(two->URL, server.URL("/two-b"));
  EXPECT_EQ(joined(two->Addresses), "8.8.8.8:6346");

  // The server has already answered the "/two" chain, so only the difference counts. The second
  // fetch asks for "/three", "/three-a" and "/three-b".
  const int before = server.Requests();
  auto three = b->fetchURL(Context::Background(), server.URL("/three"));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "request: too many bootstrap redirects");
  EXPECT_EQ(server.Requests() - before, 3);  // the third location is never asked
}

TEST(HTTPBootstrapper, RotatesTheStartAndFallsThroughFailures) {
  Mutex mu;
  std::vector<std::string> asked;
  HttpTestServer server([&](const HttpTestRequest& req) {
    MutexLock lock(mu);
    asked.push_back(req.target);
    if (req.target == "/b") return HttpTestResponse(200, "OK", "8.8.8.8:6346\n");
    return HttpTestResponse(404, "Not Found", "gone");
  });
  auto b = mustBuild(goodConfig({server.URL("/a"), server.URL("/b"), server.URL("/c")}));

  // Each call starts one URL further on; a 404 moves to the next URL, wrapping around.
  const std::string_view kWant[] = {"/a /b", "/b", "/c /a /b", "/a /b"};
  // The starts are 0, 1, 2 and 0 again. From 2 the order is "/c", "/a", "/b", and the search ends
  // at "/b" because it is the one that answers with an address.
  for (std::string_view want : kWant) {
    {
      // The lock has its own scope because the handler takes the same mutex; holding it across
      // Fetch would block the reply.
      MutexLock lock(mu);
      asked.clear();
    }
    auto got = b->Fetch(Context::Background());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->URL, server.URL("/b"));
    MutexLock lock(mu);
    EXPECT_EQ(joined(asked), want);
  }
}

TEST(HTTPBootstrapper, JoinsTheFailuresOfEveryURL) {
  HttpTestServer server([](const HttpTestRequest& req) {
    // A 200 reply whose only address is private must count as a failure just like the 404.
    if (req.target == "/private") return HttpTestResponse(200, "OK", "10.1.2.3:6346\n");
    return HttpTestResponse(404, "Not Found", "");
  });
  const std::string a = server.URL("/a");
  const std::string p = server.URL("/private");
  auto b = mustBuild(goodConfig({a, p}));
  auto got = b->Fetch(Context::Background());
  ASSERT_FALSE(got);
  // The first Fetch of a new client starts at index 0, so the failures come in the order of the
  // list.
  EXPECT_EQ(got.error().message(), a + ": unexpected HTTP status 404 Not Found\n" + p +
                                       ": response contained no valid public IP:port candidates");
}

TEST(HTTPBootstrapper, CancelDuringTheFirstURLTriesNoOther) {
  Mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::promise<void> arrived;
  HttpTestServer server([&](const HttpTestRequest&) {
    // A promise can be fulfilled only once, which fits the single request this test expects.
    arrived.set_value();
    MutexLock lock(mu);
    // Waiting gives up the mutex, so the test body can set the flag. The reply is held back
    // meanwhile, which leaves cancellation as the way for the fetch to end early.
    cv.wait_for(lock.Native(), 10s, [&]() REQUIRES(mu) { return released; });
    return HttpTestResponse(200, "OK", "8.8.8.8:6346\n");
  });
  const std::string first = server.URL("/slow");
  auto b = mustBuild(goodConfig({first, server.URL("/other"), server.URL("/third")}));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Bounded: a fetch that never asks must not leave this thread waiting for ever.
  std::thread canceller([&, cancel = cancel] {
    (void)marlix::testing::ReadyWithin(arrived.get_future());
    // Runs whether or not the request arrived in time, so Fetch is cancelled in either case.
    cancel();
  });
  auto got = b->Fetch(ctx);
  canceller.join();
  {
    MutexLock lock(mu);
    // Lets the held handler return now instead of sitting out its ten seconds.
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(got);
  // The text builds up in layers: the context's error, then "request" from fetchURL, then the URL
  // from Fetch.
  EXPECT_EQ(got.error().message(), first + ": request: context canceled");
  EXPECT_TRUE(got.error().Is(ErrCanceled()));
  // A count of one shows that neither of the other two URLs was asked.
  EXPECT_EQ(server.Requests(), 1);
}

}  // namespace
}  // namespace marlix::peers
