/*
 * Turns the locations peers announce into canonical "ip:port" texts and decides which addresses
 * count as public. ParseAlternateLocations splits each value at commas, normalizes every item,
 * then applies the public rule and the repeat check to the normalized text, so differently written
 * forms of one endpoint are judged alike. Unusable items are skipped without an error.
 */
#include "net/alt_locations.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/text.h"
#include "net/address.h"
#include "net/endpoint.h"
#include "net/uri.h"

namespace marlix::net {
namespace {

// The sources rule refuses every range where no peer outside a private network can be, the
// IPv4 blocks reserved for protocol assignments and documentation included; 240.0.0.0/4 and
// the broadcast address are left to the dial to refuse.
constexpr AddressFlags kNotASource =
    kAddrUnspecified | kAddrLoopback | kAddrPrivate | kAddrLinkLocalUnicast | kAddrMulticast |
    kAddrThisNetwork | kAddrShared | kAddrProtocolAssignments | kAddrDocumentation | kAddrBenchmark;

// An IPv4-mapped address keeps its IPv6 form, so that the public-address rule, which
// refuses every mapped address, still sees it as one.
std::string endpointText(const IpAddr& ip, std::uint16_t port) {
  // String() writes a mapped address as plain IPv4, so the prefix has to be put back here.
  if (ip.Is4In6()) return fmt::format("[::ffff:{}]:{}", ip.String(), port);
  return FormatEndpoint(ip, port);
}

}  // namespace

bool IsPublicIPv4(const IpAddr& ip) {
  if (ip.IsV6Form()) return false;
  return (ClassifyAddress(ip) & kNotASource) == 0;
}

bool IsPublicIPv6(const IpAddr& ip) {
  if (!ip.IsV6Form() || ip.Is4()) return false;
  return (ClassifyAddress(ip) & kNotASource) == 0;
}

bool IsPublicIP(const IpAddr& ip) { return ip.IsV6Form() ? IsPublicIPv6(ip) : IsPublicIPv4(ip); }

bool IsPublicEndpoint(std::string_view endpoint) {
  auto split = SplitHostPort(TrimSpace(endpoint));
  if (!split) return false;
  auto port = ParseInt64(split->port);
  if (!port || *port < 1 || *port > 65535) return false;
  auto ip = IpAddr::Parse(split->host);
  return ip && IsPublicIP(*ip);
}

std::string NormalizeAlternateEndpoint(std::string_view item) {
  item = TrimSpace(item);
  if (item.empty()) return "";
  // Owns its text, because the authority may point into uri, which is gone after the branch.
  std::string host_port;
  if (AsciiHasPrefixFold(item, "http://") || AsciiHasPrefixFold(item, "https://")) {
    auto uri = ParseURI(item);
    if (!uri) return "";
    std::string_view authority = uri->authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    host_port = std::string(authority);
  } else {
    host_port = std::string(item);
  }
  std::string_view text = host_port;
  text = TrimSpace(text.substr(0, text.find('/')));
  if (text.empty()) return "";
  // Once a port is split off it must be valid: a port of 0 or 70000 makes the item unusable and
  // does not fall back to the default.
  if (auto split = SplitHostPort(text)) {
    auto ip = IpAddr::Parse(split->host);
    auto port = ParseInt64(split->port);
    if (!ip || !port || *port < 1 || *port > 65535) return "";
    return endpointText(*ip, static_cast<std::uint16_t>(*port));
  }
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  auto ip = IpAddr::Parse(text);
  if (!ip) return "";
  return endpointText(*ip, kDefaultGnutellaPort);
}

std::vector<std::string> ParseAlternateLocations(const std::vector<std::string>& values,
                                                 bool allow_private, int limit) {
  std::vector<std::string> out;
  // The limit is tested after an endpoint is added, so without this return a limit of 0 would
  // still yield one.
  if (limit <= 0) return out;
  std::unordered_set<std::string> seen;
  for (const std::string& value : values) {
    for (std::string_view item : Split(value, ',')) {
      std::string endpoint = NormalizeAlternateEndpoint(item);
      if (endpoint.empty()) continue;
      if (!allow_private && !IsPublicEndpoint(endpoint)) continue;
      if (!seen.insert(AsciiToLower(endpoint)).second) continue;
      out.push_back(std::move(endpoint));
      if (std::ssize(out) >= limit) return out;
    }
  }
  return out;
}

}  // namespace marlix::net
