#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace marlix {
namespace detail {

struct ContextState {
  std::stop_source source;
  std::optional<SteadyTime> deadline;

  Mutex mu;
  std::optional<Error> err GUARDED_BY(mu);  // set once
  // Set with `err`, before the stop is requested: a thread that read `err` finds it set, where
  // the stop may still be on its way from the cancelling thread.
  std::atomic<bool> done{false};

  // Cancels this context when the parent is done. Declared last so it is destroyed
  // first: the callback must not outlive the state it touches.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  std::uint64_t timer_id = 0;  // 0: no timer registered

  void Cancel(const Error& why);
};

}  // namespace detail

namespace {

using detail::ContextState;

// One thread fires every context deadline of the process. Started on first use.
//
// Process-wide by nature: any thread may make a context with a deadline, and a Context has
// no owner to be handed a timer. The timer is a static that stops and joins its thread
// when the program exits, so no deadline fires while statics are being destroyed. That is
// safe because nothing makes or cancels a context with a deadline once main has returned:
// every thread of ours belongs to a joining task group, the helper threads of abandoned
// name look-ups (net/background_call.h) touch no context, and an entry point whose
// shut-down left a worker running ends with _exit, which destroys nothing.
//
// Thread-safety: Add and Remove are safe from any thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  ~DeadlineTimer() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t Add(SteadyTime when, std::weak_ptr<ContextState> state) {
    MutexLock lock(mu_);
    std::uint64_t id = ++next_id_;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, id), std::move(state));
    if (!thread_.joinable())
      thread_ = std::thread([this] {
        SetCurrentThreadName("ctx-deadlines");
        Loop();
      });
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(SteadyTime when, std::uint64_t id) {
    MutexLock lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  DeadlineTimer() = default;

  void Loop() {
    MutexLock lock(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        cv_.wait(lock.Native());
        continue;
      }
      auto first = entries_.begin();
      // Copy: Remove() may erase the entry while this thread waits.
      const SteadyTime when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock.Native(), when);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      entries_.erase(first);
      lock.Unlock();
      if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded());
      lock.Lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::weak_ptr<ContextState>> entries_
      GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first Add; joined on destruction
};

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent,
                                       std::optional<SteadyTime> deadline) {
  auto child = std::make_shared<ContextState>();
  if (parent && parent->deadline && (!deadline || *parent->deadline <= *deadline))
    deadline = parent->deadline;
  child->deadline = deadline;
  if (parent) {
    std::weak_ptr<ContextState> weak_child = child;
    std::weak_ptr<ContextState> weak_parent = parent;
    child->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent->source.get_token(), std::function<void()>([weak_child, weak_parent] {
          auto c = weak_child.lock();
          auto p = weak_parent.lock();
          if (!c) return;
          Error why = ErrCanceled();
          if (p) {
            MutexLock lock(p->mu);
            if (p->err) why = *p->err;
          }
          c->Cancel(why);
        }));
  }
  if (deadline && !child->source.stop_requested()) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      child->Cancel(ErrDeadlineExceeded());
    } else {
      child->timer_id = DeadlineTimer::Get().Add(*deadline, child);
    }
  }
  return child;
}

}  // namespace

void detail::ContextState::Cancel(const Error& why) {
  {
    MutexLock lock(mu);
    if (err) return;
    err = why;
    done.store(true, std::memory_order_release);
  }
  if (timer_id != 0 && !why.Is(ErrorCode::kDeadlineExceeded))
    DeadlineTimer::Get().Remove(*deadline, timer_id);
  source.request_stop();
}

namespace {
// The timer thread may fire a moment after the deadline; whoever looks first cancels,
// so a wait that ended at the deadline always sees the context done.
void ExpireIfDue(ContextState& s) {
  if (s.deadline && !s.done.load(std::memory_order_acquire) &&
      std::chrono::steady_clock::now() >= *s.deadline)
    s.Cancel(ErrDeadlineExceeded());
}
}  // namespace

bool Context::Done() const {
  if (!state_) return false;
  ExpireIfDue(*state_);
  return state_->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  ExpireIfDue(*state_);
  MutexLock lock(state_->mu);
  return state_->err;
}

Result<> Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return {};
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!state_) return {};
  return state_->source.get_token();
}

ContextCallback Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  return ContextCallback(
      std::make_unique<ContextCallback::Callback>(state_->source.get_token(), std::move(fn)));
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_, std::nullopt);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto s = NewChild(parent.state_, deadline);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<SteadyTime::duration>(timeout));
}

Result<> SleepFor(const Context& ctx, Duration d) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  auto until =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(d);
  ctx.WaitUntil(cv, lock.Native(), until, [] { return false; });
  return ctx.Check();
}

Result<> SleepFor(const Context& ctx, const Clock& clock, Duration d) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  const SteadyTime until = clock.SteadyNow() + std::chrono::duration_cast<SteadyTime::duration>(d);
  clock.WaitUntil(cv, lock.Native(), until, ctx.StopToken(), [] { return false; });
  return ctx.Check();
}

}  // namespace marlix
