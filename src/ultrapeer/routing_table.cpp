#include "ultrapeer/routing_table.h"

#include "base/encoding.h"
#include "base/mutex.h"

namespace marlix::ultrapeer {

namespace {

// Stale arrivals a queue may hold beyond its live ones before it is compacted: small
// queues are not worth the pass.
constexpr std::size_t kCompactSlack = 1024;

}  // namespace

RouteTable::RouteTable(std::size_t max_routes, std::size_t max_per_source)
    : max_routes_(max_routes), max_per_source_(max_per_source) {}

std::size_t RouteTable::findLocked(const gnutella::MessageID& id, std::uint32_t hash) const {
  // Not analysed: the index calls it within this hold of mu_, which the analysis cannot
  // carry into the index's template.
  return index_.Find(
      hash, [&](std::uint32_t n) NO_THREAD_SAFETY_ANALYSIS { return routes_[n].id == id; });
}

bool RouteTable::liveLocked(const arrival& a) const {
  const route& r = routes_[a.route];
  return r.source != kFreeSource && r.seq == a.seq;
}

void RouteTable::eraseLocked(std::size_t at) {
  const std::uint32_t n = index_.NumberAt(at);
  route& r = routes_[n];
  const std::uint32_t src = r.source & ~kLeafBit;
  if (--sources_[src].live == 0) {
    source& gone = sources_[src];
    source_numbers_.erase(gone.peer);
    std::string().swap(gone.peer);
    std::deque<arrival>().swap(gone.order);
    free_sources_.push_back(src);
  }
  r.source = kFreeSource;
  r.seq = free_route_;
  free_route_ = n;
  index_.EraseAt(at, recordHash());
}

bool RouteTable::evictOldestLocked(std::deque<arrival>& order) {
  while (!order.empty()) {
    const arrival a = order.front();
    order.pop_front();
    if (!liveLocked(a)) continue;
    const bool from_table = &order == &order_;
    const std::uint32_t src = routes_[a.route].source & ~kLeafBit;
    // Its slot is the one of its number: no other record need be looked at.
    eraseLocked(
        index_.Find(hashOf(routes_[a.route].id), [&](std::uint32_t n) { return n == a.route; }));
    ++evicted_;
    // A source let go has an empty queue.
    dropFrontLocked(from_table ? sources_[src].order : order_, a.route);
    return true;
  }
  return false;
}

void RouteTable::dropFrontLocked(std::deque<arrival>& order, std::uint32_t gone) {
  // The gone route's record is unused now: any arrival of its number is stale.
  if (!order.empty() && order.front().route == gone) order.pop_front();
}

void RouteTable::compactLocked(std::deque<arrival>& order, std::size_t live) {
  if (order.size() <= 2 * live + kCompactSlack) return;
  std::erase_if(order, [this](const arrival& a) REQUIRES(mu_) { return !liveLocked(a); });
}

std::uint32_t RouteTable::heldSourceLocked(std::string_view peer) {
  // A source without routes has let its number go (and its address with it).
  if (last_source_ != kFreeSource && sources_[last_source_].live > 0 &&
      sources_[last_source_].peer == peer)
    return last_source_;
  auto it = source_numbers_.find(peer);
  return it == source_numbers_.end() ? kFreeSource : it->second;
}

std::uint32_t RouteTable::sourceNumberLocked(std::string_view peer) {
  if (const std::uint32_t n = heldSourceLocked(peer); n != kFreeSource) return n;
  std::uint32_t n = 0;
  if (!free_sources_.empty()) {
    n = free_sources_.back();
    free_sources_.pop_back();
  } else {
    n = static_cast<std::uint32_t>(sources_.size());
    sources_.emplace_back();
  }
  sources_[n].peer.assign(peer);
  source_numbers_.emplace(sources_[n].peer, n);
  return n;
}

void RouteTable::prefetchEvictionLocked(std::uint32_t src) const {
  const std::deque<arrival>* order = nullptr;
  if (src != kFreeSource && sources_[src].live >= max_per_source_) {
    order = &sources_[src].order;
  } else if (index_.size() >= max_routes_) {
    order = &order_;
  }
  if (order == nullptr || order->empty() || !liveLocked(order->front())) return;
  index_.Prefetch(hashOf(routes_[order->front().route].id));
}

bool RouteTable::RecordQuery(const gnutella::MessageID& id, RouteKind kind, std::string_view peer,
                             SteadyTime now) {
  const std::uint32_t hash = hashOf(id);
  MutexLock lock(mu_);
  std::uint32_t src = heldSourceLocked(peer);
  prefetchEvictionLocked(src);
  if (const std::size_t at = findLocked(id, hash); at != CompactIndex::kNone) {
    if (routes_[index_.NumberAt(at)].expires > now) return false;
    // Should it be the source's last route, `src` is let go, as the numbering below sees.
    eraseLocked(at);
  }
  // The source's own oldest first, then the table's: each evicts at most one route, as
  // the table holds at most its bounds before this one.
  if (src != kFreeSource && sources_[src].live >= max_per_source_) {
    evictOldestLocked(sources_[src].order);
  }
  if (index_.size() >= max_routes_) evictOldestLocked(order_);

  // Numbered after the evictions, which may have let the source go (a source held is
  // never without routes).
  if (src == kFreeSource || sources_[src].live == 0) src = sourceNumberLocked(peer);
  last_source_ = src;
  std::uint32_t n = free_route_;
  if (n != kNoRoute) {
    free_route_ = routes_[n].seq;
  } else {
    n = static_cast<std::uint32_t>(routes_.size());
    routes_.emplace_back();
  }
  const auto seq = static_cast<std::uint32_t>(next_seq_++);
  route& r = routes_[n];
  r.id = id;
  r.expires = now + kRouteLifetime;
  r.source = src | (kind == RouteKind::kLeaf ? kLeafBit : 0);
  r.seq = seq;
  index_.Insert(hash, n, recordHash());
  order_.push_back({n, seq});
  compactLocked(order_, index_.size());
  source& s = sources_[src];
  s.order.push_back({n, seq});
  ++s.live;
  compactLocked(s.order, s.live);
  return true;
}

std::optional<RouteEntry> RouteTable::LookupHit(const gnutella::MessageID& id, SteadyTime now) {
  const std::uint32_t hash = hashOf(id);
  MutexLock lock(mu_);
  const std::size_t at = findLocked(id, hash);
  if (at == CompactIndex::kNone) return std::nullopt;
  const route& r = routes_[index_.NumberAt(at)];
  if (r.expires < now) {
    eraseLocked(at);
    return std::nullopt;
  }
  return RouteEntry{(r.source & kLeafBit) != 0 ? RouteKind::kLeaf : RouteKind::kBackbone,
                    sources_[r.source & ~kLeafBit].peer, r.expires};
}

std::size_t RouteTable::Cleanup(SteadyTime now) {
  MutexLock lock(mu_);
  std::size_t removed = 0;
  for (std::size_t i = 0; i < index_.SlotCount();) {
    // A removal moves a later slot into this one: it is looked at again.
    if (index_.Holds(i) && routes_[index_.NumberAt(i)].expires < now) {
      eraseLocked(i);
      ++removed;
    } else {
      ++i;
    }
  }
  // Arrival order is expiry order: what went is at the front of each queue.
  auto drop_front = [this](std::deque<arrival>& order) REQUIRES(mu_) {
    while (!order.empty() && !liveLocked(order.front())) order.pop_front();
  };
  drop_front(order_);
  compactLocked(order_, index_.size());
  for (source& src : sources_) {
    if (src.live == 0) continue;
    drop_front(src.order);
    compactLocked(src.order, src.live);
  }
  return removed;
}

std::shared_ptr<DynamicQueryState> RouteTable::RegisterDynamic(const gnutella::MessageID& id) {
  auto state = std::make_shared<DynamicQueryState>();
  MutexLock lock(mu_);
  dynamic_[id] = state;
  return state;
}

void RouteTable::RemoveDynamic(const gnutella::MessageID& id, const DynamicQueryState* state) {
  MutexLock lock(mu_);
  auto it = dynamic_.find(id);
  if (it != dynamic_.end() && it->second.get() == state) dynamic_.erase(it);
}

void RouteTable::AddDynamicResults(const gnutella::MessageID& id, std::uint64_t n) {
  MutexLock lock(mu_);
  auto it = dynamic_.find(id);
  if (it != dynamic_.end()) it->second->results.fetch_add(n, std::memory_order_relaxed);
}

void RouteTable::Clear() {
  // Swapped out and destroyed after the lock is released: a large table's memory is not
  // freed while routing threads wait.
  decltype(routes_) old_routes;
  decltype(index_) old_index;
  decltype(order_) old_order;
  decltype(sources_) old_sources;
  decltype(free_sources_) old_free_sources;
  decltype(source_numbers_) old_source_numbers;
  decltype(dynamic_) old_dynamic;
  {
    MutexLock lock(mu_);
    old_routes.swap(routes_);
    old_index.swap(index_);
    old_order.swap(order_);
    old_sources.swap(sources_);
    old_free_sources.swap(free_sources_);
    old_source_numbers.swap(source_numbers_);
    old_dynamic.swap(dynamic_);
    free_route_ = kNoRoute;
    last_source_ = kFreeSource;
  }
}

std::size_t RouteTable::RouteCount() const {
  MutexLock lock(mu_);
  return index_.size();
}

std::size_t RouteTable::SourceRouteCount(std::string_view peer) const {
  MutexLock lock(mu_);
  auto it = source_numbers_.find(peer);
  return it == source_numbers_.end() ? 0 : sources_[it->second].live;
}

std::uint64_t RouteTable::Evicted() const {
  MutexLock lock(mu_);
  return evicted_;
}

std::size_t RouteTable::DynamicCount() const {
  MutexLock lock(mu_);
  return dynamic_.size();
}

std::string RouteKeyText(const gnutella::MessageID& id) { return EncodeHex(ByteView(id)); }

}  // namespace marlix::ultrapeer
