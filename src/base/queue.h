// Bounded queues between threads, and a signal that lets one thread wait on several.
//
// A queue has a fixed capacity. Producers either drop when it is full (TryPush, and
// the queue counts the drop) or wait for room (Push). Consumers wait with a Context.
// A thread that serves several queues, its context and a tick attaches one Signal to
// every queue, drains them with TryPop, then waits on the Signal until the next tick.
//
// Thread-safety: every operation is safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace marlix {

// A sticky wake-up flag: Notify sets it, a wait consumes it.
class Signal {
 public:
  void Notify() {
    {
      MutexLock lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }

  // Waits until notified, the context is done or `until` passes, and clears the flag.
  // Returns true when it was notified.
  bool WaitUntil(const Context& ctx, SteadyTime until) {
    MutexLock lock(mu_);
    bool notified =
        ctx.WaitUntil(cv_, lock.Native(), until, [this]() REQUIRES(mu_) { return set_; });
    set_ = false;
    return notified;
  }
  // The same with `until` on `clock`'s steady time, so a test's FakeClock decides when a
  // timer's wait ends.
  bool WaitUntil(const Context& ctx, const Clock& clock, SteadyTime until) {
    MutexLock lock(mu_);
    bool notified = clock.WaitUntil(cv_, lock.Native(), until, ctx.StopToken(),
                                    [this]() REQUIRES(mu_) { return set_; });
    set_ = false;
    return notified;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

template <class T>
class BoundedQueue {
 public:
  // REQUIRES: capacity >= 1.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `v` unless the queue is full or closed; then `v` is dropped, the drop counted
  // and false returned. Never blocks.
  bool TryPush(T v) {
    {
      MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      items_.push_back(std::move(v));
    }
    Wake();
    return true;
  }

  // Waits for room, then adds `v`. Fails with the context's error, or ErrClosed when
  // the queue is closed.
  Result<> Push(const Context& ctx, T v) {
    {
      MutexLock lock(mu_);
      ctx.Wait(cv_, lock.Native(),
               [this]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
      if (closed_) return Fail(ErrClosed());
      if (items_.size() >= capacity_) return Fail(*ctx.Err());
      items_.push_back(std::move(v));
    }
    Wake();
    return {};
  }

  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      MutexLock lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  // Waits for an item. After Close the remaining items are still handed out, then
  // ErrClosed. Fails with the context's error when it is done first.
  Result<T> Pop(const Context& ctx) { return PopUntil(ctx, SteadyTime::max()); }

  // As Pop, and fails with ErrTimeout when `until` passes first.
  Result<T> PopUntil(const Context& ctx, SteadyTime until) {
    MutexLock lock(mu_);
    bool ready = ctx.WaitUntil(cv_, lock.Native(), until,
                               [this]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (!items_.empty()) {
      T out = std::move(items_.front());
      items_.pop_front();
      lock.Unlock();
      cv_.notify_all();
      return out;
    }
    if (closed_) return Fail(ErrClosed());
    if (auto e = ctx.Err()) return Fail(*e);
    (void)ready;
    return Fail(ErrTimeout());
  }

  // Refuses further pushes and wakes every waiter. Items already queued stay.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    Wake();
  }

  // Notifies `s` on every push and on Close.
  void Attach(std::shared_ptr<Signal> s) {
    MutexLock lock(mu_);
    signals_.push_back(std::move(s));
  }

  std::size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Wake() {
    cv_.notify_all();
    // Lock order: queue before signal; a Signal never takes a queue's lock.
    MutexLock lock(mu_);
    for (auto& s : signals_) s->Notify();
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Signal>> signals_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace marlix
