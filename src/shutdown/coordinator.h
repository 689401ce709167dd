// The coordinator of the core's long-lived workers: each worker is a named function that
// runs on a thread of its own with one shared cancellation context. The first real failure
// of any worker cancels all of them; registration closes once the set is complete; the
// wait for the workers at shut-down is bounded.
//
// Ownership when a shut-down times out: the workers that are still running are left
// running, so nothing a worker touches may be freed under it. The rule is shared ownership:
//   - a worker function owns (through shared_ptr captures) every object it uses, and never
//     reaches anything through a raw pointer or reference to an object whose owner may be
//     destroyed before the worker ends (the App, a stack frame, a component held by
//     unique_ptr);
//   - the coordinator's own bookkeeping lives in a block that every worker thread shares, so
//     the Coordinator itself may be destroyed while a worker is still stuck;
//   - a Shutdown that sees every worker end joins their threads before it returns; one that
//     times out leaves them: a stuck thread cannot be joined, and one that ends later
//     releases what it owns on its own thread.
// At process exit such a worker may still be running; the process entry therefore ends with
// _exit once its bounded wait has passed and Active() is still above zero, so no static
// object is destroyed under it.
//
// Thread-safety: every method is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace marlix::shutdown {

// One worker's body. It returns when its context is done (a clean end, an error wrapping
// the cancellation, or any other error) or when its work fails.
using Worker = std::move_only_function<Result<>(const Context& ctx)>;

namespace detail {
struct CoordinatorState;
}

// A worker that runs on no thread of its own (its steps wait on a timer, say): it counts
// among the active workers from Coordinator::Attach until End, and End's result is taken
// as a launched worker's return. Destroying it before End ends it cleanly. Move-only.
// Thread-safety: End may be called from any thread; the object itself is not shared.
class AttachedWorker {
 public:
  AttachedWorker() = default;  // ended
  AttachedWorker(AttachedWorker&& other) noexcept;
  AttachedWorker& operator=(AttachedWorker&& other) noexcept;
  ~AttachedWorker();

  // Reports the worker's end with its result; later calls do nothing. What the worker used
  // must be released before: once the count drops, a drained Shutdown lets the caller tear
  // down.
  void End(const Result<>& result);

  // Runs `fn` (a step of the worker, say) on a new thread that is joined like a launched
  // worker's: a drained Shutdown returns only after it has exited. Errors: "worker
  // \"<name>\" has ended", or the reason no thread started; either way `fn` does not run.
  Result<> Go(std::move_only_function<void()> fn);

 private:
  friend class Coordinator;
  AttachedWorker(std::shared_ptr<detail::CoordinatorState> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}

  std::shared_ptr<detail::CoordinatorState> state_;  // null once ended
  std::string name_;
};

class Coordinator {
 public:
  // A coordinator whose shared context is a cancellable child of `parent`: open for
  // registration, no workers.
  explicit Coordinator(const Context& parent);
  // Cancels the workers (nobody could stop them afterwards) but does not wait for them:
  // those still running keep their state and end when they notice (see above).
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Registers `worker` under `name` and starts it on a thread of its own with WorkerContext().
  // Errors: "worker name is empty", "worker \"<name>\" is empty" (no function),
  // "worker registration is sealed: <name>", "start worker <name>: <cause>" (no thread);
  // none of them starts anything. Names are not checked for uniqueness.
  Result<> Launch(std::string name, Worker worker);

  // Registers a worker under `name` that runs on no thread of its own: it is active until
  // the returned handle ends. Errors as Launch's ("worker name is empty", "worker
  // registration is sealed: <name>").
  Result<AttachedWorker> Attach(std::string name);

  // Closes registration for good. Once sealed and every registered worker has ended, the
  // coordinator is drained. A second call does nothing.
  void Seal();

  // Seals, cancels every worker and waits until all have ended or `timeout` has passed.
  // Errors: "shutdown timeout must be positive" (and nothing else happens: no seal, no
  // cancellation), "shutdown timed out after <timeout> with <n> worker(s) active" (the
  // workers still running are left to end by themselves). Never takes the queued error.
  Result<> Shutdown(Duration timeout);

  // The context handed to every worker: done after the first real worker failure, after
  // Shutdown, or when the parent is done.
  Context WorkerContext() const;

  // The first real worker failure, "worker <name>: <cause>", taken out of its one-slot
  // queue (a second call returns nothing). A failure is real when the worker's context was
  // still live as it returned and the error does not wrap the cancellation; only the first
  // one is queued, the later ones are dropped.
  std::optional<Error> TakeError();

  // Workers running now.
  std::int64_t Active() const;

 private:
  std::shared_ptr<detail::CoordinatorState> state_;
};

}  // namespace marlix::shutdown
