// The ultrapeer's memory of which neighbour each routed query came from, so that query
// hits can travel back the same way, and of the dynamic leaf queries still running.
//
// Entries are keyed by the 16-byte message ID itself (hashed from its random bytes), never
// by its text form: a routed query costs one map node and no formatting. A route lives
// kRouteLifetime on the steady clock (a change of the wall clock neither keeps routes
// forever nor drops them early); within that time a second copy of the same ID is a
// duplicate, whatever neighbour it came from.
//
// Thread-safety: every method is safe from any thread; one internal mutex guards both maps
// and is never held across a call out of this class.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "gnutella/message.h"

namespace marlix::ultrapeer {

// How long a routed query's ID is remembered: duplicates are dropped and its hits are
// routed back for this long.
inline constexpr std::chrono::seconds kRouteLifetime{300};
// How often the listener loop sweeps expired routes.
inline constexpr std::chrono::seconds kRouteCleanupPeriod{60};
// Most routes remembered at once (about 1,700 queries a second for the whole lifetime, at
// some 150 bytes each). A neighbour flooding fresh IDs could otherwise grow the table
// without bound; while it is full, new queries are dropped as duplicates until the next
// sweep frees room.
inline constexpr std::size_t kMaxRoutes = 500'000;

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

// Hash of a message ID. IDs are random apart from bytes 8 and 15, so folding the two
// halves is enough spread for a hash table.
struct MessageIDHash {
  std::size_t operator()(const gnutella::MessageID& id) const noexcept {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::memcpy(&lo, id.data(), sizeof lo);
    std::memcpy(&hi, id.data() + sizeof lo, sizeof hi);
    return static_cast<std::size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ULL));
  }
};

class RouteTable {
 public:
  explicit RouteTable(std::size_t max_routes = kMaxRoutes) : max_routes_(max_routes) {}

  // Records the route of a query seen now, unless an unexpired route for the ID exists
  // (its expiry after `now`): then nothing changes and false is returned (a duplicate).
  // An expired entry is overwritten. A new ID finding the table full is not recorded and
  // false is returned too.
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
  std::size_t DynamicCount() const;

 private:
  const std::size_t max_routes_;
  mutable std::mutex mu_;
  std::unordered_map<gnutella::MessageID, RouteEntry, MessageIDHash> routes_;  // guarded by mu_
  std::unordered_map<gnutella::MessageID, std::shared_ptr<DynamicQueryState>, MessageIDHash>
      dynamic_;  // guarded by mu_
};

// The text form of a route key for logs: 32 lower-case hexadecimal digits.
std::string RouteKeyText(const gnutella::MessageID& id);

}  // namespace marlix::ultrapeer
