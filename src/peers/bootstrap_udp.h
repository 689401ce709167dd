// The UDP host-cache client: one Gnutella ping with the GGEP extensions "SCP" (which
// address families are wanted) and "VC" (our vendor code) per cache address, and the
// addresses of the pongs that come back: the pong's own address and the entries of its
// "IPP" (IPv4) and "IPP6" (IPv6) extensions. Caches are asked in rotation across calls.
// It logs nothing: the pool logs the outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "gnutella/message.h"
#include "net/endpoint.h"
#include "net/resolver.h"
#include "netmode/mode.h"
#include "peers/bootstrap.h"

namespace marlix::peers {

inline constexpr int kUDPBootstrapMaxDatagramsLimit = 512;
// Per-cache share of the Fetch time-out, clamped so that one slow cache cannot eat the
// whole budget and no cache gets too little time to answer.
inline constexpr std::chrono::seconds kUDPMinCacheTimeout{1};
inline constexpr std::chrono::seconds kUDPMaxCacheTimeout{8};
// Holds any UDP datagram whole.
inline constexpr std::size_t kUDPReceiveBufferSize = 65535;
inline constexpr std::size_t kUDPHostCachePingSize = 39;
// The vendor code announced in the ping's "VC" extension.
inline constexpr std::string_view kUDPPingVendorCode = "MRLX";

struct UDPBootstrapConfig {
  bool Enabled = false;
  std::vector<std::string> Hosts;  // "host:port", the host a name or an IP address
  Duration Timeout{};              // for one whole Fetch
  int MaxAttempts = 0;             // caches asked per Fetch, 1 to the number of hosts
  int MaxHosts = 0;                // 1 to 2000
  int MaxDatagrams = 0;            // per cache address, 1 to 512
  std::int64_t MaxBytes = 0;       // per cache address, 1024 to 4194304
  netmode::Mode NetworkMode;
};

// Thread-safety: Fetch is safe from any thread; mu_ guards next_ only and is never held
// during network I/O. Each exchange uses a socket of its own.
class UDPBootstrapper final : public bootstrapper {
 public:
  // Asks up to MaxAttempts caches, in rotation across calls, each with its share of the
  // time-out; the first that yields addresses wins. Failures come joined, one
  // "<entry>: <error>" per line; once `ctx` or the Fetch time-out is done no further cache
  // is asked.
  Result<BootstrapResult> Fetch(const Context& ctx) override;

  // ---- Internal steps, exposed for tests ----

  // The cache entries for one Fetch; advances the rotation by MaxAttempts.
  std::vector<std::string> nextHosts();
  // One cache entry: resolve it to IPv4 addresses, then exchange with each in turn until
  // one yields addresses, all within `timeout`.
  Result<BootstrapResult> fetchHost(const Context& ctx, const std::string& entry, Duration timeout);
  // One ping to `to` and the pongs that come back until the context's deadline or a
  // limit. `entry` names the cache in the result's URL.
  Result<BootstrapResult> exchange(const Context& ctx, const std::string& entry,
                                   const net::Endpoint& to);
  // The "SCP" byte of our pings.
  std::uint8_t scpFlags() const;

  const UDPBootstrapConfig& config() const { return cfg_; }

 private:
  friend Result<std::unique_ptr<UDPBootstrapper>> NewUDPBootstrapper(UDPBootstrapConfig cfg,
                                                                     net::Resolver& resolver);
  UDPBootstrapper(UDPBootstrapConfig cfg, net::Resolver& resolver)
      : cfg_(std::move(cfg)), resolver_(resolver) {}

  const UDPBootstrapConfig cfg_;  // validated, mode normalised
  net::Resolver& resolver_;
  Mutex mu_;
  std::size_t next_ GUARDED_BY(mu_) = 0;  // index of the entry the next Fetch starts with
};

// Validates `cfg` (errors in a fixed order: the host list, the time-out, attempts, hosts,
// datagrams and bytes limits, the network mode, then each entry's host and port) and builds
// the client. A configuration that is not Enabled gives null and no error. Names are looked
// up through `resolver` (tests pass a fake; it must outlive the client).
Result<std::unique_ptr<UDPBootstrapper>> NewUDPBootstrapper(
    UDPBootstrapConfig cfg, net::Resolver& resolver = net::SystemResolver());

// ---- Internal steps, exposed for tests and sibling code ----

// The 39-byte ping: header (ping, TTL 1, hops 0, payload 16) and a GGEP block of "SCP" =
// `scp` and "VC" = "MRLX" 0x01. The ID goes out as drawn, all 16 bytes random: it is the
// only thing that tells a cache's pong from a forged one, so no byte is spent on markers.
Bytes buildUDPHostCachePing(const gnutella::MessageID& id, std::uint8_t scp);

// Per-cache time-out: `total` shared among `entries`, clamped to 1 to 8 s.
Duration udpCacheTimeout(Duration total, std::size_t entries);

struct UDPPong {
  std::vector<std::string> addresses;
  bool matched = false;  // the datagram is a pong to the ping with that ID
};

// Reads a datagram as a pong to the ping `id`: header with that ID and type pong, payload
// length at least 14 and equal to the rest; the pong's own address first (unless its port
// is 0), then the entries of "IPP" and "IPP6" (extensions of the wrong size ignored, port-0
// and all-zero entries skipped). Every address passes the strict learned normalisation;
// repeats are dropped and at most `allowance` addresses are returned. A datagram with
// another ID or type is no match and no error.
Result<UDPPong> parseUDPHostCachePong(ByteView datagram, int allowance,
                                      const gnutella::MessageID& id);

// Whether the error is, or wraps, a network time-out.
bool isTimeout(const Error& err);

}  // namespace marlix::peers
