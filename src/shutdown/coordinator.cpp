#include "shutdown/coordinator.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "base/timefmt.h"

namespace marlix::shutdown {
namespace detail {

// Shared by the Coordinator and every worker thread; freed with the last of them.
struct CoordinatorState {
  Context ctx;
  CancelFunc cancel;

  Mutex mu;
  std::condition_variable drained_cv;          // notified when the last worker ends
  bool sealed GUARDED_BY(mu) = false;          // never reset
  std::int64_t active GUARDED_BY(mu) = 0;      // registered workers that have not ended
  bool error_reported GUARDED_BY(mu) = false;  // the first real failure has been queued
  std::optional<Error> error GUARDED_BY(mu);   // the one-slot error queue

  // Every thread started for a worker, until joined. `done` is set as its last act, so a
  // done thread only has its exit left and joining it waits for nothing else.
  struct workerThread {
    std::thread thread;
    bool done = false;
  };
  std::list<workerThread> threads GUARDED_BY(mu);

  // A thread that holds the last reference destroys the state on itself: what is left
  // cannot be joined from here and ends on its own.
  ~CoordinatorState() {
    for (workerThread& t : threads)
      if (t.thread.joinable()) t.thread.detach();
  }

  // Sealed with no worker left: no worker can be added or end any more. Called under mu.
  bool drainedLocked() const REQUIRES(mu) { return sealed && active == 0; }

  // Runs `fn` on a new thread that a drained Shutdown joins; "<cause>" when none starts.
  static Result<> startThread(const std::shared_ptr<CoordinatorState>& self,
                              std::move_only_function<void()> fn) {
    // Held here too: a thread that cannot start must drop the function outside mu, since
    // what it owns (a worker's handle) may end the worker, which takes mu.
    auto body = std::make_shared<std::move_only_function<void()>>(std::move(fn));
    std::list<workerThread> finished;
    {
      MutexLock lock(self->mu);
      for (auto it = self->threads.begin(); it != self->threads.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), self->threads, it);
        it = next;
      }
      auto it = self->threads.emplace(self->threads.end());
      try {
        // The element stays where it is until joined: only a drained Shutdown or a later
        // start moves it (splice keeps it valid), and both join before letting it go.
        it->thread = std::thread([self, it, body] {
          (*body)();
          *body = nullptr;
          MutexLock inner(self->mu);
          it->done = true;
        });
      } catch (const std::system_error& e) {
        self->threads.erase(it);
        return Fail(LowerFirst(e.what()));
      }
    }
    joinAll(finished);
    return {};
  }

  // Joins threads taken out of the list; a caller that is one of them lets itself go.
  static void joinAll(std::list<workerThread>& taken) {
    for (workerThread& t : taken) {
      if (!t.thread.joinable()) continue;
      if (t.thread.get_id() == std::this_thread::get_id())
        t.thread.detach();
      else
        t.thread.join();
    }
  }

  void finish(const std::string& name, const Result<>& result) {
    if (!result && !ctx.Done() && !result.error().Is(ErrorCode::kCanceled)) {
      bool first = false;
      {
        MutexLock lock(mu);
        if (!error_reported) {
          error_reported = true;
          error = Error::Wrap(fmt::format("worker {}", name), result.error());
          first = true;
        }
      }
      if (first) cancel();
    }
    MutexLock lock(mu);
    if (--active == 0) drained_cv.notify_all();
  }
};

}  // namespace detail

Coordinator::Coordinator(const Context& parent)
    : state_(std::make_shared<detail::CoordinatorState>()) {
  auto [ctx, cancel] = WithCancel(parent);
  state_->ctx = std::move(ctx);
  state_->cancel = std::move(cancel);
}

Coordinator::~Coordinator() { state_->cancel(); }

Result<> Coordinator::Launch(std::string name, Worker worker) {
  if (name.empty()) return Fail("worker name is empty");
  if (!worker) return Fail(fmt::format("worker {} is empty", Quote(name)));
  // Counted before the thread starts: Shutdown can then never see a drained set while a
  // registered worker has yet to run. A thread that cannot start drops the handle unused,
  // which ends the worker before anyone waited for it.
  auto handle = Attach(name);
  if (!handle) return Fail(handle.error());
  auto started = detail::CoordinatorState::startThread(
      state_, [state = state_, handle = std::move(*handle), name = name,
               worker = std::move(worker)]() mutable {
        SetCurrentThreadName(name);
        Result<> result = worker(state->ctx);
        // The worker's captures go before the bookkeeping: once the count drops, a drained
        // Shutdown lets the caller tear down, and nothing of the worker may remain alive then.
        worker = nullptr;
        handle.End(result);
      });
  if (!started) return Fail(fmt::format("start worker {}: {}", name, started.error().message()));
  return {};
}

Result<AttachedWorker> Coordinator::Attach(std::string name) {
  if (name.empty()) return Fail("worker name is empty");
  MutexLock lock(state_->mu);
  if (state_->sealed) return Fail(fmt::format("worker registration is sealed: {}", name));
  ++state_->active;
  return AttachedWorker(state_, std::move(name));
}

AttachedWorker::AttachedWorker(AttachedWorker&& other) noexcept
    : state_(std::move(other.state_)), name_(std::move(other.name_)) {
  other.state_.reset();
}

AttachedWorker& AttachedWorker::operator=(AttachedWorker&& other) noexcept {
  if (this != &other) {
    End({});
    state_ = std::move(other.state_);
    name_ = std::move(other.name_);
    other.state_.reset();
  }
  return *this;
}

AttachedWorker::~AttachedWorker() { End({}); }

Result<> AttachedWorker::Go(std::move_only_function<void()> fn) {
  if (!state_) return Fail(fmt::format("worker {} has ended", Quote(name_)));
  return detail::CoordinatorState::startThread(state_, std::move(fn));
}

void AttachedWorker::End(const Result<>& result) {
  if (std::shared_ptr<detail::CoordinatorState> state = std::exchange(state_, nullptr))
    state->finish(name_, result);
}

void Coordinator::Seal() {
  MutexLock lock(state_->mu);
  state_->sealed = true;
}

Result<> Coordinator::Shutdown(Duration timeout) {
  if (timeout <= Duration::zero()) return Fail("shutdown timeout must be positive");
  Seal();
  state_->cancel();
  // Capped so that adding it to the clock cannot overflow; a century is forever here.
  const auto wait = std::min<Duration>(timeout, std::chrono::hours(24 * 365 * 100));
  MutexLock lock(state_->mu);
  auto drained = [&]() REQUIRES(state_->mu) { return state_->drainedLocked(); };
  if (state_->drained_cv.wait_until(lock.Native(), std::chrono::steady_clock::now() + wait,
                                    drained)) {
    // Every worker has reported its end, so no thread can be started any more and each one
    // left has only its exit to finish. Waiting for that exit keeps a process that ends right
    // after a clean stop from racing what threads release as they go (the per-thread state
    // of the libraries they used).
    std::list<detail::CoordinatorState::workerThread> taken;
    taken.splice(taken.end(), state_->threads);
    lock.Unlock();
    detail::CoordinatorState::joinAll(taken);
    return {};
  }
  return Fail(fmt::format("shutdown timed out after {} with {} worker(s) active",
                          FormatDuration(timeout), state_->active));
}

Context Coordinator::WorkerContext() const { return state_->ctx; }

std::optional<Error> Coordinator::TakeError() {
  MutexLock lock(state_->mu);
  return std::exchange(state_->error, std::nullopt);
}

std::int64_t Coordinator::Active() const {
  MutexLock lock(state_->mu);
  return state_->active;
}

}  // namespace marlix::shutdown
