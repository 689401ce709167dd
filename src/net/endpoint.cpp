/*
 * Converts between text, socket addresses and endpoint values. SplitHostPort checks only the shape
 * of "host:port" and leaves both halves unjudged; Endpoint::Parse builds on it, then requires an
 * IP literal and a valid port. In the other direction FormatHostPort sends IP literals through
 * FormatEndpoint and lower-cases other hosts, so that spellings differing only in case give one
 * text.
 */
#include "net/endpoint.h"

#include <fmt/format.h>
#include <netinet/in.h>

#include <charconv>
#include <cstddef>
#include <cstring>

namespace marlix::net {
namespace {

std::unexpected<Error> addrError(std::string_view addr, std::string_view why) {
  // Without an address the prefix would have a gap in it, so the reason stands alone.
  if (addr.empty()) return Fail(std::string(why));
  return Fail(fmt::format("address {}: {}", addr, why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The last colon is the one before the port. Finding it also proves the text is not empty, which
  // hostport[0] below relies on.
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, kMissingPort);

  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    // "[::1]:80" has its ']' at 4 and its last colon at 5 and passes. "[::1]:80:1" has too many
    // colons, and "[::1]80", whose last colon lies inside the brackets, has no port.
    if (end + 1 != i) {
      // ']' is followed by something other than the last colon.
      if (hostport[end + 1] == ':') return addrError(hostport, kTooManyColons);
      return addrError(hostport, kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // The scans below start past the accepted pair of brackets, so "[a[b]:1" is still refused for
    // its second '['.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // Without brackets nothing tells where an IPv6 host such as "::1" ends and the port begins.
    if (host.find(':') != std::string_view::npos) return addrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos)
    return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos)
    return addrError(hostport, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The brackets let SplitHostPort find the same host again.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return Fail(fmt::format("invalid port \"{}\"", text));
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(fmt::format("invalid port \"{}\"", text));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit: value is at most 65535 before a step, so the step yields at most
    // 655359 and a long run of digits cannot wrap round. Leading zeros are accepted, so "0080"
    // gives 80.
    if (value > 65535) return Fail(fmt::format("invalid port \"{}\"", text));
  }
  return static_cast<std::uint16_t>(value);
}

std::string FormatEndpoint(const IpAddr& ip, std::uint16_t port) {
  const std::string host = ip.String();
  // The longest port, 65535, takes five characters, so to_chars cannot run out of room.
  char digits[8];
  const std::string_view port_text(
      digits,
      static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, port).ptr - digits));
  std::string out;
  // The 3 covers two brackets and the colon.
  out.reserve(host.size() + port_text.size() + 3);
  if (ip.Is4()) {
    out += host;
  } else {
    out += '[';
    out += host;
    out += ']';
  }
  out += ':';
  out += port_text;
  return out;
}

std::string FormatHostPort(std::string_view host, std::uint16_t port) {
  if (auto ip = IpAddr::Parse(host)) return FormatEndpoint(*ip, port);
  std::string lower(host);
  // Only ASCII letters change, whatever the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return fmt::format("{}:{}", lower, port);
}

std::string_view FamilyOfHost(std::string_view host) {
  auto ip = IpAddr::Parse(host);
  if (!ip) return kFamilyDNS;
  return FamilyOf(*ip);
}

std::string_view FamilyOf(const IpAddr& ip) { return ip.Is4() ? kFamilyIPv4 : kFamilyIPv6; }

Result<Endpoint> Endpoint::Parse(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return Fail(hp.error());
  auto ip = IpAddr::Parse(hp->host);
  if (!ip) return Fail(fmt::format("invalid IP address \"{}\"", hp->host));
  // SplitHostPort has already dropped the brackets, so the original text is looked at again.
  if (!text.empty() && text[0] == '[' && !ip->IsV6Form())
    return Fail(
        fmt::format("address {}: square brackets can only be used with IPv6 addresses", text));
  auto port = ParsePort(hp->port);
  if (!port) return Fail(port.error());
  return Endpoint{*ip, *port};
}

std::optional<Endpoint> Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  auto ip = IpAddr::FromSockaddr(sa, len);
  if (!ip) return std::nullopt;
  // sin_port and sin6_port sit at the same offset, right after the family.
  static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
  std::uint16_t port_be;
  // The port is stored in network byte order: 80 is the bytes 0 and 80, which a little-endian
  // machine loads as 20480 until ntohs turns it back.
  std::memcpy(&port_be, reinterpret_cast<const char*>(sa) + offsetof(sockaddr_in, sin_port),
              sizeof port_be);
  return Endpoint{*ip, ntohs(port_be)};
}

}  // namespace marlix::net
