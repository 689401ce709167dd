// Runs a blocking call that nothing can interrupt (glibc's name look-ups have no
// asynchronous reverse form and no cancellation) on a helper thread, and waits for it only
// until the caller's context is done or a give-up time passes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "net/conn.h"

namespace marlix::net {

// Abandoned calls keep their thread until the system call returns; beyond this many at
// once new calls fail at once instead of piling up threads behind a dead name server.
inline constexpr int kMaxBackgroundCalls = 64;

namespace internal {
inline std::atomic<int> background_calls{0};
}

// Waits for `fn` until it returns, `ctx` is done (the context's error) or `give_up`
// passes (ErrTimeout). An abandoned call runs to its end on its own thread and its result
// is dropped, so `fn` must own everything it touches.
// Thread-safety: safe from any thread.
template <class T>
Result<T> RunWithGiveUp(const Context& ctx, Deadline give_up, std::function<Result<T>()> fn) {
  if (auto err = ctx.Err()) return Fail(*err);
  struct State {
    Mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<T>> result GUARDED_BY(mu);
  };
  if (internal::background_calls.fetch_add(1) >= kMaxBackgroundCalls) {
    internal::background_calls.fetch_sub(1);
    return Fail("too many blocking calls in progress");
  }
  auto state = std::make_shared<State>();
  try {
    std::thread([state, fn = std::move(fn)] {
      SetCurrentThreadName("blocking-call");
      Result<T> r = fn();
      {
        MutexLock lock(state->mu);
        state->result.emplace(std::move(r));
      }
      state->cv.notify_all();
      internal::background_calls.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    internal::background_calls.fetch_sub(1);
    return Fail(std::string("start helper thread: ") + e.what());
  }
  MutexLock lock(state->mu);
  auto ready = [&]() REQUIRES(state->mu) { return state->result.has_value(); };
  bool done = give_up ? ctx.WaitUntil(state->cv, lock.Native(), *give_up, ready)
                      : ctx.Wait(state->cv, lock.Native(), ready);
  if (done) return std::move(*state->result);
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(ErrTimeout());
}

}  // namespace marlix::net
