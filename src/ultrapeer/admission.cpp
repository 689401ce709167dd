#include "ultrapeer/admission.h"

#include <algorithm>
#include <utility>

namespace marlix::ultrapeer {

admissionTable::Admission admissionTable::Admit(const std::string& ip, CancelFunc cancel) {
  std::lock_guard lock(mu_);
  Admission out;
  auto held = per_ip_.find(ip);
  const int mine = held == per_ip_.end() ? 0 : held->second;
  if (mine >= limits_.per_ip) return out;
  if (static_cast<int>(holders_.size()) >= limits_.total) {
    if (!limits_.displace) return out;
    int most = 0;
    for (const auto& [addr, n] : per_ip_) most = std::max(most, n);
    if (most < mine + 2) return out;
    // The oldest holder of an address that holds the most.
    auto victim = holders_.begin();
    while (victim != holders_.end() && per_ip_[victim->second.ip] != most) ++victim;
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

void admissionTable::Release(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = holders_.find(ticket);
  if (it != holders_.end()) eraseLocked(it);
}

void admissionTable::eraseLocked(std::map<std::uint64_t, holder>::iterator it) {
  auto n = per_ip_.find(it->second.ip);
  if (n != per_ip_.end() && --n->second <= 0) per_ip_.erase(n);
  holders_.erase(it);
}

int admissionTable::Held() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(holders_.size());
}

int admissionTable::HeldBy(const std::string& ip) const {
  std::lock_guard lock(mu_);
  auto it = per_ip_.find(ip);
  return it == per_ip_.end() ? 0 : it->second;
}

}  // namespace marlix::ultrapeer
