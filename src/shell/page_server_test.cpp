#include "shell/page_server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/compress.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/mutex.h"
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
    MutexLock lock(mu_);
    ++inside_;
    cv_.wait(lock.Native(), [this] { return open_; });
    --inside_;
  }
  void Release() {
    {
      MutexLock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Inside() {
    MutexLock lock(mu_);
    return inside_;
  }

 private:
  Mutex mu_;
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
    auto server = PageServer::Bind({.page = page_,
                                    .state_dir = dir,
                                    .logger = Logger(sink_),
                                    .request_deadline = request_deadline_},
                                   calls());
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
  std::chrono::milliseconds request_deadline_ = kRequestDeadline;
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
      {"/lib/part.js", "text/javascript; charset=utf-8", testing::kFixtureModule},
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
  // A failed wait still releases and joins the callers: the test reports, not aborts.
  const bool all_inside =
      ::marlix::testing::Eventually([&] { return gate_.Inside() == kSlow; });
  EXPECT_TRUE(all_inside) << gate_.Inside() << " of " << kSlow << " slow calls arrived";
  if (all_inside) {
    // While all of them wait, the page, the method list and other calls still get through.
    EXPECT_EQ(get("/").status, 200);
    EXPECT_EQ(get("/api/methods").status, 200);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(AsText(call(R"({"method":"Echo","args":[1]})").body), R"({"result":1})");
    EXPECT_EQ(gate_.Inside(), kSlow);
  }
  gate_.Release();
  for (auto& t : slow) t.join();
  EXPECT_EQ(answered.load(), kSlow);
}

// The page server's workers by their thread name.
int pageWorkers() {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "page-worker") ++n;
  }
  return n;
}

// An unused page costs no worker: one starts for a connection no idle worker takes, up to
// the limit.
TEST_F(PageServerTest, WorkersStartAsConnectionsNeedThem) {
  start();  // one connection, for the launch address
  EXPECT_EQ(pageWorkers(), 1);
  constexpr int kSlow = 8;
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) slow.emplace_back([&] { (void)call(R"({"method":"Slow"})"); });
  ASSERT_TRUE(::marlix::testing::Eventually([&] { return gate_.Inside() == kSlow; }));
  EXPECT_GE(pageWorkers(), kSlow);
  EXPECT_LE(pageWorkers(), static_cast<int>(kPageServerWorkers));
  gate_.Release();
  for (auto& t : slow) t.join();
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

// ---- What a local process may try: every process on the machine can connect ----

// A connection sending its request piece by piece, for the attacks below. Every wait on it
// ends by itself: the socket's own deadlines are generous (a machine ten times slower).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // All of `bytes`, or false once the server has closed (or the send wait ran out).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whether the server has ended the connection (without waiting).
  bool ClosedByServer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Waits up to `wait` for the server to answer or close; whether something came.
  bool ServerSpeaksWithin(Duration wait) {
    pollfd p{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    return ::poll(&p, 1, static_cast<int>(ms)) > 0;
  }
  // What arrives until the server closes (or the wait runs out).
  std::string ReadToEnd() {
    std::string out;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The status code of an answer read to the end; 0 when none came.
  static int StatusOf(std::string_view answer) {
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::atoi(std::string(answer.substr(9, 3)).c_str());
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The highest resident memory of this process (the server's) so far.
std::int64_t peakRSSKiB() {
  auto status = ReadFileText("/proc/self/status", 1 << 16);
  if (!status) return 0;
  const std::size_t at = status->find("VmHWM:");
  return at == std::string::npos ? 0 : std::atoll(status->c_str() + at + 6);
}

std::string zlibCompressed(std::string_view text) {
  MemoryWriter out;
  auto z = ZlibWriter::New(out, 9).value();
  EXPECT_TRUE(z->Write(AsBytes(text)));
  EXPECT_TRUE(z->Close());
  return std::string(out.text());
}

TEST_F(PageServerTest, TheBodyLimitHoldsForEveryFraming) {
  start();
  // A call a little over the limit once whole: its bytes make valid JSON, so a server that
  // took it all would answer it.
  const std::string call =
      R"({"method":"Echo","args":[")" + std::string(kMaxRequestBody, 'x') + R"("]})";
  const std::string head = "POST /api/call HTTP/1.1\r\n" + host_ + "\r\n" + cookie_ +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  std::string chunked;
  for (std::size_t at = 0; at < call.size(); at += 65536) {
    const std::string_view part = std::string_view(call).substr(at, 65536);
    chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  chunked += "0\r\n\r\n";
  const std::string deflated = zlibCompressed(call);
  ASSERT_LT(deflated.size(), kMaxRequestBody / 100);
  struct Case {
    std::string name;
    std::string request;
    bool half_close = false;  // the body ends when the client stops sending
  };
  const Case kCases[] = {
      {"chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked},
      {"a small compressed body that inflates past the limit",
       head + "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(deflated.size()) +
           "\r\n\r\n" + deflated},
      {"a stated length past the limit, with the body sent",
       head + "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call},
      {"a stated length far past the limit",
       head + "Content-Length: 99999999999999999999\r\n\r\n" + call},
  };
  for (const Case& c : kCases) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    // The server may close before the whole request is in: what it answered is what counts.
    std::thread sender([&] { (void)conn.Send(c.request); });
    const std::string answer = conn.ReadToEnd();
    sender.join();
    EXPECT_EQ(RawConnection::StatusOf(answer), 413) << c.name << ": " << answer.substr(0, 200);
    EXPECT_THAT(answer, HasSubstr("limit is 1048576 bytes")) << c.name;
  }

  // Sent on and on in chunks: the server stops reading, whatever the client has left.
  RawConnection endless(port_);
  ASSERT_TRUE(endless.connected());
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    if (!endless.Send(head + "Transfer-Encoding: chunked\r\n\r\n")) return;
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, 'x'));
    constexpr std::size_t kMost = std::size_t{512} << 20;
    while (sent.load() < kMost && endless.Send(chunk)) sent += chunk.size();
  });
  const std::string answer = endless.ReadToEnd();
  sender.join();
  EXPECT_EQ(RawConnection::StatusOf(answer), 413) << answer.substr(0, 200);
  std::cout << "[ figures  ] an endless chunked body: the server answered "
            << RawConnection::StatusOf(answer) << " and the client got " << sent.load() / 1024
            << " KiB out before the connection closed; peak RSS of the process "
            << peakRSSKiB() / 1024 << " MiB\n";
  EXPECT_LT(sent.load(), std::size_t{512} << 20);
}

TEST_F(PageServerTest, OnlyTheCallRouteTakesABody) {
  start();
  const std::string body(64 << 10, 'x');
  for (const std::string& line : {std::string("PUT /api/call"), std::string("POST /other"),
                                  std::string("DELETE /api/call"), std::string("PATCH /")}) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    std::thread sender([&] {
      (void)conn.Send(line + " HTTP/1.1\r\n" + host_ + "\r\n" + cookie_ +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body) +
                      // A second request that must not be taken from what is left.
                      "GET / HTTP/1.1\r\n" + host_ + "\r\n" + cookie_ + "\r\n\r\n");
    });
    const std::string answer = conn.ReadToEnd();
    sender.join();
    EXPECT_EQ(RawConnection::StatusOf(answer), 405) << line << ": " << answer.substr(0, 200);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << line;
  }
}

TEST_F(PageServerTest, ARequestHeadIsBoundedInBytesAndLines) {
  start();
  auto send = [&](const std::string& request) {
    RawConnection conn(port_);
    EXPECT_TRUE(conn.connected());
    std::thread sender([&] { (void)conn.Send(request); });
    const std::string answer = conn.ReadToEnd();
    sender.join();
    return answer;
  };
  const std::string start_line = "GET / HTTP/1.1\r\n" + host_ + "\r\n" + cookie_ + "\r\n";
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += fmt::format("X-Filler-{}: a\r\n", i);
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: the connection ends without an answer
  };
  const Case kCases[] = {
      {"20,000 header lines", start_line + lines + "\r\n", 431},
      // Host and Cookie are two of the header lines.
      {"as many header lines as allowed",
       start_line +
           lines.substr(0, lines.find(fmt::format("X-Filler-{}:", kMaxRequestHeaderLines - 2))) +
           "\r\n",
       200},
      {"one more header line than allowed",
       start_line +
           lines.substr(0, lines.find(fmt::format("X-Filler-{}:", kMaxRequestHeaderLines - 1))) +
           "\r\n",
       431},
      {"a header of 1 MiB", start_line + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"a request line of 1 MiB",
       "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + host_ + "\r\n\r\n", 0},
      // What a browser sends, with a large cookie of another program on 127.0.0.1 (httplib
      // itself takes header lines of up to 8 KiB).
      {"a browser's head",
       start_line + lines.substr(0, lines.find("X-Filler-30:")) +
           "Cookie: other=" + std::string(4 << 10, 'c') + "\r\n\r\n",
       200},
  };
  for (const Case& c : kCases) {
    const std::string answer = send(c.request);
    EXPECT_EQ(RawConnection::StatusOf(answer), c.status) << c.name << ": " << answer.substr(0, 200);
  }
}

TEST_F(PageServerTest, ASlowRequestIsCutAtItsDeadline) {
  request_deadline_ = std::chrono::seconds(1);
  start();
  RawConnection slow(port_);
  ASSERT_TRUE(slow.connected());
  // A byte whenever 100 ms pass with no word from the server: hundreds of seconds for the
  // whole request, each byte well within the wait for the next, so only a deadline for the
  // whole request ends it (a slower machine only sends more slowly).
  const std::string request = "GET / HTTP/1.1\r\n" + host_ + "\r\n" + cookie_ +
                              "\r\nX-Padding: " + std::string(400, 'p') + "\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size() && !slow.ClosedByServer() &&
         slow.Send(std::string_view(request).substr(sent, 1))) {
    ++sent;
    if (slow.ServerSpeaksWithin(std::chrono::milliseconds(100))) break;
  }
  EXPECT_LT(sent, request.size()) << "the whole request went through";
  const std::string answer = slow.ReadToEnd();
  EXPECT_NE(RawConnection::StatusOf(answer), 200) << answer.substr(0, 200);
}

TEST_F(PageServerTest, StalledConnectionsNeverKeepThePageOut) {
  // Attack connections that stall would hold their workers for the whole of this test:
  // only making room for newer connections lets the page in.
  request_deadline_ = std::chrono::minutes(10);
  start();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 8192) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  constexpr int kStalled = 3000;
  std::vector<std::unique_ptr<RawConnection>> stalled;
  int opened = 0;
  for (int i = 0; i < kStalled; ++i) {
    auto conn = std::make_unique<RawConnection>(port_);
    if (!conn->connected()) break;
    ++opened;
    // Half send nothing, half the start of a request head that never ends.
    if (i % 2 == 1) (void)conn->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: ");
    stalled.push_back(std::move(conn));
  }
  ASSERT_GE(opened, kStalled / 2) << "the test could not open its connections";
  // Every stalled connection is still open on the client's side; the page gets through.
  auto page = get("/");
  EXPECT_EQ(page.status, 200);
  auto call_answer = call(R"({"method":"Echo","args":["still here"]})");
  EXPECT_EQ(AsText(call_answer.body), R"({"result":"still here"})");
  std::cout << "[ figures  ] " << opened << " stalled connections: the page answered "
            << page.status << "; " << server_->DisplacedConnections()
            << " stalled connections displaced\n";
  EXPECT_GT(server_->DisplacedConnections(), 0u);
}

TEST_F(PageServerTest, TheLaunchAddressOpensThePageOnce) {
  start();  // the launch address handed out the cookie
  // Until the browser's first request with the cookie the address still works (an answer
  // lost on the way is loaded again); after it, only where the cookie is.
  EXPECT_EQ(SendRaw(port_, HttpRequest("GET", launch_target_, {host_})).status, 303);
  EXPECT_EQ(get("/").status, 200);
  auto again = SendRaw(port_, HttpRequest("GET", launch_target_, {host_}));
  EXPECT_EQ(again.status, 403);
  EXPECT_THAT(AsText(again.body), HasSubstr("used already"));
  EXPECT_TRUE(again.Header("Set-Cookie").empty());
  // A reload, or the window loading the address again, keeps the page.
  auto reload = SendRaw(port_, HttpRequest("GET", launch_target_, {host_, cookie_}));
  EXPECT_EQ(reload.status, 303);
  EXPECT_EQ(reload.Header("Location"), "/");
  EXPECT_EQ(get("/").status, 200);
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

// Every file index.html loads (its scripts, style sheets and icon) is in the program, and so is
// every module those scripts import, so the page never meets a 404 for its own parts.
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
  for (std::string_view name :
       {"main.js", "app.css", "marlix-logo.png", "search-monitor-safety.js"})
    EXPECT_TRUE(loaded.contains(std::string(name))) << name;
  for (const std::string& name : loaded) EXPECT_TRUE(names.contains(name)) << name;

  // Static imports name their module relative to the importing one: "... from './x.js'".
  std::size_t imports = 0;
  for (const PageFile& f : page) {
    if (!f.name.ends_with(".js")) continue;
    std::string_view text = AsText(f.data);
    const std::filesystem::path dir = std::filesystem::path(f.name).parent_path();
    for (std::size_t at = text.find(" from "); at != std::string_view::npos;
         at = text.find(" from ", at + 1)) {
      std::string_view rest = text.substr(at + 6);
      if (rest.empty() || (rest[0] != '\'' && rest[0] != '"')) continue;
      std::size_t close = rest.find(rest[0], 1);
      if (close == std::string_view::npos) continue;
      std::string_view imported = rest.substr(1, close - 1);
      if (!imported.starts_with("./") && !imported.starts_with("../")) continue;
      const std::string target = (dir / std::string(imported)).lexically_normal().generic_string();
      EXPECT_TRUE(names.contains(target)) << f.name << " imports " << imported;
      ++imports;
    }
  }
  EXPECT_GT(imports, 0u) << "the page's scripts import their modules";
}

}  // namespace
}  // namespace marlix::shell
