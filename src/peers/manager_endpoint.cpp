// The node's public endpoint per address family.
//
// IPv4: the UPnP mapping's external endpoint when it is public, else the address that at
// least two peers report in "Remote-IP", with the listening port. IPv6: once the stable
// local address has been looked up (the listener opened an IPv6 port, or a dial left from a
// public IPv6 address), that address; the peers can then only confirm it. Before that, the
// peers' consensus.
//
// Until an IPv4 endpoint is confirmed, pongs and handshakes announce the address the
// last reporting peer saw (AdvertisedEndpointForFamily); for IPv6 only until the stable
// local address is looked up.
//
// Everything is under mu_. The ExternalEndpoint callback runs under mu_ (the port-mapping
// manager takes only its own read lock); the local address look-up runs without it.

#include <string>

#include "base/text.h"
#include "peers/local_ipv6.h"
#include "peers/manager.h"
#include "peers/public_endpoint.h"

namespace marlix::peers {
namespace {

bool validListenPort(int port) { return port >= 1 && port <= 65535; }

}  // namespace

std::optional<sourcedEndpoint> Manager::publicEndpointLocked(std::string_view family) const {
  const std::string f = AsciiToLower(TrimSpace(family));
  if (f == net::kFamilyIPv4) {
    if (cfg_.ExternalEndpoint) {
      if (std::optional<net::Endpoint> mapped = cfg_.ExternalEndpoint(); mapped) {
        // A private external address means a second NAT in front of the gateway: the
        // mapping does not make the node reachable, so the peers' view wins.
        std::optional<net::IpAddr> ip = publicIPv4(mapped->ip);
        if (ip && mapped->port != 0) {
          return sourcedEndpoint{net::Endpoint{*ip, mapped->port},
                                 std::string(kEndpointSourceUPnP)};
        }
      }
    }
    if (!validListenPort(cfg_.ListenPort)) return std::nullopt;
    std::optional<net::IpAddr> parsed = net::IpAddr::Parse(public_ip_);
    if (!parsed) return std::nullopt;
    std::optional<net::IpAddr> ip = publicIPv4(*parsed);
    if (!ip) return std::nullopt;
    return sourcedEndpoint{net::Endpoint{*ip, static_cast<std::uint16_t>(cfg_.ListenPort)},
                           public_ip_source_};
  }
  if (f == net::kFamilyIPv6) {
    if (!validListenPort(cfg_.ListenPort)) return std::nullopt;
    std::optional<net::IpAddr> parsed = net::IpAddr::Parse(public_ipv6_);
    if (!parsed) return std::nullopt;
    std::optional<net::IpAddr> ip = publicIPv6(*parsed);
    if (!ip) return std::nullopt;
    return sourcedEndpoint{net::Endpoint{*ip, static_cast<std::uint16_t>(cfg_.ListenPort)},
                           public_ipv6_source_};
  }
  return std::nullopt;
}

std::optional<sourcedEndpoint> Manager::advertisedEndpointLocked(std::string_view family) const {
  if (std::optional<sourcedEndpoint> confirmed = publicEndpointLocked(family)) return confirmed;
  if (!validListenPort(cfg_.ListenPort)) return std::nullopt;
  const std::string f = AsciiToLower(TrimSpace(family));
  std::optional<net::IpAddr> ip;
  if (f == net::kFamilyIPv4) {
    if (auto parsed = net::IpAddr::Parse(public_ip_reported_)) ip = publicIPv4(*parsed);
  } else if (f == net::kFamilyIPv6 && !stable_ipv6_managed_) {
    if (auto parsed = net::IpAddr::Parse(public_ipv6_reported_)) ip = publicIPv6(*parsed);
  }
  if (!ip) return std::nullopt;
  return sourcedEndpoint{net::Endpoint{*ip, static_cast<std::uint16_t>(cfg_.ListenPort)},
                         std::string(kEndpointSourcePeerReport)};
}

std::optional<net::Endpoint> Manager::AdvertisedEndpointForFamily(std::string_view family) const {
  std::lock_guard lock(mu_);
  std::optional<sourcedEndpoint> found = advertisedEndpointLocked(family);
  if (!found) return std::nullopt;
  return found->endpoint;
}

std::optional<net::Endpoint> Manager::AdvertisedEndpoint() const {
  return AdvertisedEndpointForFamily(net::kFamilyIPv4);
}

std::optional<net::Endpoint> Manager::PublicEndpointForFamily(std::string_view family) const {
  std::lock_guard lock(mu_);
  std::optional<sourcedEndpoint> found = publicEndpointLocked(family);
  if (!found) return std::nullopt;
  return found->endpoint;
}

std::optional<net::Endpoint> Manager::PublicEndpoint() const {
  return PublicEndpointForFamily(net::kFamilyIPv4);
}

void Manager::observePublicIP(std::string_view voter, std::string_view reported) {
  std::optional<RemotePublicIP> parsed = parseRemotePublicIP(reported);
  const std::string who(TrimSpace(voter));
  if (!parsed || who.empty()) return;

  const bool ipv6 = parsed->family == net::kFamilyIPv6;
  std::size_t agreeing = 0;
  {
    std::lock_guard lock(mu_);
    agreeing = addPublicIPVote(ipv6 ? public_ipv6_votes_ : public_ip_votes_, parsed->ip, who);
    (ipv6 ? public_ipv6_reported_ : public_ip_reported_) = parsed->ip;
    if (agreeing < kPublicIPQuorum) return;
    if (ipv6) {
      // Once the stable local address is managed, the peers may confirm it but never
      // replace it: a peer's view of a privacy or NAT66 address is not where we listen.
      if (stable_ipv6_managed_ && stable_local_ipv6_ != parsed->ip) return;
      if (public_ipv6_ == parsed->ip && public_ipv6_source_ == kEndpointSourcePeerConsensus) {
        return;
      }
      public_ipv6_ = parsed->ip;
      public_ipv6_source_ = std::string(kEndpointSourcePeerConsensus);
    } else {
      if (public_ip_ == parsed->ip) return;
      public_ip_ = parsed->ip;
      public_ip_source_ = std::string(kEndpointSourcePeerConsensus);
    }
  }
  logger_.Info(ipv6 ? "public IPv6 Gnutella endpoint verified by backbone peers"
                    : "public IPv4 Gnutella endpoint verified by backbone peers",
               {{"ip", parsed->ip}, {"port", cfg_.ListenPort}, {"agreeing_peers", agreeing}});
}

void Manager::observeLocalIPv6(const net::Conn& conn) {
  if (!mode_.AllowsIPv6()) return;
  // The connection only triggers the look-up: the address it left from may be a
  // temporary one, which is never advertised.
  if (!publicIPv6(conn.LocalEndpoint().ip)) return;
  refreshStableLocalIPv6();
}

std::optional<net::IpAddr> Manager::stableInboundIPv6Candidate() const {
  std::optional<net::IpAddr> ip =
      cfg_.LocalIPv6Provider ? cfg_.LocalIPv6Provider() : discoverLocalPublicIPv6();
  if (!ip) return std::nullopt;
  return publicIPv6(*ip);
}

bool Manager::refreshStableLocalIPv6() {
  const std::optional<net::IpAddr> candidate = stableInboundIPv6Candidate();
  const std::string text = candidate ? candidate->String() : std::string();

  std::string previous_stable;
  std::string previous_public;
  std::string previous_source;
  bool withdrawn = false;
  {
    std::lock_guard lock(mu_);
    previous_stable = stable_local_ipv6_;
    previous_public = public_ipv6_;
    previous_source = public_ipv6_source_;
    stable_ipv6_managed_ = true;
    stable_local_ipv6_ = text;
    if (candidate) {
      if (!(public_ipv6_ == text && public_ipv6_source_ == kEndpointSourcePeerConsensus)) {
        public_ipv6_ = text;
        public_ipv6_source_ = std::string(kEndpointSourceLocalInterface);
      }
    } else if (!previous_stable.empty() && previous_stable == previous_public) {
      public_ipv6_.clear();
      public_ipv6_source_.clear();
      withdrawn = true;
    }
  }

  if (candidate) {
    const bool unchanged = previous_stable == text && previous_public == text &&
                           (previous_source == kEndpointSourceLocalInterface ||
                            previous_source == kEndpointSourcePeerConsensus);
    if (!unchanged) {
      logger_.Info("stable public IPv6 Gnutella endpoint selected from local interface",
                   {{"ip", text}, {"port", cfg_.ListenPort}});
    }
    return true;
  }
  if (withdrawn) {
    logger_.Info("stable public IPv6 Gnutella endpoint is no longer available",
                 {{"previous_ip", previous_stable}, {"port", cfg_.ListenPort}});
  }
  return false;
}

bool Manager::BootstrapLocalIPv6() {
  // Only a node that can be reached needs an inbound IPv6 address.
  if (!cfg_.AcceptInbound && !IsUltrapeer()) return false;
  if (!mode_.AllowsIPv6()) return false;
  if (!validListenPort(cfg_.ListenPort)) return false;
  return refreshStableLocalIPv6();
}

}  // namespace marlix::peers
