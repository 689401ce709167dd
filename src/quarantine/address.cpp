#include "quarantine/address.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "net/endpoint.h"
#include "net/ip.h"

namespace marlix::quarantine {
namespace {

// A parsed address literal and its zone (without the "%"; empty when there is none).
struct zonedIP {
  net::IpAddr ip;
  std::string zone;
};

// Every "[" and "]" at either end of `text` removed.
std::string_view stripBrackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

// A zone belongs to IPv6 only: a literal whose first separator is "." is IPv4 and may not
// carry one, and "%" with nothing after it is no zone.
std::optional<zonedIP> parseZonedIP(std::string_view text) {
  const std::size_t sep = text.find_first_of(".:%");
  if (sep == std::string_view::npos || text[sep] == '%') return std::nullopt;
  if (text[sep] == '.') {
    auto ip = net::IpAddr::Parse(text);
    if (!ip) return std::nullopt;
    return zonedIP{*ip, {}};
  }
  std::string_view zone;
  if (std::size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto ip = net::IpAddr::Parse(text);
  if (!ip || !ip->IsV6Form()) return std::nullopt;
  return zonedIP{*ip, std::string(zone)};
}

}  // namespace

Result<std::string> normalizeIP(std::string_view text) {
  const std::string_view literal = stripBrackets(TrimSpace(text));
  auto parsed = parseZonedIP(literal);
  if (!parsed) return Fail(fmt::format("invalid IP address {}", Quote(literal)));
  if (parsed->ip.Is4()) {
    // A mapped address is the IPv4 host it maps; a zone means nothing for that host.
    parsed->ip = parsed->ip.Unmap();
    parsed->zone.clear();
  }
  // Checked with or without a zone: "::%eth0" is no more a host than "::".
  if (parsed->ip.IsUnspecified()) return Fail("IP is not a usable address");
  std::string canonical = parsed->ip.String();
  if (!parsed->zone.empty()) canonical += "%" + parsed->zone;
  return canonical;
}

Result<std::string> ipFromEndpoint(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail("endpoint is empty");
  if (parseZonedIP(stripBrackets(trimmed))) return normalizeIP(trimmed);
  auto split = net::SplitHostPort(trimmed);
  if (!split) return Fail(split.error());
  return normalizeIP(split->host);
}

std::string canonicalEndpoint(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  auto split = net::SplitHostPort(trimmed);
  if (!split) return std::string(trimmed);
  auto ip = normalizeIP(split->host);
  if (!ip) return std::string(trimmed);
  return net::JoinHostPort(*ip, split->port);
}

}  // namespace marlix::quarantine
