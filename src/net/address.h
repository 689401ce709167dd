// Addresses as hosts are written in endpoints, headers and ban lists, and the one
// classification of IP addresses that every "may this address be used" rule is built on.
//
// A component's rule ("public", "announceable", "reportable") is a named function at its call
// site that refuses a set of these flags; the flags are the only place a range is written.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/ip.h"

namespace marlix::net {

// The ranges an address lies in. An IPv4-mapped address is classified as the IPv4 address
// it maps, so both forms of one host carry the same flags.
using AddressFlags = std::uint32_t;
inline constexpr AddressFlags kAddrIPv4 = 1u << 0;         // IPv4 or IPv4-mapped
inline constexpr AddressFlags kAddrUnspecified = 1u << 1;  // 0.0.0.0, ::
inline constexpr AddressFlags kAddrLoopback = 1u << 2;     // 127/8, ::1
inline constexpr AddressFlags kAddrPrivate = 1u << 3;      // 10/8, 172.16/12, 192.168/16, fc00::/7
inline constexpr AddressFlags kAddrMulticast = 1u << 4;    // 224/4, ff00::/8
inline constexpr AddressFlags kAddrLinkLocalUnicast = 1u << 5;      // 169.254/16, fe80::/10
inline constexpr AddressFlags kAddrLinkLocalMulticast = 1u << 6;    // 224.0.0/24, ffX2::/16
inline constexpr AddressFlags kAddrShared = 1u << 7;                // 100.64/10 (carrier NAT)
inline constexpr AddressFlags kAddrDocumentation = 1u << 8;         // 192.0.2/24, 198.51.100/24,
                                                                    // 203.0.113/24, 2001:db8::/32
inline constexpr AddressFlags kAddrBenchmark = 1u << 9;             // 198.18/15
inline constexpr AddressFlags kAddrBroadcast = 1u << 10;            // 255.255.255.255
inline constexpr AddressFlags kAddrThisNetwork = 1u << 11;          // 0/8, 0.0.0.0 included
inline constexpr AddressFlags kAddrProtocolAssignments = 1u << 12;  // 192.0.0/24
inline constexpr AddressFlags kAddrReserved = 1u << 13;             // 240/4, broadcast included

// The addresses that are not global unicast: no host can be reached at them from another
// network (IpAddr::IsGlobalUnicast).
inline constexpr AddressFlags kAddrNotGlobalUnicast =
    kAddrUnspecified | kAddrBroadcast | kAddrLoopback | kAddrMulticast | kAddrLinkLocalUnicast;

// Every flag that holds for `ip`.
AddressFlags ClassifyAddress(const IpAddr& ip);

// `text` without every "[" and "]" at either end.
std::string_view StripBrackets(std::string_view text);
// `text` trimmed of white space, then StripBrackets: how a host is read from what people and
// peers write (" [2001:db8::1] ", "[1.2.3.4]").
std::string_view TrimHost(std::string_view text);

// An IP literal with an optional IPv6 zone ("fe80::1%eth0").
struct ZonedIP {
  IpAddr ip;
  std::string zone;  // without the "%"; empty when there is none

  // The address's text (IpAddr::String) and "%<zone>" when there is one.
  std::string String() const;
};

// Parses an IPv4 literal, or an IPv6 literal with an optional non-empty zone after "%". A
// text whose first separator is "." is IPv4 and takes no zone. An IPv4-mapped address comes
// back in its 4-byte form and without its zone: it names the IPv4 host, for which a zone
// means nothing. Nothing for anything else (no brackets, no blanks, no host names).
std::optional<ZonedIP> ParseZonedIP(std::string_view text);

// The IP an address text names: the text trimmed; its host part when it splits into host
// and port, else the whole text; then TrimHost and IpAddr::Parse (no zone). Nothing when
// that is no IP literal.
std::optional<IpAddr> IPOfAddress(std::string_view address);

}  // namespace marlix::net
