/*
 * Keeps the address map, the proven view and the online time in step under one mutex. An entry
 * reserved by InsertLocked enters the view at MarkProvenLocked and leaves both at TakeLocked;
 * PutLocked does the whole replacement at once. Whatever touches the view calls noteProvenChange
 * before the lock is released.
 */
#include "peers/detail/peer_table.h"

#include <utility>

#include "peers/detail/pool.h"

namespace marlix::peers::detail {

activePeer* PeerTable::FindLocked(std::string_view address) const {
  auto it = active_.find(address);
  return it == active_.end() ? nullptr : it->second.get();
}

activePeer* PeerTable::FindLiveLocked(std::string_view address) const {
  activePeer* entry = FindLocked(address);
  return entry == nullptr || entry->retiring ? nullptr : entry;
}

bool PeerTable::InsertLocked(const std::string& address, std::shared_ptr<activePeer> entry) {
  return active_.emplace(address, std::move(entry)).second;
}

void PeerTable::PutLocked(const std::string& address, std::shared_ptr<activePeer> entry) {
  // Removed whatever entry it holds, since an unproven replacement would not overwrite the old
  // item. The online time is updated only after the Add, so swapping one proven entry for another
  // does not restart it.
  proven_.Remove(address);
  if (entry->proven && entry->session) proven_.Add(address, entry, entry->session);
  noteProvenChange();
  active_[address] = std::move(entry);
}

std::shared_ptr<activePeer> PeerTable::TakeLocked(std::string_view address,
                                                  const activePeer* expected) {
  auto it = active_.find(address);
  // If B has replaced A at this address, a late call expecting A gets null and B stays in the map
  // and the view.
  if (it == active_.end() || (expected != nullptr && it->second.get() != expected)) return nullptr;
  std::shared_ptr<activePeer> entry = std::move(it->second);
  active_.erase(it);
  proven_.Remove(address, entry.get());
  noteProvenChange();
  return entry;
}

bool PeerTable::MarkProvenLocked(std::string_view address,
                                 std::shared_ptr<gnutella::Session> session) {
  auto it = active_.find(address);
  // A retiring entry must not enter the view, even when its proof arrives late.
  if (it == active_.end() || it->second->retiring) return false;
  activePeer& e = *it->second;
  e.proven = true;
  e.proven_at = clock_.Now();
  e.session = std::move(session);
  proven_.Add(address, it->second, e.session);
  noteProvenChange();
  return true;
}

void PeerTable::noteProvenChange() {
  // Only changes between empty and non-empty count: a second session proven a minute after the
  // first leaves the time alone.
  if (proven_.Load()->empty()) {
    online_since_ = Time{};
  } else if (IsZero(online_since_)) {
    online_since_ = clock_.Now();
  }
}

std::shared_ptr<activePeer> PeerTable::Find(std::string_view address) const {
  MutexLock lock(mu_);
  auto it = active_.find(address);
  return it == active_.end() ? nullptr : it->second;
}

void PeerTable::Put(const std::string& address, std::shared_ptr<activePeer> entry) {
  MutexLock lock(mu_);
  PutLocked(address, std::move(entry));
}

std::shared_ptr<activePeer> PeerTable::Take(std::string_view address, const activePeer* expected) {
  MutexLock lock(mu_);
  return TakeLocked(address, expected);
}

std::size_t PeerTable::Size() const {
  MutexLock lock(mu_);
  return active_.size();
}

}  // namespace marlix::peers::detail
