// Test helpers of the ultrapeer server: a fake pool, a server running on loopback with its
// own quarantine file, and clients that speak to it over real sockets.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/eventually_testing.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/temp_dir_testing.h"
#include "gnutella/message.h"
#include "gnutella/qrp_update.h"
#include "net/buffered_reader.h"
#include "net/dial.h"
#include "net/tcp_conn.h"
#include "net/tcp_listener.h"
#include "quarantine/quarantine.h"
#include "ultrapeer/routing_testing.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer::testing {

using namespace std::chrono_literals;

// Longest wait for something a test expects to happen (a bound on failure, not a pace).
inline constexpr Duration kWait = marlix::testing::kHangGuard;
inline constexpr std::string_view kTestNodeID = "0123456789ABCDEF0123456789ABCDEF";

using marlix::testing::Eventually;

using marlix::testing::TempDir;

// A port that was free on 127.0.0.1 a moment ago.
inline int FreePort() {
  auto l = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value()) << l.error().message();
  return l ? (*l)->Port() : 0;
}

// The pool's side with only the required operations. Settings are plain fields: set them
// before the server starts. What the server asked for is recorded under a lock.
class FakeBackbone : public Backbone {
 public:
  std::vector<std::string> proven;
  std::optional<net::Endpoint> public_endpoint;
  int target = 32;

  std::vector<std::string> ProvenAddresses(int n) override {
    std::vector<std::string> out = proven;
    if (n >= 0 && out.size() > static_cast<std::size_t>(n)) out.resize(n);
    return out;
  }
  std::optional<net::Endpoint> PublicEndpoint() override { return public_endpoint; }
  Result<int> PublishInterUltrapeerQRP(std::vector<gnutella::Message> messages) override {
    MutexLock lock(mu_);
    published_.push_back(std::move(messages));
    return static_cast<int>(published_.back().size());
  }
  std::vector<std::string> QueryRoutingTargets(const gnutella::QueryRouting&, std::uint8_t,
                                               std::string_view, int) override {
    return {};
  }
  RouteQueryResult RouteQueryToProvenExcept(const gnutella::Message& m,
                                            const gnutella::QueryRouting&,
                                            std::string_view) override {
    MutexLock lock(mu_);
    routed_.push_back(m);
    return {};
  }
  Result<> SendToProven(std::string_view address, const gnutella::Message& m) override {
    MutexLock lock(mu_);
    sent_.emplace_back(std::string(address), m);
    return {};
  }
  int Target() override { return target; }

  std::size_t Publications() const {
    MutexLock lock(mu_);
    return published_.size();
  }

 private:
  mutable Mutex mu_;
  std::vector<std::vector<gnutella::Message>> published_;
  std::vector<gnutella::Message> routed_;
  std::vector<std::pair<std::string, gnutella::Message>> sent_;
};

// A pool that also offers the five optional operations. The hand-over keeps the connection
// (and answers nothing) unless `accept_error` is set; then it drops it.
class FullBackbone : public FakeBackbone,
                     public InboundUltrapeerAcceptor,
                     public LocalIPv6Bootstrapper,
                     public FamilyEndpointSource,
                     public RedirectSource,
                     public AddressReportSink {
 public:
  std::optional<std::string> accept_error;
  std::string accept_user_agent;
  std::vector<std::string> redirects;
  std::optional<net::Endpoint> family_endpoint;

  InboundUltrapeerResult AcceptInboundUltrapeer(
      const Context&, std::unique_ptr<net::Conn> conn,
      std::unique_ptr<net::BufferedReader> reader) override {
    MutexLock lock(mu_);
    ++accepted_calls_;
    if (accept_error) return {accept_user_agent, Error(*accept_error)};
    kept_.emplace_back(std::move(conn), std::move(reader));
    return {accept_user_agent, std::nullopt};
  }
  bool BootstrapLocalIPv6() override {
    MutexLock lock(mu_);
    ++bootstrap_calls_;
    return true;
  }
  std::optional<net::Endpoint> PublicEndpointForFamily(std::string_view family) override {
    MutexLock lock(mu_);
    families_asked_.emplace_back(family);
    return family_endpoint;
  }
  std::vector<std::string> RedirectAddresses(int n) override {
    std::vector<std::string> out = redirects;
    if (n >= 0 && out.size() > static_cast<std::size_t>(n)) out.resize(n);
    return out;
  }

  void ObserveAddressReport(std::string_view voter, std::string_view reported) override {
    MutexLock lock(mu_);
    reports_.emplace_back(voter, reported);
  }

  // All five, as the server is handed them.
  BackboneExtras Extras() { return {this, this, this, this, this}; }

  // The address reports of leaves: (voter, reported) in order.
  std::vector<std::pair<std::string, std::string>> Reports() const {
    MutexLock lock(mu_);
    return reports_;
  }

  int AcceptedCalls() const {
    MutexLock lock(mu_);
    return accepted_calls_;
  }
  int BootstrapCalls() const {
    MutexLock lock(mu_);
    return bootstrap_calls_;
  }
  std::vector<std::string> FamiliesAsked() const {
    MutexLock lock(mu_);
    return families_asked_;
  }

 private:
  mutable Mutex mu_;
  int accepted_calls_ = 0;
  int bootstrap_calls_ = 0;
  std::vector<std::string> families_asked_;
  std::vector<std::pair<std::string, std::string>> reports_;
  std::vector<std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::BufferedReader>>> kept_;
};

// A configuration that passes New, listening on a free loopback port.
inline Config TestConfig() {
  Config cfg;
  cfg.Enabled = true;
  cfg.ListenForUploads = true;
  cfg.ListenPort = FreePort();
  cfg.NetworkMode = netmode::Mode(std::string(netmode::kModeIPv4));
  cfg.NodeID = std::string(kTestNodeID);
  cfg.LeafSlots = 4;
  cfg.HandshakeTimeout = 3s;
  cfg.ReadIdleTimeout = 30s;
  cfg.WriteTimeout = 5s;
  cfg.KeepAliveInterval = 30s;
  cfg.MaxPayloadBytes = 64 * 1024;
  return cfg;
}

// A server with its own quarantine file and a captured log, run on loopback by Start.
class TestServer {
 public:
  TestServer(Backbone* backbone, Config cfg, ServerOptions options = {})
      : sink_(std::make_shared<CaptureLogSink>()),
        quarantine_(
            quarantine::Quarantine::Options{dir_.path() / "peer-quarantine.json", nullptr}) {
    options.listen_on_loopback = true;
    if (options.quarantine == nullptr) options.quarantine = &quarantine_;
    auto made = New(backbone, Logger(sink_), std::move(cfg), options);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (made) server_ = std::move(*made);
  }
  // The server handed all four optional operations of `backbone`.
  TestServer(FullBackbone* backbone, Config cfg, ServerOptions options = {})
      : TestServer(static_cast<Backbone*>(backbone), std::move(cfg),
                   withExtras(backbone, options)) {}
  ~TestServer() { Stop(); }

  // Starts Run and waits until a listener is open.
  void Start() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    std::promise<Result<>> done;
    result_ = done.get_future();
    runner_ = std::thread(
        [this, ctx, done = std::move(done)]() mutable { done.set_value(server_->Run(ctx)); });
    EXPECT_TRUE(Eventually([&] { return !server_->listenEndpoints().empty(); }))
        << "server did not start listening";
  }

  // Cancels Run and returns its result.
  Result<> Stop() {
    if (!runner_.joinable()) return last_;
    cancel_();
    if (!marlix::testing::ReadyWithin(result_)) marlix::testing::AbortOnHang("the server's run");
    runner_.join();
    last_ = result_.get();
    return last_;
  }

  // Waits for Run to return by itself (without cancelling); nullopt when it does not.
  std::optional<Result<>> WaitRun(Duration timeout = kWait) {
    if (!runner_.joinable()) return last_;
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    runner_.join();
    last_ = result_.get();
    return last_;
  }

  Server& server() { return *server_; }
  Server* operator->() { return server_.get(); }
  quarantine::Quarantine& quarantine() { return quarantine_; }
  net::Endpoint endpoint() { return server_->listenEndpoints().at(0); }
  std::vector<std::string> LogLines() const { return sink_->Lines(); }
  bool Logged(std::string_view msg) const {
    for (const auto& line : sink_->Lines()) {
      if (line.find(fmt::format("\"msg\":\"{}\"", msg)) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static ServerOptions withExtras(FullBackbone* backbone, ServerOptions options) {
    options.backbone_extras = backbone->Extras();
    return options;
  }

  TempDir dir_;
  std::shared_ptr<CaptureLogSink> sink_;
  quarantine::Quarantine quarantine_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  CancelFunc cancel_;
  std::future<Result<>> result_;
  Result<> last_;
};

// A client connection to the server.
class Client {
 public:
  explicit Client(const net::Endpoint& to) {
    auto c = net::Dial(Context(), to.ip.Is4() ? "tcp4" : "tcp6", to.String(), kWait);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return;
    conn_ = std::move(*c);
    reader_ = std::make_unique<net::BufferedReader>(conn_.get(), 64 * 1024);
  }

  bool ok() const { return conn_ != nullptr; }
  net::TcpConn& conn() { return *conn_; }

  void Write(std::string_view text) {
    auto w = conn_->Write(AsBytes(text));
    EXPECT_TRUE(w.has_value()) << w.error().message();
  }

  // The next handshake block (through the empty line), "" on error or time-out.
  std::string ReadBlock(Duration timeout = kWait) {
    (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
    std::string block;
    while (!block.ends_with("\r\n\r\n")) {
      auto b = reader_->ReadByte();
      if (!b) return "";
      block.push_back(static_cast<char>(*b));
    }
    (void)conn_->SetReadDeadline(net::kNoDeadline);
    return block;
  }

  // True when the server ends the connection (end of stream or reset) within `timeout`,
  // discarding whatever arrives before.
  bool ClosedWithin(Duration timeout) {
    (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
    for (;;) {
      auto b = reader_->ReadByte();
      if (b) continue;
      return !b.error().Is(ErrorCode::kTimeout);
    }
  }

  // Connects as a leaf with `user_agent` (and the header lines `extra`, each ending in CR
  // LF): request, the server's answer, acknowledgement. Returns the answer block.
  std::string LeafHandshake(std::string_view user_agent, std::string_view extra = "") {
    Write(
        fmt::format("GNUTELLA CONNECT/0.6\r\nUser-Agent: {}\r\nX-Ultrapeer: False\r\n"
                    "X-Query-Routing: 0.1\r\n{}\r\n",
                    user_agent, extra));
    std::string answer = ReadBlock();
    if (answer.starts_with("GNUTELLA/0.6 200")) Write("GNUTELLA/0.6 200 OK\r\n\r\n");
    return answer;
  }

  Result<> Send(const gnutella::Message& m) { return gnutella::WriteMessage(*conn_, m); }

  // The next message of `type`, skipping others; nullopt on error or time-out.
  std::optional<gnutella::Message> ReadMessageOfType(std::uint8_t type, Duration timeout = kWait) {
    (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
    for (;;) {
      auto m = gnutella::ReadMessage(*reader_, 1 << 20);
      if (!m) return std::nullopt;
      if (m->Header.Type == type) return std::move(*m);
    }
  }

 private:
  std::unique_ptr<net::TcpConn> conn_;
  std::unique_ptr<net::BufferedReader> reader_;
};

// A plain socket connected from a chosen loopback source address (127.0.0.x), for tests
// that need connections from several addresses.
class RawClient {
 public:
  RawClient(std::string_view source_ip, const net::Endpoint& to) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, std::string(source_ip).c_str(), &src.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_storage dst{};
    socklen_t len = to.ToSockaddr(&dst);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&dst), len), 0);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the server has already closed the connection.
  bool Write(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The next handshake block (through the empty line), "" on error, end or time-out.
  std::string ReadBlock(Duration timeout = kWait) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::string block;
    while (!block.ends_with("\r\n\r\n")) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char c = 0;
      if (::recv(fd_, &c, 1, 0) != 1) return "";
      block.push_back(c);
    }
    return block;
  }
  // Connects as a leaf: request, the server's answer, acknowledgement when it is 200.
  // Returns the answer block.
  std::string LeafHandshake(std::string_view user_agent) {
    Write(fmt::format("GNUTELLA CONNECT/0.6\r\nUser-Agent: {}\r\nX-Ultrapeer: False\r\n\r\n",
                      user_agent));
    std::string answer = ReadBlock();
    if (answer.starts_with("GNUTELLA/0.6 200")) Write("GNUTELLA/0.6 200 OK\r\n\r\n");
    return answer;
  }

  // True when the peer ends the connection within `timeout` (data before is discarded).
  bool ClosedWithin(Duration timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
};

// A leaf route table that routes the given words: RESET then its PATCH messages.
using routing_testing::LeafTable;
using routing_testing::RoutingQuarantine;

}  // namespace marlix::ultrapeer::testing
