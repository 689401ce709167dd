/*
 * Reduces a peer text to one canonical IP, the counting key, and an endpoint rebuilt from that IP
 * and the port.
 */
#include "protection/peer_identity.h"

#include "base/text.h"
#include "net/address.h"
#include "net/endpoint.h"
#include "net/ip.h"

namespace marlix::protection {

std::optional<PeerIdentity> directPeerIdentity(std::string_view peer) {
  std::string_view rest = TrimSpace(peer);
  if (rest.starts_with(kLeafLabelPrefix)) rest.remove_prefix(kLeafLabelPrefix.size());
  auto split = net::SplitHostPort(rest);
  if (!split) return std::nullopt;
  auto ip = net::IpAddr::Parse(net::TrimHost(split->host));
  if (!ip) return std::nullopt;
  const net::IpAddr addr = ip->Unmap();
  if (addr.IsUnspecified()) return std::nullopt;
  PeerIdentity id;
  id.ip = addr.String();
  id.endpoint = net::JoinHostPort(id.ip, split->port);
  return id;
}

}  // namespace marlix::protection
