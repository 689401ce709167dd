/*
 * Fills unusable crawl settings from the defaults, reduces an endpoint text to one canonical
 * public form or to nothing, and renders status counts as text, keeping no state between calls.
 */
#include "census/detail/crawl_rules.h"

#include <fmt/format.h>

#include "base/text.h"
#include "net/address.h"
#include "net/endpoint.h"
#include "net/ip.h"

namespace marlix::census::detail {

Config normalizeConfig(Config cfg) {
  const Config defaults = DefaultConfig();
  if (cfg.NetworkMode.empty()) cfg.NetworkMode = defaults.NetworkMode;
  if (cfg.DialTimeout <= Duration::zero()) cfg.DialTimeout = defaults.DialTimeout;
  if (cfg.ReadTimeout <= Duration::zero()) cfg.ReadTimeout = defaults.ReadTimeout;
  if (cfg.MaxProbes < 1) cfg.MaxProbes = defaults.MaxProbes;
  if (cfg.MaxDuration <= Duration::zero()) cfg.MaxDuration = defaults.MaxDuration;
  if (cfg.Concurrency < 1) cfg.Concurrency = defaults.Concurrency;
  // The cap comes last, so it also bounds a value just taken from the defaults.
  if (cfg.Concurrency > kMaxConcurrency) cfg.Concurrency = kMaxConcurrency;
  return cfg;
}

std::optional<std::string> normalizePublicEndpoint(std::string_view endpoint,
                                                   const netmode::Mode& mode) {
  endpoint = TrimSpace(endpoint);
  if (endpoint.empty()) return std::nullopt;
  auto split = net::SplitHostPort(endpoint);
  if (!split) return std::nullopt;
  // Parsed in 64 bits so that 65536 is refused by the range check instead of wrapping to 0 in the
  // narrowing cast below.
  auto port = ParseInt64(split->port);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;

  // SplitHostPort has removed the brackets of an IPv6 host and refused any others.
  std::string_view host = TrimSpace(split->host);
  if (auto zone = host.rfind('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  auto parsed = net::IpAddr::Parse(host);
  if (!parsed) return std::nullopt;
  const net::IpAddr ip = parsed->Unmap();
  if (net::ClassifyAddress(ip) & (net::kAddrNotGlobalUnicast | net::kAddrPrivate)) {
    return std::nullopt;
  }
  if (!mode.AllowsFamily(net::FamilyOf(ip))) return std::nullopt;
  return net::FormatEndpoint(ip, static_cast<std::uint16_t>(*port));
}

std::string formatStatusCounts(const std::map<std::int64_t, std::int64_t>& counts) {
  std::string out;
  for (const auto& [code, count] : counts) {
    if (!out.empty()) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}={}", code, count);
  }
  return out;
}

}  // namespace marlix::census::detail
