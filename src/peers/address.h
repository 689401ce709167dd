// The canonical endpoint text under which the host store keys its records, and the rule for
// addresses learned from the network.
//
// Every endpoint the store, the pool and the host-cache readers keep passes through
// normalizeAddress, so one host never appears twice under two spellings ("1.2.3.4:06346",
// "[::ffff:1.2.3.4]:6346" and " 1.2.3.4:6346 " are all "1.2.3.4:6346").
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/ip.h"

namespace marlix::peers {

// Exposed for the store, the pool and the host-cache readers.

// The canonical endpoint text of `address`:
//  - trimmed and split into host and port ("host:port" or "[host]:port"); a missing port,
//    too many colons or a misplaced bracket is refused with an error naming the fault;
//  - the port a decimal integer (a leading sign allowed) from 1 to 65535, written back in
//    plain decimal, else "port must be between 1 and 65535";
//  - the host trimmed of white space and of "[" and "]" at both ends; empty: "host is empty";
//  - a numeric host (dotted-quad IPv4 without leading zeros, or IPv6 with an optional
//    non-empty zone after "%") in canonical text: IPv4-mapped addresses as plain IPv4,
//    IPv6 lower-case RFC 5952 with the zone kept;
//  - with `learned`, a host name is refused ("learned host is not a numeric IP address")
//    and so is an address that fails isPublicAddress ("learned address is not public");
//    without it a host name is lower-cased and kept.
// The result is "host:port", or "[host]:port" when the host holds a colon.
Result<std::string> normalizeAddress(std::string_view address, bool learned);

// "ipv4" for a numeric IPv4 or IPv4-mapped host, "ipv6" for another numeric host, "dns"
// for a host name, and "" when the text does not split into host and port or the host is
// empty. The port is not checked.
std::string addressFamily(std::string_view address);

// Whether a host learned from the network may be kept and dialled. False for addresses
// that are not global unicast (unspecified, broadcast, loopback, multicast, link-local
// unicast), private ones (10/8, 172.16/12, 192.168/16, fc00::/7), the shared space
// 100.64.0.0/10, the documentation ranges (192.0.2/24, 198.51.100/24, 203.0.113/24,
// 2001:db8::/32), the benchmark range 198.18.0.0/15, and also for the rest of 0.0.0.0/8
// ("this network", never a destination) and 240.0.0.0/4 (reserved, refused by routers and
// by most stacks), since a host there can never be reached. IPv4-mapped addresses are
// judged as IPv4.
bool isPublicAddress(const net::IpAddr& ip);

}  // namespace marlix::peers
