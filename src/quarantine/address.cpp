/*
 * Turns addresses and endpoints into one canonical IP text, with normalizeIP as the single place
 * where an address is judged. ipFromEndpoint passes its errors on, while canonicalEndpoint
 * swallows them and falls back to the trimmed input.
 */
#include "quarantine/address.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "net/address.h"
#include "net/endpoint.h"

namespace marlix::quarantine {

Result<std::string> normalizeIP(std::string_view text) {
  const std::string_view literal = net::TrimHost(text);
  std::optional<net::ZonedIP> parsed = net::ParseZonedIP(literal);
  if (!parsed) return Fail(fmt::format("invalid IP address {}", Quote(literal)));
  // Checked with or without a zone: "::%eth0" is no more a host than "::".
  if (parsed->ip.IsUnspecified()) return Fail("IP is not a usable address");
  return parsed->String();
}

Result<std::string> ipFromEndpoint(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail("endpoint is empty");
  // Tried before the split because a bare IPv6 address is full of colons: 2001:db8::1 would
  // otherwise fail as having too many.
  if (net::ParseZonedIP(net::StripBrackets(trimmed))) return normalizeIP(trimmed);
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
