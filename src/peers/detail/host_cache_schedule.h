// When the pool asks the host caches for more ultrapeer addresses, the outage reconnect
// waves of a pool without any connected session, and the hosts that failed while the pool
// was still filling: the scheduling state of the pool's loop, apart from its session table.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"
#include "peers/candidates.h"

namespace marlix::peers::detail {

// The host-cache request state as the snapshot shows it.
struct HostCacheRequestState {
  bool in_flight = false;
  Time next;     // zero: no wait set
  Time last_at;  // when the last request ended; zero before any
  std::string last_error;
};

// Thread-safety: every method is safe from any thread. mu_ is a leaf lock: nothing is called
// while it is held. The pool may take it while holding its own table lock (the fill counts
// the table and decides the outage wave in one step), never the reverse.
class HostCacheSchedule {
 public:
  HostCacheSchedule() = default;
  HostCacheSchedule(const HostCacheSchedule&) = delete;
  HostCacheSchedule& operator=(const HostCacheSchedule&) = delete;

  // ---- Host-cache requests ----
  HostCacheRequestState RequestState() const;
  // Marks a request in flight unless one is, or the next one is not yet due at `now`;
  // whether it was marked.
  bool TryStartRequest(Time now);
  // A request ended at `now`, successful or not.
  void RequestEnded(Time now);
  // A request failed with `error`: the next waits `min` x 2^(failures so far) (at most
  // `max`). Returns the wait.
  Duration RequestFailed(Time now, std::string error, Duration min, Duration max);
  // A request brought `addresses` addresses of which `added` were new to the store; `wait`
  // is the usual wait before the next one. Clears the failures and the error, ends any
  // outage wave when there were addresses, and backs off (`min`..`max`, by the misses so
  // far) when nothing was new while refill failures are held. Returns the wait set.
  Duration RequestSucceeded(Time now, std::size_t addresses, int added, Duration wait, Duration min,
                            Duration max);
  // For a fill pass that found nothing to dial: pulls the next request forward to now +
  // `min` when refill failures exhausted the store and no request is in flight. Returns the
  // wait and whether a request was scheduled.
  std::pair<Duration, bool> ScheduleRefillRequest(Time now, Duration min);

  // ---- Outage reconnect ----
  // Clears the outage state: no address attempted, no failed wave, no pause.
  void ResetOutage();
  // During an outage: whether the pause after the last wave still runs at `now`; otherwise
  // adds the wave's attempted addresses to `exclude`.
  bool OutagePausedOrExclude(Time now, ExclusionSet& exclude) const;
  // An address dialled while no session is connected.
  void NoteOutageAttempt(const std::string& address);
  // Ends the wave when it dialled something: the pause from kOutagePauses by the waves
  // that failed in a row, the next dial at now + pause. The caller has checked that no
  // session is connected or dialling. Returns the pause and whether the wave ended.
  std::pair<Duration, bool> EndOutageWave(Time now);

  // ---- Refill failures ----
  // A host that failed before its handshake was accepted.
  void RememberRefillFailure(std::string address);
  void ForgetRefillFailure(const std::string& address);
  // The pool is full: the failures and the misses are forgotten.
  void ClearRefillFailures();
  void ExcludeRefillFailures(ExclusionSet& exclude) const;

  // ---- For tests ----
  struct State {
    HostCacheRequestState request;
    int refill_misses = 0;
    std::unordered_set<std::string> refill_failed;
    int outage_failures = 0;
    Time next_outage_dial;
    std::unordered_set<std::string> outage_attempted;
  };
  State Snapshot() const;
  // Runs `f` on the state under the lock, to set up a case.
  template <class F>
  void Edit(F f) {
    MutexLock lock(mu_);
    State s = snapshotLocked();
    f(s);
    restoreLocked(s);
  }

 private:
  State snapshotLocked() const REQUIRES(mu_);
  void restoreLocked(const State& s) REQUIRES(mu_);
  void resetOutageLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  bool in_flight_ GUARDED_BY(mu_) = false;
  int failures_ GUARDED_BY(mu_) = 0;
  Time next_ GUARDED_BY(mu_);
  Time last_at_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
  std::unordered_set<std::string> outage_attempted_ GUARDED_BY(mu_);
  int outage_failures_ GUARDED_BY(mu_) = 0;
  Time next_outage_dial_ GUARDED_BY(mu_);
  std::unordered_set<std::string> refill_failed_ GUARDED_BY(mu_);
  int refill_misses_ GUARDED_BY(mu_) = 0;
};

}  // namespace marlix::peers::detail
