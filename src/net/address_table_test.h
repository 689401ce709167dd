// The one table of addresses that every address classification is tested against.
//
// Each row is an address as written, its canonical text and the classification flags that
// hold for it (ClassifyAddress; IsGlobalUnicast as one more trait). Tests of a "may this address be
// used / announced / stored" rule walk this same table and state their expected answer per row as a
// function of these traits (or by listing the rows they accept), so every rule sees the same edge
// cases: the first and last address of each range, IPv4-mapped forms and the special addresses.
#pragma once

#include <string_view>

#include "net/address.h"

namespace marlix::net::testdata {

// The classification flags of net/address.h under short names, and one trait that is no
// range: the answer of IpAddr::IsGlobalUnicast.
inline constexpr unsigned kIs4 = kAddrIPv4;  // IPv4 or IPv4-mapped
inline constexpr unsigned kUnspecified = kAddrUnspecified;
inline constexpr unsigned kLoopback = kAddrLoopback;
inline constexpr unsigned kPrivate = kAddrPrivate;
inline constexpr unsigned kMulticast = kAddrMulticast;
inline constexpr unsigned kLinkLocalUnicast = kAddrLinkLocalUnicast;
inline constexpr unsigned kLinkLocalMulticast = kAddrLinkLocalMulticast;
inline constexpr unsigned kCGNAT = kAddrShared;
inline constexpr unsigned kDocumentation = kAddrDocumentation;
inline constexpr unsigned kBenchmark = kAddrBenchmark;
inline constexpr unsigned kBroadcast = kAddrBroadcast;
inline constexpr unsigned kThisNetwork = kAddrThisNetwork;
inline constexpr unsigned kProtocolAssignments = kAddrProtocolAssignments;
inline constexpr unsigned kReserved = kAddrReserved;
inline constexpr unsigned kGlobalUnicast = 1u << 31;

struct AddressRow {
  std::string_view text;       // as parsed
  std::string_view canonical;  // IpAddr::String()
  unsigned traits;             // the flags ClassifyAddress gives, and kGlobalUnicast
};

inline constexpr unsigned k4G = kIs4 | kGlobalUnicast;
inline constexpr unsigned k6G = kGlobalUnicast;

// clang-format off
inline constexpr AddressRow kAddressTable[] = {
    // IPv4: special addresses and 0.0.0.0/8
    {"0.0.0.0", "0.0.0.0", kIs4 | kUnspecified | kThisNetwork},
    {"0.1.2.3", "0.1.2.3", k4G | kThisNetwork},
    {"0.255.255.255", "0.255.255.255", k4G | kThisNetwork},
    {"1.0.0.0", "1.0.0.0", k4G},
    {"8.8.8.8", "8.8.8.8", k4G},
    // 10.0.0.0/8
    {"9.255.255.255", "9.255.255.255", k4G},
    {"10.0.0.0", "10.0.0.0", k4G | kPrivate},
    {"10.255.255.255", "10.255.255.255", k4G | kPrivate},
    {"11.0.0.0", "11.0.0.0", k4G},
    {"11.0.0.1", "11.0.0.1", k4G},  // the lab network
    // 100.64.0.0/10
    {"100.63.255.255", "100.63.255.255", k4G},
    {"100.64.0.0", "100.64.0.0", k4G | kCGNAT},
    {"100.127.255.255", "100.127.255.255", k4G | kCGNAT},
    {"100.128.0.0", "100.128.0.0", k4G},
    // 127.0.0.0/8
    {"126.255.255.255", "126.255.255.255", k4G},
    {"127.0.0.0", "127.0.0.0", kIs4 | kLoopback},
    {"127.0.0.1", "127.0.0.1", kIs4 | kLoopback},
    {"127.255.255.255", "127.255.255.255", kIs4 | kLoopback},
    {"128.0.0.0", "128.0.0.0", k4G},
    // 169.254.0.0/16
    {"169.253.255.255", "169.253.255.255", k4G},
    {"169.254.0.0", "169.254.0.0", kIs4 | kLinkLocalUnicast},
    {"169.254.255.255", "169.254.255.255", kIs4 | kLinkLocalUnicast},
    {"169.255.0.0", "169.255.0.0", k4G},
    // 172.16.0.0/12
    {"172.15.255.255", "172.15.255.255", k4G},
    {"172.16.0.0", "172.16.0.0", k4G | kPrivate},
    {"172.31.255.255", "172.31.255.255", k4G | kPrivate},
    {"172.32.0.0", "172.32.0.0", k4G},
    // 192.0.0.0/24
    {"191.255.255.255", "191.255.255.255", k4G},
    {"192.0.0.0", "192.0.0.0", k4G | kProtocolAssignments},
    {"192.0.0.8", "192.0.0.8", k4G | kProtocolAssignments},
    {"192.0.0.255", "192.0.0.255", k4G | kProtocolAssignments},
    {"::ffff:192.0.0.170", "192.0.0.170", k4G | kProtocolAssignments},
    {"192.0.1.0", "192.0.1.0", k4G},
    // 192.0.2.0/24
    {"192.0.1.255", "192.0.1.255", k4G},
    {"192.0.2.0", "192.0.2.0", k4G | kDocumentation},
    {"192.0.2.255", "192.0.2.255", k4G | kDocumentation},
    {"192.0.3.0", "192.0.3.0", k4G},
    // 192.168.0.0/16
    {"192.167.255.255", "192.167.255.255", k4G},
    {"192.168.0.0", "192.168.0.0", k4G | kPrivate},
    {"192.168.255.255", "192.168.255.255", k4G | kPrivate},
    {"192.169.0.0", "192.169.0.0", k4G},
    // 198.18.0.0/15
    {"198.17.255.255", "198.17.255.255", k4G},
    {"198.18.0.0", "198.18.0.0", k4G | kBenchmark},
    {"198.19.255.255", "198.19.255.255", k4G | kBenchmark},
    {"198.20.0.0", "198.20.0.0", k4G},
    // 198.51.100.0/24
    {"198.51.99.255", "198.51.99.255", k4G},
    {"198.51.100.0", "198.51.100.0", k4G | kDocumentation},
    {"198.51.100.255", "198.51.100.255", k4G | kDocumentation},
    {"198.51.101.0", "198.51.101.0", k4G},
    // 203.0.113.0/24
    {"203.0.112.255", "203.0.112.255", k4G},
    {"203.0.113.0", "203.0.113.0", k4G | kDocumentation},
    {"203.0.113.7", "203.0.113.7", k4G | kDocumentation},
    {"203.0.113.255", "203.0.113.255", k4G | kDocumentation},
    {"203.0.114.0", "203.0.114.0", k4G},
    // 224.0.0.0/4 and 224.0.0.0/24
    {"223.255.255.255", "223.255.255.255", k4G},
    {"224.0.0.0", "224.0.0.0", kIs4 | kMulticast | kLinkLocalMulticast},
    {"224.0.0.251", "224.0.0.251", kIs4 | kMulticast | kLinkLocalMulticast},
    {"224.0.0.255", "224.0.0.255", kIs4 | kMulticast | kLinkLocalMulticast},
    {"224.0.1.0", "224.0.1.0", kIs4 | kMulticast},
    {"239.255.255.255", "239.255.255.255", kIs4 | kMulticast},
    // 240.0.0.0/4 and broadcast
    {"239.255.255.254", "239.255.255.254", kIs4 | kMulticast},
    {"240.0.0.0", "240.0.0.0", k4G | kReserved},
    {"240.0.0.1", "240.0.0.1", k4G | kReserved},
    {"255.255.255.254", "255.255.255.254", k4G | kReserved},
    {"255.255.255.255", "255.255.255.255", kIs4 | kBroadcast | kReserved},

    // IPv4-mapped IPv6: classified and written as IPv4
    {"::ffff:0.0.0.0", "0.0.0.0", kIs4 | kUnspecified | kThisNetwork},
    {"::ffff:8.8.8.8", "8.8.8.8", k4G},
    {"::FFFF:1.2.3.4", "1.2.3.4", k4G},
    {"::ffff:0102:0304", "1.2.3.4", k4G},
    {"::ffff:1:2", "0.1.0.2", k4G | kThisNetwork},
    {"0:0:0:0:0:ffff:10.1.2.3", "10.1.2.3", k4G | kPrivate},
    {"::ffff:100.64.0.1", "100.64.0.1", k4G | kCGNAT},
    {"::ffff:127.0.0.1", "127.0.0.1", kIs4 | kLoopback},
    {"::ffff:169.254.1.1", "169.254.1.1", kIs4 | kLinkLocalUnicast},
    {"::ffff:192.0.2.1", "192.0.2.1", k4G | kDocumentation},
    {"::ffff:198.18.0.1", "198.18.0.1", k4G | kBenchmark},
    {"::ffff:224.0.0.1", "224.0.0.1", kIs4 | kMulticast | kLinkLocalMulticast},
    {"::ffff:255.255.255.255", "255.255.255.255", kIs4 | kBroadcast | kReserved},

    // IPv6: special addresses and the ::/96 neighbourhood (not mapped)
    {"::", "::", kUnspecified},
    {"::1", "::1", kLoopback},
    {"::2", "::2", k6G},
    {"::1.2.3.4", "::102:304", k6G},
    {"::ffff", "::ffff", k6G},
    {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", k6G},
    {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", k6G},
    {"100::", "100::", k6G},
    // RFC 5952 text
    {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", k6G},
    {"1:0:0:2:0:0:0:3", "1:0:0:2::3", k6G},
    {"0:0:1:0:0:0:0:0", "0:0:1::", k6G},
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", k6G},
    // 2001:db8::/32
    {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", k6G},
    {"2001:db8::", "2001:db8::", k6G | kDocumentation},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", k6G | kDocumentation},
    {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", k6G | kDocumentation},
    {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
     k6G | kDocumentation},
    {"2001:db9::", "2001:db9::", k6G},
    {"2a0b:1a6::1", "2a0b:1a6::1", k6G},  // the lab network
    {"2606:4700:4700::1111", "2606:4700:4700::1111", k6G},
    // fc00::/7
    {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", k6G},
    {"fc00::", "fc00::", k6G | kPrivate},
    {"fd12:3456:789a:1::1", "fd12:3456:789a:1::1", k6G | kPrivate},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
     k6G | kPrivate},
    {"fe00::", "fe00::", k6G},
    // fe80::/10
    {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", k6G},
    {"fe80::", "fe80::", kLinkLocalUnicast},
    {"fe80::1", "fe80::1", kLinkLocalUnicast},
    {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
     kLinkLocalUnicast},
    {"fec0::1", "fec0::1", k6G},
    // ff00::/8 and ffX2::/16
    {"ff00::", "ff00::", kMulticast},
    {"ff01::1", "ff01::1", kMulticast},
    {"ff02::1", "ff02::1", kMulticast | kLinkLocalMulticast},
    {"ff12::1", "ff12::1", kMulticast | kLinkLocalMulticast},
    {"ff05::2", "ff05::2", kMulticast},
    {"ff0e::1", "ff0e::1", kMulticast},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
     kMulticast},
};
// clang-format on

}  // namespace marlix::net::testdata
