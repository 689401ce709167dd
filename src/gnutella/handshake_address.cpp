/*
 * Turns address text into canonical IP text and decides which addresses may be announced. A failed
 * parse becomes an empty string, so callers test for empty instead of handling an error.
 * announcedEndpoint goes through validPublicIPString, which asks announceableIP, so the refusal
 * rule stands in one place.
 */
#include "gnutella/handshake_address.h"

#include <optional>
#include <string>

#include "net/address.h"
#include "net/conn.h"
#include "net/endpoint.h"

namespace marlix::gnutella {
namespace {

constexpr net::AddressFlags kNeverAnnounced = net::kAddrLoopback | net::kAddrPrivate |
                                              net::kAddrUnspecified | net::kAddrMulticast |
                                              net::kAddrLinkLocalUnicast;

}  // namespace

std::string remoteIPFromAddress(std::string_view address) {
  std::optional<net::IpAddr> ip = net::IPOfAddress(address);
  return ip ? ip->String() : std::string();
}

std::string remoteIP(const net::Conn& conn) {
  return remoteIPFromAddress(conn.RemoteEndpoint().String());
}

bool isCGNATIPv4(const net::IpAddr& ip) { return ip.Is4() && ip.IsCGNAT(); }

bool announceableIP(const net::IpAddr& ip) {
  const net::AddressFlags flags = net::ClassifyAddress(ip);
  // 2001:db8::/32 is the only documentation range refused: the IPv4 ones are announced.
  const net::AddressFlags refused =
      kNeverAnnounced | ((flags & net::kAddrIPv4) ? net::kAddrShared : net::kAddrDocumentation);
  return (flags & refused) == 0;
}

std::string validPublicIPString(std::string_view text) {
  std::optional<net::IpAddr> ip = net::IpAddr::Parse(net::TrimHost(text));
  if (!ip || !announceableIP(*ip)) return {};
  return ip->String();
}

std::string announcedEndpoint(std::string_view public_ip, int listen_port) {
  if (listen_port <= 0) return {};
  std::string ip = validPublicIPString(public_ip);
  if (ip.empty()) return {};
  return net::JoinHostPort(ip, std::to_string(listen_port));
}

}  // namespace marlix::gnutella
