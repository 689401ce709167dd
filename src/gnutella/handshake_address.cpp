#include "gnutella/handshake_address.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "net/endpoint.h"

namespace marlix::gnutella {
namespace {

std::optional<net::IpAddr> parseBracketed(std::string_view text) {
  text = TrimSpace(text);
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return net::IpAddr::Parse(text);
}

}  // namespace

std::string remoteIPFromAddress(std::string_view address) {
  std::string host(address);
  if (auto hp = net::SplitHostPort(address)) host = std::move(hp->host);
  std::optional<net::IpAddr> ip = parseBracketed(host);
  return ip ? ip->String() : std::string();
}

std::string remoteIP(const net::Conn& conn) {
  return remoteIPFromAddress(conn.RemoteEndpoint().String());
}

bool isCGNATIPv4(const net::IpAddr& ip) { return ip.Is4() && ip.IsCGNAT(); }

std::string validPublicIPString(std::string_view text) {
  std::optional<net::IpAddr> ip = parseBracketed(text);
  if (!ip) return {};
  bool refused = ip->IsLoopback() || ip->IsPrivate() || ip->IsUnspecified() || ip->IsMulticast() ||
                 ip->IsLinkLocalUnicast();
  if (ip->Is4()) {
    refused = refused || isCGNATIPv4(*ip);
  } else {
    // 2001:db8::/32 is the only documentation range of IPv6.
    refused = refused || ip->IsDocumentation();
  }
  return refused ? std::string() : ip->String();
}

std::string announcedEndpoint(std::string_view public_ip, int listen_port) {
  if (listen_port <= 0) return {};
  std::string ip = validPublicIPString(public_ip);
  if (ip.empty()) return {};
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, listen_port);
  return fmt::format("{}:{}", ip, listen_port);
}

}  // namespace marlix::gnutella
