// Waiting in tests for what another thread makes true.
//
// A test waits on events (a state, a record, a file), never on elapsed time. Its waits are
// bounded only against hangs: kHangGuard is far more than any of them takes on a machine
// ten times slower than ours, and costs nothing when the event comes quickly.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"

namespace marlix::testing {

// The bound of every wait of a test on another thread, a socket or a process.
inline constexpr Duration kHangGuard = std::chrono::seconds(60);

// Polls `pred` every few milliseconds until it holds (true) or `timeout` passes (false).
inline bool Eventually(const std::function<bool()>& pred, Duration timeout = kHangGuard) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Polls `probe` every `interval` until it gives a value, or `timeout` passes (nullopt). For
// waits on another process, where each look costs a page call or a file read.
template <class T>
std::optional<T> EventuallyValue(const std::function<std::optional<T>()>& probe, Duration timeout,
                                 Duration interval) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto v = probe()) return v;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(interval);
  }
}

// The kernel's id of the calling thread, as ThreadSleeps takes it.
inline pid_t CurrentThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in the kernel now: blocked in a read, an
// accept, a poll or a wait on a condition. A test that must wake a blocked call waits for
// this (with Eventually) before it acts, so the call it wakes is the blocked one and not one
// still on its way there, however slow the machine. A thread that has ended never sleeps.
inline bool ThreadSleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The state follows the command's closing parenthesis and a space.
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Ends the test binary at once with `what` on stderr: for a wait past kHangGuard that
// nothing can end (a future of std::async blocks in its destructor, a thread must be
// joined), which would otherwise hold the binary until ctest's own limit and lose the
// output gathered so far.
[[noreturn]] inline void AbortOnHang(std::string_view what) {
  std::fflush(stdout);
  std::fprintf(
      stderr, "\nHANG: %.*s did not end within %lld s; aborting\n", static_cast<int>(what.size()),
      what.data(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count()));
  std::fflush(stderr);
  std::abort();
}

// True when `f` is ready within `timeout`.
template <class T>
bool ReadyWithin(const std::future<T>& f, Duration timeout = kHangGuard) {
  return f.wait_for(timeout) == std::future_status::ready;
}

// The value of `f`, which must end within kHangGuard (else AbortOnHang(what)).
template <class T>
T GetWithinGuard(std::future<T>& f, std::string_view what) {
  if (!ReadyWithin(f)) AbortOnHang(what);
  return f.get();
}

// Moves `clock` as time would pass for the threads that wait on it, until `done()` holds:
// each time one waits, to the earliest end of the waits then under way and never beyond it,
// so their timers fire in their order however slow the machine. The threads must wait on
// `clock` (Clock::WaitUntil, Signal::WaitUntil or SleepFor with it). Aborts when `done()`
// does not hold and no wait comes within kHangGuard. Waits that end past `horizon` are
// never reached: timers of the background (an idle connection's, say) stay out of a run
// that must not last that long.
inline void DriveClockUntil(FakeClock& clock, const std::function<bool()>& done,
                            SteadyTime horizon = SteadyTime::max()) {
  for (;;) {
    std::optional<SteadyTime> next;
    const bool moved_or_done = Eventually([&] {
      if (done()) return true;
      next = clock.NextWaitDeadline();
      return next.has_value() && *next > clock.SteadyNow() && *next <= horizon;
    });
    if (!moved_or_done) AbortOnHang("a wait on the fake clock");
    if (done()) return;
    clock.Advance(*next - clock.SteadyNow());
  }
}

}  // namespace marlix::testing
