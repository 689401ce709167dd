#include "shutdown/coordinator.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

  // Sealed with no worker left: no worker can be added or end any more. Called under mu.
  bool drainedLocked() const REQUIRES(mu) { return sealed && active == 0; }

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
  try {
    std::thread([state = state_, handle = std::move(*handle), name,
                 worker = std::move(worker)]() mutable {
      SetCurrentThreadName(name);
      Result<> result = worker(state->ctx);
      // The worker's captures go before the bookkeeping: once the count drops, a drained
      // Shutdown lets the caller tear down, and nothing of the worker may remain alive then.
      worker = nullptr;
      handle.End(result);
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("start worker {}: {}", name, LowerFirst(e.what())));
  }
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
  if (state_->drained_cv.wait_until(lock.Native(), std::chrono::steady_clock::now() + wait,
                                    [&]() REQUIRES(state_->mu) { return state_->drainedLocked(); }))
    return {};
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
