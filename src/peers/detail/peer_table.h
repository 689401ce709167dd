// The pool's table part: the active entries by address (dials, sessions and inbound
// backbone sessions), the fan-out view of the proven ones, and since when the view has not
// been empty. The table alone puts entries in and takes them out, so the view never holds
// an entry the table dropped and the online time follows the view.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "gnutella/session.h"
#include "peers/detail/proven_view.h"

namespace marlix::peers {
struct activePeer;
}  // namespace marlix::peers

namespace marlix::peers::detail {

// Thread-safety: every method is safe from any thread. The methods named ...Locked run under
// mu() (the caller takes it with MutexLock for work that must see the table at one moment);
// the others take it themselves. Lock order: the table's lock comes before the host store's,
// an entry's qrp_mu, and the leaf rotation's and host-cache schedule's locks
// (detail/leaf_rotation.h, detail/host_cache_schedule.h); the fan-out view's own lock is
// taken under it. The pool's role lock, the filler's pending hosts (detail/filler.h), the
// fan-out part's locks and the public endpoint's are never held with it. No call leaves the
// part with mu() held.
class PeerTable {
 public:
  // Ordered by address: the fan-outs walk their targets in address order without a sort.
  using Entries = std::map<std::string, std::shared_ptr<activePeer>, std::less<>>;

  explicit PeerTable(const Clock& clock) : clock_(clock) {}
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // The table's lock, for a caller's compound work over the ...Locked methods.
  Mutex& mu() const RETURN_CAPABILITY(mu_) { return mu_; }

  // Every entry, for a walk under the lock. An entry's fields are guarded by this lock too
  // (detail/pool.h); the map changes only through the methods below.
  const Entries& EntriesLocked() const REQUIRES(mu_) { return active_; }
  // The entry at `address`; null when none.
  activePeer* FindLocked(std::string_view address) const REQUIRES(mu_);
  // The entry at `address` when it is not retiring; null otherwise.
  activePeer* FindLiveLocked(std::string_view address) const REQUIRES(mu_);
  // Reserves `address` for `entry`; false (nothing changes) when the address is taken.
  bool InsertLocked(const std::string& address, std::shared_ptr<activePeer> entry) REQUIRES(mu_);
  // Puts `entry` under `address`, replacing any entry there, and into the view when it is
  // proven with a session.
  void PutLocked(const std::string& address, std::shared_ptr<activePeer> entry) REQUIRES(mu_);
  // Takes the entry at `address` out of the table and the view (only when it is `expected`,
  // unless null) and returns it; null when nothing was taken.
  std::shared_ptr<activePeer> TakeLocked(std::string_view address,
                                         const activePeer* expected = nullptr) REQUIRES(mu_);
  // The live entry at `address` is proven now with `session`: into the view. False when there
  // is no live entry there.
  bool MarkProvenLocked(std::string_view address, std::shared_ptr<gnutella::Session> session)
      REQUIRES(mu_);
  // Since when the view has not been empty; zero while it is.
  Time OnlineSinceLocked() const REQUIRES(mu_) { return online_since_; }

  // The same, each under the lock on its own.
  std::shared_ptr<activePeer> Find(std::string_view address) const EXCLUDES(mu_);
  void Put(const std::string& address, std::shared_ptr<activePeer> entry) EXCLUDES(mu_);
  std::shared_ptr<activePeer> Take(std::string_view address, const activePeer* expected = nullptr)
      EXCLUDES(mu_);
  std::size_t Size() const EXCLUDES(mu_);

  // The proven sessions by address, without the table's lock (detail/proven_view.h).
  std::shared_ptr<const ProvenList> Proven() const { return proven_.Load(); }

 private:
  // Brings online_since_ up to date after the view changed.
  void noteProvenChange() REQUIRES(mu_);

  const Clock& clock_;
  mutable Mutex mu_;
  Entries active_ GUARDED_BY(mu_);
  // The proven entries of active_ with their sessions: its own lock, changed only under
  // mu_, read without it.
  ProvenView proven_;
  Time online_since_ GUARDED_BY(mu_);
};

}  // namespace marlix::peers::detail
