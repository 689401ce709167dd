/*
 * Answers whether a host is banned and, when it is, pushes that host's next dial past the ban.
 * AddressBanned copies the registered pool's store pointer under mu_, then passes it to
 * CheckBanAndDefer, which looks up the ban before it touches the store.
 */
#include "quarantine/pool_hook.h"

#include <mutex>

#include "base/mutex.h"

namespace marlix::quarantine {

void deferQuarantinedPeerUntil(NextAttemptStore* store, std::string_view address, Time end) {
  if (store == nullptr || address.empty() || IsZero(end)) return;
  const Time target = end + kQuarantineDeferMargin;
  store->AdjustNextAttempt(address, [target](Time next_attempt) -> std::optional<Time> {
    // With a ban ending at 12:00:00 the target is 12:00:00.250: a next attempt at 12:00:00.100
    // moves there, one at 12:00:01 stays.
    if (!IsZero(next_attempt) && next_attempt >= target) return std::nullopt;
    return target;
  });
}

void PoolHook::RegisterManager(const QuarantinedPool* pool) {
  WriterMutexLock lock(mu_);
  pool_ = pool;
}

void PoolHook::UnregisterManager(const QuarantinedPool* pool) {
  WriterMutexLock lock(mu_);
  // A pool that registered later keeps its place when an earlier one ends.
  if (pool_ == pool) pool_ = nullptr;
}

bool CheckBanAndDefer(Quarantine& quarantine, NextAttemptStore* store, std::string_view address) {
  auto end = quarantine.BanUntilForAddress(address);
  if (!end) return false;
  // The store's lock is taken only now: it ranks before the quarantine's locks.
  deferQuarantinedPeerUntil(store, address, *end);
  return true;
}

bool PoolHook::AddressBanned(std::string_view address) {
  std::shared_ptr<NextAttemptStore> store;
  {
    // The shared_ptr copy keeps the store alive once the lock is released.
    ReaderMutexLock lock(mu_);
    if (pool_ != nullptr) store = pool_->QuarantineHostStore();
  }
  return CheckBanAndDefer(quarantine_, store.get(), address);
}

namespace {
PoolHook& defaultHook() {
  static PoolHook* const hook = new PoolHook(Default());
  return *hook;
}
}  // namespace

void quarantineRegisterManager(const QuarantinedPool* pool) { defaultHook().RegisterManager(pool); }
void quarantineUnregisterManager(const QuarantinedPool* pool) {
  defaultHook().UnregisterManager(pool);
}
bool quarantineAddressBanned(std::string_view address) {
  return defaultHook().AddressBanned(address);
}

}  // namespace marlix::quarantine
