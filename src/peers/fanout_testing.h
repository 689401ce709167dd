// Fixtures for the fan-out, inbound and crawler tests and the routing benchmark: proven
// sessions over in-memory connections put straight into a pool's table, and a way to the
// pool's private steps of those files. No test framework here, so the benchmark can use it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/mutex.h"
#include "gnutella/message.h"
#include "gnutella/session.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers {

// A connection that keeps what is written to it and never delivers anything to read.
// Writes fail once `budget` bytes (when set) would be passed, and after Close.
// Thread-safety: every method is safe from any thread.
class RecordingConn final : public net::Conn {
 public:
  explicit RecordingConn(net::Endpoint remote = {}, std::optional<std::size_t> budget = {},
                         bool keep = true)
      : remote_(remote), budget_(budget), keep_(keep) {}

  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail(ErrEndOfStream()); }
  Result<> Write(ByteView data) override {
    MutexLock lock(mu_);
    if (closed_) return Fail(ErrClosed());
    if (budget_ && written_ + data.size() > *budget_) return Fail("write refused by test budget");
    written_ += data.size();
    if (keep_) bytes_.insert(bytes_.end(), data.begin(), data.end());
    return {};
  }
  Result<> SetReadDeadline(net::Deadline) override { return {}; }
  Result<> SetWriteDeadline(net::Deadline) override { return {}; }
  Result<> SetDeadline(net::Deadline) override { return {}; }
  Result<> Close() override {
    MutexLock lock(mu_);
    closed_ = true;
    ++closes_;
    return {};
  }
  net::Endpoint LocalEndpoint() const override { return {}; }
  net::Endpoint RemoteEndpoint() const override { return remote_; }

  // The whole messages written so far, in order.
  std::vector<gnutella::Message> Messages() const {
    MutexLock lock(mu_);
    std::vector<gnutella::Message> out;
    MemoryReader r(ByteView(bytes_.data(), bytes_.size()));
    while (auto m = gnutella::ReadMessage(r, 1 << 24)) out.push_back(std::move(*m));
    return out;
  }
  int Closes() const {
    MutexLock lock(mu_);
    return closes_;
  }
  std::size_t Written() const {
    MutexLock lock(mu_);
    return written_;
  }

 private:
  const net::Endpoint remote_;
  const std::optional<std::size_t> budget_;
  const bool keep_;
  mutable Mutex mu_;
  Bytes bytes_ GUARDED_BY(mu_);
  std::size_t written_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  int closes_ GUARDED_BY(mu_) = 0;
};

// Session settings that suit sessions which are never run.
inline gnutella::SessionConfig idleSessionConfig() {
  gnutella::SessionConfig sc;
  sc.KeepAliveInterval = std::chrono::seconds(30);
  sc.ReadIdleTimeout = std::chrono::seconds(60);
  sc.WriteTimeout = std::chrono::seconds(5);
  sc.MaxPayloadBytes = 1 << 20;
  return sc;
}

// A session over `conn` that is never run (sends work without Run); it keeps `conn` alive.
inline std::shared_ptr<gnutella::Session> idleSession(std::shared_ptr<net::Conn> conn) {
  auto created = gnutella::NewSession(
      *conn, std::make_unique<net::BufferedReader>(conn.get()), [](const gnutella::Message&) {},
      idleSessionConfig());
  if (!created) return nullptr;
  return std::shared_ptr<gnutella::Session>(created->release(),
                                            [conn](gnutella::Session* s) { delete s; });
}

// How a table entry is set up by FanOutTestPeer::PutProven: a live proven outbound
// session unless the setters say otherwise (spec().lastHop().budget(40)).
struct provenEntrySpec {
  std::string user_agent = "gtk-gnutella/1.2.3";
  bool proven = true;
  bool retiring = false;
  bool last_hop_qrp = false;
  bool query_routing = false;
  std::string direction = "OUT";
  std::string advertised_address;
  std::optional<std::size_t> write_budget;  // bytes the connection takes before it fails
  bool keep_writes = true;                  // false: what is written is only counted

  provenEntrySpec& agent(std::string ua) {
    user_agent = std::move(ua);
    return *this;
  }
  provenEntrySpec& unproven() {
    proven = false;
    return *this;
  }
  provenEntrySpec& retired() {
    retiring = true;
    return *this;
  }
  provenEntrySpec& lastHop() {
    last_hop_qrp = true;
    return *this;
  }
  provenEntrySpec& routing() {
    query_routing = true;
    return *this;
  }
  provenEntrySpec& inbound(std::string dir, std::string advertised = "") {
    direction = std::move(dir);
    advertised_address = std::move(advertised);
    return *this;
  }
  provenEntrySpec& budget(std::size_t bytes) {
    write_budget = bytes;
    return *this;
  }
  provenEntrySpec& discardWrites() {
    keep_writes = false;
    return *this;
  }
};
inline provenEntrySpec spec() { return {}; }

// The pool's private table and the steps of the fan-out, inbound and crawler files.
class FanOutTestPeer {
 public:
  explicit FanOutTestPeer(Manager& m) : m_(m) {}

  // A connected entry with a session over a RecordingConn (returned) under `address`,
  // replacing any entry there.
  std::shared_ptr<RecordingConn> PutProven(const std::string& address,
                                           const provenEntrySpec& spec = peers::spec()) {
    auto conn =
        std::make_shared<RecordingConn>(net::Endpoint{}, spec.write_budget, spec.keep_writes);
    auto e = std::make_shared<activePeer>();
    e->conn = conn;
    e->connected = true;
    e->direction = spec.direction;
    e->advertised_address = spec.advertised_address;
    e->proven = spec.proven;
    e->retiring = spec.retiring;
    e->session = idleSession(conn);
    e->user_agent = spec.user_agent;
    e->last_hop_qrp = spec.last_hop_qrp;
    e->query_routing = spec.query_routing;
    e->as_ultrapeer = true;
    Put(address, std::move(e));
    return conn;
  }
  void Put(const std::string& address, std::shared_ptr<activePeer> entry) {
    m_.putEntry(address, std::move(entry));
  }
  std::shared_ptr<activePeer> Entry(const std::string& address) { return m_.findEntry(address); }
  // Marks the entry retiring, as trimming does (without closing anything).
  void Retire(const std::string& address) {
    MutexLock lock(m_.table_.mu());
    if (activePeer* entry = m_.table_.FindLocked(address)) entry->retiring = true;
  }
  std::size_t Size() { return m_.table_.Size(); }
  // Feeds one route-table message into the entry's table, as the message hook does.
  Result<> ApplyQRP(const std::string& address, const gnutella::Message& m) {
    auto e = Entry(address);
    if (!e) return Fail("no entry");
    MutexLock lock(e->qrp_mu);
    return e->qrp.Apply(m);
  }

  Result<> SendCachedInterUltrapeerQRP(std::string_view address) {
    return m_.sendCachedInterUltrapeerQRP(address);
  }
  void CaptureCrawlerPong(const gnutella::Message& m) { m_.captureCrawlerPong(m); }
  std::size_t CrawlerCaptures() { return m_.fan_out_.CaptureIDs().size(); }
  std::vector<gnutella::MessageID> CrawlerIDs() { return m_.fan_out_.CaptureIDs(); }
  int InboundActiveCount() { return m_.inbound_.ActiveCount(); }
  bool HasActiveIP(std::string_view endpoint) {
    return m_.inbound_.HasActiveIP(endpointIP(endpoint));
  }

 private:
  Manager& m_;
};

}  // namespace marlix::peers
