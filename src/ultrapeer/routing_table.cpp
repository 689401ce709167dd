#include "ultrapeer/routing_table.h"

#include "base/encoding.h"

namespace marlix::ultrapeer {

bool RouteTable::RecordQuery(const gnutella::MessageID& id, RouteKind kind, std::string_view peer,
                             SteadyTime now) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = routes_.try_emplace(id);
  if (inserted && routes_.size() > max_routes_) {
    routes_.erase(it);
    return false;
  }
  RouteEntry& entry = it->second;
  if (!inserted && entry.expires > now) return false;
  entry.kind = kind;
  entry.peer.assign(peer);
  entry.expires = now + kRouteLifetime;
  return true;
}

std::optional<RouteEntry> RouteTable::LookupHit(const gnutella::MessageID& id, SteadyTime now) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(id);
  if (it == routes_.end()) return std::nullopt;
  if (it->second.expires < now) {
    routes_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::size_t RouteTable::Cleanup(SteadyTime now) {
  std::lock_guard lock(mu_);
  return std::erase_if(routes_, [now](const auto& kv) { return kv.second.expires < now; });
}

std::shared_ptr<DynamicQueryState> RouteTable::RegisterDynamic(const gnutella::MessageID& id) {
  auto state = std::make_shared<DynamicQueryState>();
  std::lock_guard lock(mu_);
  dynamic_[id] = state;
  return state;
}

void RouteTable::RemoveDynamic(const gnutella::MessageID& id, const DynamicQueryState* state) {
  std::lock_guard lock(mu_);
  auto it = dynamic_.find(id);
  if (it != dynamic_.end() && it->second.get() == state) dynamic_.erase(it);
}

void RouteTable::AddDynamicResults(const gnutella::MessageID& id, std::uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = dynamic_.find(id);
  if (it != dynamic_.end()) it->second->results.fetch_add(n, std::memory_order_relaxed);
}

void RouteTable::Clear() {
  // Swapped out and destroyed after the lock is released: a large table's nodes are not
  // freed while routing threads wait.
  decltype(routes_) old_routes;
  decltype(dynamic_) old_dynamic;
  {
    std::lock_guard lock(mu_);
    old_routes.swap(routes_);
    old_dynamic.swap(dynamic_);
  }
}

std::size_t RouteTable::RouteCount() const {
  std::lock_guard lock(mu_);
  return routes_.size();
}

std::size_t RouteTable::DynamicCount() const {
  std::lock_guard lock(mu_);
  return dynamic_.size();
}

std::string RouteKeyText(const gnutella::MessageID& id) { return EncodeHex(ByteView(id)); }

}  // namespace marlix::ultrapeer
