// One thread for the work that only waits: watchdogs, proof times, give-ups and periodic
// ticks. Deadlines wait in order on one thread instead of each holding a sleeping thread of
// its own, and they follow a Clock, so a test's FakeClock decides when they come due.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"

namespace marlix {

// Runs callbacks at steady time points of its clock on a thread of its own, started by the
// first schedule. Callbacks due at the same time run in the order they were scheduled. A
// callback must be short and never block (no waits for a peer, a disk or another thread's
// lock held across such waits): every later deadline waits for it. Callbacks may schedule
// and cancel, also their own entry.
//
// Lifetime: what a callback uses must outlive it; Cancel (which waits for a callback that
// is running) or Stop is the point after which it no longer runs. The destructor stops with
// Pending::kDrop.
// Thread-safety: every method is safe from any thread. Stop and the destructor must not be
// called from a callback (the timer would wait for itself).
class Timer {
 public:
  using Id = std::uint64_t;
  using Callback = std::move_only_function<void()>;
  // No entry: what At, After and Every return when nothing was scheduled.
  static constexpr Id kNone = 0;

  // What Stop does with entries that are not due yet.
  enum class Pending {
    kDrop,  // destroyed unrun
    kRun,   // one-shot entries run at once, in deadline order, on Stop's caller's thread;
            // periodic ones are dropped
  };

  // `clock` must outlive the timer; `thread_name` names its thread (see thread_name.h).
  explicit Timer(const Clock& clock = SystemClock(), std::string thread_name = "timer");
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Runs `fn` once when the clock's steady time reaches `when` (at once when it has). The
  // entry's id, or kNone (and `fn` destroyed unrun) after Stop or when the timer's thread
  // could not start.
  Id At(SteadyTime when, Callback fn);
  // At(now + d).
  Id After(Duration d, Callback fn);
  // Runs `fn` every `period` (positive), the first time one period from now, until
  // cancelled. Ticks missed while the thread was busy (or the clock jumped) are dropped,
  // not run in a burst: the next one keeps the period's rhythm. kNone as for At, and for a
  // period that is not positive.
  Id Every(Duration period, Callback fn);

  // Removes the entry so it runs no more. True when this call kept it from running (a
  // one-shot entry still waiting, or a periodic one). A callback running on the timer's
  // thread is waited for unless Cancel is called from that callback: after Cancel returns,
  // the entry's callback neither runs nor will run. False for kNone, an unknown id or a
  // one-shot entry that already ran or is running.
  bool Cancel(Id id);

  // Ends the thread after the callback running now, if any, and refuses new entries; then
  // handles the entries left as `pending` says. Later calls do nothing.
  void Stop(Pending pending);

  // Entries waiting (periodic ones included), not counting a callback that is running.
  std::size_t Size() const;

 private:
  struct entry {
    Callback fn;
    Duration period{};  // positive for periodic entries
  };
  using key = std::pair<SteadyTime, Id>;

  Id schedule(SteadyTime when, Duration period, Callback fn);
  void loop();

  const Clock& clock_;
  const std::string thread_name_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;          // wakes the thread: an earlier deadline, Stop
  std::condition_variable_any idle_cv_;     // a callback returned
  std::map<key, entry> queue_ GUARDED_BY(mu_);              // ordered by deadline, then id
  std::unordered_map<Id, SteadyTime> due_ GUARDED_BY(mu_);  // the deadline of each queued id
  Id next_id_ GUARDED_BY(mu_) = 1;
  bool changed_ GUARDED_BY(mu_) = false;  // the earliest deadline moved
  bool stopping_ GUARDED_BY(mu_) = false;
  Id running_ GUARDED_BY(mu_) = kNone;              // the entry whose callback runs
  Duration running_period_ GUARDED_BY(mu_){};       // running_'s period
  bool running_cancelled_ GUARDED_BY(mu_) = false;  // Cancel(running_) was called
  std::thread thread_;                      // started by the first schedule
  std::thread::id thread_id_ GUARDED_BY(mu_);
};

}  // namespace marlix
