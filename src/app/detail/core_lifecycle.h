// The application's core lifecycle part: the core's state and why it failed, the context it
// runs on and its cancel, when it started, the window's shell services (which come with the
// start), and the result of the core's run.
//
// Thread-safety: every method is safe from any thread. mu_ guards the state and is held only
// to copy or store it; done_mu_ guards the run's result and is what a shutdown waits on. The
// two are never held together, and the part calls out only to Read's callback, which runs
// under mu_ and may take the locks of the parts after this one in the application's lock
// order (app/desktop_app.h).
#pragma once

#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "shell/bound_object.h"

namespace marlix::app {

// The core's states, as the status shows them.
inline constexpr std::string_view kCoreStarting = "starting";
inline constexpr std::string_view kCoreRunning = "running";
inline constexpr std::string_view kCoreStopped = "stopped";
inline constexpr std::string_view kCoreFailed = "failed";

}  // namespace marlix::app

namespace marlix::app::detail {

class CoreLifecycle {
 public:
  // The state is kCoreStarting until Start.
  explicit CoreLifecycle(const Clock& clock) : clock_(clock) {}

  // Sets kCoreRunning, keeps the shell and makes the core's context: the context on the
  // first call, nothing on the later ones.
  std::optional<Context> Start(const shell::ShellContext& shell) EXCLUDES(mu_);
  // kCoreFailed, with why.
  void SetFailed(std::string error) EXCLUDES(mu_);
  // The end of the core's run: the state first (kCoreStopped for a run that succeeded, else
  // kCoreFailed with its error), then the result for WaitDone, so that a waiter that has it
  // reads the final state.
  void Finish(Result<> ran) EXCLUDES(mu_, done_mu_);

  // The core's cancel, once Start has run.
  std::optional<CancelFunc> Cancel() const EXCLUDES(mu_);
  // The run's result, waited for on the clock at most `timeout`; nothing past it.
  std::optional<Result<>> WaitDone(Duration timeout) EXCLUDES(done_mu_);
  bool Started() const EXCLUDES(mu_);
  bool Done() const EXCLUDES(done_mu_);

  struct Fields {
    std::string state;
    std::string error;  // empty unless the state says why
    Time started_at{};  // zero before Start
  };
  Fields Get() const EXCLUDES(mu_);
  // Runs `read` on the fields under mu_ (as a reader), for an answer that must see them at
  // the same moment as a later part's state.
  void Read(const std::function<void(const Fields&)>& read) const EXCLUDES(mu_);
  // The core's context while the state is kCoreRunning and Start has run; "core is <state>"
  // otherwise.
  Result<Context> RunningContext() const EXCLUDES(mu_);
  std::optional<shell::ShellContext> Shell() const EXCLUDES(mu_);
  // The core's context (one never cancelled before Start) and whether the shell is there,
  // read together.
  struct Binding {
    Context ctx;
    bool shell = false;
  };
  Binding Bound() const EXCLUDES(mu_);

 private:
  const Clock& clock_;
  mutable SharedMutex mu_;
  Fields fields_ GUARDED_BY(mu_){
      .state = std::string(kCoreStarting), .error = {}, .started_at = {}};
  Context ctx_ GUARDED_BY(mu_);
  std::optional<CancelFunc> cancel_ GUARDED_BY(mu_);  // set once Start has run
  std::optional<shell::ShellContext> shell_ GUARDED_BY(mu_);

  mutable Mutex done_mu_;
  std::condition_variable_any done_cv_;  // waited on through clock_
  std::optional<Result<>> done_ GUARDED_BY(done_mu_);
};

}  // namespace marlix::app::detail
