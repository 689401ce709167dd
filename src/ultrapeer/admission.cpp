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
    auto victim = victimLocked(mine);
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

std::map<std::uint64_t, admissionTable::holder>::iterator admissionTable::victimLocked(
    int newcomer_holds) {
  // The holder of the address that holds the most places gives way, one waited on before
  // one not yet read, the oldest of those (tickets grow with every admission: the first
  // seen is the oldest). A flood's addresses hold several places each, so a lone client
  // that a busy machine has not finished reading is not the one to go while they do.
  // A newcomer takes a place only from an address holding more than its own: a flood from
  // few addresses pushes out its own places, not a lone client's. A holder not yet read
  // goes only to an address holding none, and only from an address holding two or more:
  // a burst faster than the server gets round to it is refused instead of pushing out its
  // own unread predecessors, yet cannot shut a lone client out.
  auto victim = holders_.end();
  int victim_held = 0;
  for (auto it = holders_.begin(); it != holders_.end(); ++it) {
    const auto n = per_ip_.find(it->second.ip);
    const int held = n == per_ip_.end() ? 0 : n->second;
    const bool waiting = it->second.waiting;
    if (waiting ? held <= newcomer_holds : (newcomer_holds > 0 || held < 2)) continue;
    if (victim == holders_.end() || held > victim_held ||
        (held == victim_held && waiting && !victim->second.waiting)) {
      victim = it;
      victim_held = held;
    }
  }
  return victim;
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
