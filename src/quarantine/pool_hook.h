// The connection pool's link to the quarantine: before every dial the pool asks whether the
// host is banned, and a banned host's next attempt in the host store moves past the ban's
// end, so the pool's fill does not offer the host again while the ban runs. The pool asks
// its own quarantine about its own store (CheckBanAndDefer); PoolHook does the same for a
// pool registered with it.
//
// The pool and the host store are declared elsewhere; the hook needs only the two small
// interfaces below.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "quarantine/quarantine.h"

namespace marlix::quarantine {

// A banned host is offered again this long after its ban ends.
inline constexpr std::chrono::milliseconds kQuarantineDeferMargin{250};

// What the hook needs of the host store.
class NextAttemptStore {
 public:
  // Under the store's own lock, for the record keyed exactly `address` (no normalisation):
  // calls `decide` with its NextAttempt (the zero time for none) and, when `decide` returns a
  // time, makes that the record's NextAttempt and rewrites the store's file, ignoring a
  // write failure. For an unknown address `decide` is not called.
  virtual void AdjustNextAttempt(std::string_view address,
                                 const std::function<std::optional<Time>(Time)>& decide) = 0;

 protected:
  ~NextAttemptStore() = default;
};

// What the hook needs of the connection pool.
class QuarantinedPool {
 public:
  // The pool's host store; null when it has none. Called under the hook's lock: must
  // return at once and take no lock of the pool's.
  virtual std::shared_ptr<NextAttemptStore> QuarantineHostStore() const = 0;

 protected:
  ~QuarantinedPool() = default;
};

// The registration of one pool with a quarantine.
// Thread-safety: every method is safe from any thread. mu_ is held only to read or set the
// registration; the host store is called after it is released, never inside it.
class PoolHook {
 public:
  explicit PoolHook(Quarantine& quarantine) : quarantine_(quarantine) {}

  // Called first thing by the pool's run loop: the hook now names this pool.
  void RegisterManager(const QuarantinedPool* pool);
  // Called when the run loop ends: clears the registration only if it still names `pool`.
  // The pool must not be destroyed before this returns.
  void UnregisterManager(const QuarantinedPool* pool);
  // Whether the host at `address` (the host store's canonical address) is banned. When it
  // is and a pool with a host store is registered, that store's record of the address is
  // deferred past the ban (deferQuarantinedPeerUntil). Called by the pool's session tasks
  // before every dial; the dial is skipped on true.
  bool AddressBanned(std::string_view address);

 private:
  Quarantine& quarantine_;
  mutable SharedMutex mu_;
  const QuarantinedPool* pool_ GUARDED_BY(mu_) = nullptr;
};

// Whether `quarantine` bans the host at `address` (the host store's canonical address). When
// it does, `store`'s record of the address (none for a null store) is deferred past the ban
// (deferQuarantinedPeerUntil). The pool's ban test before every dial, on its own store; the
// store's lock is taken only after the quarantine's lookup has released its own.
bool CheckBanAndDefer(Quarantine& quarantine, NextAttemptStore* store, std::string_view address);

// The process-wide hook, on Default(): a pool registered here has its store deferred by
// quarantineAddressBanned.
void quarantineRegisterManager(const QuarantinedPool* pool);
void quarantineUnregisterManager(const QuarantinedPool* pool);
bool quarantineAddressBanned(std::string_view address);

// Exposed for tests and sibling code.

// Moves `address`'s NextAttempt in `store` to `end` plus kQuarantineDeferMargin, unless it is
// already at or after that (a longer back-off is kept). Does nothing for a null store, an
// empty address or a zero end.
void deferQuarantinedPeerUntil(NextAttemptStore* store, std::string_view address, Time end);

}  // namespace marlix::quarantine
