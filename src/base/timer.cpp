#include "base/timer.h"

#include <system_error>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace marlix {

Timer::Timer(const Clock& clock, std::string thread_name)
    : clock_(clock), thread_name_(std::move(thread_name)) {}

Timer::~Timer() { Stop(Pending::kDrop); }

Timer::Id Timer::At(SteadyTime when, Callback fn) {
  return schedule(when, Duration::zero(), std::move(fn));
}

Timer::Id Timer::After(Duration d, Callback fn) {
  return schedule(clock_.SteadyNow() + d, Duration::zero(), std::move(fn));
}

Timer::Id Timer::Every(Duration period, Callback fn) {
  if (period <= Duration::zero()) return kNone;
  return schedule(clock_.SteadyNow() + period, period, std::move(fn));
}

Timer::Id Timer::schedule(SteadyTime when, Duration period, Callback fn) {
  MutexLock lock(mu_);
  if (stopping_) {
    lock.Unlock();
    return kNone;  // `fn` (and what it holds) goes here, outside the lock
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      lock.Unlock();
      return kNone;
    }
  }
  const Id id = next_id_++;
  auto [it, inserted] = queue_.emplace(key{when, id}, entry{std::move(fn), period});
  (void)inserted;
  due_.emplace(id, when);
  if (it == queue_.begin()) {
    changed_ = true;
    cv_.notify_all();
  }
  return id;
}

bool Timer::Cancel(Id id) {
  if (id == kNone) return false;
  MutexLock lock(mu_);
  if (auto d = due_.find(id); d != due_.end()) {
    const key k{d->second, id};
    const bool was_first = queue_.begin()->first == k;
    auto node = queue_.extract(k);
    due_.erase(d);
    if (was_first) {
      changed_ = true;
      cv_.notify_all();
    }
    lock.Unlock();
    return true;  // the callback is destroyed with `node`, outside the lock
  }
  if (running_ != id) return false;
  running_cancelled_ = true;
  // A periodic entry is not queued while it runs: cancelling it stops its next ticks.
  const bool periodic = running_period_ > Duration::zero();
  if (std::this_thread::get_id() != thread_id_) {
    idle_cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return running_ != id; });
  }
  return periodic;
}

void Timer::Stop(Pending pending) {
  MutexLock lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  cv_.notify_all();
  lock.Unlock();
  if (thread_.joinable()) thread_.join();

  lock.Lock();
  std::map<key, entry> left = std::move(queue_);
  queue_.clear();
  due_.clear();
  lock.Unlock();
  if (pending == Pending::kRun) {
    for (auto& [k, e] : left) {
      if (e.period == Duration::zero()) e.fn();
    }
  }
  // `left` goes here: what the callbacks held is released outside the lock.
}

std::size_t Timer::Size() const {
  MutexLock lock(mu_);
  return queue_.size();
}

void Timer::loop() {
  SetCurrentThreadName(thread_name_);
  MutexLock lock(mu_);
  thread_id_ = std::this_thread::get_id();
  const auto woken = [this]() REQUIRES(mu_) { return stopping_ || changed_; };
  while (!stopping_) {
    changed_ = false;
    if (queue_.empty()) {
      cv_.wait(lock.Native(), woken);
      continue;
    }
    const SteadyTime due = queue_.begin()->first.first;
    if (clock_.SteadyNow() < due) {
      // On the timer's clock: a FakeClock sees the wait and ends it when moved past `due`.
      clock_.WaitUntil(cv_, lock.Native(), due, {}, woken);
      continue;
    }
    auto node = queue_.extract(queue_.begin());
    const Id id = node.key().second;
    due_.erase(id);
    running_ = id;
    running_period_ = node.mapped().period;
    running_cancelled_ = false;
    lock.Unlock();
    node.mapped().fn();
    lock.Lock();
    if (running_period_ > Duration::zero() && !running_cancelled_ && !stopping_) {
      // The next tick in the period's rhythm after now; missed ones are dropped.
      const Duration period = running_period_;
      const SteadyTime now = clock_.SteadyNow();
      SteadyTime next = due + period;
      if (next <= now) next += ((now - next) / period + 1) * period;
      node.key() = key{next, id};
      queue_.insert(std::move(node));
      due_.emplace(id, next);
    } else if (!node.empty()) {
      // A one-shot (or cancelled) entry's captures are released outside the lock.
      lock.Unlock();
      node = {};
      lock.Lock();
    }
    running_ = kNone;
    running_period_ = Duration::zero();
    idle_cv_.notify_all();
  }
}

}  // namespace marlix
