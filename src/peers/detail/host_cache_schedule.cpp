/*
 * Keeps the timing and counters that decide when a host-cache request may start and which hosts a
 * dial pass skips. TryStartRequest claims the in-flight flag and RequestEnded clears it, while
 * RequestFailed or RequestSucceeded sets the next due time. Refill failures feed into that time:
 * while some are held, an answer with no new address changes the wait to a back-off, and
 * ScheduleRefillRequest may pull the request forward. Outage waves keep a separate pause and set
 * of attempted addresses.
 */
#include "peers/detail/host_cache_schedule.h"

#include <algorithm>

#include "base/mutex.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers::detail {

HostCacheRequestState HostCacheSchedule::RequestState() const {
  MutexLock lock(mu_);
  return {in_flight_, next_, last_at_, last_error_};
}

// A zero next_ sets no wait, and a request due exactly at `now` may start. Test and claim share
// one lock hold, so two callers cannot both get true.
bool HostCacheSchedule::TryStartRequest(Time now) {
  MutexLock lock(mu_);
  if (in_flight_ || (!IsZero(next_) && next_ > now)) return false;
  in_flight_ = true;
  last_error_.clear();
  return true;
}

void HostCacheSchedule::RequestEnded(Time now) {
  MutexLock lock(mu_);
  in_flight_ = false;
  last_at_ = now;
}

Duration HostCacheSchedule::RequestFailed(Time now, std::string error, Duration min, Duration max) {
  MutexLock lock(mu_);
  // Uses the count before this failure: with `min` 10 s and `max` 60 s, failures in a row wait 10,
  // 20, 40, then 60 s.
  const Duration wait = bootstrapBackoff(min, max, failures_);
  ++failures_;
  next_ = now + wait;
  last_error_ = std::move(error);
  return wait;
}

Duration HostCacheSchedule::RequestSucceeded(Time now, std::size_t addresses, int added,
                                             Duration wait, Duration min, Duration max) {
  MutexLock lock(mu_);
  failures_ = 0;
  if (addresses > 0) resetOutageLocked();
  // Nothing new while known hosts keep failing: asking again soon would bring the same.
  if (added == 0 && !refill_failed_.empty()) {
    // Replaces the caller's wait. Misses have their own counter because failures_ was just zeroed
    // by this success.
    wait = bootstrapBackoff(min, max, refill_misses_);
    ++refill_misses_;
  }
  if (added > 0) refill_misses_ = 0;
  next_ = now + wait;
  last_error_.clear();
  return wait;
}

std::pair<Duration, bool> HostCacheSchedule::ScheduleRefillRequest(Time now, Duration min) {
  MutexLock lock(mu_);
  if (in_flight_ || refill_failed_.empty()) return {Duration::zero(), false};
  const bool next_set = !IsZero(next_);
  if (refill_misses_ > 0 && next_set && next_ > now) {
    return {next_ - now, false};  // the misses' back-off runs
  }
  if (min <= Duration::zero()) return {Duration::zero(), false};
  // With `min` 10 s and no misses, a request due in 5 s stays and gives {5 s, false}; one due in
  // 60 s moves to now + 10 s and gives {10 s, true}.
  if (next_set && next_ <= now + min) {
    return {std::max(next_ - now, Duration::zero()), false};  // due by then anyway
  }
  next_ = now + min;
  return {min, true};
}

void HostCacheSchedule::resetOutageLocked() {
  outage_attempted_.clear();
  outage_failures_ = 0;
  next_outage_dial_ = kZeroTime;
}

void HostCacheSchedule::ResetOutage() {
  MutexLock lock(mu_);
  resetOutageLocked();
}

bool HostCacheSchedule::OutagePausedOrExclude(Time now, ExclusionSet& exclude) const {
  MutexLock lock(mu_);
  if (!IsZero(next_outage_dial_) && next_outage_dial_ > now) return true;
  exclude.insert(outage_attempted_.begin(), outage_attempted_.end());
  return false;
}

void HostCacheSchedule::NoteOutageAttempt(const std::string& address) {
  MutexLock lock(mu_);
  outage_attempted_.insert(address);
}

std::pair<Duration, bool> HostCacheSchedule::EndOutageWave(Time now) {
  MutexLock lock(mu_);
  if (outage_attempted_.empty()) return {Duration::zero(), false};
  // Stops at the last pause, so further failed waves repeat it instead of indexing past the end.
  const std::size_t step =
      std::min(static_cast<std::size_t>(std::max(outage_failures_, 0)), kOutagePauses.size() - 1);
  const Duration pause = kOutagePauses[step];
  ++outage_failures_;
  next_outage_dial_ = now + pause;
  // Lets the next wave dial these addresses again, and makes a repeated call return false instead
  // of counting the wave twice.
  outage_attempted_.clear();
  return {pause, true};
}

void HostCacheSchedule::RememberRefillFailure(std::string address) {
  MutexLock lock(mu_);
  refill_failed_.insert(std::move(address));
}

void HostCacheSchedule::ForgetRefillFailure(const std::string& address) {
  MutexLock lock(mu_);
  refill_failed_.erase(address);
}

void HostCacheSchedule::ClearRefillFailures() {
  MutexLock lock(mu_);
  refill_failed_.clear();
  refill_misses_ = 0;
}

void HostCacheSchedule::ExcludeRefillFailures(ExclusionSet& exclude) const {
  MutexLock lock(mu_);
  exclude.insert(refill_failed_.begin(), refill_failed_.end());
}

HostCacheSchedule::State HostCacheSchedule::snapshotLocked() const {
  // Positional, so the order must follow State's fields. failures_ is not in State, so Edit leaves
  // it unchanged.
  return {{in_flight_, next_, last_at_, last_error_},
          refill_misses_,
          refill_failed_,
          outage_failures_,
          next_outage_dial_,
          outage_attempted_};
}

void HostCacheSchedule::restoreLocked(const State& s) {
  in_flight_ = s.request.in_flight;
  next_ = s.request.next;
  last_at_ = s.request.last_at;
  last_error_ = s.request.last_error;
  refill_misses_ = s.refill_misses;
  refill_failed_ = s.refill_failed;
  outage_failures_ = s.outage_failures;
  next_outage_dial_ = s.next_outage_dial;
  outage_attempted_ = s.outage_attempted;
}

HostCacheSchedule::State HostCacheSchedule::Snapshot() const {
  MutexLock lock(mu_);
  return snapshotLocked();
}

}  // namespace marlix::peers::detail
