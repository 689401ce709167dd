// The crawler's pong reader and the collector of one sample.
#include "peers/crawler_pong.h"

#include <algorithm>

#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/ggep.h"
#include "net/address.h"
#include "net/endpoint.h"
#include "net/ip.h"

namespace marlix::peers {
namespace {

// Reads the lowest byte first: 01 02 00 00 gives 1 + 2 * 256 = 513. Each byte is widened before
// its shift so that a high top byte cannot overflow a signed int. The view must hold at least four
// bytes.
std::uint32_t readU32LE(ByteView b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The narrow sense of public the crawler uses: only addresses that can never name a remote
// host are refused.
bool crawlerReportable(const net::IpAddr& ip) {
  constexpr net::AddressFlags kNeverRemote =
      net::kAddrUnspecified | net::kAddrLoopback | net::kAddrPrivate;
  return (net::ClassifyAddress(ip) & kNeverRemote) == 0;
}

std::optional<net::IpAddr> ipv6FromGGEP(ByteView block) {
  auto extensions = gnutella::ParseGGEP(block);
  if (!extensions) return std::nullopt;
  for (const gnutella::GGEPExtension& ext : *extensions) {
    // An extension of the wrong size is passed over and the search goes on. The size check is also
    // what makes the fixed 16-byte span below valid.
    if (ext.ID != kCrawlerPongIPv6Extension || ext.Data.size() != kCrawlerPongIPv6Bytes) continue;
    return net::IpAddr::FromV6Bytes(std::span<const std::uint8_t, 16>(ext.Data.data(), 16));
  }
  return std::nullopt;
}

}  // namespace

std::optional<CrawlerPongReport> parseCrawlerPong(ByteView payload) {
  if (payload.size() < kCrawlerPongFixedBytes) return std::nullopt;
  // The low byte comes first: CA 18 gives 0x18CA, which is 6346.
  const auto port = static_cast<std::uint16_t>(payload[0] | payload[1] << 8);
  if (port == 0) return std::nullopt;

  std::optional<net::IpAddr> ip;
  const net::IpAddr ipv4 = net::IpAddr::V4(payload[2], payload[3], payload[4], payload[5]);
  if (crawlerReportable(ipv4)) {
    ip = ipv4;
  } else if (payload.size() > kCrawlerPongFixedBytes) {
    ip = ipv6FromGGEP(payload.subspan(kCrawlerPongFixedBytes));
  }
  // Needed for the address from the GGEP block, which ipv6FromGGEP returns without classifying it.
  if (!ip || !crawlerReportable(*ip)) return std::nullopt;

  CrawlerPongReport report;
  report.Endpoint = net::FormatEndpoint(*ip, port);
  // The two counts fill bytes 6 to 9 and 10 to 13, inside the 14 bytes checked at the top.
  report.Files = readU32LE(payload.subspan(6, 4));
  report.SharedKiB = readU32LE(payload.subspan(10, 4));
  return report;
}

void crawlerPingCapture::add(std::string_view endpoint, std::uint32_t files,
                             std::uint32_t shared_kib) {
  if (TrimSpace(endpoint).empty()) return;
  MutexLock lock(mu_);
  // Replacing instead of adding keeps a host that answers several pings from being summed twice.
  // The key is the endpoint as given, since trimming serves only the blank test.
  reports_.insert_or_assign(std::string(endpoint),
                            CrawlerPongReport{std::string(endpoint), files, shared_kib});
}

CrawlerPingResult crawlerPingCapture::snapshot(int pings_sent) const {
  CrawlerPingResult out;
  out.PingsSent = pings_sent;
  {
    MutexLock lock(mu_);
    out.Pongs.reserve(reports_.size());
    for (const auto& [endpoint, report] : reports_) {
      out.Pongs.push_back(report);
      // The sums are 64-bit, so adding many 32-bit counts does not wrap at 4 GiB-sized values.
      out.Files += report.Files;
      out.SharedKiB += report.SharedKiB;
      if (report.Endpoint.starts_with('[')) {
        ++out.IPv6Reports;
      } else {
        ++out.IPv4Reports;
      }
    }
  }
  // The map's iteration order is unspecified, so sorting is what makes the result repeatable. It
  // works on the local copy, after the lock is released.
  std::sort(out.Pongs.begin(), out.Pongs.end(),
            [](const CrawlerPongReport& a, const CrawlerPongReport& b) {
              return a.Endpoint < b.Endpoint;
            });
  return out;
}

}  // namespace marlix::peers
