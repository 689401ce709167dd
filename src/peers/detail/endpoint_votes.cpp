/*
 * Decides which address and port the node presents as its own, separately for IPv4 and IPv6. Peer
 * reports enter through ObservePublicIP, where enough agreeing hosts turn an address into the
 * confirmed one, and RefreshStableLocalIPv6 puts the machine's own IPv6 address in the same place.
 * Public reads only confirmed state, while Advertised goes on to weaker sources when that gives
 * nothing. Callbacks, interface look-ups and logging stay outside mu_, so methods gather their
 * input first, lock to read or change state, and report afterwards.
 */
#include "peers/detail/endpoint_votes.h"

#include <string>

#include "base/mutex.h"
#include "base/text.h"
#include "peers/local_ipv6.h"

namespace marlix::peers::detail {
namespace {

// Both sides of a family comparison depend on this form: " IPv4 " and "ipv4" must select the same
// state.
std::string familyOf(std::string_view family) { return AsciiToLower(TrimSpace(family)); }

// One vote per host: the IP of an endpoint text or a bare IP, else the trimmed text (a
// host name).
std::string voterKey(std::string_view voter) {
  const std::string_view text = TrimSpace(voter);
  std::string host(text);
  // A bare IP has no port to split off, so on failure the whole text stays as the host.
  if (auto hp = net::SplitHostPort(text)) host = std::move(hp->host);
  // Handles a bracketed IPv6 address without a port. The size test comes first because front() and
  // back() are undefined on an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (auto ip = net::IpAddr::Parse(host)) return ip->Unmap().String();
  // A blank voter comes out as an empty key, which ObservePublicIP rejects.
  return std::string(text);
}

}  // namespace

// Runs the mapping callback, so it must be called before mu_ is taken. Public and Advertised both
// fetch the mapping first and hand it to publicLocked.
std::optional<net::Endpoint> EndpointVotes::mappedFor(std::string_view family) const {
  if (!cfg_.external_endpoint || familyOf(family) != net::kFamilyIPv4) return std::nullopt;
  return cfg_.external_endpoint();
}

std::optional<sourcedEndpoint> EndpointVotes::publicLocked(
    std::string_view family, const std::optional<net::Endpoint>& mapped) const {
  const std::string f = familyOf(family);
  if (f == net::kFamilyIPv4) {
    if (mapped) {
      // A private external address means a second NAT in front of the gateway: the
      // mapping does not make the node reachable, so the peers' view wins.
      std::optional<net::IpAddr> ip = publicIPv4(mapped->ip);
      if (ip && mapped->port != 0) {
        return sourcedEndpoint{net::Endpoint{*ip, mapped->port}, std::string(kEndpointSourceUPnP)};
      }
    }
    return onListenPort(public_ip_, publicIPv4, public_ip_source_);
  }
  if (f == net::kFamilyIPv6) return onListenPort(public_ipv6_, publicIPv6, public_ipv6_source_);
  return std::nullopt;
}

std::optional<sourcedEndpoint> EndpointVotes::onListenPort(std::string_view address,
                                                           AddressCheck check,
                                                           std::string_view source) const {
  // The port is checked first because listen_port is an int: the cast below would silently cut a
  // value outside 16 bits.
  if (!ValidListenPort()) return std::nullopt;
  std::optional<net::IpAddr> parsed = net::IpAddr::Parse(address);
  if (!parsed) return std::nullopt;
  std::optional<net::IpAddr> ip = check(*parsed);
  if (!ip) return std::nullopt;
  return sourcedEndpoint{net::Endpoint{*ip, static_cast<std::uint16_t>(cfg_.listen_port)},
                         std::string(source)};
}

std::optional<sourcedEndpoint> EndpointVotes::Public(std::string_view family) const {
  const std::optional<net::Endpoint> mapped = mappedFor(family);
  MutexLock lock(mu_);
  return publicLocked(family, mapped);
}

std::optional<sourcedEndpoint> EndpointVotes::Advertised(std::string_view family) const {
  const std::optional<net::Endpoint> mapped = mappedFor(family);
  // onListenPort refuses everything in this state, so publicLocked can return a mapping or
  // nothing, and the weaker sources below are never reached.
  if (!ValidListenPort()) {
    // Only a mapping carries a port of its own.
    MutexLock lock(mu_);
    return publicLocked(family, mapped);
  }
  const std::string f = familyOf(family);
  // Casts without a check, which holds only because an invalid listening port has already returned
  // above.
  const auto on_port = [this](const net::IpAddr& ip, std::string_view source) {
    return sourcedEndpoint{net::Endpoint{ip, static_cast<std::uint16_t>(cfg_.listen_port)},
                           std::string(source)};
  };
  {
    // The scope must end before localIPv4 is called: that method takes mu_ itself and may run a
    // callback.
    MutexLock lock(mu_);
    if (std::optional<sourcedEndpoint> confirmed = publicLocked(family, mapped)) return confirmed;
    std::optional<net::IpAddr> ip;
    if (f == net::kFamilyIPv4) {
      if (auto parsed = net::IpAddr::Parse(public_ip_reported_)) ip = publicIPv4(*parsed);
    } else if (f == net::kFamilyIPv6 && !stable_ipv6_managed_) {
      // After the stable address has been looked up, a single peer's IPv6 report is no longer
      // used, even if the look-up found nothing.
      if (auto parsed = net::IpAddr::Parse(public_ipv6_reported_)) ip = publicIPv6(*parsed);
    }
    if (ip) return on_port(*ip, kEndpointSourcePeerReport);
  }
  // IPv6 and unknown families stop here, as the two remaining sources are IPv4 only.
  if (f != net::kFamilyIPv4) return std::nullopt;
  if (std::optional<net::IpAddr> local = localIPv4()) {
    if (std::optional<net::IpAddr> ip = publicIPv4(*local))
      return on_port(*ip, kEndpointSourceLocalInterface);
  }
  // The remembered text goes through the same public check as the others, so a private or
  // unreadable value is passed over.
  if (auto parsed = net::IpAddr::Parse(TrimSpace(cfg_.remembered_ipv4))) {
    if (std::optional<net::IpAddr> ip = publicIPv4(*parsed))
      return on_port(*ip, kEndpointSourcePreviousRun);
  }
  return std::nullopt;
}

// Two threads that find the result stale may both run the look-up. Each stores what it found and
// the later store stays.
std::optional<net::IpAddr> EndpointVotes::localIPv4() const {
  if (!cfg_.local_ipv4) return std::nullopt;
  const SteadyTime now = std::chrono::steady_clock::now();
  {
    MutexLock lock(mu_);
    // A look-up that found nothing is cached as well, which is why the time is kept apart from the
    // address: an empty result is also returned for the full interval.
    if (local_ipv4_at_ && now - *local_ipv4_at_ < kLocalIPv4RecheckInterval) return local_ipv4_;
  }
  // Outside the lock: the look-up asks the kernel.
  std::optional<net::IpAddr> found = cfg_.local_ipv4();
  MutexLock lock(mu_);
  local_ipv4_ = found;
  local_ipv4_at_ = now;
  return found;
}

void EndpointVotes::ObservePublicIP(std::string_view voter, std::string_view reported) {
  std::optional<RemotePublicIP> parsed = parseRemotePublicIP(reported);
  const std::string who = voterKey(voter);
  if (!parsed || who.empty()) return;

  const bool ipv6 = parsed->family == net::kFamilyIPv6;
  std::size_t agreeing = 0;
  {
    MutexLock lock(mu_);
    // The vote and the last report are stored before the quorum test, so Advertised can use an
    // address that only one peer has named so far.
    agreeing = addPublicIPVote(ipv6 ? public_ipv6_votes_ : public_ip_votes_, parsed->ip, who);
    (ipv6 ? public_ipv6_reported_ : public_ip_reported_) = parsed->ip;
    if (agreeing < kPublicIPQuorum) return;
    if (ipv6) {
      // Once the stable local address is managed, the peers may confirm it but never
      // replace it: a peer's view of a privacy or NAT66 address is not where we listen.
      if (stable_ipv6_managed_ && stable_local_ipv6_ != parsed->ip) return;
      // The source is compared too: when the local interface already supplied this address,
      // reaching the quorum changes its source to peer consensus.
      if (public_ipv6_ == parsed->ip && public_ipv6_source_ == kEndpointSourcePeerConsensus) {
        return;
      }
      public_ipv6_ = parsed->ip;
      public_ipv6_source_ = std::string(kEndpointSourcePeerConsensus);
    } else {
      // Further votes for the confirmed address stop here, so the log record and the callback
      // below come once per change, not once per report.
      if (public_ip_ == parsed->ip) return;
      public_ip_ = parsed->ip;
      public_ip_source_ = std::string(kEndpointSourcePeerConsensus);
    }
  }
  cfg_.logger.Info(ipv6 ? "public IPv6 Gnutella endpoint verified by backbone peers"
                        : "public IPv4 Gnutella endpoint verified by backbone peers",
                   {{"ip", parsed->ip}, {"port", cfg_.listen_port}, {"agreeing_peers", agreeing}});
  if (!ipv6 && cfg_.on_ipv4_confirmed) cfg_.on_ipv4_confirmed(parsed->ip);
}

void EndpointVotes::ObserveLocalIPv6(const net::Conn& conn) {
  if (!cfg_.ipv6_allowed) return;
  // The connection only triggers the look-up: the address it left from may be a
  // temporary one, which is never advertised.
  if (!publicIPv6(conn.LocalEndpoint().ip)) return;
  RefreshStableLocalIPv6();
}

std::optional<net::IpAddr> EndpointVotes::stableInboundIPv6Candidate() const {
  std::optional<net::IpAddr> ip = cfg_.local_ipv6 ? cfg_.local_ipv6() : discoverLocalPublicIPv6();
  if (!ip) return std::nullopt;
  return publicIPv6(*ip);
}

bool EndpointVotes::RefreshStableLocalIPv6() {
  const std::optional<net::IpAddr> candidate = stableInboundIPv6Candidate();
  const std::string text = candidate ? candidate->String() : std::string();

  std::string previous_stable;
  std::string previous_public;
  std::string previous_source;
  bool withdrawn = false;
  {
    MutexLock lock(mu_);
    // Old values are copied under the lock so that the decision to log can be made after it is
    // released.
    previous_stable = stable_local_ipv6_;
    previous_public = public_ipv6_;
    previous_source = public_ipv6_source_;
    // Set even when no candidate was found. The stored stable address is then empty, so no peer
    // report can equal it and ObservePublicIP leaves the IPv6 endpoint alone.
    stable_ipv6_managed_ = true;
    stable_local_ipv6_ = text;
    if (candidate) {
      // An address the peers have already confirmed keeps that source. Anything else is replaced
      // by the candidate.
      if (!(public_ipv6_ == text && public_ipv6_source_ == kEndpointSourcePeerConsensus)) {
        public_ipv6_ = text;
        public_ipv6_source_ = std::string(kEndpointSourceLocalInterface);
      }
    } else if (!previous_stable.empty() && previous_stable == previous_public) {
      // Reached only when the published address is the stable one that has gone. A different
      // address, won earlier by consensus, stays in place.
      public_ipv6_.clear();
      public_ipv6_source_.clear();
      withdrawn = true;
    }
  }

  if (candidate) {
    // Repeated refreshes that find the same address are silent. Only a new address, or one
    // replacing a different published address, is logged.
    const bool unchanged = previous_stable == text && previous_public == text &&
                           (previous_source == kEndpointSourceLocalInterface ||
                            previous_source == kEndpointSourcePeerConsensus);
    if (!unchanged) {
      cfg_.logger.Info("stable public IPv6 Gnutella endpoint selected from local interface",
                       {{"ip", text}, {"port", cfg_.listen_port}});
    }
    return true;
  }
  if (withdrawn) {
    cfg_.logger.Info("stable public IPv6 Gnutella endpoint is no longer available",
                     {{"previous_ip", previous_stable}, {"port", cfg_.listen_port}});
  }
  return false;
}

}  // namespace marlix::peers::detail
