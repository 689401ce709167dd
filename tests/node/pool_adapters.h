// The thin adapters through which the pool serves the ultrapeer server (Backbone and its
// four optional operations), the search service (Sender, DynamicSender, LastHopTargeter)
// and the sharing engine (EndpointProvider), as the core binds them: the pool includes no
// component, and no component includes the pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/manager.h"
#include "search/service_sender.h"
#include "sharing/query_hit.h"
#include "ultrapeer/backbone.h"

namespace marlix::testnode {

// Thread-safety: as the pool's own operations; `pool` must outlive the adapter.
class PoolBackbone final : public ultrapeer::Backbone,
                           public ultrapeer::InboundUltrapeerAcceptor,
                           public ultrapeer::LocalIPv6Bootstrapper,
                           public ultrapeer::FamilyEndpointSource,
                           public ultrapeer::RedirectSource {
 public:
  explicit PoolBackbone(peers::Manager& pool) : pool_(pool) {}

  std::vector<std::string> ProvenAddresses(int n) override { return pool_.ProvenAddresses(n); }
  // The server announces its endpoint only in leaf handshakes and pongs: the pool's
  // advertised endpoint, which holds an address one peer reported until one is confirmed.
  std::optional<net::Endpoint> PublicEndpoint() override { return pool_.AdvertisedEndpoint(); }
  Result<int> PublishInterUltrapeerQRP(std::vector<gnutella::Message> messages) override {
    peers::FanOutOutcome out = pool_.PublishInterUltrapeerQRP(messages);
    if (out.error) return Fail(*out.error);
    return out.sent;
  }
  std::vector<std::string> QueryRoutingTargets(const gnutella::QueryRouting& routing,
                                               std::uint8_t ttl, std::string_view except,
                                               int n) override {
    return pool_.QueryRoutingTargets(routing, ttl, except, n);
  }
  ultrapeer::RouteQueryResult RouteQueryToProvenExcept(const gnutella::Message& m,
                                                       const gnutella::QueryRouting& routing,
                                                       std::string_view except) override {
    peers::RouteQueryOutcome out = pool_.RouteQueryToProvenExcept(m, routing, except);
    return {.sent = out.sent, .skipped = out.skipped, .error = std::move(out.error)};
  }
  Result<> SendToProven(std::string_view address, const gnutella::Message& m) override {
    return pool_.SendToProven(address, m);
  }
  int Target() override { return pool_.Target(); }

  ultrapeer::InboundUltrapeerResult AcceptInboundUltrapeer(
      const Context& ctx, std::unique_ptr<net::Conn> conn,
      std::unique_ptr<net::BufferedReader> reader) override {
    peers::InboundUltrapeerOutcome out =
        pool_.AcceptInboundUltrapeer(ctx, std::move(conn), std::move(reader));
    return {.UserAgent = std::move(out.user_agent), .error = std::move(out.error)};
  }
  bool BootstrapLocalIPv6() override { return pool_.BootstrapLocalIPv6(); }
  std::optional<net::Endpoint> PublicEndpointForFamily(std::string_view family) override {
    return pool_.AdvertisedEndpointForFamily(family);
  }
  std::vector<std::string> RedirectAddresses(int n) override { return pool_.RedirectAddresses(n); }

  // The four optional operations, all offered.
  ultrapeer::BackboneExtras Extras() { return {this, this, this, this}; }

 private:
  peers::Manager& pool_;
};

// Thread-safety: as the pool's own operations; `pool` must outlive the adapter.
class PoolSender final : public search::Sender,
                         public search::DynamicSender,
                         public search::LastHopTargeter {
 public:
  explicit PoolSender(peers::Manager& pool) : pool_(pool) {}

  search::BroadcastResult BroadcastToProven(const gnutella::Message& m) override {
    peers::FanOutOutcome out = pool_.BroadcastToProven(m);
    return {.sent = out.sent, .error = std::move(out.error)};
  }
  int ProvenPeers() override { return pool_.ProvenPeers(); }
  search::DynamicSender* Dynamic() override { return this; }
  search::LastHopTargeter* LastHop() override { return this; }
  bool DynamicQueryEnabled() override { return pool_.DynamicQueryEnabled(); }
  std::vector<std::string> ProvenAddresses(int n) override { return pool_.ProvenAddresses(n); }
  Result<> SendToProven(std::string_view address, const gnutella::Message& m) override {
    return pool_.SendToProven(address, m);
  }
  std::vector<std::string> QueryTargets(std::string_view query, std::uint8_t ttl,
                                        std::string_view excluded, int n) override {
    return pool_.QueryTargets(query, ttl, excluded, n);
  }

 private:
  peers::Manager& pool_;
};

// The node's public endpoint as its hits name it: confirmed endpoints only (a UPnP mapping
// or the address two peers reported), never the address one peer reported.
// Thread-safety: as the pool's own operations; `pool` must outlive the adapter's use.
class PoolEndpoints final : public sharing::EndpointProvider {
 public:
  explicit PoolEndpoints(const peers::Manager& pool) : pool_(pool) {}

  std::optional<net::Endpoint> PublicEndpoint() const override { return pool_.PublicEndpoint(); }
  std::optional<net::Endpoint> PublicEndpointForFamily(std::string_view family) const override {
    return pool_.PublicEndpointForFamily(family);
  }

 private:
  const peers::Manager& pool_;
};

}  // namespace marlix::testnode
