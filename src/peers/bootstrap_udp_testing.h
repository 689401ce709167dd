// Pieces shared by the UDP host-cache tests: pong and extension builders, a scripted UDP
// host cache on loopback and a resolver that knows only the names a test gives it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "gnutella/ggep.h"
#include "gnutella/message.h"
#include "net/resolver.h"
#include "net/udp_socket.h"

namespace marlix::peers::testing {

using gnutella::GGEPExtension;
using gnutella::MessageID;

inline std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// A pong: header, port (little-endian), IPv4 address, two counts, optional GGEP.
inline Bytes pong(const MessageID& id, std::uint16_t port, std::array<std::uint8_t, 4> ip,
                  const std::vector<GGEPExtension>& extensions = {},
                  std::uint8_t type = gnutella::kTypePong) {
  Bytes payload = {static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8)};
  payload.insert(payload.end(), ip.begin(), ip.end());
  payload.resize(payload.size() + 8, 0);
  if (!extensions.empty()) {
    auto block = gnutella::EncodeGGEP(extensions);
    EXPECT_TRUE(block);
    payload.insert(payload.end(), block->begin(), block->end());
  }
  return gnutella::EncodeMessage(gnutella::MakeMessage(id, type, 1, 0, std::move(payload)));
}

struct Entry {
  Bytes address;  // 4 or 16 bytes, network order
  std::uint16_t port;
};
// The data of an "IPP" or "IPP6" extension: each address followed by its port,
// little-endian.
inline Bytes entries(const std::vector<Entry>& list) {
  Bytes out;
  for (const Entry& e : list) {
    out.insert(out.end(), e.address.begin(), e.address.end());
    out.push_back(static_cast<std::uint8_t>(e.port));
    out.push_back(static_cast<std::uint8_t>(e.port >> 8));
  }
  return out;
}
inline Bytes v6(std::string_view text) {
  auto ip = net::IpAddr::Parse(text);
  EXPECT_TRUE(ip) << text;
  const auto& b = ip->Bytes16();
  return Bytes(b.begin(), b.end());
}

inline MessageID idOf(std::uint8_t fill) {
  MessageID id;
  id.fill(fill);
  return id;
}
inline MessageID idOf(ByteView ping) {
  MessageID id;
  std::copy_n(ping.begin(), id.size(), id.begin());
  return id;
}

// A UDP host cache on 127.0.0.1 that answers each ping with the datagrams its script
// returns, sent from its own socket or, for `from_other`, from a second socket on
// 127.0.0.2 (a stranger that learnt our port). Serves at most 16 pings and stops when
// destroyed.
class LoopbackCache {
 public:
  struct Reply {
    Bytes data;
    bool from_other = false;
  };
  using Script = std::function<std::vector<Reply>(const Bytes& ping)>;

  explicit LoopbackCache(Script script) : script_(std::move(script)) {
    auto main = net::UdpSocket::Open("udp4", "127.0.0.1:0");
    auto other = net::UdpSocket::Open("udp4", "127.0.0.2:0");
    if (!main || !other) throw std::runtime_error("open loopback cache sockets");
    main_ = std::move(*main);
    other_ = std::move(*other);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackCache() {
    (void)main_->Close();
    thread_.join();
  }

  std::uint16_t Port() const { return main_->LocalEndpoint().port; }
  net::Endpoint Endpoint() const { return {net::IpAddr::V4Loopback(), Port()}; }
  std::vector<Bytes> Pings() const {
    MutexLock lock(mu_);
    return pings_;
  }

 private:
  void serve() {
    Bytes buf(65535);
    for (int i = 0; i < 16; ++i) {
      auto got = main_->ReadFrom(buf);
      if (!got) return;
      Bytes ping(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
      {
        MutexLock lock(mu_);
        pings_.push_back(ping);
      }
      for (const Reply& r : script_(ping))
        (void)(r.from_other ? other_ : main_)->SendTo(got->from, r.data);
    }
  }

  Script script_;
  std::unique_ptr<net::UdpSocket> main_;
  std::unique_ptr<net::UdpSocket> other_;
  mutable Mutex mu_;
  std::vector<Bytes> pings_;
  std::thread thread_;
};

class FakeResolver final : public net::Resolver {
 public:
  std::map<std::string, std::vector<net::IpAddr>, std::less<>> names;
  std::map<std::string, std::uint16_t, std::less<>> services;

 protected:
  Result<std::vector<net::IpAddr>> ResolveName(const Context&, std::string_view name,
                                               net::LookupFamily, net::Deadline) override {
    auto it = names.find(name);
    if (it == names.end()) return Fail("no such host");
    return it->second;
  }
  Result<std::uint16_t> ResolveUdpService(std::string_view name) override {
    auto it = services.find(name);
    if (it == services.end()) return Fail("unknown port");
    return it->second;
  }
  Result<std::vector<std::string>> ResolveAddr(const Context&, const net::IpAddr&,
                                               SteadyTime) override {
    return Fail("no such host");
  }
};

}  // namespace marlix::peers::testing
