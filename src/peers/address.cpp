#include "peers/address.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "base/text.h"
#include "net/endpoint.h"

namespace marlix::peers {
namespace {

constexpr std::int64_t kMinPort = 1;
constexpr std::int64_t kMaxPort = 65535;

// A decimal integer with an optional sign, as hand-written and peer-announced ports come
// ("+6346", "06346"); nothing for anything else or a value far out of any port's range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Past this the text is no port whatever follows; stopping here avoids overflow.
    if (value > kMaxPort * 10) return std::nullopt;
  }
  return negative ? -value : value;
}

// A numeric host: an IP literal, or an IPv6 literal with a zone ("fe80::1%eth0"). A text
// whose first separator is ":" is read as IPv6, so a zone is never attached to IPv4.
struct NumericHost {
  net::IpAddr ip;
  std::string zone;  // without the "%"; empty when there is none
};

std::optional<NumericHost> parseNumericHost(std::string_view host) {
  const std::size_t sep = host.find_first_of(".:%");
  if (sep == std::string_view::npos || host[sep] == '%') return std::nullopt;
  if (host[sep] == '.') {
    auto ip = net::IpAddr::Parse(host);
    if (!ip) return std::nullopt;
    return NumericHost{*ip, {}};
  }
  std::string_view zone;
  if (std::size_t pct = host.find('%'); pct != std::string_view::npos) {
    zone = host.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
    host = host.substr(0, pct);
  }
  auto ip = net::IpAddr::Parse(host);
  if (!ip || !ip->IsV6Form()) return std::nullopt;
  return NumericHost{*ip, std::string(zone)};
}

// Host trimmed of white space, then of every bracket at either end.
std::string_view trimHost(std::string_view host) {
  host = TrimSpace(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

bool inV4Prefix(const net::IpAddr& ip, std::uint8_t first, unsigned bits) {
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
  return (ip.Bytes()[0] & mask) == first;
}

}  // namespace

Result<std::string> normalizeAddress(std::string_view address, bool learned) {
  auto split = net::SplitHostPort(TrimSpace(address));
  if (!split) return Fail(split.error());

  const auto port = parseSignedDecimal(split->port);
  if (!port || *port < kMinPort || *port > kMaxPort)
    return Fail("port must be between 1 and 65535");
  const std::string port_text = fmt::format("{}", *port);

  const std::string_view host = trimHost(split->host);
  if (host.empty()) return Fail("host is empty");

  auto numeric = parseNumericHost(host);
  if (!numeric) {
    if (learned) return Fail("learned host is not a numeric IP address");
    return net::JoinHostPort(ToLower(host), port_text);
  }
  if (numeric->ip.Is4()) {
    // A mapped address is the IPv4 host it maps; a zone has no meaning for it.
    numeric->ip = numeric->ip.Unmap();
    numeric->zone.clear();
  }
  if (learned && !isPublicAddress(numeric->ip)) return Fail("learned address is not public");
  std::string canonical = numeric->ip.String();
  if (!numeric->zone.empty()) canonical += "%" + numeric->zone;
  return net::JoinHostPort(canonical, port_text);
}

std::string addressFamily(std::string_view address) {
  auto split = net::SplitHostPort(TrimSpace(address));
  if (!split) return "";
  const std::string_view host = trimHost(split->host);
  if (host.empty()) return "";
  auto numeric = parseNumericHost(host);
  if (!numeric) return std::string(net::kFamilyDNS);
  return std::string(numeric->ip.Is4() ? net::kFamilyIPv4 : net::kFamilyIPv6);
}

bool isPublicAddress(const net::IpAddr& address) {
  const net::IpAddr ip = address.Unmap();
  if (!ip.IsGlobalUnicast()) return false;
  if (ip.IsPrivate() || ip.IsCGNAT() || ip.IsDocumentation() || ip.IsBenchmark()) return false;
  // Neither range can be dialled: 0.0.0.0/8 means "this network" and is never a
  // destination, 240.0.0.0/4 is reserved and dropped by routers and most stacks.
  if (ip.Is4() && (inV4Prefix(ip, 0, 8) || inV4Prefix(ip, 240, 4))) return false;
  return true;
}

}  // namespace marlix::peers
