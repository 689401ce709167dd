// The schedule of a full leaf's slot rotations towards ultrapeers running this same client:
// the affinity swap (the store knows such an ultrapeer), the discovery swap (it knows none,
// so a host of unknown vendor is tried) and the one discovery dial while the leaf fills.
#pragma once

#include <mutex>

#include "base/clock.h"
#include "base/mutex.h"

namespace marlix::peers::detail {

// Thread-safety: every method is safe from any thread. mu_ is a leaf lock: nothing is called
// while it is held. The pool takes it under its table lock (a rotation holds the table from
// its victim count to the retiring mark and the schedule with it), never the reverse.
class LeafRotation {
 public:
  LeafRotation() = default;
  LeafRotation(const LeafRotation&) = delete;
  LeafRotation& operator=(const LeafRotation&) = delete;

  // Whether the affinity swap may run at `now`.
  bool AffinityDue(Time now) const;
  // An affinity swap ran at `now`: the next one waits `interval`.
  void AffinitySwapped(Time now, Duration interval);

  // The discovery schedule: zero is not armed. Whether a discovery swap may run at `now`;
  // the first call on an unarmed schedule arms it to now + `interval` and says no.
  bool DiscoveryDue(Time now, Duration interval);
  // Schedules the next discovery at `at`.
  void ScheduleDiscovery(Time at);
  // Disarms the discovery schedule.
  void ResetDiscovery();

  // The one discovery dial while filling: whether it was tried; TryRefillDiscovery marks it
  // tried and says whether it was not before; ResetRefillDiscovery allows it again.
  bool RefillDiscoveryAttempted() const;
  bool TryRefillDiscovery();
  void ResetRefillDiscovery();

  // For tests.
  struct State {
    Time next_affinity;
    Time next_discovery;
    bool refill_discovery_attempted = false;
  };
  State Snapshot() const;

 private:
  mutable Mutex mu_;
  Time next_affinity_ GUARDED_BY(mu_);
  Time next_discovery_ GUARDED_BY(mu_);
  bool refill_discovery_attempted_ GUARDED_BY(mu_) = false;
};

}  // namespace marlix::peers::detail
