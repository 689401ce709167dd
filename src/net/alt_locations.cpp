#include "net/alt_locations.h"

#include <fmt/format.h>

#include <span>
#include <unordered_set>

#include "base/text.h"
#include "net/endpoint.h"
#include "net/uri.h"

namespace marlix::net {
namespace {

bool inV4Block(const std::span<const std::uint8_t> b, std::uint32_t prefix, int bits) {
  const std::uint32_t v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                          std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (v & mask) == (prefix & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// An IPv4-mapped address keeps its IPv6 form, so that the public-address rule, which
// refuses every mapped address, still sees it as one.
std::string endpointText(const IpAddr& ip, std::uint16_t port) {
  if (ip.Is4In6()) return fmt::format("[::ffff:{}]:{}", ip.String(), port);
  return FormatEndpoint(ip, port);
}

}  // namespace

bool IsPublicIPv4(const IpAddr& ip) {
  if (ip.IsV6Form() || !ip.Is4()) return false;
  const auto b = ip.Bytes();
  if (ip.IsUnspecified() || ip.IsLoopback() || ip.IsPrivate() || ip.IsLinkLocalUnicast() ||
      ip.IsMulticast())
    return false;
  struct Block {
    std::uint32_t prefix;
    int bits;
  };
  static constexpr Block kRefused[] = {
      {v4(0, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10}, {v4(192, 0, 0, 0), 24},
      {v4(192, 0, 2, 0), 24},   {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},
  };
  for (const Block& block : kRefused) {
    if (inV4Block(b, block.prefix, block.bits)) return false;
  }
  return true;
}

bool IsPublicIPv6(const IpAddr& ip) {
  if (!ip.IsV6Form() || ip.Is4()) return false;
  const auto& b = ip.Bytes16();
  if (ip.IsUnspecified() || ip.IsLoopback()) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;                                         // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                         // fe80::/10
  if (b[0] == 0xff) return false;                                                  // ff00::/8
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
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
