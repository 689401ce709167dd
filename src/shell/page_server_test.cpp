#include "shell/page_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "shell/shell_testing.h"

namespace marlix::shell {
namespace {

using ::testing::HasSubstr;
using testing::HttpRequest;
using ::testing::Not;
using testing::SendRaw;
using ::testing::StartsWith;

// Blocks every Slow call until Release, counting the calls inside.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

class PageServerTest : public ::testing::Test {
 protected:
  PageServerTest() : page_(testing::FixturePage()) {}

  std::shared_ptr<const CallTable> calls() {
    std::vector<Operation> ops;
    ops.push_back({"Echo", 1, [](const Args& args) -> Result<JsonText> {
                     return JsonText::Encoded(args[0].dump());
                   }});
    ops.push_back({"Slow", 0, [this](const Args&) -> Result<JsonText> {
                     gate_.Enter();
                     return JsonText::String("slow");
                   }});
    return std::make_shared<const CallTable>(CallTable::Make(std::move(ops)).value());
  }

  std::unique_ptr<PageServer> bind(const std::filesystem::path& dir) {
    auto server =
        PageServer::Bind({.page = page_, .state_dir = dir, .logger = Logger(sink_)}, calls());
    if (!server) ADD_FAILURE() << server.error().message();
    return server ? std::move(*server) : nullptr;
  }

  // Starts the server and takes the session cookie the launch address hands out.
  void start() {
    server_ = bind(dir_.path());
    ASSERT_TRUE(server_);
    server_->Serve();
    port_ = server_->port();
    host_ = "Host: 127.0.0.1:" + std::to_string(port_);
    std::string url = server_->LaunchURL();
    ASSERT_THAT(url, StartsWith(server_->Origin() + "/?key="));
    launch_target_ = url.substr(server_->Origin().size());
    auto res = SendRaw(port_, HttpRequest("GET", launch_target_, {host_}));
    ASSERT_EQ(res.status, 303) << AsText(res.body);
    EXPECT_EQ(res.Header("Location"), "/");
    set_cookie_ = res.Header("Set-Cookie");
    cookie_ = "Cookie: " + set_cookie_.substr(0, set_cookie_.find(';'));
  }

  testing::RawResponse call(std::string_view body, std::vector<std::string> headers = {}) {
    headers.insert(headers.begin(), {host_, cookie_, "Content-Type: application/json"});
    return SendRaw(port_, HttpRequest("POST", "/api/call", headers, body));
  }
  testing::RawResponse get(std::string_view target) {
    return SendRaw(port_, HttpRequest("GET", target, {host_, cookie_}));
  }

  ::marlix::testing::TempDir dir_;
  std::vector<PageFile> page_;
  std::shared_ptr<CaptureLogSink> sink_ = std::make_shared<CaptureLogSink>();
  Gate gate_;
  std::unique_ptr<PageServer> server_;
  std::uint16_t port_ = 0;
  std::string host_, cookie_, set_cookie_, launch_target_;
};

TEST_F(PageServerTest, LaunchAddressHandsOutAStrictHttpOnlyCookie) {
  start();
  EXPECT_THAT(set_cookie_, StartsWith("marlix_session_" + std::to_string(port_) + "="));
  for (std::string_view attr : {"; Path=/", "; HttpOnly", "; SameSite=Strict"})
    EXPECT_THAT(set_cookie_, HasSubstr(std::string(attr)));
  // The cookie's value is no copy of the secret in the address.
  std::string secret = launch_target_.substr(launch_target_.find('=') + 1);
  EXPECT_THAT(cookie_, Not(HasSubstr(secret)));
}

TEST_F(PageServerTest, AuthorisesOnlyOwnHostOriginAndCookie) {
  start();
  const std::string port = std::to_string(port_);
  const std::string origin = "Origin: http://127.0.0.1:" + port;
  const std::string body = R"({"method":"Echo","args":["hi"]})";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  };
  const std::string json = "Content-Type: application/json";
  const Case kCases[] = {
      {"good", {host_, cookie_, json}, 200},
      {"good with own origin", {host_, cookie_, json, origin}, 200},
      {"no cookie", {host_, json}, 403},
      {"wrong cookie", {host_, "Cookie: marlix_session_" + port + "=00ff", json}, 403},
      {"cookie of another port",
       {host_, "Cookie: marlix_session_1" + cookie_.substr(cookie_.find('=')), json},
       403},
      {"cookie among others", {host_, "Cookie: a=b; " + cookie_.substr(8) + "; c=d", json}, 200},
      {"no host", {cookie_, json}, 403},
      {"foreign host", {"Host: evil.example:" + port, cookie_, json}, 403},
      {"localhost", {"Host: localhost:" + port, cookie_, json}, 403},
      {"other port", {"Host: 127.0.0.1:1", cookie_, json}, 403},
      {"host without port", {"Host: 127.0.0.1", cookie_, json}, 403},
      {"two hosts", {host_, "Host: evil.example", cookie_, json}, 403},
      {"foreign origin", {host_, cookie_, json, "Origin: http://evil.example"}, 403},
      {"origin of another port", {host_, cookie_, json, "Origin: http://127.0.0.1:1"}, 403},
      {"null origin", {host_, cookie_, json, "Origin: null"}, 403},
      {"two origins", {host_, cookie_, json, origin, "Origin: http://evil.example"}, 403},
      {"not JSON", {host_, cookie_, "Content-Type: text/plain"}, 415},
  };
  for (const Case& c : kCases) {
    auto res = SendRaw(port_, HttpRequest("POST", "/api/call", c.headers, body));
    EXPECT_EQ(res.status, c.status) << c.name << ": " << AsText(res.body);
    if (c.status == 200) {
      EXPECT_EQ(AsText(res.body), R"({"result":"hi"})") << c.name;
    } else if (c.status == 403) {
      EXPECT_THAT(AsText(res.body), StartsWith("forbidden: ")) << c.name;
    }
    EXPECT_FALSE(!res.Header("Set-Cookie").empty()) << c.name;
    for (const auto& [name, value] : res.headers)
      EXPECT_THAT(AsciiToLower(name), Not(StartsWith("access-control-"))) << c.name;
  }

  // The page and its files need the cookie too; a wrong key gets none.
  EXPECT_EQ(SendRaw(port_, HttpRequest("GET", "/", {host_})).status, 403);
  EXPECT_EQ(SendRaw(port_, HttpRequest("GET", "/app.js", {host_})).status, 403);
  EXPECT_EQ(SendRaw(port_, HttpRequest("GET", "/api/methods", {host_})).status, 403);
  auto wrong_key = SendRaw(port_, HttpRequest("GET", "/?key=" + std::string(64, '0'), {host_}));
  EXPECT_EQ(wrong_key.status, 403);
  EXPECT_FALSE(!wrong_key.Header("Set-Cookie").empty());
  // The launch address itself is held to the same host.
  EXPECT_EQ(SendRaw(port_, HttpRequest("GET", launch_target_, {"Host: localhost:" + port})).status,
            403);
}

TEST_F(PageServerTest, ServesThePageWithTheBridgeFirst) {
  start();
  auto index = get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  std::string want = testing::kFixtureIndex;
  want.insert(want.find("<script"), "<script src=\"/bridge.js\"></script>");
  EXPECT_EQ(AsText(index.body), want);
  EXPECT_EQ(AsText(get("/index.html").body), want);
  EXPECT_EQ(AsText(get("/?tab=1").body), want);

  struct Case {
    std::string target;
    std::string_view type;
    std::string body;
  };
  const Case kCases[] = {
      {"/app.js", "text/javascript; charset=utf-8", testing::kFixtureScript},
      {"/app.css", "text/css; charset=utf-8", testing::kFixtureStyle},
      {"/marlix-logo.png", "image/png", std::string(AsText(ByteView(testing::kFixtureLogo)))},
  };
  for (const Case& c : kCases) {
    auto res = get(c.target);
    EXPECT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(res.Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(AsText(res.body), c.body) << c.target;
  }
  auto bridge = get("/bridge.js");
  EXPECT_EQ(bridge.status, 200);
  EXPECT_THAT(AsText(bridge.body), HasSubstr("window.go = {main: {DesktopApp"));
  EXPECT_EQ(get("/missing.js").status, 404);
  EXPECT_EQ(get("/../CMakeLists.txt").status, 404);

  // Every answer keeps the page to its own scripts and out of frames.
  for (std::string_view target : {"/", "/app.js", "/missing.js", "/api/methods"}) {
    auto res = get(target);
    std::string csp = res.Header("Content-Security-Policy");
    EXPECT_THAT(csp, HasSubstr("script-src 'self'")) << target;
    EXPECT_THAT(csp, HasSubstr("frame-ancestors 'none'")) << target;
    EXPECT_THAT(csp, Not(HasSubstr("unsafe-eval"))) << target;
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff") << target;
  }
}

TEST_F(PageServerTest, AllowsThePagesOwnInlineScriptsByHash) {
  const char kIndex[] =
      "<!doctype html><html><head><script>var a = 1;</script>"
      "<SCRIPT type=\"module\" >x</SCRIPT><script src=\"app.js\">ignored</script>"
      "<script\tdefer src = 'b.js'></script><scripts>no</scripts></head></html>";
  page_[0].data = AsBytes(kIndex);
  start();
  auto res = get("/app.js");
  EXPECT_EQ(res.Header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self' "
            "'sha256-+dZ6udsWxNVoGfScAq7t5IIF5UJb4F6RhjbN6oe1p4w=' "
            "'sha256-LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE='; style-src 'self'; "
            "img-src 'self'; font-src 'self'; connect-src 'self'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
}

TEST_F(PageServerTest, AnswersCallsAndRefusesBadOnes) {
  start();
  auto methods = get("/api/methods");
  EXPECT_EQ(methods.status, 200);
  EXPECT_EQ(methods.Header("Content-Type"), "application/json");
  EXPECT_EQ(AsText(methods.body), R"(["Echo","Slow"])");

  auto bad = call("{\"method\": \"Echo\", ");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(AsText(bad.body), StartsWith("bad call: invalid JSON: "));

  // A body at the cap is taken; one byte more is refused before any operation sees it.
  const std::string frame_start = R"({"method":"Echo","args":[")", frame_end = R"("]})";
  std::string at_cap = frame_start +
                       std::string(kMaxRequestBody - frame_start.size() - frame_end.size(), 'x') +
                       frame_end;
  ASSERT_EQ(at_cap.size(), kMaxRequestBody);
  auto taken = call(at_cap);
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body.size(), kMaxRequestBody - frame_start.size() - frame_end.size() + 13);
  auto too_big = call(at_cap + " ");
  EXPECT_EQ(too_big.status, 413);
  EXPECT_THAT(AsText(too_big.body), HasSubstr("limit is 1048576 bytes"));

  server_->RefuseCalls();
  auto late = call(R"({"method":"Echo","args":[1]})");
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(AsText(late.body), "Marlix is shutting down");
  EXPECT_EQ(get("/").status, 200);
}

TEST_F(PageServerTest, SlowCallsDoNotStarveTheOthers) {
  start();
  // Eight search tabs long-polling at once.
  constexpr int kSlow = 8;
  std::vector<std::thread> slow;
  std::atomic<int> answered{0};
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&] {
      if (call(R"({"method":"Slow"})").status == 200) ++answered;
    });
  }
  ASSERT_TRUE(::marlix::testing::Eventually([&] { return gate_.Inside() == kSlow; }));
  // While all of them wait, the page, the method list and other calls still get through.
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(get("/api/methods").status, 200);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(AsText(call(R"({"method":"Echo","args":[1]})").body), R"({"result":1})");
  EXPECT_EQ(gate_.Inside(), kSlow);
  gate_.Release();
  for (auto& t : slow) t.join();
  EXPECT_EQ(answered.load(), kSlow);
}

TEST_F(PageServerTest, AnswersAConnectionThatIdlesBeforeItsFirstRequest) {
  start();
  // Browsers open connections ahead of their requests, and a loaded machine may stall
  // between connect and send: the first request still gets its answer after the time an
  // idle connection is kept between requests.
  const auto idle = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(kPageServerKeepAlive);
  auto late = SendRaw(port_, HttpRequest("GET", "/", {host_, cookie_}), idle);
  EXPECT_EQ(late.status, 200);
  EXPECT_THAT(AsText(late.body), HasSubstr("<p>fixture</p>"));
}

TEST_F(PageServerTest, NeverLogsTheSecretOrTheSession) {
  start();
  std::string secret = launch_target_.substr(launch_target_.find('=') + 1);
  std::string session = cookie_.substr(cookie_.find('=') + 1);
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(SendRaw(port_, HttpRequest("GET", "/?key=" + secret + "0", {host_})).status, 403);
  EXPECT_EQ(call("{").status, 400);
  server_->Stop();
  auto lines = sink_->Lines();
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr(secret)));
    EXPECT_THAT(line, Not(HasSubstr(session)));
  }
}

std::string readPortFile(const std::filesystem::path& dir) {
  return ReadFileText(dir / kPortFileName, 100).value_or("<missing>");
}

TEST_F(PageServerTest, KeepsItsPortAcrossRuns) {
  std::filesystem::path dir = dir_ / "data";  // made by the server
  auto first = bind(dir);
  ASSERT_TRUE(first);
  const std::uint16_t port = first->port();
  EXPECT_EQ(readPortFile(dir), std::to_string(port) + "\n");
  first->Serve();
  first.reset();

  auto second = bind(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port(), port);
  second.reset();  // bound but never served: the port must be free again

  // Someone else holds the port: another is taken and kept.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  auto third = bind(dir);
  ASSERT_TRUE(third);
  EXPECT_NE(third->port(), port);
  EXPECT_EQ(readPortFile(dir), std::to_string(third->port()) + "\n");
  third.reset();
  ::close(other);

  // A file that holds no port is replaced.
  for (std::string_view junk : {"", "x", "0", "65536", "12 34"}) {
    ASSERT_TRUE(WriteFileAtomic(dir / kPortFileName, AsBytes(junk)));
    auto server = bind(dir);
    ASSERT_TRUE(server) << junk;
    EXPECT_EQ(readPortFile(dir), std::to_string(server->port()) + "\n") << junk;
  }
}

TEST_F(PageServerTest, NeedsAnIndex) {
  page_.erase(page_.begin());
  auto server = PageServer::Bind(
      {.page = page_, .state_dir = dir_.path(), .logger = {}, .workers = 4}, calls());
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "page server: the page has no index.html");
}

// Every file index.html loads (its scripts, style sheets and icon) is in the program, so the
// page never meets a 404 for its own parts.
TEST(MarlixPageTest, HoldsEveryFileThePageLoads) {
  std::span<const PageFile> page = MarlixPageFiles();
  std::set<std::string_view> names;
  std::string_view index;
  for (const PageFile& f : page) {
    names.insert(f.name);
    if (f.name == "index.html") index = AsText(f.data);
    EXPECT_FALSE(f.data.empty()) << f.name;
  }
  ASSERT_FALSE(index.empty());
  std::set<std::string> loaded;
  static const std::regex kReference(R"re((?:src|href)="([^"#?:]+)")re");
  for (std::cregex_iterator it(index.data(), index.data() + index.size(), kReference), end;
       it != end; ++it)
    loaded.insert((*it)[1].str());
  for (std::string_view name : {"app.js", "app.css", "marlix-logo.png", "search-monitor-safety.js"})
    EXPECT_TRUE(loaded.contains(std::string(name))) << name;
  for (const std::string& name : loaded) EXPECT_TRUE(names.contains(name)) << name;
}

}  // namespace
}  // namespace marlix::shell
