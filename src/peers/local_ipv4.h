// The public IPv4 address a network interface of this machine holds, for a node that has
// no better idea of its own address yet (no peer has reported it, no port mapping): a host
// with a public address on its interface is usually reachable there, and a wrong guess in
// a pong or a query hit costs a peer one failed dial.
//
// Thread-safety: every function is safe from any thread; none keeps state.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "net/ip.h"

namespace marlix::peers {

// One IPv4 address of a local interface, as getifaddrs lists it.
struct LocalIPv4Address {
  std::string interface_name;
  net::IpAddr ip;
  bool up = false;        // the interface is up and running
  bool loopback = false;  // a loopback interface
};

// Exposed for tests. The address to guess from: among the addresses of interfaces that are
// up and not loopback, those that a peer could dial (isPublicAddress: private, shared,
// documentation and benchmark ranges are not), the lowest by interface name, then by
// address text. Nothing when none qualifies.
std::optional<net::IpAddr> selectLocalPublicIPv4(std::span<const LocalIPv4Address> addresses);

// The public IPv4 address of this machine's interfaces in the calling thread's network
// namespace (selectLocalPublicIPv4 over getifaddrs); nothing when there is none or the
// interfaces cannot be listed.
std::optional<net::IpAddr> discoverLocalPublicIPv4();

}  // namespace marlix::peers
