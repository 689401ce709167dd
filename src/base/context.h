// Cancellation with deadlines, built on std::stop_token.
//
// A Context is a cheap shared handle. It is done when it or any ancestor is cancelled
// or its deadline passes; Err() then says which (ErrCanceled or ErrDeadlineExceeded,
// recognisable with Error::Is). Blocking waits take a Context and return promptly when
// it is done: condition variables through Wait/WaitUntil below, sockets and other
// resources through OnDone callbacks that wake them.
//
// Thread-safety: every operation is safe from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace marlix {

namespace detail {
struct ContextState;
}

// Keeps a callback registered while alive; destroying it unregisters the callback
// (waiting for it to finish if it is running on another thread).
class ContextCallback {
 public:
  ContextCallback() = default;
  ContextCallback(ContextCallback&&) = default;
  ContextCallback& operator=(ContextCallback&&) = default;

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit ContextCallback(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

class Context {
 public:
  // The background context: never done, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nothing before.
  std::optional<Error> Err() const;
  // Ok while not done, else the error of Err().
  Result<> Check() const;
  std::optional<SteadyTime> Deadline() const;
  // A token that is stopped when the context is done.
  std::stop_token StopToken() const;

  // Runs `fn` once on the thread that cancels (at once, on this thread, when the
  // context is already done). `fn` must not block.
  [[nodiscard]] ContextCallback OnDone(std::function<void()> fn) const;

  // Waits on `cv` until `pred` holds, the context is done or `until` passes. Returns
  // pred(). `lock` must hold the mutex that guards the state `pred` reads.
  template <class Lock, class Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lock, SteadyTime until, Pred pred) const;
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context (and the context's descendants) with ErrCanceled. Copyable;
// calling it again does nothing. Destroying it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The child's deadline is the earlier of `deadline` and the parent's. Deadlines run
// on the real steady clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for `d` or until the context is done; returns the context's error then.
Result<> SleepFor(const Context& ctx, Duration d);
// The same on `clock`'s steady time, so that a test's FakeClock decides when it ends.
Result<> SleepFor(const Context& ctx, const Clock& clock, Duration d);

template <class Lock, class Pred>
bool Context::WaitUntil(std::condition_variable_any& cv, Lock& lock, SteadyTime until,
                        Pred pred) const {
  if (auto d = Deadline(); d && *d < until) until = *d;
  return cv.wait_until(lock, StopToken(), until, std::move(pred));
}

template <class Lock, class Pred>
bool Context::Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
  if (auto d = Deadline()) return cv.wait_until(lock, StopToken(), *d, std::move(pred));
  return cv.wait(lock, StopToken(), std::move(pred));
}

}  // namespace marlix
