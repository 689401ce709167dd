// Which gateway we are willing to talk to, and this host's address toward it.
//
// A gateway is only trusted when every URL it hands us names it by its own numeric
// address, and that address is on the local network: an SSDP answer can come from any
// host on the segment, and a description or redirect could otherwise steer our HTTP
// requests to arbitrary hosts (inside the LAN or out on the Internet).
//
// Thread-safety: free functions without shared state; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "net/ip.h"

namespace marlix::nat {

// Decides whether a gateway address may be used.
using GatewayAddressRule = bool (*)(const net::IpAddr& ip);

// The rule in production: private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local
// unicast (169.254/16, fe80::/10).
bool IsLocalGatewayAddress(const net::IpAddr& ip);

// Exposed for tests and sibling code in nat/.

// True only when `url` parses, its scheme is "http" (any case), its host is written as a
// numeric IP address (never a name, nor a number form that only a URL parser turns into
// an address), that address equals `device_ip` and `rule` accepts it.
bool safeUPnPLocation(std::string_view url, const net::IpAddr& device_ip,
                      GatewayAddressRule rule = IsLocalGatewayAddress);

// This host's address on the route to the gateway: the local address of a UDP socket
// connected to `device_ip` port 1900 (connecting sends nothing). Errors: "determine LAN
// address: <cause>", "could not determine LAN address".
Result<net::IpAddr> localIPForGateway(const net::IpAddr& device_ip);

}  // namespace marlix::nat
