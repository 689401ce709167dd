// The rules behind the node's own public endpoint: which addresses the node may advertise as
// its own, how the peers' reports of its address are read and counted, and which local IPv6
// address is stable enough to advertise.
//
// The pool's test for its own address is the handshake's announce rule
// (gnutella::announceableIP), deliberately looser than the host store's (isPublicAddress in
// address.h): it keeps the IPv4 documentation and benchmark ranges, because an address the
// peers see us at is worth announcing even when it looks unusual, while the store never
// dials such hosts.
//
// Thread-safety: every function is pure and safe from any thread; a PublicIPVotes map is
// guarded by its owner (the pool's `mu`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "net/ip.h"

namespace marlix::peers {

// Where an advertised endpoint came from.
inline constexpr std::string_view kEndpointSourceUPnP = "UPnP";
inline constexpr std::string_view kEndpointSourcePeerConsensus = "peer consensus";
inline constexpr std::string_view kEndpointSourceLocalInterface = "local interface";
// An address only one peer has reported so far: announced in pongs, handshakes and query
// hits, never taken as the public endpoint.
inline constexpr std::string_view kEndpointSourcePeerReport = "peer report";
// The address the peers confirmed in the last run, announced until this run learns one.
inline constexpr std::string_view kEndpointSourcePreviousRun = "previous run";

// Distinct peers that must report the same address before the node believes it: one peer
// alone could be wrong (a proxy, a NAT64 gateway) or lying.
inline constexpr std::size_t kPublicIPQuorum = 2;

// Exposed for tests and the pool's endpoint methods.

// The 4-byte form of `ip` when it is IPv4 (or IPv4-mapped) and may be advertised as the
// node's own address (gnutella::announceableIP): not loopback (127/8), private (10/8,
// 172.16/12, 192.168/16), unspecified, multicast (224/4), link-local (169.254/16) or shared
// (100.64/10). The documentation and benchmark ranges pass.
std::optional<net::IpAddr> publicIPv4(const net::IpAddr& ip);

// `ip` when it is a true IPv6 address (no IPv4 form) that may be advertised as the node's
// own (gnutella::announceableIP): not loopback, fc00::/7, unspecified, multicast, fe80::/10
// or 2001:db8::/32.
std::optional<net::IpAddr> publicIPv6(const net::IpAddr& ip);

// A peer's report of the address it sees us at, as a public IP and its family.
struct RemotePublicIP {
  std::string ip;      // canonical text, IPv4 dotted
  std::string family;  // "ipv4" or "ipv6"
};

// Reads a "Remote-IP" value: trimmed; the host part when it splits into host and port,
// else the whole text; trimmed again and stripped of square brackets; then an address
// passing publicIPv4 (family "ipv4", the IPv4-mapped form written dotted) or publicIPv6
// (family "ipv6"). Nothing for anything else.
std::optional<RemotePublicIP> parseRemotePublicIP(std::string_view reported);

// The peers' reports of one family: for each reported IP text, the distinct voters (the
// reporting sessions' table addresses) that reported it. Never shrinks during the pool's
// life, so a voter that later reports another address still counts for both.
using PublicIPVotes = std::unordered_map<std::string, std::unordered_set<std::string>>;

// Records that `voter` reported `ip` and returns how many distinct voters reported `ip`
// so far. The same voter reporting again is counted once.
std::size_t addPublicIPVote(PublicIPVotes& votes, const std::string& ip, const std::string& voter);

// One IPv6 address of a local network interface, as the platform lists it.
struct AdapterAddress {
  std::uint32_t metric = 0;           // the interface's IPv6 metric: lower is preferred
  std::uint32_t interface_index = 0;  // the interface's index
  net::IpAddr ip;
  bool up = false;         // the interface is operationally up
  bool preferred = false;  // duplicate address detection passed and the address is not
                           // deprecated, so it may be used for new connections
  bool temporary = false;  // a temporary privacy address, replaced every few hours
};

// The stable local IPv6 address to advertise: among the addresses on up interfaces that
// pass publicIPv6, are preferred and are not temporary (a privacy address would change
// under the peers that learned it), the one with the lowest metric, then the lowest
// interface index, then the lowest address text. Nothing when none qualifies.
std::optional<net::IpAddr> selectStableLocalIPv6(std::span<const AdapterAddress> addresses);

}  // namespace marlix::peers
