// Server methods of query and hit routing (rules in routing.h, pace of dynamic queries in
// dynamic_query.h).
#include "ultrapeer/routing.h"

#include <optional>

#include "base/mutex.h"
#include "gnutella/query.h"
#include "gnutella/query_routing.h"
#include "ultrapeer/dynamic_query.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

void countRoutingKinds(serverCounters& c, const gnutella::QueryRouting& routing) {
  if (routing.WhatsNew) c.routingWhatsNewQueries.fetch_add(1, kRelaxed);
  if (!routing.URNs.empty()) c.routingURNQueries.fetch_add(1, kRelaxed);
  if (!routing.Words.empty()) c.routingKeywordQueries.fetch_add(1, kRelaxed);
  if (routing.HasUnicode) c.routingUnicodeQueries.fetch_add(1, kRelaxed);
}

// Whether the leaf's dense-table throttle holds back a matching query now.
bool underQueryPressure(leafPeer& leaf, SteadyTime now) {
  MutexLock lock(leaf.pressureMu);
  return queryPressureStep(leaf.pressureAt, leaf.pressureN, now);
}

// Gives the query to every hosted leaf (but its source) whose table matches and that
// neither hops flow nor the dense-table throttle holds back. `now` is when the query came.
// Whatever costs the same for every leaf is done once per query: the leaf list is shared,
// not copied; the leaves' copy is made once and shared by their queues.
void deliverToLeaves(Server& server, RouteKind kind, std::string_view source,
                     const gnutella::Message& m, const gnutella::QueryRouting& routing,
                     SteadyTime now) {
  const Server::HostedLeaves leaves = server.hostedLeaves();
  if (leaves->empty()) return;
  serverCounters& c = server.counters();
  const auto leaf_hops = static_cast<std::uint8_t>(m.Header.Hops + 1);
  // Made for the first leaf that is given the query: most queries match no leaf.
  gnutella::SharedMessagePtr copy;
  const bool has_urn = !routing.URNs.empty();
  const bool has_keywords = !routing.Words.empty() || routing.WhatsNew;
  // Hashed once for all the leaves' tables.
  const gnutella::QueryRoutingHashes hashes = gnutella::HashQueryRouting(routing);
  std::uint64_t sent = 0;

  for (const std::shared_ptr<leafPeer>& leaf : *leaves) {
    if (kind == RouteKind::kLeaf && leaf->address == source) continue;
    if (leaf_hops >= leaf->hopsFlowValue()) {
      c.leafQueriesFiltered.fetch_add(1, kRelaxed);
      leaf->queryFiltered.fetch_add(1, kRelaxed);
      c.hopsFlowFiltered.fetch_add(1, kRelaxed);
      continue;
    }
    bool match = false;
    int pass_percent = kFullPassPercent;
    {
      MutexLock lock(leaf->qrpMu);
      match = leaf->qrp.Ready() && leaf->qrp.MatchRoutingHashes(hashes, 1);
      // Only a match consults the pass percentage.
      if (match) pass_percent = leaf->qrp.DensePassPercent();
    }
    if (!match) {
      c.leafQueriesFiltered.fetch_add(1, kRelaxed);
      leaf->queryFiltered.fetch_add(1, kRelaxed);
      if (has_urn) c.leafURNFiltered.fetch_add(1, kRelaxed);
      if (has_keywords) c.leafKeywordFiltered.fetch_add(1, kRelaxed);
      continue;
    }
    if (pass_percent < kFullPassPercent && underQueryPressure(*leaf, now) &&
        denseQueryScore(m.Header.ID, leaf->address) >= static_cast<std::uint32_t>(pass_percent)) {
      c.leafQueriesFiltered.fetch_add(1, kRelaxed);
      leaf->queryFiltered.fetch_add(1, kRelaxed);
      leaf->denseFiltered.fetch_add(1, kRelaxed);
      c.denseQRPFiltered.fetch_add(1, kRelaxed);
      continue;
    }
    if (has_urn) c.leafURNPassed.fetch_add(1, kRelaxed);
    if (has_keywords) c.leafKeywordPassed.fetch_add(1, kRelaxed);
    if (!copy) copy = gnutella::ShareMessage(RoutedCopy(m, LeafCopyTTL(m.Header.TTL), leaf_hops));
    if (leaf->session && leaf->session->Send(copy)) ++sent;
  }
  if (sent > 0) {
    c.queriesRouted.fetch_add(sent, kRelaxed);
    c.leafQueriesSent.fetch_add(sent, kRelaxed);
  }
}

}  // namespace

void Server::HandleBackboneMessage(std::string_view peer, const gnutella::Message& m) {
  if (!Enabled()) return;
  switch (m.Header.Type) {
    case gnutella::kTypeQuery:
      if (admitBackboneQuery(peer)) routeQuery(RouteKind::kBackbone, peer, m);
      break;
    case gnutella::kTypeQueryHit:
      routeHit(m);
      break;
    default:
      break;
  }
}

bool Server::admitBackboneQuery(std::string_view peer) {
  if (options_.unlimited_query_rates) return true;
  const SteadyTime now = steadyNow();
  MutexLock lock(backbone_rate_mu_);
  auto it = backbone_rates_.find(std::string(peer));
  if (it == backbone_rates_.end()) {
    it = backbone_rates_.try_emplace(std::string(peer), kBackboneQueryRate, kBackboneQueryBurst)
             .first;
  }
  if (it->second.Take(now)) return true;
  counters_.queriesRateLimited.fetch_add(1, kRelaxed);
  return false;
}

void Server::routeQuery(RouteKind kind, std::string_view source, const gnutella::Message& in) {
  if (!Enabled() || in.Header.TTL == 0 || in.Header.Hops >= kMaxRoutedHops) return;
  if (in.Payload.size() > kMaxRoutedQueryPayload) {
    counters_.queriesOversized.fetch_add(1, kRelaxed);
    return;
  }
  // A neighbour's TTL above the one we announce is taken as ours: nothing relayed from
  // here travels further than we said we would carry it.
  std::optional<gnutella::Message> clamped;
  if (in.Header.TTL > gnutella::kAnnouncedMaxTTL) {
    clamped = RoutedCopy(in, gnutella::kAnnouncedMaxTTL, in.Header.Hops);
  }
  const gnutella::Message& m = clamped ? *clamped : in;
  // The one clock reading of the query: its route and the leaves' throttles use it alike.
  const SteadyTime now = steadyNow();
  if (!routes_.RecordQuery(m.Header.ID, kind, source, now)) {
    counters_.duplicateQueries.fetch_add(1, kRelaxed);
    return;
  }
  auto routing = gnutella::ParseQueryRouting(m.Payload);
  if (!routing) {
    // The ID stays recorded: further copies of a malformed query are duplicates.
    counters_.routingInvalidQueries.fetch_add(1, kRelaxed);
    return;
  }
  countRoutingKinds(counters_, *routing);

  if (kind == RouteKind::kLeaf) {
    startDynamicLeafQuery(m, *routing);
  } else if (m.Header.TTL >= kMinForwardTTL && m.Header.Hops <= kMaxForwardHops) {
    const RouteQueryResult r = backbone_->RouteQueryToProvenExcept(
        RoutedCopy(m, static_cast<std::uint8_t>(m.Header.TTL - 1),
                   static_cast<std::uint8_t>(m.Header.Hops + 1)),
        *routing, source);
    if (r.sent > 0) counters_.queriesRouted.fetch_add(static_cast<std::uint64_t>(r.sent), kRelaxed);
    if (r.skipped > 0) {
      counters_.lastHopQueriesFiltered.fetch_add(static_cast<std::uint64_t>(r.skipped), kRelaxed);
    }
  }
  deliverToLeaves(*this, kind, source, m, *routing, now);
}

void Server::startDynamicLeafQuery(const gnutella::Message& m,
                                   const gnutella::QueryRouting& routing) {
  if (m.Header.TTL < kMinForwardTTL) return;
  std::vector<std::string> proven = backbone_->ProvenAddresses(kDynamicMaxAddresses);
  if (proven.empty()) return;
  std::vector<std::string> targets =
      backbone_->QueryRoutingTargets(routing, 1, "", kDynamicMaxAddresses);
  auto state = routes_.RegisterDynamic(m.Header.ID);
  DynamicQueryPlan plan = PlanDynamicQuery(std::move(targets), std::move(proven), m);
  if (!dynamic_queries_.Start(m, std::move(plan), state)) {
    // At the cap of running dynamic queries or their byte budget: the query still reaches
    // the other leaves.
    counters_.dynamicQueriesRefused.fetch_add(1, kRelaxed);
    routes_.RemoveDynamic(m.Header.ID, state.get());
    return;
  }
  counters_.dynamicQueriesStarted.fetch_add(1, kRelaxed);
}

void Server::routeHit(const gnutella::Message& m) {
  const std::optional<RouteEntry> route = routes_.LookupHit(m.Header.ID, steadyNow());
  if (!route) return;
  if (route->kind == RouteKind::kBackbone) {
    if (m.Header.TTL < kMinForwardTTL || m.Header.Hops > kMaxForwardHops) return;
    const gnutella::Message copy = RoutedCopy(m, static_cast<std::uint8_t>(m.Header.TTL - 1),
                                              static_cast<std::uint8_t>(m.Header.Hops + 1));
    if (backbone_->SendToProven(route->peer, copy)) {
      counters_.queryHitsRouted.fetch_add(1, kRelaxed);
    }
    return;
  }
  if (m.Header.Hops >= kMaxRoutedHops) return;
  const std::shared_ptr<leafPeer> leaf = leafByAddress(route->peer);
  if (!leaf || !leaf->session) return;
  const gnutella::Message copy =
      RoutedCopy(m, LeafCopyTTL(m.Header.TTL), static_cast<std::uint8_t>(m.Header.Hops + 1));
  if (!leaf->session->Send(copy)) return;
  counters_.queryHitsRouted.fetch_add(1, kRelaxed);
  // The first payload byte of a hit is its result count.
  if (!m.Payload.empty()) routes_.AddDynamicResults(m.Header.ID, m.Payload[0]);
}

void Server::cleanupRoutes() {
  const SteadyTime now = steadyNow();
  routes_.Cleanup(now);
  // A link quiet long enough to have its whole burst back loses nothing by being
  // forgotten; a gone link's entry goes the same way.
  MutexLock lock(backbone_rate_mu_);
  std::erase_if(backbone_rates_, [now](const auto& kv) { return kv.second.Full(now); });
}

}  // namespace marlix::ultrapeer
