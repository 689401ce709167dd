// Default settings of the host-cache clients, in one place. The core copies them into its
// configuration, where the user's settings may replace every one of them.
//
// The endpoints are placeholders under the reserved top-level domain "invalid" (RFC 2606)
// until the project settles on the caches it trusts: such names never resolve, so a node
// built with the defaults sends nothing to a host cache. Tests never use these values;
// they run their own caches on loopback.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace marlix::peers {

// Web host caches: three answering the classic host-file request (client code, version,
// hostfile=1), one serving a plain list of IPv4 endpoints ("/list4"), which the pool
// leaves out in network mode "ipv6".
inline constexpr std::array<std::string_view, 4> kDefaultHTTPBootstrapURLs = {
    "http://gwc1.marlix-hostcache.invalid/gwc?client=MRLX&version=0.1&hostfile=1",
    "http://gwc2.marlix-hostcache.invalid/gwc?client=MRLX&version=0.1&hostfile=1",
    "http://gwc3.marlix-hostcache.invalid/gwc?client=MRLX&version=0.1&hostfile=1",
    "http://hosts.marlix-hostcache.invalid/list4",
};
// Bounds one URL's whole exchange, redirects and body included.
inline constexpr std::chrono::seconds kDefaultHTTPBootstrapTimeout{20};
inline constexpr int kDefaultHTTPBootstrapMaxHosts = 500;
inline constexpr std::int64_t kDefaultHTTPBootstrapMaxBytes = 131072;

// UDP host caches, "host:port".
inline constexpr std::array<std::string_view, 9> kDefaultUDPHostCaches = {
    "uhc1.marlix-hostcache.invalid:6346", "uhc2.marlix-hostcache.invalid:6346",
    "uhc3.marlix-hostcache.invalid:6346", "uhc4.marlix-hostcache.invalid:6346",
    "uhc5.marlix-hostcache.invalid:6346", "uhc6.marlix-hostcache.invalid:6346",
    "uhc7.marlix-hostcache.invalid:6346", "uhc8.marlix-hostcache.invalid:6346",
    "uhc9.marlix-hostcache.invalid:6346",
};
// Bounds one whole UDP Fetch; each cache gets its share (36 s over 9 caches: 4 s each).
inline constexpr std::chrono::seconds kDefaultUDPBootstrapTimeout{36};
inline constexpr int kDefaultUDPBootstrapMaxAttempts = 9;
inline constexpr int kDefaultUDPBootstrapMaxHosts = 500;
// Per cache address: a cache that floods us is cut off after this many datagrams or bytes.
inline constexpr int kDefaultUDPBootstrapMaxDatagrams = 128;
inline constexpr std::int64_t kDefaultUDPBootstrapMaxBytes = 131072;

}  // namespace marlix::peers
