// The IPv6 addresses of this machine's network interfaces, read from Linux, for choosing a
// stable public IPv6 address to advertise (selectStableLocalIPv6 in public_endpoint.h).
//
// Sources, all of the calling thread's network namespace:
//  - /proc/thread-self/net/if_inet6: every IPv6 address with its interface and its kernel
//    flags (temporary, tentative, optimistic, deprecated, failed duplicate detection);
//  - /proc/thread-self/net/ipv6_route: the metric of each interface's IPv6 default route;
//  - getifaddrs: which interfaces are operationally up (IFF_UP and IFF_RUNNING).
// An interface's metric is the lowest metric of its usable IPv6 default routes (route up,
// not a reject route), so the address on the interface that outbound traffic prefers wins;
// an interface without one gets kNoDefaultRouteMetric and sorts after every interface that
// has one, but stays eligible (a host on an isolated network still has a stable address).
//
// Thread-safety: every function is safe from any thread; none keeps state.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "net/ip.h"
#include "peers/public_endpoint.h"

namespace marlix::peers {

// Metric of an interface that has no IPv6 default route.
inline constexpr std::uint32_t kNoDefaultRouteMetric = std::numeric_limits<std::uint32_t>::max();

// Largest interface address list read: far above any real host, it only stops a runaway read.
inline constexpr std::size_t kMaxIfInet6Bytes = 4 * 1024 * 1024;

// Exposed for tests.

// One line of /proc/net/if_inet6.
struct IfInet6Entry {
  net::IpAddr ip;
  std::uint32_t interface_index = 0;
  std::uint32_t prefix_length = 0;
  std::uint32_t scope = 0;
  std::uint32_t flags = 0;  // IFA_F_* of <linux/if_addr.h>
  std::string interface_name;
};

// Parses the text of /proc/net/if_inet6: one address a line as 32 hexadecimal digits, then
// the interface index, prefix length, scope and flags in hexadecimal and the interface
// name, separated by blanks. Empty lines are skipped. A malformed line fails the whole
// text with "line <n>: <why>".
Result<std::vector<IfInet6Entry>> parseIfInet6(std::string_view text);

// Interface name to the lowest metric of its usable IPv6 default routes.
using DefaultRouteMetrics = std::unordered_map<std::string, std::uint32_t>;

// Reads one line of /proc/net/ipv6_route (destination, its prefix length, source, its
// prefix length, next hop, metric, reference count, use count and flags in hexadecimal,
// then the interface name) and, when it is a default route (::/0) that is up and not a
// reject route, lowers the interface's metric in `metrics`. A malformed line is an error;
// an empty one is skipped.
Result<> addIPv6DefaultRoute(std::string_view line, DefaultRouteMetrics& metrics);

// addIPv6DefaultRoute over every line of `text`; errors as "line <n>: <why>".
Result<DefaultRouteMetrics> parseIPv6DefaultRouteMetrics(std::string_view text);

// Joins the kernel's lists into adapter addresses: the metric from `metrics`
// (kNoDefaultRouteMetric when absent), up when the interface is in `running`, preferred
// when none of the tentative, optimistic, failed-detection and deprecated flags is set,
// temporary when the temporary flag is set.
std::vector<AdapterAddress> adapterAddressesOf(std::span<const IfInet6Entry> entries,
                                               const DefaultRouteMetrics& metrics,
                                               const std::unordered_set<std::string>& running);

// The IPv6 addresses of the calling thread's network namespace. A machine without IPv6
// (no if_inet6 file) has none; a failed read or an unreadable list is an error.
Result<std::vector<AdapterAddress>> ListLocalIPv6Addresses();

// The stable public IPv6 address of this machine: selectStableLocalIPv6 over
// ListLocalIPv6Addresses; nothing when the lookup fails.
std::optional<net::IpAddr> discoverLocalPublicIPv6();

}  // namespace marlix::peers
