// The node's public endpoint per address family, as the pool learns it: the port mapping,
// the peers' votes on "Remote-IP", the last single report, the interfaces' addresses and
// the address confirmed in the last run.
//
// IPv4: the UPnP mapping's external endpoint when it is public, else the address that at
// least two peers report, with the listening port. IPv6: once the stable local address has
// been looked up (the listener opened an IPv6 port, or a dial left from a public IPv6
// address), that address; the peers can then only confirm it. Before that, the peers'
// consensus.
//
// What pongs, handshakes and query hits announce (Advertised) is the best address known,
// as the deployed clients announce theirs: the confirmed endpoint; else the address the
// last reporting peer saw (for IPv6 only until the stable local address is looked up);
// else, for IPv4, a public address an interface holds, then the address confirmed in the
// last run. A wrong guess costs a peer one failed dial; announcing nothing costs every
// answer and every pong.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/conn.h"
#include "net/endpoint.h"
#include "net/ip.h"
#include "peers/public_endpoint.h"

namespace marlix::peers {

// An advertised endpoint and where it came from ("UPnP", "peer consensus",
// "local interface", "peer report").
struct sourcedEndpoint {
  net::Endpoint endpoint;
  std::string source;
};

}  // namespace marlix::peers

namespace marlix::peers::detail {

// How long an interface look-up of the IPv4 address is trusted.
inline constexpr Duration kLocalIPv4RecheckInterval = std::chrono::seconds(60);

// Thread-safety: every method is safe from any thread. mu_ is a leaf lock: nothing is
// called while it is held. The ExternalEndpoint and LocalIPv6Provider callbacks (and the
// adapter look-up that replaces the latter) run before it is taken, log records are written
// after it is released, and the pool takes it without holding any lock of its own.
class EndpointVotes {
 public:
  struct Config {
    int listen_port = 0;        // the node's one listening port; outside 1..65535 none is known
    bool ipv6_allowed = false;  // the network mode allows IPv6
    // The UPnP mapping's external endpoint; may be empty.
    std::function<std::optional<net::Endpoint>()> external_endpoint;
    // The stable local IPv6 address; empty: the machine's adapters are read.
    std::function<std::optional<net::IpAddr>()> local_ipv6;
    Logger logger;
    // A public IPv4 address of a local interface; empty: none is guessed.
    std::function<std::optional<net::IpAddr>()> local_ipv4 = nullptr;
    // The IPv4 address the peers confirmed in the last run; "" when none.
    std::string remembered_ipv4 = {};
    // Told each IPv4 address the peers newly confirm (the core keeps it for the next run).
    // Called with no lock held, on the reporting session's thread; may be empty.
    std::function<void(const std::string& ip)> on_ipv4_confirmed = nullptr;
  };
  explicit EndpointVotes(Config cfg) : cfg_(std::move(cfg)) {}
  EndpointVotes(const EndpointVotes&) = delete;
  EndpointVotes& operator=(const EndpointVotes&) = delete;

  // The confirmed endpoint of `family` ("ipv4" or "ipv6", trimmed, any case): the public
  // mapping, the consensus or the stable local address; nothing for another family.
  std::optional<sourcedEndpoint> Public(std::string_view family) const;
  // Public, else the last peer report of the family with source "peer report" (IPv6 only
  // while no stable local address is managed), else for IPv4 the interface's public
  // address ("local interface") and the last run's ("previous run"), on the listening port.
  std::optional<sourcedEndpoint> Advertised(std::string_view family) const;

  // `voter` (the reporting peer: an endpoint text or an IP) saw us at `reported`
  // ("Remote-IP"). Votes count per host: the voter's IP when it has one, so one host on
  // two links (dialled and dialling, or again from a new port) votes once. Blank voters
  // and reports that are no public address are ignored.
  void ObservePublicIP(std::string_view voter, std::string_view reported);
  // A dial left through `conn`: looks the stable local IPv6 address up when it left from a
  // public IPv6 address (the connection's own address may be a temporary one).
  void ObserveLocalIPv6(const net::Conn& conn);
  // Looks the stable local IPv6 address up and makes it the IPv6 endpoint (withdrawing a
  // stable address that is gone); whether one is in use.
  bool RefreshStableLocalIPv6();

  bool ValidListenPort() const { return cfg_.listen_port >= 1 && cfg_.listen_port <= 65535; }

 private:
  std::optional<sourcedEndpoint> publicLocked(std::string_view family,
                                              const std::optional<net::Endpoint>& mapped) const
      REQUIRES(mu_);
  // Keeps the public form of an address (publicIPv4 or publicIPv6), or nothing.
  using AddressCheck = std::optional<net::IpAddr> (*)(const net::IpAddr&);
  // `address` on the listening port with `source`, when the port is valid and the address
  // parses and passes `check`.
  std::optional<sourcedEndpoint> onListenPort(std::string_view address, AddressCheck check,
                                              std::string_view source) const;
  std::optional<net::IpAddr> stableInboundIPv6Candidate() const;
  // The external endpoint when `family` is IPv4 and a mapping callback is set.
  std::optional<net::Endpoint> mappedFor(std::string_view family) const;
  // The interface's public IPv4 address, looked up at most once per
  // kLocalIPv4RecheckInterval (interfaces rarely change; pongs ask often).
  std::optional<net::IpAddr> localIPv4() const;

  const Config cfg_;

  mutable Mutex mu_;
  // Guarded by mu_. Votes are never removed.
  std::string public_ip_ GUARDED_BY(mu_);
  std::string public_ip_source_ GUARDED_BY(mu_);
  PublicIPVotes public_ip_votes_ GUARDED_BY(mu_);
  std::string public_ip_reported_
      GUARDED_BY(mu_);  // the last IPv4 address a peer reported, "" before any
  std::string public_ipv6_ GUARDED_BY(mu_);
  std::string public_ipv6_source_ GUARDED_BY(mu_);
  PublicIPVotes public_ipv6_votes_ GUARDED_BY(mu_);
  std::string public_ipv6_reported_ GUARDED_BY(mu_);
  std::string stable_local_ipv6_ GUARDED_BY(mu_);
  bool stable_ipv6_managed_ GUARDED_BY(mu_) = false;
  // The last interface look-up and when it ran (steady clock); unset before the first.
  mutable std::optional<net::IpAddr> local_ipv4_ GUARDED_BY(mu_);
  mutable std::optional<SteadyTime> local_ipv4_at_ GUARDED_BY(mu_);
};

}  // namespace marlix::peers::detail
