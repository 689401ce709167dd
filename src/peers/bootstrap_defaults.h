// Built-in host caches and seeds, and the default settings of the host-cache clients, in
// one place. The core copies them into its configuration, where the user's settings may
// replace every one of them.
//
// The host caches are public Gnutella caches known to answer in late 2026 (December 2026).
// Caches come and go: when one stops answering, the clients move on to the next, and the
// list here is what to revise. Tests never use these endpoints to dial: they run their own
// caches on loopback or in the lab.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace marlix::peers {

// Web host caches (GWebCache), each asked for its classic host file (client code, version,
// hostfile=1). Known to answer in December 2026.
inline constexpr std::array<std::string_view, 3> kDefaultHTTPBootstrapURLs = {
    "http://midian.jayl.de/g2/bazooka.php?client=MRLX&version=0.1&hostfile=1",
    "http://bj.ddns.net/beacon/gwc.php?client=MRLX&version=0.1&hostfile=1",
    "http://gweb3.4octets.co.uk/gwc.php?client=MRLX&version=0.1&hostfile=1",
};
// Host fragments of the built-in web caches above: their host file lists IPv4 addresses
// only, so in network mode "ipv6" the pool leaves every URL holding one of them out.
inline constexpr std::array<std::string_view, 3> kIPv4OnlyHTTPBootstrapFragments = {
    "midian.jayl.de/g2/bazooka.php",
    "bj.ddns.net/beacon/gwc.php",
    "gweb3.4octets.co.uk/gwc.php",
};
// Bounds one URL's whole exchange, redirects and body included.
inline constexpr std::chrono::seconds kDefaultHTTPBootstrapTimeout{20};
inline constexpr int kDefaultHTTPBootstrapMaxHosts = 500;
inline constexpr std::int64_t kDefaultHTTPBootstrapMaxBytes = 131072;

// UDP host caches, "host:port". Known to answer in December 2026.
inline constexpr std::array<std::string_view, 6> kDefaultUDPHostCaches = {
    "useast.gnutella.dyslexicfish.net:3558", "uswest.gnutella.dyslexicfish.net:3558",
    "uk.gnutella.dyslexicfish.net:3558",     "au.gnutella.dyslexicfish.net:3558",
    "1.uhc.gtk-gnutella.nl:19104",           "2.uhc.gtk-gnutella.nl:4876",
};
// Bounds one whole UDP Fetch; each cache gets its share (36 s over 6 caches: 6 s each).
inline constexpr std::chrono::seconds kDefaultUDPBootstrapTimeout{36};
// Every built-in cache is asked in one Fetch.
inline constexpr int kDefaultUDPBootstrapMaxAttempts =
    static_cast<int>(kDefaultUDPHostCaches.size());
inline constexpr int kDefaultUDPBootstrapMaxHosts = 500;
// Per cache address: a cache that floods us is cut off after this many datagrams or bytes.
inline constexpr int kDefaultUDPBootstrapMaxDatagrams = 128;
inline constexpr std::int64_t kDefaultUDPBootstrapMaxBytes = 131072;

// Numeric ultrapeer addresses ("ip:port") put in front of the seeds of a clean host cache.
// Only addresses known to run a Gnutella ultrapeer belong here, and none could be confirmed
// as of December 2026, so the list is empty: a fresh node starts from the host caches above,
// the user's seed file and the configured seeds. Whoever reports the built-in seeds counts
// this list.
inline constexpr std::array<std::string_view, 0> kBuiltInBootstrapSeeds = {};

}  // namespace marlix::peers
