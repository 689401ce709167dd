// The pool's sends on behalf of the rest of the node: broadcasts to the proven sessions,
// sends to one of them, routing a query along the last-hop route tables, the targets of
// dynamic querying, the leaf's and the ultrapeer's route tables, the census broadcast, and
// the host lists of GUESS. The targets come from the fan-out view (detail/proven_view.h),
// without the pool's lock; every send runs with no lock held, so a slow peer holds up only
// the caller, never the pool.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/node_id.h"
#include "gnutella/query_routing.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers {
namespace {

bool liveProven(const activePeer& e) { return e.proven && e.session && !e.retiring; }

bool isMarlixAgent(std::string_view user_agent) {
  return gnutella::VendorCodeForUserAgent(user_agent) == gnutella::kMarlixVendorCode;
}

// Sends `messages` in order; the first failure ends the sending. Returns the messages sent
// and that failure.
std::pair<int, std::optional<Error>> sendAll(gnutella::Session& session,
                                             std::span<const gnutella::Message> messages) {
  int sent = 0;
  for (const gnutella::Message& m : messages) {
    if (auto r = session.Send(m); !r) return {sent, r.error()};
    ++sent;
  }
  return {sent, std::nullopt};
}

std::optional<Error> joined(std::vector<Error> errors) {
  if (errors.empty()) return std::nullopt;
  return Error::Join(std::move(errors));
}

bool anyProven(const detail::ProvenItem&) { return true; }

template <class Match>
routeDecision routeTest(activePeer* entry, std::uint8_t ttl, Match match) {
  // Only the last hop is filtered, and only towards peers that asked for it: every other
  // session forwards the query on and must get it whatever its own table holds.
  if (entry == nullptr || ttl != 1 || !entry->last_hop_qrp) return {};
  MutexLock lock(entry->qrp_mu);
  // An incomplete table would drop queries the peer could answer.
  if (!entry->qrp.Ready()) return {};
  return {match(entry->qrp), true};
}

// The keys hashed once for a query that meets last-hop tables; nothing at other TTLs,
// where no table is consulted.
std::optional<gnutella::QueryRoutingHashes> hashesForTTL(const gnutella::QueryRouting& keys,
                                                         std::uint8_t ttl) {
  if (ttl != 1) return std::nullopt;
  return gnutella::HashQueryRouting(keys);
}

routeDecision routeTestFor(activePeer* entry, std::uint8_t ttl,
                           const std::optional<gnutella::QueryRoutingHashes>& hashes) {
  if (!hashes) return {};
  return shouldRouteQueryToPeer(entry, ttl, *hashes);
}

}  // namespace

routeDecision shouldRouteQueryToPeer(activePeer* entry, std::uint8_t ttl,
                                     const gnutella::QueryRouting& keys) {
  return routeTest(entry, ttl,
                   [&](const gnutella::QRPTable& t) { return t.MatchRouting(keys, 1); });
}

routeDecision shouldRouteQueryToPeer(activePeer* entry, std::uint8_t ttl,
                                     const gnutella::QueryRoutingHashes& hashes) {
  return routeTest(entry, ttl,
                   [&](const gnutella::QRPTable& t) { return t.MatchRoutingHashes(hashes, 1); });
}

std::shared_ptr<const detail::ProvenList> Manager::liveProvenList() const {
  std::shared_ptr<const detail::ProvenList> all = table_.Proven();
  if (std::none_of(all->begin(), all->end(),
                   [](const detail::ProvenItem& item) { return item.entry->retiring.load(); })) {
    return all;
  }
  auto live = std::make_shared<detail::ProvenList>();
  for (const detail::ProvenItem& item : *all)
    if (!item.entry->retiring) live->push_back(item);
  return live;
}

template <class Pick>
FanOutOutcome Manager::sendToProven(const gnutella::Message& m, bool include_retiring, Pick pick,
                                    bool bare_errors) const {
  FanOutOutcome out;
  std::vector<Error> errors;
  const std::shared_ptr<const detail::ProvenList> list = table_.Proven();
  for (const detail::ProvenItem& t : *list) {
    if ((!include_retiring && t.entry->retiring) || !pick(t)) continue;
    if (auto r = t.session->Send(m); !r) {
      errors.push_back(bare_errors ? r.error() : Error::Wrap(t.address, r.error()));
    } else {
      ++out.sent;
    }
  }
  out.error = joined(std::move(errors));
  return out;
}

FanOutOutcome Manager::BroadcastToProven(const gnutella::Message& m) {
  // The search service's broadcast: its errors keep the bare send errors.
  return sendToProven(m, /*include_retiring=*/true, anyProven, /*bare_errors=*/true);
}

int Manager::ProvenPeers() const { return static_cast<int>(table_.Proven()->size()); }

FanOutOutcome Manager::BroadcastToProvenExcept(const gnutella::Message& m,
                                               std::string_view excluded) {
  return sendToProven(
      m, false, [excluded](const detail::ProvenItem& t) { return t.address != excluded; }, false);
}

FanOutOutcome Manager::BroadcastToMarlixProven(const gnutella::Message& m) {
  if (!IsUltrapeer()) return {};
  return sendToProven(
      m, false, [](const detail::ProvenItem& t) { return isMarlixAgent(t.entry->user_agent); },
      false);
}

Result<> Manager::SendToProven(std::string_view address, const gnutella::Message& m) {
  std::shared_ptr<gnutella::Session> session;
  {
    MutexLock lock(table_.mu());
    const activePeer* entry = table_.FindLocked(address);
    if (entry != nullptr && liveProven(*entry)) session = entry->session;
  }
  if (!session) return Fail(fmt::format("proven peer {} is unavailable", address));
  return session->Send(m);
}

std::vector<std::string> Manager::ProvenAddresses(int limit) const {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  // The view keeps its sessions in byte-wise order already.
  const std::shared_ptr<const detail::ProvenList> list = table_.Proven();
  for (const detail::ProvenItem& t : *list) {
    if (out.size() >= static_cast<std::size_t>(limit)) break;
    if (!t.entry->retiring) out.push_back(t.address);
  }
  return out;
}

std::vector<std::string> Manager::QueryRoutingTargets(const gnutella::QueryRouting& routing,
                                                      std::uint8_t ttl, std::string_view excluded,
                                                      int limit) const {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  const std::shared_ptr<const detail::ProvenList> list = table_.Proven();
  const auto hashes = hashesForTTL(routing, ttl);
  for (const detail::ProvenItem& t : *list) {
    if (t.entry->retiring || t.address == excluded) continue;
    const routeDecision d = routeTestFor(t.entry.get(), ttl, hashes);
    if (d.decided && !d.match) continue;
    out.push_back(t.address);
    if (out.size() >= static_cast<std::size_t>(limit)) break;
  }
  return out;
}

std::vector<std::string> Manager::QueryTargets(std::string_view query, std::uint8_t ttl,
                                               std::string_view excluded, int limit) const {
  if (limit <= 0) return {};
  return QueryRoutingTargets(gnutella::QueryRoutingFromCriteria(query), ttl, excluded, limit);
}

RouteQueryOutcome Manager::RouteQueryToProvenExcept(const gnutella::Message& m,
                                                    const gnutella::QueryRouting& routing,
                                                    std::string_view excluded) {
  RouteQueryOutcome out;
  std::vector<Error> errors;
  // The TTL is the one the neighbour receives: the server already took its hop off.
  const std::uint8_t ttl = m.Header.TTL;
  const std::shared_ptr<const detail::ProvenList> list = table_.Proven();
  const auto hashes = hashesForTTL(routing, ttl);
  for (const detail::ProvenItem& t : *list) {
    if (t.entry->retiring || t.address == excluded) continue;
    const routeDecision d = routeTestFor(t.entry.get(), ttl, hashes);
    if (d.decided && !d.match) {
      ++out.skipped;
      continue;
    }
    if (auto r = t.session->Send(m); !r) {
      errors.push_back(Error::Wrap(t.address, r.error()));
    } else {
      ++out.sent;
    }
  }
  out.error = joined(std::move(errors));
  return out;
}

FanOutOutcome Manager::PublishInterUltrapeerQRP(std::span<const gnutella::Message> messages) {
  if (!IsUltrapeer()) return {};
  // A copy of its own: sessions proven later get it while the caller reuses its buffers.
  fan_out_.PublishInterQRP({messages.begin(), messages.end()});
  FanOutOutcome out;
  std::vector<Error> errors;
  const std::shared_ptr<const detail::ProvenList> list = table_.Proven();
  for (const detail::ProvenItem& t : *list) {
    if (t.entry->retiring || !t.entry->last_hop_qrp) continue;
    auto [sent, failure] = sendAll(*t.session, messages);
    out.sent += sent;
    if (failure) errors.push_back(Error::Wrap(t.address, *failure));
  }
  inter_qrp_published_.fetch_add(static_cast<std::uint64_t>(out.sent));
  out.error = joined(std::move(errors));
  return out;
}

Result<> Manager::sendCachedInterUltrapeerQRP(std::string_view address) {
  if (!IsUltrapeer()) return {};
  const std::vector<gnutella::Message> messages = fan_out_.InterQRP();
  if (messages.empty()) return {};
  std::shared_ptr<gnutella::Session> session;
  {
    MutexLock lock(table_.mu());
    const activePeer* entry = table_.FindLocked(address);
    if (entry == nullptr || !liveProven(*entry) || !entry->last_hop_qrp) return {};
    session = entry->session;
  }
  for (const gnutella::Message& m : messages) {
    if (auto r = session->Send(m); !r) return r;
    inter_qrp_published_.fetch_add(1);
  }
  return {};
}

FanOutOutcome Manager::PublishLeafQRP() {
  if (IsUltrapeer() || !cfg_.LeafQRP) return {};
  auto messages = cfg_.LeafQRP();
  if (!messages) return {0, messages.error()};
  FanOutOutcome out;
  std::vector<Error> errors;
  const std::shared_ptr<const detail::ProvenList> list = table_.Proven();
  for (const detail::ProvenItem& t : *list) {
    if (t.entry->retiring || !t.entry->query_routing) continue;
    auto [sent, failure] = sendAll(*t.session, *messages);
    if (failure) {
      errors.push_back(Error::Wrap(t.address, *failure));
    } else {
      ++out.sent;
    }
  }
  out.error = joined(std::move(errors));
  return out;
}

std::vector<std::string> Manager::GuessCandidates(int count) const {
  std::vector<std::string> out;
  if (count <= 0) return out;
  ExclusionSet in_table;
  {
    MutexLock lock(table_.mu());
    for (const auto& [address, entry] : table_.EntriesLocked()) in_table.insert(address);
  }
  ExclusionSet taken;
  for (Record& r : store_->GuessCandidatesNetwork(count, &in_table, mode_)) {
    taken.insert(r.Address);
    out.push_back(std::move(r.Address));
  }
  if (out.size() >= static_cast<std::size_t>(count)) return out;
  // Too few of the allowed families away from the table: any host the store knows beats an
  // empty wave, even one the pool is connected to.
  for (Record& r : store_->GuessCandidates(count, nullptr)) {
    if (out.size() >= static_cast<std::size_t>(count)) break;
    if (!taken.insert(r.Address).second) continue;
    out.push_back(std::move(r.Address));
  }
  return out;
}

void Manager::RememberGuessCandidates(std::span<const std::string> addresses) {
  queueLearnedHosts("", kSourceGuessIPP, {addresses.begin(), addresses.end()});
}

bool Manager::IsMarlixPeer(std::string_view address) const {
  std::string user_agent;
  {
    MutexLock lock(table_.mu());
    const activePeer* entry = table_.FindLiveLocked(TrimSpace(address));
    if (entry == nullptr || !entry->connected) return false;
    user_agent = entry->user_agent;
  }
  return isMarlixAgent(user_agent);
}

}  // namespace marlix::peers
