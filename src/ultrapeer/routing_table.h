// The ultrapeer's memory of which neighbour each routed query came from, so that query
// hits can travel back the same way, and of the dynamic leaf queries still running.
//
// Entries are keyed by the 16-byte message ID itself (hashed under a secret seed), never
// by its text form, and a route names its neighbour by a number: each neighbour's address
// is kept once while it holds routes. A route is one 32-byte record in a pool (ID, expiry,
// neighbour number, sequence), found through an open-addressing index of 4-byte slots
// (5-10 bytes a route, as full as the index is between its doublings), and one 8-byte
// arrival in each of two queues: under 60 bytes a route at any size. A route lives
// kRouteLifetime on the steady clock (a change of the wall clock neither keeps routes
// forever nor drops them early); within that time a second copy of the same ID is a
// duplicate, whatever neighbour it came from.
//
// The table never refuses a new query: when it is full the oldest route goes, and one
// source (a leaf or a backbone link) holds at most kMaxRoutesPerSource routes, its own
// oldest going first beyond that. A neighbour flooding fresh IDs thus shortens the life of
// its own routes, not other neighbours' searches. Routes are kept in arrival order (which,
// with one lifetime for all, is also expiry order), overall and per source, in queues
// cleaned lazily and compacted once they hold twice their live routes; a route evicted
// from one queue also leaves the other when it stands first there, as it does in the
// steady state of a full table or a source at its share.
//
// Thread-safety: every method is safe from any thread; one internal mutex guards both maps
// and is never held across a call out of this class.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/compact_index.h"
#include "base/mutex.h"
#include "gnutella/message.h"

namespace marlix::ultrapeer {

// How long a routed query's ID is remembered: duplicates are dropped and its hits are
// routed back for this long.
inline constexpr std::chrono::seconds kRouteLifetime{300};
// How often the listener loop sweeps expired routes.
inline constexpr std::chrono::seconds kRouteCleanupPeriod{60};
// Most routes remembered at once (about 1,700 queries a second for the whole lifetime, at
// some 60 bytes each); beyond it the oldest route makes room for the new one.
inline constexpr std::size_t kMaxRoutes = 500'000;
// Most routes one source holds: a tenth of the table, some 170 queries a second for the
// whole lifetime (more than a busy backbone link carries, and beyond what the per-link
// query rate lets through for long); beyond it the source's own oldest route goes.
inline constexpr std::size_t kMaxRoutesPerSource = kMaxRoutes / 10;

// Where a routed query came from (values as stored, 8 bits).
enum class RouteKind : std::uint8_t {
  kBackbone = 1,  // a backbone ultrapeer; `peer` is the pool's address of that link
  kLeaf = 2,      // a hosted leaf; `peer` is the leaf's address
};

struct RouteEntry {
  RouteKind kind = RouteKind::kBackbone;
  std::string peer;
  SteadyTime expires;  // recorded at + kRouteLifetime
};

// One running dynamic leaf query: the results delivered to the leaf so far. Added to by
// leaf reader threads, read by the dynamic-query scheduler.
struct DynamicQueryState {
  std::atomic<std::uint64_t> results{0};
};

class RouteTable {
 public:
  // REQUIRES: both bounds at least 1, max_routes at most CompactIndex::kMaxNumber.
  explicit RouteTable(std::size_t max_routes = kMaxRoutes,
                      std::size_t max_per_source = kMaxRoutesPerSource);

  // Records the route of a query seen now, unless an unexpired route for the ID exists
  // (its expiry after `now`): then nothing changes and false is returned (a duplicate).
  // An expired entry is replaced. Room is made first: the source's oldest route goes when
  // it holds max_per_source, then the table's oldest when it holds max_routes (counted in
  // Evicted).
  bool RecordQuery(const gnutella::MessageID& id, RouteKind kind, std::string_view peer,
                   SteadyTime now);

  // The route of a hit's ID. An entry that expired before `now` is removed and reported
  // as missing.
  std::optional<RouteEntry> LookupHit(const gnutella::MessageID& id, SteadyTime now);

  // Removes every route that expired before `now`; returns how many went. Dynamic
  // queries are left alone: they end with their own schedule.
  std::size_t Cleanup(SteadyTime now);

  // Registers a running dynamic query under the ID with 0 results (replacing any other).
  std::shared_ptr<DynamicQueryState> RegisterDynamic(const gnutella::MessageID& id);
  // Removes the ID's dynamic entry when it is still `state` (a newer registration under
  // the same ID, or a cleared table, is left alone).
  void RemoveDynamic(const gnutella::MessageID& id, const DynamicQueryState* state);
  // Adds results delivered for the ID to its running dynamic query, when there is one.
  void AddDynamicResults(const gnutella::MessageID& id, std::uint64_t n);

  // Forgets every route and dynamic query (the ultrapeer role went off).
  void Clear();

  std::size_t RouteCount() const;
  // Routes that `peer` holds now.
  std::size_t SourceRouteCount(std::string_view peer) const;
  std::size_t DynamicCount() const;
  // Unexpired routes dropped so far to make room for newer ones.
  std::uint64_t Evicted() const;

 private:
  // A route as stored: 32 bytes. An unused record has kFreeSource as its source and links
  // the next unused one through `seq`.
  struct route {
    gnutella::MessageID id{};
    SteadyTime expires{};
    std::uint32_t source = 0;  // number in sources_, with kLeafBit set for a leaf's route
    std::uint32_t seq = 0;     // low 32 bits of which recording of the ID this is
  };
  // One recording in an arrival queue; stale once its route is gone or recorded again. The
  // sequence's low 32 bits suffice: a queue is compacted once half stale, and its routes
  // expire within kRouteLifetime, so an arrival never outlives 2^32 recordings.
  struct arrival {
    std::uint32_t route = 0;  // number in routes_
    std::uint32_t seq = 0;
  };
  // A neighbour holding routes; its number is free for another once it holds none.
  struct source {
    std::string peer;
    std::deque<arrival> order;  // oldest first; may hold stale arrivals
    std::size_t live = 0;       // routes of this source in routes_
  };
  struct peerHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  static constexpr std::uint32_t kLeafBit = 0x8000'0000u;
  static constexpr std::uint32_t kFreeSource = 0xFFFF'FFFFu;
  static constexpr std::uint32_t kNoRoute = 0xFFFF'FFFFu;

  // The index slot holding the route of the ID (of hash `hash`), or CompactIndex::kNone
  // when it has none.
  std::size_t findLocked(const gnutella::MessageID& id, std::uint32_t hash) const REQUIRES(mu_);
  // The index's hash of an ID, and of the ID of route record `n`.
  std::uint32_t hashOf(const gnutella::MessageID& id) const {
    return static_cast<std::uint32_t>(id_hash_(id));
  }
  // Not analysed: the index calls it within the caller's hold of mu_, which the analysis
  // cannot carry into the index's template.
  auto recordHash() const REQUIRES(mu_) {
    return [this](std::uint32_t n) NO_THREAD_SAFETY_ANALYSIS { return hashOf(routes_[n].id); };
  }
  bool liveLocked(const arrival& a) const REQUIRES(mu_);
  // Removes the route of index slot `at` and counts it off its source (a source with none
  // left goes).
  void eraseLocked(std::size_t at) REQUIRES(mu_);
  // Removes the oldest live route of `order`, dropping the stale arrivals before it, and
  // its arrival in the other queue when that one stands first there (as it does unless
  // stale arrivals precede it): a queue whose routes mostly go through the other one's
  // evictions (a source at its share, the whole table) holds no stale arrivals for them.
  bool evictOldestLocked(std::deque<arrival>& order) REQUIRES(mu_);
  // Drops the arrival of route record `gone`, just removed, when it stands first in
  // `order` (the arrivals after it are not looked at: each costs a visit to its route).
  void dropFrontLocked(std::deque<arrival>& order, std::uint32_t gone) REQUIRES(mu_);
  // Drops the stale arrivals of `order` once they are as many as the live ones.
  void compactLocked(std::deque<arrival>& order, std::size_t live) REQUIRES(mu_);
  // Asks for the index slot of the route a recording from source `src` would evict first,
  // so that its miss overlaps the look-up of the new ID.
  void prefetchEvictionLocked(std::uint32_t src) const REQUIRES(mu_);
  // The number of `peer`'s source, made when it holds no routes yet.
  std::uint32_t sourceNumberLocked(std::string_view peer) REQUIRES(mu_);
  // The number of `peer`'s source while it holds routes, else kFreeSource.
  std::uint32_t heldSourceLocked(std::string_view peer) REQUIRES(mu_);

  const std::size_t max_routes_;
  const std::size_t max_per_source_;
  // The index's hash, seeded: chosen IDs cannot pile up in one run.
  const gnutella::SeededMessageIDHash id_hash_;
  mutable Mutex mu_;
  // The routes (records in use and unused), the index of those in use by ID (its size is
  // the route count) and the overall arrival queue.
  std::deque<route> routes_ GUARDED_BY(mu_);
  // The first unused record, linked through `seq`.
  std::uint32_t free_route_ GUARDED_BY(mu_) = kNoRoute;
  CompactIndex index_ GUARDED_BY(mu_);
  std::deque<arrival> order_ GUARDED_BY(mu_);
  // The sources by number (free numbers reused) and their numbers by peer.
  std::vector<source> sources_ GUARDED_BY(mu_);
  std::vector<std::uint32_t> free_sources_ GUARDED_BY(mu_);
  // The source of the last recording: a reader thread records its neighbour's queries one
  // after another, and its address compares for less than a look-up by peer costs.
  std::uint32_t last_source_ GUARDED_BY(mu_) = kFreeSource;
  std::unordered_map<std::string, std::uint32_t, peerHash, std::equal_to<>> source_numbers_
      GUARDED_BY(mu_);
  std::uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  std::uint64_t evicted_ GUARDED_BY(mu_) = 0;
  std::unordered_map<gnutella::MessageID, std::shared_ptr<DynamicQueryState>,
                     gnutella::SeededMessageIDHash>
      dynamic_ GUARDED_BY(mu_);
};

// The text form of a route key for logs: 32 lower-case hexadecimal digits.
std::string RouteKeyText(const gnutella::MessageID& id);

}  // namespace marlix::ultrapeer
