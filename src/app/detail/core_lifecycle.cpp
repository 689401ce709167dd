/*
 * Carries the core through one run: Start opens it, the context it returns is what the run works
 * on, and Finish closes it and wakes those blocked in WaitDone. Start and the end of the run meet
 * only in the stored fields, so the getters answer from copies taken under a reader lock. Nothing
 * is reset after Finish, so an object serves a single run.
 */
#include "app/detail/core_lifecycle.h"

#include <fmt/format.h>

#include <utility>

namespace marlix::app::detail {

std::optional<Context> CoreLifecycle::Start(const shell::ShellContext& shell) {
  WriterMutexLock lock(mu_);
  // cancel_ doubles as the started flag and is never cleared, so a second Start is refused even
  // after the run has ended.
  if (cancel_) return std::nullopt;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  shell_ = shell;
  fields_.started_at = clock_.Now();
  fields_.state = kCoreRunning;
  return ctx;
}

void CoreLifecycle::SetFailed(std::string error) {
  WriterMutexLock lock(mu_);
  fields_.state = kCoreFailed;
  fields_.error = std::move(error);
}

void CoreLifecycle::Finish(Result<> ran) {
  {
    WriterMutexLock lock(mu_);
    if (ran) {
      fields_.state = kCoreStopped;
      fields_.error.clear();
    } else {
      fields_.state = kCoreFailed;
      // The message is copied here because ran is moved into done_ below.
      fields_.error = ran.error().message();
    }
  }
  {
    MutexLock lock(done_mu_);
    done_ = std::move(ran);
  }
  done_cv_.notify_all();
}

std::optional<CancelFunc> CoreLifecycle::Cancel() const {
  ReaderMutexLock lock(mu_);
  return cancel_;
}

std::optional<Result<>> CoreLifecycle::WaitDone(Duration timeout) {
  MutexLock lock(done_mu_);
  const SteadyTime until =
      clock_.SteadyNow() + std::chrono::duration_cast<SteadyTime::duration>(timeout);
  if (!clock_.WaitUntil(done_cv_, lock.Native(), until, {},
                        [this]() REQUIRES(done_mu_) { return done_.has_value(); }))
    return std::nullopt;
  // A copy: done_ stays set, so several waiters, or a later call, get the same result.
  return done_;
}

bool CoreLifecycle::Started() const {
  ReaderMutexLock lock(mu_);
  return cancel_.has_value();
}

bool CoreLifecycle::Done() const {
  MutexLock lock(done_mu_);
  return done_.has_value();
}

CoreLifecycle::Fields CoreLifecycle::Get() const {
  ReaderMutexLock lock(mu_);
  return fields_;
}

void CoreLifecycle::Read(const std::function<void(const Fields&)>& read) const {
  ReaderMutexLock lock(mu_);
  // The callback must not call Start, SetFailed or Finish: they need mu_ as writer while it is
  // held here.
  read(fields_);
}

Result<Context> CoreLifecycle::RunningContext() const {
  ReaderMutexLock lock(mu_);
  // cancel_ outlives the run, so the state is what refuses after Finish, for example with "core is
  // stopped".
  if (fields_.state != kCoreRunning || !cancel_)
    return Fail(fmt::format("core is {}", fields_.state));
  return ctx_;
}

std::optional<shell::ShellContext> CoreLifecycle::Shell() const {
  ReaderMutexLock lock(mu_);
  return shell_;
}

CoreLifecycle::Binding CoreLifecycle::Bound() const {
  ReaderMutexLock lock(mu_);
  return {.ctx = ctx_, .shell = shell_.has_value()};
}

}  // namespace marlix::app::detail
