// Endpoint text ("host:port", IPv6 addresses in square brackets) and numeric endpoints.
//
// Every address this system writes is an endpoint text: an IPv4 address, ":" and the
// port; an IPv6 address in brackets, ":" and the port; an IPv4-mapped IPv6 address
// written as plain IPv4; a host name in lower case. Splitting and joining accept and
// refuse the same texts as the common host:port convention (brackets only around IPv6,
// no bare IPv6 with a port), with fixed error texts ("missing port in address").
#pragma once

#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/ip.h"

namespace marlix::net {

// Address family names of an endpoint: a numeric IPv4 (or IPv4-mapped) address, another
// numeric address, or a host name that is not an IP literal.
inline constexpr std::string_view kFamilyIPv4 = "ipv4";
inline constexpr std::string_view kFamilyIPv6 = "ipv6";
inline constexpr std::string_view kFamilyDNS = "dns";

struct HostPort {
  std::string host;  // without the square brackets of an IPv6 literal
  std::string port;  // not checked: may be empty, a name or out of range
};

// Splits "host:port", "[host]:port" (the brackets removed) or ":port" (empty host). The
// port is what follows the last colon. Errors (each "address <text>: <why>", or just
// <why> for empty text): "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A port in decimal (leading zeros allowed, no sign): 0 to 65535, else `invalid port "x"`.
Result<std::uint16_t> ParsePort(std::string_view text);

// The endpoint text of an address and port: IPv4 and IPv4-mapped addresses as a dotted
// quad, other IPv6 addresses in brackets ("[2001:db8::1]:6346").
std::string FormatEndpoint(const IpAddr& ip, std::uint16_t port);

// The endpoint text of a host (no brackets) and port: an IP literal in canonical form as
// FormatEndpoint writes it, any other host lower-cased (ASCII letters only).
std::string FormatHostPort(std::string_view host, std::uint16_t port);

// "ipv4" for an IPv4 or IPv4-mapped literal, "ipv6" for another IPv6 literal, "dns" for
// anything else (the empty text included). `host` carries no brackets and no port.
std::string_view FamilyOfHost(std::string_view host);
// "ipv4" or "ipv6" as above.
std::string_view FamilyOf(const IpAddr& ip);

// A numeric endpoint: an address and a port (0 allowed, as for "any port").
// Thread-safety: a plain value.
struct Endpoint {
  IpAddr ip;
  std::uint16_t port = 0;

  // Parses "a.b.c.d:port" or "[ipv6]:port". The host must be an IP literal ("invalid IP
  // address %q" otherwise), brackets only around IPv6 literals, the port as ParsePort.
  static Result<Endpoint> Parse(std::string_view text);
  static std::optional<Endpoint> FromSockaddr(const sockaddr* sa, socklen_t len);

  // FormatEndpoint(ip, port).
  std::string String() const { return FormatEndpoint(ip, port); }
  // See IpAddr::ToSockaddr.
  socklen_t ToSockaddr(sockaddr_storage* out) const { return ip.ToSockaddr(port, out); }

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend std::strong_ordering operator<=>(const Endpoint&, const Endpoint&) = default;
};

}  // namespace marlix::net

template <>
struct std::hash<marlix::net::Endpoint> {
  std::size_t operator()(const marlix::net::Endpoint& e) const noexcept {
    return e.ip.Hash() ^ (std::size_t{e.port} * 0x9e3779b97f4a7c15ULL);
  }
};
