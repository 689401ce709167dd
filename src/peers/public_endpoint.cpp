/*
 * Decides which IP addresses count as this node's public ones: it filters by family and
 * announceability, turns an address reported by a remote into text plus family, tallies votes per
 * address, and picks one local IPv6 address. Both the report parser and the local choice rest on
 * the same family filters.
 */
#include "peers/public_endpoint.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "gnutella/handshake_address.h"
#include "net/address.h"
#include "net/endpoint.h"

namespace marlix::peers {

std::optional<net::IpAddr> publicIPv4(const net::IpAddr& ip) {
  if (!ip.Is4() || !gnutella::announceableIP(ip)) return std::nullopt;
  return ip.Unmap();
}

std::optional<net::IpAddr> publicIPv6(const net::IpAddr& ip) {
  if (ip.Is4() || !gnutella::announceableIP(ip)) return std::nullopt;
  return ip;
}

std::optional<RemotePublicIP> parseRemotePublicIP(std::string_view reported) {
  std::optional<net::IpAddr> ip = net::IPOfAddress(reported);
  if (!ip) return std::nullopt;
  // The two filters split on Is4, so at most one accepts an address.
  if (auto v4 = publicIPv4(*ip)) return RemotePublicIP{v4->String(), std::string(net::kFamilyIPv4)};
  if (auto v6 = publicIPv6(*ip)) return RemotePublicIP{v6->String(), std::string(net::kFamilyIPv6)};
  return std::nullopt;
}

// The first vote for an ip creates its entry. A voter who named another ip earlier stays counted
// there too.
std::size_t addPublicIPVote(PublicIPVotes& votes, const std::string& ip, const std::string& voter) {
  auto& voters = votes[ip];
  voters.insert(voter);
  return voters.size();
}

std::optional<net::IpAddr> selectStableLocalIPv6(std::span<const AdapterAddress> addresses) {
  struct Taken {
    std::uint32_t metric;
    std::uint32_t interface_index;
    std::string text;
    net::IpAddr ip;
  };
  std::vector<Taken> taken;
  for (const AdapterAddress& a : addresses) {
    // Temporary addresses get replaced over time, so they would not give a stable choice.
    if (!a.up || !a.preferred || a.temporary) continue;
    if (!publicIPv6(a.ip)) continue;
    taken.push_back({a.metric, a.interface_index, a.ip.String(), a.ip});
  }
  // With no candidates min_element would return end(), which must not be dereferenced.
  if (taken.empty()) return std::nullopt;
  auto best = std::min_element(taken.begin(), taken.end(), [](const Taken& x, const Taken& y) {
    // Lowest metric wins, then lowest interface index: metric 10 on interface 7 beats metric 25 on
    // interface 3. The text settles remaining ties, so the order of the input doesn't matter.
    return std::tie(x.metric, x.interface_index, x.text) <
           std::tie(y.metric, y.interface_index, y.text);
  });
  return best->ip;
}

}  // namespace marlix::peers
