/*
 * Holds two due times and one flag under a single mutex, so that arming the discovery schedule or
 * claiming the refill dial is one atomic step.
 */
#include "peers/detail/leaf_rotation.h"

#include "base/mutex.h"

namespace marlix::peers::detail {

bool LeafRotation::AffinityDue(Time now) const {
  MutexLock lock(mu_);
  // Asking changes nothing: the answer stays yes until AffinitySwapped sets a new time.
  return IsZero(next_affinity_) || next_affinity_ <= now;
}

void LeafRotation::AffinitySwapped(Time now, Duration interval) {
  MutexLock lock(mu_);
  next_affinity_ = now + interval;
}

bool LeafRotation::DiscoveryDue(Time now, Duration interval) {
  MutexLock lock(mu_);
  // The first sight of a full leaf without a same-client session only arms the schedule.
  if (IsZero(next_discovery_)) {
    next_discovery_ = now + interval;
    return false;
  }
  // Once armed, the stored time decides and `interval` is ignored: armed at 100 s with 60 s, this
  // says yes from 160 s on, until ScheduleDiscovery or ResetDiscovery changes the time.
  return next_discovery_ <= now;
}

void LeafRotation::ScheduleDiscovery(Time at) {
  MutexLock lock(mu_);
  next_discovery_ = at;
}

void LeafRotation::ResetDiscovery() { ScheduleDiscovery(kZeroTime); }

bool LeafRotation::RefillDiscoveryAttempted() const {
  MutexLock lock(mu_);
  return refill_discovery_attempted_;
}

bool LeafRotation::TryRefillDiscovery() {
  MutexLock lock(mu_);
  if (refill_discovery_attempted_) return false;
  refill_discovery_attempted_ = true;
  return true;
}

void LeafRotation::ResetRefillDiscovery() {
  MutexLock lock(mu_);
  refill_discovery_attempted_ = false;
}

LeafRotation::State LeafRotation::Snapshot() const {
  MutexLock lock(mu_);
  return {next_affinity_, next_discovery_, refill_discovery_attempted_};
}

}  // namespace marlix::peers::detail
