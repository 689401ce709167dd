// Wall and steady time behind one interface, so timers, back-off ladders and expiry
// rules can be tested on a clock the test moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "base/mutex.h"

namespace marlix {

using Duration = std::chrono::nanoseconds;
// Wall time at nanosecond precision. The epoch doubles as "unset": stored files write
// it as 0001-01-01T00:00:00Z and page records as 0 (see base/timefmt.h).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr Time kZeroTime{};
constexpr bool IsZero(Time t) { return t == kZeroTime; }

// Unix seconds of a wall time, 0 for the unset time.
constexpr std::int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}
constexpr Time FromUnixSeconds(std::int64_t s) { return Time{std::chrono::seconds{s}}; }

// Thread-safety: implementations are safe from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;

  // Waits on `cv` until `ready()` holds, `stop` is requested or this clock's steady time
  // reaches `until`, and returns ready(). `lock` holds the mutex that guards what `ready`
  // reads, and whoever changes that state notifies `cv`. Timers that must follow a test's
  // clock wait here instead of on the real steady clock.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         SteadyTime until, std::stop_token stop,
                         const std::function<bool()>& ready) const;
};

// The process's real clock.
const Clock& SystemClock();

// A clock that moves only when told; wall and steady time advance together.
class FakeClock final : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z and an arbitrary steady origin.
  FakeClock();
  explicit FakeClock(Time start);

  Time Now() const override { return Time{Duration{wall_ns_.load()}}; }
  SteadyTime SteadyNow() const override {
    return SteadyTime{
        std::chrono::duration_cast<SteadyTime::duration>(Duration{steady_ns_.load()})};
  }
  void Advance(Duration d) {
    wall_ns_ += d.count();
    steady_ns_ += d.count();
  }
  // Moves only the wall clock (as a user changing the system time would).
  void SetWall(Time t) { wall_ns_ = t.time_since_epoch().count(); }

  // Returns once the steady time reaches `until` (as moved by Advance), `ready()` holds or
  // `stop` is requested. While it waits, `until` counts in TimedWaiters and
  // NextWaitDeadline, so a test can see what a timer is waiting for before it advances.
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime until, std::stop_token stop,
                 const std::function<bool()>& ready) const override;
  // Number of threads in WaitUntil now.
  std::size_t TimedWaiters() const;
  // The earliest `until` of the threads in WaitUntil, if any.
  std::optional<SteadyTime> NextWaitDeadline() const;

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> steady_ns_;
  mutable Mutex waiters_mu_;
  mutable std::multiset<SteadyTime> waiters_ GUARDED_BY(waiters_mu_);
};

}  // namespace marlix
