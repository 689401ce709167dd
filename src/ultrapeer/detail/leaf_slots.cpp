#include "ultrapeer/detail/leaf_slots.h"

#include <algorithm>
#include <utility>

namespace marlix::ultrapeer::detail {

Server::LeafReservation LeafSlots::Reserve(const std::string& ip, CancelFunc cancel) {
  Server::LeafReservation out;
  MutexLock lock(mu_);
  const LeafTable::Held hosted = table_.HeldBy(ip);
  int of_ip = hosted.of_ip;
  if (auto it = pending_ip_.find(ip); it != pending_ip_.end()) of_ip += it->second;
  if (of_ip >= kMaxLeafSlotsPerIP) {
    out.slot = Server::LeafSlot::kAddressFull;
    return out;
  }
  if (hosted.total + static_cast<int>(pending_.size()) >= slots_) {
    // A handshake still in progress holds its slot only until it is done: the oldest gives
    // way, so handshakes that never end cannot keep new leaves out.
    auto victim = std::find_if(pending_.begin(), pending_.end(),
                               [](const auto& p) { return !p.second.complete; });
    if (victim == pending_.end()) {
      out.slot = Server::LeafSlot::kFull;
      return out;
    }
    out.displaced = std::move(victim->second.cancel);
    releaseLocked(victim->first);
  }
  out.slot = Server::LeafSlot::kReserved;
  out.ticket = next_ticket_++;
  pending_.emplace(out.ticket, pendingLeaf{ip, std::move(cancel)});
  ++pending_ip_[ip];
  return out;
}

bool LeafSlots::Complete(std::uint64_t ticket) {
  MutexLock lock(mu_);
  auto it = pending_.find(ticket);
  if (it == pending_.end()) return false;
  it->second.complete = true;
  return true;
}

void LeafSlots::Release(std::uint64_t ticket) {
  MutexLock lock(mu_);
  releaseLocked(ticket);
}

void LeafSlots::Admit(const std::shared_ptr<leafPeer>& leaf, std::uint64_t ticket) {
  MutexLock lock(mu_);
  if (ticket != 0) releaseLocked(ticket);
  table_.Insert(leaf);
}

void LeafSlots::releaseLocked(std::uint64_t ticket) {
  // A reservation given back twice, or after it was displaced, frees nothing: the total
  // and the per-address counts stay in step.
  auto it = pending_.find(ticket);
  if (it == pending_.end()) return;
  if (auto n = pending_ip_.find(it->second.ip); n != pending_ip_.end() && --n->second <= 0)
    pending_ip_.erase(n);
  pending_.erase(it);
}

}  // namespace marlix::ultrapeer::detail
