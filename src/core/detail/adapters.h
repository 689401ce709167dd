// The thin adapters through which the core binds one component to another's interface:
// the peer pool serves the ultrapeer server (Backbone and its four optional operations), the
// search service (Sender, DynamicSender, LastHopTargeter), the GUESS client (HostSource),
// the sharing engine (EndpointProvider) and the census (CensusPeerPool, CensusLinks); the
// GUESS client serves the search service. No component includes another; only the core
// includes them all.
//
// Thread-safety: as the wrapped components' own operations. Each adapter holds what it
// wraps by shared_ptr, so a worker holding an adapter keeps its component alive.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "census/publication.h"
#include "census/state.h"
#include "guess/client.h"
#include "guess/host_source.h"
#include "peers/manager.h"
#include "search/service_sender.h"
#include "sharing/query_hit.h"
#include "ultrapeer/backbone.h"
#include "ultrapeer/server.h"

namespace marlix::core::detail {

class PoolBackbone final : public ultrapeer::Backbone,
                           public ultrapeer::InboundUltrapeerAcceptor,
                           public ultrapeer::LocalIPv6Bootstrapper,
                           public ultrapeer::FamilyEndpointSource,
                           public ultrapeer::RedirectSource,
                           public ultrapeer::AddressReportSink {
 public:
  explicit PoolBackbone(std::shared_ptr<peers::Manager> pool) : pool_(std::move(pool)) {}

  std::vector<std::string> ProvenAddresses(int n) override { return pool_->ProvenAddresses(n); }
  // Leaf handshakes and pongs to leaves announce the advertised endpoint, which holds the
  // address one peer reported until two confirm it.
  std::optional<net::Endpoint> PublicEndpoint() override { return pool_->AdvertisedEndpoint(); }
  Result<int> PublishInterUltrapeerQRP(std::vector<gnutella::Message> messages) override {
    peers::FanOutOutcome out = pool_->PublishInterUltrapeerQRP(messages);
    if (out.error) return Fail(*out.error);
    return out.sent;
  }
  std::vector<std::string> QueryRoutingTargets(const gnutella::QueryRouting& routing,
                                               std::uint8_t ttl, std::string_view except,
                                               int n) override {
    return pool_->QueryRoutingTargets(routing, ttl, except, n);
  }
  ultrapeer::RouteQueryResult RouteQueryToProvenExcept(const gnutella::Message& m,
                                                       const gnutella::QueryRouting& routing,
                                                       std::string_view except) override {
    peers::RouteQueryOutcome out = pool_->RouteQueryToProvenExcept(m, routing, except);
    return {.sent = out.sent, .skipped = out.skipped, .error = std::move(out.error)};
  }
  Result<> SendToProven(std::string_view address, const gnutella::Message& m) override {
    return pool_->SendToProven(address, m);
  }
  int Target() override { return pool_->Target(); }

  ultrapeer::InboundUltrapeerResult AcceptInboundUltrapeer(
      const Context& ctx, std::unique_ptr<net::Conn> conn,
      std::unique_ptr<net::BufferedReader> reader) override {
    peers::InboundUltrapeerOutcome out =
        pool_->AcceptInboundUltrapeer(ctx, std::move(conn), std::move(reader));
    return {.UserAgent = std::move(out.user_agent), .error = std::move(out.error)};
  }
  bool BootstrapLocalIPv6() override { return pool_->BootstrapLocalIPv6(); }
  std::optional<net::Endpoint> PublicEndpointForFamily(std::string_view family) override {
    return pool_->AdvertisedEndpointForFamily(family);
  }
  std::vector<std::string> RedirectAddresses(int n) override { return pool_->RedirectAddresses(n); }
  void ObserveAddressReport(std::string_view voter, std::string_view reported) override {
    pool_->ObserveAddressReport(voter, reported);
  }

  // The five optional operations, all offered.
  ultrapeer::BackboneExtras Extras() { return {this, this, this, this, this}; }

 private:
  const std::shared_ptr<peers::Manager> pool_;
};

class PoolSender final : public search::Sender,
                         public search::DynamicSender,
                         public search::LastHopTargeter {
 public:
  explicit PoolSender(std::shared_ptr<peers::Manager> pool) : pool_(std::move(pool)) {}

  search::BroadcastResult BroadcastToProven(const gnutella::Message& m) override {
    peers::FanOutOutcome out = pool_->BroadcastToProven(m);
    return {.sent = out.sent, .error = std::move(out.error)};
  }
  int ProvenPeers() override { return pool_->ProvenPeers(); }
  search::DynamicSender* Dynamic() override { return this; }
  search::LastHopTargeter* LastHop() override { return this; }
  bool DynamicQueryEnabled() override { return pool_->DynamicQueryEnabled(); }
  std::vector<std::string> ProvenAddresses(int n) override { return pool_->ProvenAddresses(n); }
  Result<> SendToProven(std::string_view address, const gnutella::Message& m) override {
    return pool_->SendToProven(address, m);
  }
  std::vector<std::string> QueryTargets(std::string_view query, std::uint8_t ttl,
                                        std::string_view excluded, int n) override {
    return pool_->QueryTargets(query, ttl, excluded, n);
  }

 private:
  const std::shared_ptr<peers::Manager> pool_;
};

// The endpoint hits name: the one pongs and handshakes announce, the best address known
// (confirmed, else reported by one peer, else an interface's or the last run's). A hit
// without an address cannot be sent at all, while a wrong one costs the searcher only a
// failed dial.
class PoolEndpoints final : public sharing::EndpointProvider {
 public:
  explicit PoolEndpoints(std::shared_ptr<const peers::Manager> pool) : pool_(std::move(pool)) {}

  std::optional<net::Endpoint> PublicEndpoint() const override {
    return pool_->AdvertisedEndpoint();
  }
  std::optional<net::Endpoint> PublicEndpointForFamily(std::string_view family) const override {
    return pool_->AdvertisedEndpointForFamily(family);
  }

 private:
  const std::shared_ptr<const peers::Manager> pool_;
};

// The GUESS client's hosts come from the pool, which is built after the client's
// construction is described: the pool is looked up at each call.
class PoolGuessHosts final : public guess::HostSource {
 public:
  explicit PoolGuessHosts(std::shared_ptr<peers::Manager> pool) : pool_(std::move(pool)) {}

  std::vector<std::string> GuessCandidates(int n) override { return pool_->GuessCandidates(n); }
  void RememberGuessCandidates(const std::vector<std::string>& endpoints) override {
    pool_->RememberGuessCandidates(endpoints);
  }

 private:
  const std::shared_ptr<peers::Manager> pool_;
};

class GuessSearches final : public search::GUESSClient {
 public:
  explicit GuessSearches(std::shared_ptr<guess::Client> client) : client_(std::move(client)) {}

  search::GUESSSearchResult Search(const Context& ctx, std::string_view query,
                                   const gnutella::MessageID& id, std::uint16_t query_flags,
                                   search::GUESSHitCallback on_hit) override {
    guess::SearchResult r = client_->Search(ctx, query, id, query_flags, std::move(on_hit));
    search::GUESSSearchResult out;
    out.stats.HostsAttempted = static_cast<int>(r.stats.HostsAttempted);
    out.stats.QueriesSent = static_cast<int>(r.stats.QueriesSent);
    out.stats.QueryKeysRequested = static_cast<int>(r.stats.QueryKeysRequested);
    out.stats.QueryKeyCacheHits = static_cast<int>(r.stats.QueryKeyCacheHits);
    out.stats.Acknowledgements = static_cast<int>(r.stats.Acknowledgements);
    out.stats.DiscoveredHosts = static_cast<int>(r.stats.DiscoveredHosts);
    out.error = std::move(r.error);
    return out;
  }

 private:
  const std::shared_ptr<guess::Client> client_;
};

class PoolCensus final : public census::CensusPeerPool {
 public:
  explicit PoolCensus(std::shared_ptr<peers::Manager> pool) : pool_(std::move(pool)) {}

  std::vector<std::string> ProvenAddresses(int limit) override {
    return pool_->ProvenAddresses(limit);
  }
  census::CrawlerPingSample RunCrawlerPing(const Context& ctx, Duration wait) override {
    peers::CrawlerPingOutcome out = pool_->RunCrawlerPing(ctx, wait);
    return {.PingsSent = out.result.PingsSent,
            .PongReports = static_cast<std::int64_t>(out.result.Pongs.size()),
            .Files = out.result.Files,
            .SharedKiB = out.result.SharedKiB,
            .IPv4Reports = out.result.IPv4Reports,
            .IPv6Reports = out.result.IPv6Reports,
            .Err = std::move(out.error)};
  }

 private:
  const std::shared_ptr<peers::Manager> pool_;
};

class CensusLinksOf final : public census::CensusLinks {
 public:
  CensusLinksOf(std::shared_ptr<peers::Manager> pool, std::shared_ptr<ultrapeer::Server> server)
      : pool_(std::move(pool)), server_(std::move(server)) {}

  bool IsUltrapeer() override { return pool_->IsUltrapeer(); }
  census::CensusSendOutcome BroadcastToMarlixLeaves(const gnutella::Message& m) override {
    ultrapeer::Server::BroadcastResult out = server_->BroadcastToMarlixLeaves(m);
    return {.Sent = out.sent, .Err = std::move(out.error)};
  }
  census::CensusSendOutcome BroadcastToMarlixProven(const gnutella::Message& m) override {
    peers::FanOutOutcome out = pool_->BroadcastToMarlixProven(m);
    return {.Sent = out.sent, .Err = std::move(out.error)};
  }
  Result<> SendToLeaf(std::string_view leaf, const gnutella::Message& m) override {
    return server_->SendToLeaf(leaf, m);
  }

 private:
  const std::shared_ptr<peers::Manager> pool_;
  const std::shared_ptr<ultrapeer::Server> server_;
};

}  // namespace marlix::core::detail
