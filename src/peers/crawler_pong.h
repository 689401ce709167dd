// What the census crawler reads from the pongs that answer its pings: the host one pong
// names with the files and kibibytes it shares, and the collector of one sample's reports.
// The pool's crawler ping (manager_crawler.cpp) sends the pings and files the pongs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/io.h"
#include "base/mutex.h"

namespace marlix::peers {

// Port, IPv4 address, file count and kibibytes come before a pong's optional GGEP block.
inline constexpr std::size_t kCrawlerPongFixedBytes = 14;
// The GGEP extension that carries an IPv6-only host's 16-byte address.
inline constexpr std::string_view kCrawlerPongIPv6Extension = "6";
inline constexpr std::size_t kCrawlerPongIPv6Bytes = 16;

// One reporting host of a crawler sample.
struct CrawlerPongReport {
  // "a.b.c.d:port", or "[ipv6]:port" for an IPv6 host.
  std::string Endpoint;
  std::uint32_t Files = 0;
  std::uint32_t SharedKiB = 0;

  friend bool operator==(const CrawlerPongReport&, const CrawlerPongReport&) = default;
};

// The outcome of one crawler sample.
struct CrawlerPingResult {
  int PingsSent = 0;                     // pings actually sent
  std::vector<CrawlerPongReport> Pongs;  // one per endpoint, sorted by Endpoint byte-wise
  std::uint64_t Files = 0;               // sum over Pongs
  std::uint64_t SharedKiB = 0;           // sum over Pongs
  int IPv4Reports = 0;                   // reports whose endpoint does not begin with "["
  int IPv6Reports = 0;                   // reports whose endpoint begins with "["

  friend bool operator==(const CrawlerPingResult&, const CrawlerPingResult&) = default;
};

// Reads a pong payload (outside input: any bytes). No report for a payload shorter than
// kCrawlerPongFixedBytes or a port of 0. The IPv4 field names the host unless it is
// unspecified, loopback or private; otherwise the first GGEP extension "6" of exactly 16
// bytes does (an IPv6-only host puts 127.0.0.0 in the IPv4 field), a malformed GGEP block
// counting as none. The address chosen must not be unspecified, loopback or private (for
// IPv6: ::, ::1, fc00::/7). Link-local, multicast, shared and documentation addresses are
// not refused here: the census counts hosts, it never dials them.
std::optional<CrawlerPongReport> parseCrawlerPong(ByteView payload);

// The reports of one running sample, one per endpoint (a later pong replaces an earlier
// one of the same endpoint).
// Thread-safety: every method is safe from any thread (the sessions' reader threads file
// pongs while the sample's own thread takes its result).
class crawlerPingCapture {
 public:
  // Stores the report under `endpoint`; an endpoint blank after trimming is ignored.
  void add(std::string_view endpoint, std::uint32_t files, std::uint32_t shared_kib);
  // The reports so far, sorted by endpoint, with their sums and family counts.
  CrawlerPingResult snapshot(int pings_sent) const;

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, CrawlerPongReport> reports_ GUARDED_BY(mu_);
};

}  // namespace marlix::peers
