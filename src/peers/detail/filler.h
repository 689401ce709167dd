// The pool's filler part: which hosts one pass of the loop dials to bring the pool to its
// target, in order (the slot a full leaf reserves for a same-client ultrapeer, the user's
// pending hosts, one IPv6 host for a dual-stack pool, a same-client refill candidate for a
// leaf, then the store's balanced candidates), the leaf's slot rotations that make room for
// such a swap, and the user's hosts still to dial.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "netmode/mode.h"
#include "peers/detail/host_cache_schedule.h"
#include "peers/detail/leaf_rotation.h"
#include "peers/detail/peer_table.h"
#include "peers/host_store.h"

namespace marlix::peers::detail {

// What the filler works with; each outlives it.
struct FillerParts {
  PeerTable& table;
  Store& store;
  HostCacheSchedule& schedule;
  LeafRotation& rotation;
  const netmode::Mode& mode;
  // The role as the pool acts now; re-read under the table's lock before a rotation retires
  // a session, so that a role switch in between retires nothing more.
  const std::atomic<bool>& act_as_ultrapeer;
  // The session target, as the pool's rotations read it when they decide.
  const std::atomic<std::int64_t>& target;
  const Logger& logger;
};

// Thread-safety: every method is safe from any thread; a pass (List) runs on the pool's loop.
// mu_ guards the user's pending hosts and is a leaf lock taken alone: never with the table's
// lock held, nor the table's taken under it. A pass takes the table's lock on its own for its
// survey and for each rotation's victim, and under it the schedule's and the rotation's
// locks (detail/peer_table.h); every store call and every connection close runs with no lock
// of the pool held.
class Filler {
 public:
  explicit Filler(FillerParts parts) : p_(parts) {}
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;

  // One pass's records for the role `ultrapeer` at `now`. `searched` is false when the pass
  // looked for no one (an outage pause, or the pool needs no one); a pass that searched and
  // found no one leaves the outage wave and the fresh bootstrap to the pool.
  struct Pass {
    std::vector<Record> records;
    bool searched = false;
  };
  Pass List(bool ultrapeer, Time now, int target, int outbound_target) EXCLUDES(mu_);

  // Queues a user-given address (normalised) for the next pass, once.
  void AddManual(const std::string& address) EXCLUDES(mu_);
  // The user-given addresses still to dial, in order; for tests.
  std::vector<std::string> ManualPending() const EXCLUDES(mu_);

 private:
  struct fillPass;
  // Counts the table into `pass`, excludes its addresses and the recent failures, and sets
  // how many outbound records the pass needs. False during an outage pause.
  bool surveyTable(bool ultrapeer, Time now, int outbound_target, fillPass& pass);
  // For a full leaf: a rotation towards a same-client ultrapeer, or the discovery of one,
  // takes the pass's one record.
  void reserveLeafRotation(bool ultrapeer, Time now, int outbound_target, fillPass& pass);
  // Pending manual hosts while the pass is short; the rest stay pending.
  void addManualPending(fillPass& pass) EXCLUDES(mu_);
  // One IPv6 host for a dual-stack pool that holds and picked none.
  void addDualStackIPv6(Time now, fillPass& pass);
  // The store's balanced candidates for the rest of the need.
  void addBalanced(Time now, int target, fillPass& pass);
  // The leaf's rotations and its one discovery dial while filling; each returns the host to
  // dial when it reserved one.
  std::optional<Record> reserveMarlixLeafSlot(Time now, const ExclusionSet& exclude);
  std::optional<Record> reserveUnknownMarlixLeafSlot(Time now, const ExclusionSet& exclude);
  std::optional<Record> reserveUnknownMarlixRefillCandidate(Time now, const ExclusionSet& exclude);

  const FillerParts p_;
  mutable Mutex mu_;
  std::vector<std::string> manual_pending_ GUARDED_BY(mu_);  // in order
};

}  // namespace marlix::peers::detail
