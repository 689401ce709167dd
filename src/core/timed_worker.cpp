#include "core/detail/timed_worker.h"

#include <fmt/format.h>

#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace marlix::core::detail {
namespace {

// One worker's schedule. Owned by its timer entry and by its step's thread; the phase,
// changed under mu_, says which thread may touch the worker's functions: the timer's
// thread while waiting (`defer`), the step's thread while running, and the one caller that
// moved it to ended (`finish`, then the release).
class timedRun : public std::enable_shared_from_this<timedRun> {
 public:
  timedRun(TimedWorker worker, shutdown::AttachedWorker handle, std::weak_ptr<Timer> timer,
           Context ctx)
      : worker_(std::move(worker)),
        handle_(std::move(handle)),
        timer_(std::move(timer)),
        ctx_(std::move(ctx)) {}

  // The first step, at once; then the end at the context's end.
  void Begin() {
    MutexLock lock(mu_);
    if (!scheduleLocked(Duration::zero(), /*ask=*/false)) {
      phase_ = phase::kEnded;
      lock.Unlock();
      end({});
      return;
    }
    lock.Unlock();
    on_done_ = ctx_.OnDone([weak = weak_from_this()] {
      if (std::shared_ptr<timedRun> self = weak.lock()) self->stopWaiting();
    });
  }

 private:
  enum class phase { kWaiting, kRunning, kEnded };

  // On the timer's thread, when a step comes due; `ask`: whether `defer` has a say.
  void tick(bool ask) {
    {
      MutexLock lock(mu_);
      if (phase_ != phase::kWaiting) return;
    }
    // Outside mu_: the end waits for this entry (Timer::Cancel) before it lets go of `defer`.
    const std::optional<Duration> later =
        ask && worker_.defer ? worker_.defer() : std::optional<Duration>();
    MutexLock lock(mu_);
    if (phase_ != phase::kWaiting) return;
    // The context's end runs its callbacks one after another before this worker's; a step
    // coming due among them must not start on a run that has ended.
    if (ctx_.Done()) {
      phase_ = phase::kEnded;
      entry_ = Timer::kNone;
      lock.Unlock();
      end({});
      return;
    }
    if (later) {
      if (scheduleLocked(*later)) return;
      phase_ = phase::kEnded;
      lock.Unlock();
      end({});
      return;
    }
    phase_ = phase::kRunning;
    entry_ = Timer::kNone;
    // On a thread the coordinator joins: a drained shut-down then also means the step's
    // thread has exited, not only that its end was reported.
    if (auto started = handle_.Go([self = shared_from_this()] { self->runStep(); }); !started) {
      phase_ = phase::kEnded;
      lock.Unlock();
      end(Fail(fmt::format("start worker {}: {}", worker_.name, started.error().message())));
    }
  }

  // On the step's own thread.
  void runStep() {
    SetCurrentThreadName(worker_.name);
    Result<Duration> next = worker_.step(ctx_);
    MutexLock lock(mu_);
    if (next && !ctx_.Done()) {
      phase_ = phase::kWaiting;
      if (scheduleLocked(*next)) return;
    }
    phase_ = phase::kEnded;
    lock.Unlock();
    end(next ? Result<>{} : Fail(next.error()));
  }

  // On the thread that ends the context: a waiting worker ends now; a running step ends it
  // when it returns.
  void stopWaiting() {
    MutexLock lock(mu_);
    if (phase_ != phase::kWaiting) return;
    phase_ = phase::kEnded;
    const Timer::Id entry = std::exchange(entry_, Timer::kNone);
    lock.Unlock();
    // Waits for a tick that is running: after it, nothing of the worker runs on the timer.
    if (std::shared_ptr<Timer> timer = timer_.lock()) (void)timer->Cancel(entry);
    end({});
  }

  bool scheduleLocked(Duration delay, bool ask = true) REQUIRES(mu_) {
    std::shared_ptr<Timer> timer = timer_.lock();
    entry_ = timer ? timer->After(delay, [self = shared_from_this(), ask] { self->tick(ask); })
                   : Timer::kNone;
    return entry_ != Timer::kNone;
  }

  // Called once, by whoever moved the phase to ended.
  void end(const Result<>& result) {
    if (worker_.finish) worker_.finish();
    // What the worker's functions hold goes before its end is reported: a drained shut-down
    // lets the caller tear down.
    worker_ = TimedWorker{.name = std::move(worker_.name)};
    handle_.End(result);
  }

  TimedWorker worker_;
  shutdown::AttachedWorker handle_;
  // Weak: the last owner of the timer never lets go of it from the timer's own thread (as
  // the captures of an entry that just ran would).
  const std::weak_ptr<Timer> timer_;
  const Context ctx_;
  ContextCallback on_done_;

  Mutex mu_;
  phase phase_ GUARDED_BY(mu_) = phase::kWaiting;
  Timer::Id entry_ GUARDED_BY(mu_) = Timer::kNone;
};

}  // namespace

Result<> StartTimedWorker(shutdown::Coordinator& workers, std::shared_ptr<Timer> timer,
                          TimedWorker worker) {
  if (!worker.step) return Fail(fmt::format("worker {} is empty", Quote(worker.name)));
  auto handle = workers.Attach(worker.name);
  if (!handle) return Fail(handle.error());
  auto run = std::make_shared<timedRun>(std::move(worker), std::move(*handle), std::move(timer),
                                        workers.WorkerContext());
  run->Begin();
  return {};
}

}  // namespace marlix::core::detail
