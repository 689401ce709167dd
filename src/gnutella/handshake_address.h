// The addresses a handshake carries: the remote IP as this node sees it ("Remote-IP") and the
// public address it announces for itself ("Listen-IP", "X-My-Address").
//
// Thread-safety: every function is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "net/ip.h"

namespace marlix::net {
class Conn;
}  // namespace marlix::net

namespace marlix::gnutella {

// The IP of an address text ("1.2.3.4:6346", "[2001:db8::1]:6346" or a bare IP), as
// net::IPOfAddress reads it, in canonical text: IPv4-mapped addresses as dotted IPv4; text
// that is no IP gives "".
std::string remoteIPFromAddress(std::string_view address);

// remoteIPFromAddress of the connection's remote endpoint.
std::string remoteIP(const net::Conn& conn);

// Whether `ip` is IPv4 (or IPv4-mapped) in the shared address space 100.64.0.0/10.
bool isCGNATIPv4(const net::IpAddr& ip);

// Whether this node may announce `ip` as its own address (and the pool take it as its public
// one). Refused: for IPv4 and IPv4-mapped addresses loopback, private, unspecified,
// multicast, link-local unicast and 100.64.0.0/10; for IPv6 loopback, fc00::/7, unspecified,
// multicast, link-local unicast and 2001:db8::/32. Looser than the host store's rule for
// learned addresses on purpose: the IPv4 documentation and benchmark ranges, 0.0.0.0/8 and
// 240.0.0.0/4 are accepted, since an address the peers see us at is worth announcing even
// when it looks unusual.
bool announceableIP(const net::IpAddr& ip);

// The canonical text of `ip` (trimmed, square brackets removed) when announceableIP accepts
// it, else "".
std::string validPublicIPString(std::string_view ip);

// The endpoint announced in "Listen-IP" and "X-My-Address": the accepted IP, ":" and the
// port ("[ip]:port" for IPv6), or "" when the IP is refused or the port is not above 0.
std::string announcedEndpoint(std::string_view public_ip, int listen_port);

}  // namespace marlix::gnutella
