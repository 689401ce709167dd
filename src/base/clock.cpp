#include "base/clock.h"

#include "base/mutex.h"

namespace marlix {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

constexpr Time kFakeStart = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

// How often a wait on the fake clock looks at the time again. Advance does not notify
// (it knows no condition variables), so the waiter polls; a millisecond keeps tests fast.
constexpr std::chrono::milliseconds kFakeClockPoll{1};

}  // namespace

bool Clock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                      SteadyTime until, std::stop_token stop,
                      const std::function<bool()>& ready) const {
  // The real steady clock: a wait on the fake clock's own time is a poll loop instead.
  const SteadyTime now = SteadyNow();
  const auto real_until = std::chrono::steady_clock::now() + (until - now);
  return cv.wait_until(lock, stop, real_until, ready);
}

bool FakeClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          SteadyTime until, std::stop_token stop,
                          const std::function<bool()>& ready) const {
  std::multiset<SteadyTime>::iterator entry;
  {
    MutexLock guard(waiters_mu_);
    entry = waiters_.insert(until);
  }
  bool result = false;
  for (;;) {
    if (ready()) {
      result = true;
      break;
    }
    if (stop.stop_requested() || SteadyNow() >= until) break;
    cv.wait_for(lock, stop, kFakeClockPoll, ready);
  }
  MutexLock guard(waiters_mu_);
  waiters_.erase(entry);
  return result;
}

std::size_t FakeClock::TimedWaiters() const {
  MutexLock guard(waiters_mu_);
  return waiters_.size();
}

std::optional<SteadyTime> FakeClock::NextWaitDeadline() const {
  MutexLock guard(waiters_mu_);
  if (waiters_.empty()) return std::nullopt;
  return *waiters_.begin();
}

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock() : FakeClock(kFakeStart) {}

FakeClock::FakeClock(Time start)
    : wall_ns_(start.time_since_epoch().count()), steady_ns_(std::int64_t{1'000'000'000'000}) {}

}  // namespace marlix
