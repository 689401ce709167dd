#include "ultrapeer/routing_table.h"

#include "base/encoding.h"

namespace marlix::ultrapeer {

namespace {

// Stale arrivals a queue may hold beyond its live ones before it is compacted: small
// queues are not worth the pass.
constexpr std::size_t kCompactSlack = 1024;

}  // namespace

bool RouteTable::liveLocked(const arrival& a) const {
  auto it = routes_.find(a.id);
  return it != routes_.end() && it->second.seq == a.seq;
}

void RouteTable::eraseLocked(routeMap::iterator it) {
  if (auto src = sources_.find(it->second.entry.peer); src != sources_.end()) {
    if (--src->second.live == 0) sources_.erase(src);
  }
  routes_.erase(it);
}

bool RouteTable::evictOldestLocked(std::deque<arrival>& order) {
  while (!order.empty()) {
    const arrival a = order.front();
    order.pop_front();
    auto it = routes_.find(a.id);
    if (it == routes_.end() || it->second.seq != a.seq) continue;
    eraseLocked(it);
    ++evicted_;
    return true;
  }
  return false;
}

void RouteTable::compactLocked(std::deque<arrival>& order, std::size_t live) {
  if (order.size() <= 2 * live + kCompactSlack) return;
  std::erase_if(order, [this](const arrival& a) { return !liveLocked(a); });
}

bool RouteTable::RecordQuery(const gnutella::MessageID& id, RouteKind kind, std::string_view peer,
                             SteadyTime now) {
  std::lock_guard lock(mu_);
  if (auto it = routes_.find(id); it != routes_.end()) {
    if (it->second.entry.expires > now) return false;
    eraseLocked(it);
  }
  std::string key(peer);
  // The source's own oldest first, then the table's: each evicts at most one route, as
  // the table holds at most its bounds before this one.
  if (auto src = sources_.find(key); src != sources_.end() && src->second.live >= max_per_source_)
    evictOldestLocked(src->second.order);
  if (routes_.size() >= max_routes_) evictOldestLocked(order_);

  const std::uint64_t seq = next_seq_++;
  stored& s = routes_[id];
  s.entry.kind = kind;
  s.entry.peer = key;
  s.entry.expires = now + kRouteLifetime;
  s.seq = seq;
  order_.push_back({id, seq});
  compactLocked(order_, routes_.size());
  source& src = sources_[std::move(key)];
  src.order.push_back({id, seq});
  ++src.live;
  compactLocked(src.order, src.live);
  return true;
}

std::optional<RouteEntry> RouteTable::LookupHit(const gnutella::MessageID& id, SteadyTime now) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(id);
  if (it == routes_.end()) return std::nullopt;
  if (it->second.entry.expires < now) {
    eraseLocked(it);
    return std::nullopt;
  }
  return it->second.entry;
}

std::size_t RouteTable::Cleanup(SteadyTime now) {
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->second.entry.expires < now) {
      eraseLocked(it++);
      ++removed;
    } else {
      ++it;
    }
  }
  // Arrival order is expiry order: what went is at the front of each queue.
  auto drop_front = [this](std::deque<arrival>& order) {
    while (!order.empty() && !liveLocked(order.front())) order.pop_front();
  };
  drop_front(order_);
  compactLocked(order_, routes_.size());
  for (auto& [peer, src] : sources_) {
    drop_front(src.order);
    compactLocked(src.order, src.live);
  }
  return removed;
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
  decltype(order_) old_order;
  decltype(sources_) old_sources;
  decltype(dynamic_) old_dynamic;
  {
    std::lock_guard lock(mu_);
    old_routes.swap(routes_);
    old_order.swap(order_);
    old_sources.swap(sources_);
    old_dynamic.swap(dynamic_);
  }
}

std::size_t RouteTable::RouteCount() const {
  std::lock_guard lock(mu_);
  return routes_.size();
}

std::size_t RouteTable::SourceRouteCount(std::string_view peer) const {
  std::lock_guard lock(mu_);
  auto it = sources_.find(std::string(peer));
  return it == sources_.end() ? 0 : it->second.live;
}

std::uint64_t RouteTable::Evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

std::size_t RouteTable::DynamicCount() const {
  std::lock_guard lock(mu_);
  return dynamic_.size();
}

std::string RouteKeyText(const gnutella::MessageID& id) { return EncodeHex(ByteView(id)); }

}  // namespace marlix::ultrapeer
