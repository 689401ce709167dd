// Test fixtures of the GUESS client: a host source fake, UDP responders on loopback that
// answer query-key pings and keyed queries, and a client running on a worker thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/eventually_testing.h"
#include "base/log.h"
#include "base/mutex.h"
#include "gnutella/ggep.h"
#include "gnutella/message.h"
#include "guess/client.h"
#include "guess/wire.h"
#include "net/endpoint.h"
#include "net/resolver.h"
#include "net/udp_socket.h"

namespace marlix::guess::testing {

using namespace std::chrono_literals;

// Bound for waits on loopback traffic, only against hangs; tests normally finish far sooner.
inline constexpr auto kWaitLimit = marlix::testing::kHangGuard;

inline bool ipv6LoopbackAvailable() {
  static const bool available = net::UdpSocket::Open("udp6", "[::1]:0").has_value();
  return available;
}

class FakeHostSource final : public HostSource {
 public:
  void SetCandidates(std::vector<std::string> c) {
    MutexLock lock(mu_);
    candidates_ = std::move(c);
  }
  std::vector<std::string> GuessCandidates(int n) override {
    MutexLock lock(mu_);
    requests_.push_back(n);
    std::vector<std::string> out = candidates_;
    if (static_cast<int>(out.size()) > n) out.resize(static_cast<std::size_t>(n));
    return out;
  }
  void RememberGuessCandidates(const std::vector<std::string>& endpoints) override {
    {
      MutexLock lock(mu_);
      remembered_.push_back(endpoints);
    }
    cv_.notify_all();
  }
  std::vector<int> Requests() const {
    MutexLock lock(mu_);
    return requests_;
  }
  std::vector<std::vector<std::string>> Remembered() const {
    MutexLock lock(mu_);
    return remembered_;
  }

 private:
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> candidates_;
  std::vector<int> requests_;
  std::vector<std::vector<std::string>> remembered_;
};

// Knows a fixed set of names; every other name is "no such host".
class FakeResolver final : public net::Resolver {
 public:
  std::map<std::string, std::vector<net::IpAddr>, std::less<>> names;

 protected:
  Result<std::vector<net::IpAddr>> ResolveName(const Context&, std::string_view name,
                                               net::LookupFamily, net::Deadline) override {
    auto it = names.find(name);
    if (it == names.end()) return Fail("no such host");
    return it->second;
  }
  Result<std::uint16_t> ResolveUdpService(std::string_view) override {
    return Fail("unknown port");
  }
  Result<std::vector<std::string>> ResolveAddr(const Context&, const net::IpAddr&,
                                               SteadyTime) override {
    return Fail("no such host");
  }
};

// A pong payload: the fixed part (port, IPv4 address, 8 zero bytes) and a GGEP block.
inline Bytes PongPayload(const std::vector<gnutella::GGEPExtension>& extensions,
                         std::uint16_t port = 0, std::array<std::uint8_t, 4> ip = {0, 0, 0, 0}) {
  Bytes block;
  if (!extensions.empty()) {
    auto encoded = gnutella::EncodeGGEP(extensions);
    EXPECT_TRUE(encoded.has_value());
    if (encoded) block = std::move(*encoded);
  }
  Bytes p(kPongFixedBytes + block.size(), 0);
  p[0] = static_cast<std::uint8_t>(port & 0xFF);
  p[1] = static_cast<std::uint8_t>(port >> 8);
  std::copy(ip.begin(), ip.end(), p.begin() + 2);
  std::copy(block.begin(), block.end(), p.begin() + kPongFixedBytes);
  return p;
}

// IPP data: IPv4 address in network order, then the port little-endian.
inline Bytes IPPEntry(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return {ip[0],
          ip[1],
          ip[2],
          ip[3],
          static_cast<std::uint8_t>(port & 0xFF),
          static_cast<std::uint8_t>(port >> 8)};
}

inline gnutella::Message Pong(const gnutella::MessageID& id, Bytes payload) {
  return gnutella::MakeMessage(id, gnutella::kTypePong, 1, 0, std::move(payload));
}

struct Received {
  gnutella::Message msg;
  std::size_t size = 0;  // bytes of the datagram
  net::Endpoint from;
};

// A UDP host on loopback. By default it answers a query-key ping with a pong carrying its
// key and a keyed query with an acknowledging pong and, when hit_payload is set, a query
// hit. It answers only what it receives, so it never sends on its own.
class Responder {
 public:
  struct Options {
    std::string network = "udp4";
    std::string bind = "127.0.0.1:0";
    std::optional<Bytes> key = Bytes{0xA1, 0xB2, 0xC3, 0xD4};  // nullopt: ignore pings
    std::vector<gnutella::GGEPExtension> key_pong_extra;       // beside "QK" in key pongs
    bool answer_queries = true;
    std::vector<gnutella::GGEPExtension> ack_extensions;  // GGEP of the acknowledging pong
    Bytes hit_payload;                                    // empty: no query hit
    // Run on the responder's thread around its own answer; may send from elsewhere.
    std::function<void(Responder&, const Received&)> before_answer;
    std::function<void(Responder&, const Received&)> after_answer;
  };

  explicit Responder(Options options) : options_(std::move(options)) {
    auto s = net::UdpSocket::Open(options_.network, options_.bind);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    if (!s) return;
    socket_ = std::move(*s);
    thread_ = std::thread([this] { loop(); });
  }
  Responder() : Responder(Options{}) {}
  ~Responder() {
    if (socket_) (void)socket_->Close();
    if (thread_.joinable()) thread_.join();
  }

  std::string Address() const { return socket_->LocalEndpoint().String(); }
  net::Endpoint Local() const { return socket_->LocalEndpoint(); }

  // While held, pings are recorded but answered only on Release.
  void Hold() {
    MutexLock lock(mu_);
    held_ = true;
  }
  void Release() {
    std::vector<Received> backlog;
    {
      MutexLock lock(mu_);
      held_ = false;
      backlog.swap(backlog_);
    }
    for (const auto& r : backlog) answer(r);
  }

  void Send(const net::Endpoint& to, const gnutella::Message& m) {
    SendRaw(to, gnutella::EncodeMessage(m));
  }
  void SendRaw(const net::Endpoint& to, ByteView datagram) {
    MutexLock lock(send_mu_);  // Release answers from the test's thread
    auto sent = socket_->SendTo(to, datagram);
    // A test may end while this responder still answers; its socket is closed then.
    EXPECT_TRUE(sent.has_value() || sent.error().Is(ErrClosed())) << sent.error().message();
  }

  std::vector<Received> Messages() const {
    MutexLock lock(mu_);
    return received_;
  }
  std::size_t CountOfType(std::uint8_t type) const {
    MutexLock lock(mu_);
    std::size_t n = 0;
    for (const auto& r : received_) n += r.msg.Header.Type == type ? 1 : 0;
    return n;
  }
  // Waits until at least `n` messages of `type` came in.
  bool WaitForType(std::uint8_t type, std::size_t n) const {
    MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), kWaitLimit, [&]() REQUIRES(mu_) {
      std::size_t have = 0;
      for (const auto& r : received_) have += r.msg.Header.Type == type ? 1 : 0;
      return have >= n;
    });
  }

 private:
  void loop() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto d = socket_->ReadFrom(buf);
      if (!d) return;  // closed
      MemoryReader reader(ByteView(buf.data(), d->size));
      auto m = gnutella::ReadMessage(reader, 65536);
      if (!m) continue;
      Received r{std::move(*m), d->size, d->from};
      bool hold = false;
      {
        MutexLock lock(mu_);
        received_.push_back(r);
        hold = held_ && r.msg.Header.Type == gnutella::kTypePing;
        if (hold) backlog_.push_back(r);
      }
      cv_.notify_all();
      if (!hold) answer(r);
    }
  }

  void answer(const Received& r) {
    if (options_.before_answer) options_.before_answer(*this, r);
    const auto& id = r.msg.Header.ID;
    if (r.msg.Header.Type == gnutella::kTypePing && options_.key) {
      std::vector<gnutella::GGEPExtension> ext{{"QK", *options_.key}};
      ext.insert(ext.end(), options_.key_pong_extra.begin(), options_.key_pong_extra.end());
      Send(r.from, Pong(id, PongPayload(ext)));
    } else if (r.msg.Header.Type == gnutella::kTypeQuery && options_.answer_queries) {
      Send(r.from, Pong(id, PongPayload(options_.ack_extensions)));
      if (!options_.hit_payload.empty())
        Send(r.from,
             gnutella::MakeMessage(id, gnutella::kTypeQueryHit, 1, 0, options_.hit_payload));
    }
    if (options_.after_answer) options_.after_answer(*this, r);
  }

  Options options_;
  std::unique_ptr<net::UdpSocket> socket_;
  std::thread thread_;
  Mutex send_mu_;
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> received_ GUARDED_BY(mu_);
  std::vector<Received> backlog_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = false;
};

// A client whose Run serves on a thread of its own until the fixture ends.
class RunningClient {
 public:
  explicit RunningClient(Config cfg, ClientOptions options = {}) {
    auto c = Client::New(&source, Logger::Discard(), std::move(cfg), options);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) return;
    client = std::move(*c);
    auto [ctx, cancel] = WithCancel(Context::Background());
    run_ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { run_result_ = client->Run(run_ctx_); });
    auto [wait_ctx, wait_cancel] = WithTimeout(Context::Background(), kWaitLimit);
    auto ready = client->waitReady(wait_ctx);
    EXPECT_TRUE(ready.has_value()) << (ready ? "" : ready.error().message());
  }
  ~RunningClient() { Stop(); }

  // Ends Run and returns its result.
  Result<> Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return run_result_;
  }

  // Where a loopback host reaches the client's IPv4 socket.
  net::Endpoint LoopbackV4() const {
    for (const auto& e : client->localEndpoints())
      if (e.ip.Is4()) return net::Endpoint{net::IpAddr::V4Loopback(), e.port};
    ADD_FAILURE() << "client has no IPv4 socket";
    return {};
  }

  FakeHostSource source;
  std::unique_ptr<Client> client;

 private:
  Context run_ctx_;
  CancelFunc cancel_;
  std::thread thread_;
  Result<> run_result_;
};

// A value of `T` set up by `f` (designated initialisers that leave fields out draw
// warnings from this compiler).
template <class T, class F>
T With(F f) {
  T v;
  f(v);
  return v;
}

// A context that ends after `d`.
inline Context Within(Duration d) { return WithTimeout(Context::Background(), d).first; }

}  // namespace marlix::guess::testing
