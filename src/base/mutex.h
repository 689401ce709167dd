// Mutexes and their scoped locks, annotated for clang's thread-safety analysis
// (base/thread_annotations.h): state declared GUARDED_BY(mu_) with mu_ one of these is
// checked at compile time to be touched only under mu_. std::mutex and std::lock_guard carry
// no annotations, so guarded state goes with these types instead.
//
// Condition variables wait on the lock's Native() std::unique_lock (std::shared_lock for a
// reader), which they unlock and lock again inside the wait as usual. Their predicate reads
// guarded state, so it is a lambda marked REQUIRES(mu_):
//
//   MutexLock lock(mu_);
//   cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return done_; });
//
// Native() is for waits only: unlocking through it hides the release from the analysis.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace marlix {

// std::mutex, as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, or between Lock and Unlock when the
// scope lets go of it for a while (to wait, call out or do I/O).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  // Not locked yet: Lock or TryLock takes it.
  MutexLock(Mutex& mu, std::defer_lock_t) EXCLUDES(mu) : lock_(mu.mu_, std::defer_lock) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {}

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return lock_.try_lock(); }

  // The lock underneath, for a condition variable's wait.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Lets go of a mutex that a MutexLock holds for the rest of a scope, and takes it again at
// the scope's end. For a function that is handed its caller's lock and must release it for
// a while (the analysis cannot follow a lock passed by reference; it follows the mutex):
//
//   void pumpLocked(MutexLock& lock) REQUIRES(mu_) {
//     { MutexUnlock unlocked(lock, mu_); write(); }  // mu_ not held here
//   }
//
// `lock` must hold `mu` (and outlive this).
class SCOPED_CAPABILITY MutexUnlock {
 public:
  MutexUnlock(MutexLock& lock, [[maybe_unused]] Mutex& mu) RELEASE(mu) : lock_(lock) {
    lock_.Native().unlock();
  }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;
  ~MutexUnlock() RELEASE() { lock_.Native().lock(); }

 private:
  MutexLock& lock_;
};

// std::shared_mutex, as a capability: many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  friend class WriterMutexLock;
  friend class ReaderMutexLock;
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively, as MutexLock holds a Mutex.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;
  ~WriterMutexLock() RELEASE() {}

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

  std::unique_lock<std::shared_mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

// Holds a SharedMutex shared: guarded state may be read, not written.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : lock_(mu.mu_) {}
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;
  ~ReaderMutexLock() RELEASE() {}

  void Lock() ACQUIRE_SHARED() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

  std::shared_lock<std::shared_mutex>& Native() { return lock_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace marlix
