// The node's public endpoint per address family: the pool's face of its endpoint room
// (detail/endpoint_votes.h), which the sessions feed with what the peers report.

#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers {

std::optional<net::Endpoint> Manager::AdvertisedEndpointForFamily(std::string_view family) const {
  std::optional<sourcedEndpoint> found = endpoint_.Advertised(family);
  if (!found) return std::nullopt;
  return found->endpoint;
}

std::optional<net::Endpoint> Manager::AdvertisedEndpoint() const {
  return AdvertisedEndpointForFamily(net::kFamilyIPv4);
}

std::optional<net::Endpoint> Manager::PublicEndpointForFamily(std::string_view family) const {
  std::optional<sourcedEndpoint> found = endpoint_.Public(family);
  if (!found) return std::nullopt;
  return found->endpoint;
}

std::optional<net::Endpoint> Manager::PublicEndpoint() const {
  return PublicEndpointForFamily(net::kFamilyIPv4);
}

void Manager::ObserveAddressReport(std::string_view voter, std::string_view reported) {
  endpoint_.ObservePublicIP(voter, reported);
}

bool Manager::BootstrapLocalIPv6() {
  // Only a node that can be reached needs an inbound IPv6 address.
  if (!cfg_.AcceptInbound && !IsUltrapeer()) return false;
  if (!mode_.AllowsIPv6()) return false;
  if (!endpoint_.ValidListenPort()) return false;
  return endpoint_.RefreshStableLocalIPv6();
}

}  // namespace marlix::peers
