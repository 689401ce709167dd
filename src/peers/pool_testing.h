// Fixtures for the pool's tests: a scripted fake ultrapeer on loopback, a way into the
// pool's session table, and a pool built on a private store, quarantine and resolver.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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
#include "base/text.h"
#include "gnutella/handshake_block.h"
#include "gnutella/message.h"
#include "gnutella/session.h"
#include "net/buffered_reader.h"
#include "net/resolver.h"
#include "net/tcp_listener.h"
#include "peers/detail/pool.h"
#include "peers/host_store_testing.h"
#include "peers/manager.h"
#include "peers/pool_config_testing.h"
#include "quarantine/pool_hook.h"
#include "quarantine/quarantine.h"

namespace marlix::peers {

// The pool's private table and steps, for tests only.
class ManagerTestPeer {
 public:
  explicit ManagerTestPeer(Manager& m) : m_(m) {}

  // Puts `entry` under `address`, replacing any entry there.
  std::shared_ptr<activePeer> Put(const std::string& address,
                                  std::shared_ptr<activePeer> entry = nullptr) {
    if (!entry) entry = std::make_shared<activePeer>();
    m_.putEntry(address, entry);
    return entry;
  }
  // An outbound entry reserved by the fill, as runPeer expects it.
  void Reserve(const std::string& address) {
    auto e = std::make_shared<activePeer>();
    e->direction = std::string(kDirectionOut);
    e->advertised_address = address;
    Put(address, e);
  }
  std::shared_ptr<activePeer> Entry(const std::string& address) { return m_.findEntry(address); }
  // Reads entry fields under the pool's lock.
  template <class F>
  auto WithEntry(const std::string& address, F f) {
    MutexLock lock(m_.table_.mu());
    return f(m_.table_.FindLocked(address));
  }
  std::size_t Size() { return m_.table_.Size(); }

  sessionResult RunPeer(const Context& ctx, const Record& record) {
    return m_.runPeer(ctx, record);
  }
  void HandlePeerMessage(std::string_view address, const gnutella::Message& msg) {
    m_.handlePeerMessage(address, msg);
  }
  void NotePingSent(std::string_view address, const gnutella::MessageID& id) {
    m_.notePingSent(address, id);
  }
  void ObservePong(std::string_view address, const gnutella::MessageID& id) {
    m_.observePong(address, id);
  }
  void FlushPongHostVectors() { m_.flushPongHostVectors(); }
  void TrimToTarget() { m_.trimToTarget(); }
  void EnsureDualStackFamilySlot() { m_.ensureDualStackFamilySlot(); }
  Result<> SendDualStackDiscoveryPing(gnutella::Session* s, std::string_view address) {
    return m_.sendDualStackDiscoveryPing(s, address);
  }
  int OutboundTarget() { return m_.outboundTarget(); }
  const ManagerConfig& Config() { return m_.cfg_; }
  bool HasBootstrap() { return m_.bootstrap_ != nullptr; }
  void SetOutage(std::string address, int failures) {
    m_.schedule_.Edit([&](auto& s) {
      s.outage_attempted.insert(std::move(address));
      s.outage_failures = failures;
    });
  }
  int OutageFailures() { return m_.schedule_.Snapshot().outage_failures; }
  void PublishInterQRP(std::vector<gnutella::Message> messages) {
    m_.fan_out_.PublishInterQRP(std::move(messages));
  }
  std::size_t PublishedInterQRP() { return m_.fan_out_.InterQRPSize(); }

 private:
  Manager& m_;
};

}  // namespace marlix::peers

namespace marlix::peers::testing {

inline constexpr Duration kWaitBound = marlix::testing::kHangGuard;

using marlix::testing::Eventually;

// Names for reverse look-ups; no name server is ever asked.
class PoolResolver final : public net::Resolver {
 public:
  void SetReverse(const net::IpAddr& ip, std::vector<std::string> names) {
    MutexLock lock(mu_);
    reverse_[ip] = std::move(names);
  }

 protected:
  Result<std::vector<net::IpAddr>> ResolveName(const Context&, std::string_view, net::LookupFamily,
                                               net::Deadline) override {
    return Fail("no such host");
  }
  Result<std::uint16_t> ResolveUdpService(std::string_view) override {
    return Fail("unknown port");
  }
  Result<std::vector<std::string>> ResolveAddr(const Context&, const net::IpAddr& ip,
                                               SteadyTime) override {
    MutexLock lock(mu_);
    auto it = reverse_.find(ip);
    if (it == reverse_.end()) return Fail("no such host");
    return it->second;
  }

 private:
  Mutex mu_;
  std::map<net::IpAddr, std::vector<std::string>> reverse_;
};

// How a fake ultrapeer answers a handshake.
struct FakeUltrapeerScript {
  int status = 200;
  std::string status_text = "OK";
  std::string user_agent = "gtk-gnutella/1.2.3";
  bool ultrapeer = true;
  // Further answer headers, in order ("X-Query-Routing", "0.1").
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as soon as the session runs.
  std::vector<gnutella::Message> after_handshake;
  // Hang up right after the handshake instead of running a session.
  bool close_after_handshake = false;
  // The address its pongs announce; without one, pings get no pong (it knows no address).
  std::optional<std::string> pong_endpoint;
};

// A scripted ultrapeer on 127.0.0.1: answers each connection's handshake by its script and
// then runs a message session (answering pings with pongs), recording what it receives.
// Serves one connection at a time, at most kMaxConnections in all.
// Thread-safety: every method is safe from any thread.
class FakeUltrapeer {
 public:
  static constexpr int kMaxConnections = 16;

  explicit FakeUltrapeer(FakeUltrapeerScript script) : script_(std::move(script)) {
    auto l = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
    if (!l) {
      ADD_FAILURE() << "listen: " << l.error().message();
      return;
    }
    listener_ = std::move(*l);
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeUltrapeer() {
    cancel_();
    if (listener_) (void)listener_->Close();
    if (thread_.joinable()) thread_.join();
  }
  FakeUltrapeer(const FakeUltrapeer&) = delete;
  FakeUltrapeer& operator=(const FakeUltrapeer&) = delete;

  std::string Address() const { return listener_ ? listener_->LocalEndpoint().String() : ""; }

  // Handshakes seen (requests read) and sessions that have ended.
  int Handshakes() const {
    MutexLock lock(mu_);
    return handshakes_;
  }
  int SessionsEnded() const {
    MutexLock lock(mu_);
    return sessions_ended_;
  }
  bool WaitSessionsEnded(int n, Duration bound = kWaitBound) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), bound, [&]() REQUIRES(mu_) { return sessions_ended_ >= n; });
  }
  // How each session ended, in order: the session's error text ("peer said goodbye: 200
  // ..." when the pool said BYE), "" when the fake itself stopped it.
  std::vector<std::string> SessionEnds() const {
    MutexLock lock(mu_);
    return session_ends_;
  }
  // The headers of the last handshake request.
  gnutella::HandshakeHeaders Request() const {
    MutexLock lock(mu_);
    return request_;
  }
  std::vector<gnutella::Message> Received() const {
    MutexLock lock(mu_);
    return received_;
  }
  std::vector<gnutella::Message> ReceivedOfType(std::uint8_t type) const {
    std::vector<gnutella::Message> out;
    for (gnutella::Message& m : Received())
      if (m.Header.Type == type) out.push_back(std::move(m));
    return out;
  }
  bool WaitReceived(std::uint8_t type, std::size_t n, Duration bound = kWaitBound) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), bound, [&]() REQUIRES(mu_) {
      std::size_t count = 0;
      for (const gnutella::Message& m : received_) count += m.Header.Type == type ? 1 : 0;
      return count >= n;
    });
  }
  // Sends on the running session; fails when none runs.
  Result<> Send(const gnutella::Message& m) {
    MutexLock lock(mu_);
    if (session_ == nullptr) return Fail("no fake session");
    return session_->Send(m);
  }
  bool WaitSession(Duration bound = kWaitBound) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), bound, [&]() REQUIRES(mu_) { return session_ != nullptr; });
  }

 private:
  void serve() {
    for (int i = 0; i < kMaxConnections; ++i) {
      auto conn = listener_->Accept(ctx_);
      if (!conn) return;
      serveOne(**conn);
      (void)(*conn)->Close();
    }
  }

  void serveOne(net::TcpConn& conn) {
    (void)conn.SetDeadline(std::chrono::steady_clock::now() + kWaitBound);
    auto reader = std::make_unique<net::BufferedReader>(&conn, gnutella::kHandshakeReaderSize);
    auto request = gnutella::readHandshakeBlock(*reader);
    if (!request) return;
    {
      MutexLock lock(mu_);
      ++handshakes_;
      request_ = request->Headers;
    }
    cv_.notify_all();
    std::string answer = "GNUTELLA/0.6 " + std::to_string(script_.status) + " " +
                         script_.status_text + "\r\nUser-Agent: " + script_.user_agent +
                         "\r\nX-Ultrapeer: " + (script_.ultrapeer ? "True" : "False") + "\r\n";
    for (const auto& [name, value] : script_.headers) answer += name + ": " + value + "\r\n";
    answer += "\r\n";
    if (!conn.Write(AsBytes(answer))) return;
    if (script_.status != 200) return;
    if (!gnutella::readHandshakeBlock(*reader)) return;
    (void)conn.SetDeadline(net::kNoDeadline);
    if (script_.close_after_handshake) {
      MutexLock lock(mu_);
      ++sessions_ended_;
      cv_.notify_all();
      return;
    }

    gnutella::SessionConfig cfg;
    cfg.KeepAliveInterval = std::chrono::hours(1);
    cfg.ReadIdleTimeout = std::chrono::hours(1);
    cfg.WriteTimeout = std::chrono::seconds(5);
    cfg.MaxPayloadBytes = 1 << 20;
    if (script_.pong_endpoint) {
      cfg.PongEndpoint = [ep = net::Endpoint::Parse(*script_.pong_endpoint).value()] {
        return std::optional(ep);
      };
    }
    auto session = gnutella::NewSession(
        conn, std::move(reader),
        [this](const gnutella::Message& m) {
          {
            MutexLock lock(mu_);
            received_.push_back(m);
          }
          cv_.notify_all();
        },
        cfg);
    if (!session) {
      ADD_FAILURE() << "fake session: " << session.error().message();
      return;
    }
    for (const gnutella::Message& m : script_.after_handshake) (void)(*session)->Send(m);
    {
      MutexLock lock(mu_);
      session_ = session->get();
    }
    cv_.notify_all();
    Result<> ended = (*session)->Run(ctx_);
    {
      MutexLock lock(mu_);
      session_ = nullptr;
      ++sessions_ended_;
      session_ends_.push_back(ended ? "" : ended.error().message());
    }
    cv_.notify_all();
  }

  const FakeUltrapeerScript script_;
  std::unique_ptr<net::TcpListener> listener_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;

  mutable Mutex mu_;
  std::condition_variable cv_;
  int handshakes_ GUARDED_BY(mu_) = 0;
  int sessions_ended_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> session_ends_ GUARDED_BY(mu_);
  gnutella::HandshakeHeaders request_ GUARDED_BY(mu_);
  std::vector<gnutella::Message> received_ GUARDED_BY(mu_);
  gnutella::Session* session_ GUARDED_BY(mu_) = nullptr;  // the running session
};

// A connection that only counts its closes (for table tests that never do I/O).
class CountingConn final : public net::Conn {
 public:
  explicit CountingConn(net::Endpoint remote = *net::Endpoint::Parse("11.0.0.2:6346"))
      : remote_(remote) {}
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail(ErrEndOfStream()); }
  Result<> Write(ByteView) override { return {}; }
  Result<> SetReadDeadline(net::Deadline) override { return {}; }
  Result<> SetWriteDeadline(net::Deadline) override { return {}; }
  Result<> SetDeadline(net::Deadline) override { return {}; }
  Result<> Close() override {
    closes.fetch_add(1);
    return {};
  }
  net::Endpoint LocalEndpoint() const override { return *net::Endpoint::Parse("11.0.0.1:6346"); }
  net::Endpoint RemoteEndpoint() const override { return remote_; }

  std::atomic<int> closes{0};

 private:
  const net::Endpoint remote_;
};

// A result's error message; empty on success.
inline std::string ErrorText(const Result<>& r) { return r ? "" : r.error().message(); }

// A pool on a private folder: its host store (seeded as given), quarantine,
// resolver and captured log. The pool dials loopback only.
class PoolFixture {
 public:
  explicit PoolFixture(std::vector<std::string> seeds = {}, const Clock* clock = nullptr)
      : clock_(clock != nullptr ? clock : &SystemClock()),
        quarantine_({dir_ / "peer-quarantine.json", clock_}),
        sink_(std::make_shared<CaptureLogSink>()) {
    StoreOptions so;
    so.clock = clock_;
    so.logger = Logger(sink_, *clock_);
    auto s = OpenStore(dir_ / "peers.json", seeds, so);
    if (!s) {
      ADD_FAILURE() << "open store: " << s.error().message();
      return;
    }
    store_ = std::move(*s);
  }

  ManagerOptions Options() {
    ManagerOptions o;
    o.clock = clock_;
    o.resolver = &resolver_;
    o.quarantine = &quarantine_;
    o.dial_loopback_only_for_tests = true;
    return o;
  }
  Result<std::unique_ptr<Manager>> Build(ManagerConfig cfg) {
    return NewManager(store_, Logger(sink_, *clock_), std::move(cfg), Options());
  }
  std::unique_ptr<Manager> MustBuild(ManagerConfig cfg = TestConfig()) {
    auto m = Build(std::move(cfg));
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }

  // The record of `address`, if the store has one.
  std::optional<Record> StoreRecord(std::string_view address) {
    ExclusionSet none;
    for (Record& r : store_->GuessCandidates(100000, &none))
      if (r.Address == address) return r;
    return std::nullopt;
  }
  // Log lines whose "msg" is `msg`.
  std::vector<std::string> LogLines(std::string_view msg) {
    std::vector<std::string> out;
    const std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    for (std::string& line : sink_->Lines())
      if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    return out;
  }

  const Clock& clock() const { return *clock_; }
  const std::shared_ptr<Store>& store() { return store_; }
  quarantine::Quarantine& quarantine() { return quarantine_; }
  PoolResolver& resolver() { return resolver_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  const Clock* clock_;
  quarantine::Quarantine quarantine_;
  PoolResolver resolver_;
  std::shared_ptr<CaptureLogSink> sink_;
  std::shared_ptr<Store> store_;
};

// Runs a pool's loop on a thread of its own until Stop or destruction.
class RunningPool {
 public:
  explicit RunningPool(Manager& m) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, &m, ctx = ctx] {
      result_ = m.Run(ctx);
      finished_.store(true);
    });
  }
  ~RunningPool() { Stop(); }
  RunningPool(const RunningPool&) = delete;
  RunningPool& operator=(const RunningPool&) = delete;

  // Run has returned (on its own, or after Stop).
  bool Finished() const { return finished_.load(); }

  // Cancels the loop and returns its result.
  Result<> Stop() {
    cancel_();
    if (!thread_.joinable()) return result_;
    if (!Eventually([&] { return finished_.load(); }))
      marlix::testing::AbortOnHang("the pool's run");
    thread_.join();
    return result_;
  }

 private:
  CancelFunc cancel_;
  std::thread thread_;
  Result<> result_;  // written by the thread, read after it is joined
  std::atomic<bool> finished_{false};
};

}  // namespace marlix::peers::testing
