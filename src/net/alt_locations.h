// Addresses peers may be sent to, and the alternate locations peers exchange in "X-Alt"
// headers: the public-address rule, and the reader that turns announced locations into
// canonical endpoint texts.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip.h"

namespace marlix::net {

// Port given to an alternate location that names none.
inline constexpr std::uint16_t kDefaultGnutellaPort = 6346;

// Refuses 0.0.0.0/8, loopback, private, link-local, multicast, 100.64.0.0/10,
// 192.0.0.0/24, the three documentation blocks and 198.18.0.0/15; accepts 240.0.0.0/4 and
// the broadcast address. Refuses an address in the 16-byte form.
bool IsPublicIPv4(const IpAddr& ip);
// Refuses every IPv4-mapped address, ::, ::1, fc00::/7, fe80::/10, ff00::/8 and
// 2001:db8::/32; refuses an address in the 4-byte form.
bool IsPublicIPv6(const IpAddr& ip);
// IPv4 (4-byte form) to IsPublicIPv4, anything else to IsPublicIPv6.
bool IsPublicIP(const IpAddr& ip);
// The public-address rule on "ip:port" / "[ipv6]:port" text: a numeric host that passes
// IsPublicIP and a port from 1 to 65535.
bool IsPublicEndpoint(std::string_view endpoint);

// The canonical endpoint text of one item ("ip", "ip:port", "[ipv6]", "[ipv6]:port", bare
// IPv6, or an http(s) URL of one of them), or "" when unusable. Host names are never
// accepted. An IPv4-mapped address keeps its IPv6 form ("[::ffff:1.2.3.4]:6346").
std::string NormalizeAlternateEndpoint(std::string_view item);
// Endpoint texts of the alternate locations in every value (items separated by ","),
// public ones only unless `allow_private`, no repeats ignoring case, at most `limit`.
std::vector<std::string> ParseAlternateLocations(const std::vector<std::string>& values,
                                                 bool allow_private, int limit);

}  // namespace marlix::net
