#include "peers/detail/leaf_rotation.h"

namespace marlix::peers::detail {

bool LeafRotation::AffinityDue(Time now) const {
  std::lock_guard lock(mu_);
  return IsZero(next_affinity_) || next_affinity_ <= now;
}

void LeafRotation::AffinitySwapped(Time now, Duration interval) {
  std::lock_guard lock(mu_);
  next_affinity_ = now + interval;
}

bool LeafRotation::DiscoveryDue(Time now, Duration interval) {
  std::lock_guard lock(mu_);
  // The first sight of a full leaf without a same-client session only arms the schedule.
  if (IsZero(next_discovery_)) {
    next_discovery_ = now + interval;
    return false;
  }
  return next_discovery_ <= now;
}

void LeafRotation::ScheduleDiscovery(Time at) {
  std::lock_guard lock(mu_);
  next_discovery_ = at;
}

void LeafRotation::ResetDiscovery() { ScheduleDiscovery(kZeroTime); }

bool LeafRotation::RefillDiscoveryAttempted() const {
  std::lock_guard lock(mu_);
  return refill_discovery_attempted_;
}

bool LeafRotation::TryRefillDiscovery() {
  std::lock_guard lock(mu_);
  if (refill_discovery_attempted_) return false;
  refill_discovery_attempted_ = true;
  return true;
}

void LeafRotation::ResetRefillDiscovery() {
  std::lock_guard lock(mu_);
  refill_discovery_attempted_ = false;
}

LeafRotation::State LeafRotation::Snapshot() const {
  std::lock_guard lock(mu_);
  return {next_affinity_, next_discovery_, refill_discovery_attempted_};
}

}  // namespace marlix::peers::detail
