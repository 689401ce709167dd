#include "ultrapeer/admission.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"

namespace marlix::ultrapeer {

admissionTable::Admission admissionTable::Admit(const std::string& ip, CancelFunc cancel) {
  MutexLock lock(mu_);
  Admission out;
  auto held = per_ip_.find(ip);
  const int mine = held == per_ip_.end() ? 0 : held->second;
  if (mine >= limits_.per_ip) return out;
  if (static_cast<int>(holders_.size()) >= limits_.total) {
    if (!limits_.displace) return out;
    // Tickets grow with every admission: the first one waited on is the oldest.
    auto victim = std::find_if(holders_.begin(), holders_.end(),
                               [](const auto& h) { return h.second.waiting; });
    if (victim == holders_.end()) return out;
    out.displaced = std::move(victim->second.cancel);
    eraseLocked(victim);
  }
  const std::uint64_t ticket = next_ticket_++;
  holders_.emplace(ticket, holder{ip, std::move(cancel)});
  ++per_ip_[ip];
  out.ticket = ticket;
  return out;
}

void admissionTable::Waiting(std::uint64_t ticket) {
  MutexLock lock(mu_);
  if (auto it = holders_.find(ticket); it != holders_.end()) it->second.waiting = true;
}

void admissionTable::Release(std::uint64_t ticket) {
  MutexLock lock(mu_);
  auto it = holders_.find(ticket);
  if (it != holders_.end()) eraseLocked(it);
}

void admissionTable::eraseLocked(std::map<std::uint64_t, holder>::iterator it) {
  auto n = per_ip_.find(it->second.ip);
  if (n != per_ip_.end() && --n->second <= 0) per_ip_.erase(n);
  holders_.erase(it);
}

int admissionTable::Held() const {
  MutexLock lock(mu_);
  return static_cast<int>(holders_.size());
}

int admissionTable::HeldWaiting() const {
  MutexLock lock(mu_);
  int n = 0;
  for (const auto& [ticket, h] : holders_) n += h.waiting ? 1 : 0;
  return n;
}

int admissionTable::HeldBy(const std::string& ip) const {
  MutexLock lock(mu_);
  auto it = per_ip_.find(ip);
  return it == per_ip_.end() ? 0 : it->second;
}

}  // namespace marlix::ultrapeer
