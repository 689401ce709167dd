/*
 * Turns the kernel's interface list into a plain vector and picks one public IPv4 address from it.
 * The listing half filters only on the address family and missing fields. The rules for what
 * qualifies and which address wins work on the vector alone, so they run without a real interface.
 */
#include "peers/local_ipv4.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "peers/address.h"

namespace marlix::peers {

std::optional<net::IpAddr> selectLocalPublicIPv4(std::span<const LocalIPv4Address> addresses) {
  const LocalIPv4Address* best = nullptr;
  std::string best_text;
  for (const LocalIPv4Address& a : addresses) {
    if (!a.up || a.loopback || !a.ip.Is4() || !isPublicAddress(a.ip)) continue;
    std::string text = a.ip.Unmap().String();
    if (best == nullptr ||
        std::tie(a.interface_name, text) < std::tie(best->interface_name, best_text)) {
      best = &a;
      best_text = std::move(text);
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->ip.Unmap();
}

std::optional<net::IpAddr> discoverLocalPublicIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<LocalIPv4Address> addresses;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
      continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // s_addr is in network byte order, so bytes[0] is the first octet on any host.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
    LocalIPv4Address& out = addresses.emplace_back();
    out.interface_name = a->ifa_name;
    out.ip = net::IpAddr::V4(bytes[0], bytes[1], bytes[2], bytes[3]);
    out.up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
    out.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
  }
  ::freeifaddrs(list);
  return selectLocalPublicIPv4(addresses);
}

}  // namespace marlix::peers
