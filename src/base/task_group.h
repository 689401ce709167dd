// A set of threads that its owner can wait for: each task gets a thread of its own, and
// Wait returns once every task started so far has ended. Finished threads are joined as
// new tasks start, so a long-lived group does not pile up ended threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace marlix {

// Thread-safety: every method is safe from any thread, Go from inside a task too. Wait must
// not be called from a task of the same group (it would wait for itself).
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs `fn` on a new thread. False (and `fn` not run) when no thread could be started.
  bool Go(std::move_only_function<void()> fn) {
    std::vector<std::thread> finished;
    {
      MutexLock lock(mu_);
      reapLocked(finished);
      auto it = tasks_.emplace(tasks_.end());
      try {
        // The thread marks itself done under mu_, which is held here until running_ counts
        // it, so the count never goes below zero.
        it->thread = std::thread([this, it, fn = std::move(fn)]() mutable {
          fn();
          {
            MutexLock inner(mu_);
            it->done = true;
            --running_;
          }
          cv_.notify_all();
        });
      } catch (const std::system_error&) {
        tasks_.erase(it);
        return false;
      }
      ++running_;
    }
    // Their functions have returned; joining only waits for the threads to exit.
    for (auto& t : finished) t.join();
    return true;
  }

  // Blocks until every task started so far has ended, and joins their threads.
  void Wait() {
    MutexLock lock(mu_);
    cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return running_ == 0; });
    std::vector<std::thread> finished;
    reapLocked(finished);
    lock.Unlock();
    for (auto& t : finished) t.join();
  }

  // Wait, giving up after `timeout`: true when every task had ended by then. A task still
  // running keeps running; a later Wait or the destructor still waits for it.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    if (!cv_.wait_for(lock.Native(), timeout, [this]() REQUIRES(mu_) { return running_ == 0; }))
      return false;
    std::vector<std::thread> finished;
    reapLocked(finished);
    lock.Unlock();
    for (auto& t : finished) t.join();
    return true;
  }

  // Tasks that have not ended yet.
  int Running() const {
    MutexLock lock(mu_);
    return running_;
  }

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // guarded by the group's mu_ (which a member of Task cannot name)
  };

  void reapLocked(std::vector<std::thread>& out) REQUIRES(mu_) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done && it->thread.joinable()) {
        out.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  mutable Mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace marlix
