// Server methods of query and hit routing (rules in routing.h, pace of dynamic queries in
// dynamic_query.h).
#include "ultrapeer/routing.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "gnutella/query.h"
#include "gnutella/query_routing.h"
#include "gnutella/session.h"
#include "ultrapeer/detail/leaf_route_index.h"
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

// One query on its way to the hosted leaves: what every leaf's decision needs of it.
struct leafDelivery {
  Server::HostedLeaves leaves;  // as hosted when the query came
  // The leaves' copy; made from the query for the first leaf given it when empty (most
  // queries match no leaf).
  gnutella::SharedMessagePtr copy;
  // The query as it came; null when it is held in `kept` (the slot's own storage).
  const gnutella::Message* original = nullptr;
  gnutella::Message kept;
  gnutella::QueryRoutingHashes hashes;  // hashed once for all the leaves' tables
  SteadyTime now;                       // when the query came
  std::uint8_t ttl = 0;                 // as it came
  std::uint8_t leafHops = 0;            // of the leaves' copy
  bool hasURN = false;
  bool hasKeywords = false;

  const gnutella::Message& query() const { return original ? *original : kept; }
  const gnutella::MessageID& id() const { return query().Header.ID; }
  // The copy's references for the leaves, counted in bulk for the rest of a run.
  gnutella::SharedMessageRefs refs;

  // A reference to the leaves' copy, for a leaf of a run in which at most `up_to` leaves,
  // this one included, may still be given it.
  gnutella::SharedMessagePtr leafCopy(std::size_t up_to) {
    if (!copy) {
      // RoutedCopy's message, made straight into the shared one.
      gnutella::Header h = query().Header;
      h.TTL = LeafCopyTTL(ttl);
      h.Hops = leafHops;
      copy = gnutella::ShareMessage(h, query().Payload);
    }
    if (refs.Left() == 0) refs.Stock(copy, up_to);
    return refs.Take();
  }
};

// Fills `d` for the query, whatever it held: a held slot keeps its hashes' storage.
void fillDelivery(leafDelivery& d, Server::HostedLeaves leaves, const gnutella::Message& m,
                  const gnutella::QueryRouting& routing, SteadyTime now) {
  d.leaves = std::move(leaves);
  d.copy.reset();
  d.original = &m;
  gnutella::HashQueryRoutingInto(routing, d.hashes);
  d.now = now;
  d.ttl = m.Header.TTL;
  d.leafHops = static_cast<std::uint8_t>(m.Header.Hops + 1);
  d.hasURN = !routing.URNs.empty();
  d.hasKeywords = !routing.Words.empty() || routing.WhatsNew;
}

// Storage a thread keeps from call to call. A call takes it out for its use, so a nested
// call (a send that handled something reaching here again) starts from fresh storage, and
// gives it back unless a nested call already left its own.
template <class T>
class threadSpare {
 public:
  static T Take() { return std::exchange(spare(), T{}); }
  static void GiveBack(T& used) {
    if (!spare().held) std::swap(spare(), used);
  }

 private:
  static T& spare() {
    thread_local T t;
    return t;
  }
};

// What deliverRun needs per run, kept per thread from run to run.
struct runScratch {
  std::vector<const gnutella::QueryRoutingHashes*> keys;
  detail::LeafRouteIndex::RunMatches matches;
  std::vector<char> matched;
  std::vector<gnutella::SharedMessagePtr> given;
  bool held = false;  // storage is in it
};
// The hashes' storage of the queries delivered at once, kept per thread from query to query.
struct spareHashes {
  gnutella::QueryRoutingHashes hashes;
  bool held = false;
};

// Gives each query of `run` (queries in arrival order, all with the same leaf list) to every
// hosted leaf (but its source) whose table matches and that neither hops flow nor the
// dense-table throttle holds back. The tables are matched for the whole run at once, in the
// route index; then the leaves are walked once: each leaf's state is read and its queue fed
// once, its queries in arrival order, and every copy a leaf is given is one shared message.
void deliverRun(Server& server, RouteKind kind, std::string_view source,
                std::span<leafDelivery> run) {
  const std::vector<std::shared_ptr<leafPeer>>& leaves = *run.front().leaves;
  if (leaves.empty()) return;
  serverCounters& c = server.counters();
  std::uint64_t filtered = 0, hops_filtered = 0, urn_filtered = 0, keyword_filtered = 0,
                dense_filtered = 0, urn_passed = 0, keyword_passed = 0, sent = 0;
  runScratch scratch = threadSpare<runScratch>::Take();
  scratch.held = true;
  std::vector<char>& matched = scratch.matched;
  std::vector<gnutella::SharedMessagePtr>& given = scratch.given;
  matched.assign(run.size(), 0);
  given.reserve(run.size());
  scratch.keys.clear();
  for (const leafDelivery& d : run) scratch.keys.push_back(&d.hashes);
  const detail::LeafRouteIndex::RunMatches& matches = scratch.matches;
  server.leafRoutes().Match(leaves, scratch.keys, scratch.matches);

  for (std::size_t at = 0; at < leaves.size(); ++at) {
    const std::shared_ptr<leafPeer>& leaf = leaves[at];
    if (kind == RouteKind::kLeaf && leaf->address == source) continue;
    const std::uint32_t hops_flow = leaf->hopsFlowValue();
    bool any_match = false;
    for (std::size_t i = 0; i < run.size(); ++i) {
      matched[i] = run[i].leafHops < hops_flow && matches.Matched(at, i);
      any_match = any_match || matched[i];
    }
    // Only a match consults the pass percentage.
    const int pass_percent = any_match ? matches.PassPercent(at) : kFullPassPercent;
    std::uint64_t leaf_filtered = 0, leaf_dense = 0;
    given.clear();
    for (std::size_t i = 0; i < run.size(); ++i) {
      leafDelivery& d = run[i];
      if (d.leafHops >= hops_flow) {
        ++leaf_filtered;
        ++hops_filtered;
        continue;
      }
      if (!matched[i]) {
        ++leaf_filtered;
        if (d.hasURN) ++urn_filtered;
        if (d.hasKeywords) ++keyword_filtered;
        continue;
      }
      if (pass_percent < kFullPassPercent && underQueryPressure(*leaf, d.now) &&
          denseQueryScore(d.id(), leaf->address) >= static_cast<std::uint32_t>(pass_percent)) {
        ++leaf_filtered;
        ++leaf_dense;
        continue;
      }
      if (d.hasURN) ++urn_passed;
      if (d.hasKeywords) ++keyword_passed;
      given.push_back(d.leafCopy(leaves.size() - at));
    }
    if (leaf_filtered > 0) leaf->queryFiltered.fetch_add(leaf_filtered, kRelaxed);
    if (leaf_dense > 0) leaf->denseFiltered.fetch_add(leaf_dense, kRelaxed);
    filtered += leaf_filtered;
    dense_filtered += leaf_dense;
    if (!given.empty() && leaf->session) sent += leaf->session->SendEach(given);
  }
  addCount(c.leafQueriesFiltered, filtered);
  addCount(c.hopsFlowFiltered, hops_filtered);
  addCount(c.leafURNFiltered, urn_filtered);
  addCount(c.leafKeywordFiltered, keyword_filtered);
  addCount(c.denseQRPFiltered, dense_filtered);
  addCount(c.leafURNPassed, urn_passed);
  addCount(c.leafKeywordPassed, keyword_passed);
  addCount(c.queriesRouted, sent);
  addCount(c.leafQueriesSent, sent);
  // SendEach moved out what it queued; what it left goes now, not at the next run, and so
  // do the references no leaf took.
  given.clear();
  for (leafDelivery& d : run) d.refs.Drop();
  threadSpare<runScratch>::GiveBack(scratch);
}

// Runs of `queries` that share their leaf list, each delivered with deliverRun.
void deliverAll(Server& server, RouteKind kind, std::string_view source,
                std::span<leafDelivery> queries) {
  while (!queries.empty()) {
    std::size_t n = 1;
    while (n < queries.size() && queries[n].leaves == queries.front().leaves) ++n;
    deliverRun(server, kind, source, queries.first(n));
    queries = queries.subspan(n);
  }
}

// The queries of leaves that a reader thread's pass holds back: they reach the other leaves
// together when the pass flushes, before the reader waits for the network, or before the
// thread handles anything else that could send to a leaf. One per thread; the queries are
// all of one source and server.
struct heldLeafQueries {
  Server* server = nullptr;
  std::string source;
  // The first `held` are the queries held; the slots after them keep their storage.
  std::vector<leafDelivery> queries;
  std::size_t held = 0;
  bool deferred = false;  // the pass will deliver them at its flush
};
thread_local heldLeafQueries t_held;

void deliverHeld() {
  heldLeafQueries& held = t_held;
  if (held.held == 0) return;
  // Taken out first: delivering may handle nothing new, but stays safe if it did.
  std::vector<leafDelivery> queries;
  queries.swap(held.queries);
  const std::size_t n = std::exchange(held.held, 0);
  deliverAll(*held.server, RouteKind::kLeaf, held.source, std::span(queries).first(n));
  // The messages and leaf lists go now; the slots are kept for the next run.
  for (leafDelivery& d : std::span(queries).first(n)) {
    d.refs.Drop();
    d.copy.reset();
    d.leaves.reset();
  }
  if (held.held == 0 && held.queries.empty()) held.queries.swap(queries);
}

// Holds a leaf's query for delivery at the end of the thread's pass; false when the thread
// is in no pass (the query is to be delivered now).
bool holdLeafQuery(Server& server, std::string_view source, const gnutella::Message& m,
                   const gnutella::QueryRouting& routing, SteadyTime now) {
  heldLeafQueries& held = t_held;
  if (!held.deferred) {
    if (!gnutella::DeferToHandlingPass([] {
          t_held.deferred = false;
          deliverHeld();
        }))
      return false;
    held.deferred = true;
  }
  if (held.server != &server || held.source != source) {
    deliverHeld();
    held.server = &server;
    held.source.assign(source);
  }
  Server::HostedLeaves leaves = server.hostedLeaves();
  if (leaves->empty()) return true;
  if (held.held == held.queries.size()) held.queries.emplace_back();
  leafDelivery& d = held.queries[held.held++];
  fillDelivery(d, std::move(leaves), m, routing, now);
  // The message is the reader's until the next one is read: the slot keeps its bytes, and
  // the leaves' copy is made only for a leaf given the query.
  d.kept.Header = m.Header;
  d.kept.Payload.assign(m.Payload.begin(), m.Payload.end());
  d.original = nullptr;
  return true;
}

}  // namespace

void Server::deliverHeldLeafQueries() { deliverHeld(); }

void Server::HandleBackboneMessage(std::string_view peer, const gnutella::Message& m) {
  HandleBackboneMessage(peer, m, gnutella::LazyQueryRouting(m.Payload));
}

void Server::HandleBackboneMessage(std::string_view peer, const gnutella::Message& m,
                                   const gnutella::LazyQueryRouting& query) {
  // Leaf queries this thread holds go first: nothing it sends may overtake them.
  deliverHeld();
  if (!Enabled()) return;
  switch (m.Header.Type) {
    case gnutella::kTypeQuery:
      if (admitBackboneQuery(peer)) routeQuery(RouteKind::kBackbone, peer, m, query);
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

void Server::routeQuery(RouteKind kind, std::string_view source, const gnutella::Message& in,
                        const gnutella::LazyQueryRouting& query) {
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
  // A clamped copy differs from `in` only in its header: the keys of `in` are its keys.
  const Result<gnutella::QueryRouting>& routing = query.Get();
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
  // A leaf's reader gathers its queries and gives them to the other leaves per run of
  // messages (its leaves are the server's own, so their readers end before the server).
  if (kind == RouteKind::kLeaf && holdLeafQuery(*this, source, m, *routing, now)) return;
  const Server::HostedLeaves leaves = hostedLeaves();
  if (leaves->empty()) return;
  spareHashes spare = threadSpare<spareHashes>::Take();
  spare.held = true;
  leafDelivery d;
  std::swap(d.hashes, spare.hashes);
  fillDelivery(d, leaves, m, *routing, now);
  deliverAll(*this, kind, source, std::span(&d, 1));
  std::swap(d.hashes, spare.hashes);
  threadSpare<spareHashes>::GiveBack(spare);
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
