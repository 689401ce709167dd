// Which hosts the pool dials on each pass of its loop, the leaf's rotations towards
// ultrapeers running this same client, and the user's operations on slots.
//
// Table reads and writes happen under mu_ (which may take the rooms of the schedule and the
// rotations, never the reverse); every store call and every connection close happens with mu_
// released; manual_mu_ is taken only while mu_ is not held. The role is re-checked under mu_ from
// the atomic flag alone, never with role_mu_.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/node_id.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers {
namespace {

bool isMarlixUserAgent(std::string_view user_agent) {
  return gnutella::VendorCodeForUserAgent(user_agent) == gnutella::kMarlixVendorCode;
}

bool isMarlixRecord(const Record& record) {
  return EqualFold(record.VendorCode, gnutella::kMarlixVendorCode);
}

bool isIPv6Address(std::string_view address) {
  return netmode::FamilyOfEndpoint(address) == net::kFamilyIPv6;
}

bool liveOutbound(const activePeer& entry) {
  return !entry.retiring && peerDirection(&entry) == kDirectionOut;
}

// What the rotations count over the non-retiring outbound entries.
struct leafCounts {
  int marlix = 0;
  int ipv6 = 0;
  int connected = 0;
  int outbound = 0;
};

template <class Table>
leafCounts countLeafSlots(const Table& active) {
  leafCounts c;
  for (const auto& [address, entry] : active) {
    if (!liveOutbound(*entry)) continue;
    ++c.outbound;
    if (isMarlixUserAgent(entry->user_agent)) ++c.marlix;
    if (isIPv6Address(address)) ++c.ipv6;
    if (entry->connected) ++c.connected;
  }
  return c;
}

// The rotations' victims: live, connected, outbound sessions of another client. In a
// dual-stack pool the one IPv6 session goes last, since it is the pool's only IPv6 link.
template <class Table>
std::vector<retireCandidate> rotationVictims(const Table& active, const netmode::Mode& mode,
                                             int ipv6_count) {
  std::vector<retireCandidate> victims;
  const bool guard_ipv6 = mode.text() == netmode::kModeDual && ipv6_count == 1;
  for (const auto& [address, entry] : active) {
    if (!liveOutbound(*entry) || !entry->connected || isMarlixUserAgent(entry->user_agent))
      continue;
    victims.push_back(
        {address, entry->proven, entry->connected_at, guard_ipv6 && isIPv6Address(address)});
  }
  std::sort(victims.begin(), victims.end(), retireCandidateLess);
  return victims;
}

}  // namespace

void Manager::fill(const Context& ctx, TaskGroup& tasks, BoundedQueue<sessionResult>& results) {
  const bool ultrapeer = IsUltrapeer();
  startDials(ctx, tasks, results, ultrapeer, fillList(ultrapeer, now()));
}

// What one fill pass knows as it picks: the addresses it must not dial, the table's counts,
// how many records it needs and those it picked so far.
struct Manager::fillPass {
  ExclusionSet exclude;
  int same_client = 0;
  int outbound = 0;
  int proven_outbound = 0;
  int connected = 0;
  int ipv6 = 0;
  int need = 0;
  std::vector<Record> list;

  void add(Record record) {
    exclude.insert(record.Address);
    list.push_back(std::move(record));
  }
  bool shortOf() const { return static_cast<int>(list.size()) < need; }
};

std::vector<Record> Manager::fillList(bool ultrapeer, Time t) {
  const int target = Target();
  const int outbound_target = outboundTarget();
  fillPass pass;
  {
    MutexLock lock(mu_);
    if (!surveyTableLocked(ultrapeer, t, outbound_target, pass)) return {};  // outage pause
  }
  reserveLeafRotation(ultrapeer, t, outbound_target, pass);
  if (pass.need <= 0) return {};

  addManualPending(pass);
  addDualStackIPv6(t, pass);
  if (!ultrapeer && pass.same_client == 0 && pass.shortOf()) {
    if (auto record = reserveUnknownMarlixRefillCandidate(t, pass.exclude))
      pass.add(std::move(*record));
  }
  if (pass.shortOf()) addBalanced(t, target, pass);
  if (pass.list.empty()) scheduleAfterEmptyPass(t);
  return std::move(pass.list);
}

bool Manager::surveyTableLocked(bool ultrapeer, Time t, int outbound_target, fillPass& pass) {
  for (const auto& [address, entry] : active_) {
    pass.exclude.insert(address);
    // Retiring entries count here: a same-client session being replaced still stops the
    // discovery of others.
    if (isMarlixUserAgent(entry->user_agent)) ++pass.same_client;
    if (entry->retiring) continue;
    if (entry->connected) ++pass.connected;
    if (isIPv6Address(address)) ++pass.ipv6;
    if (peerDirection(entry.get()) == kDirectionOut) {
      ++pass.outbound;
      if (entry->proven) ++pass.proven_outbound;
    }
  }
  if (pass.connected == 0) {
    if (schedule_.OutagePausedOrExclude(t, pass.exclude)) return false;
  } else {
    schedule_.ResetOutage();
  }
  schedule_.ExcludeRefillFailures(pass.exclude);
  if (ultrapeer || pass.same_client > 0 || pass.proven_outbound >= outbound_target) {
    rotation_.ResetRefillDiscovery();
  }
  pass.need = outbound_target - pass.outbound;
  if (pass.need < 1) schedule_.ClearRefillFailures();
  return true;
}

void Manager::reserveLeafRotation(bool ultrapeer, Time t, int outbound_target, fillPass& pass) {
  const bool full_leaf =
      !ultrapeer && pass.need <= 0 && pass.same_client == 0 && pass.connected >= outbound_target;
  if (!full_leaf) {
    rotation_.ResetDiscovery();
    return;
  }
  std::optional<Record> reserved;
  auto best =
      store_->CandidatesBalancedNetwork(1, &pass.exclude, t, gnutella::kMarlixVendorCode, 1, mode_);
  if (!best.empty() && isMarlixRecord(best.front())) {
    rotation_.ResetDiscovery();
    reserved = reserveMarlixLeafSlot(t, pass.exclude);
  } else {
    reserved = reserveUnknownMarlixLeafSlot(t, pass.exclude);
  }
  if (!reserved) return;
  pass.need = 1;
  pass.add(std::move(*reserved));
}

void Manager::addManualPending(fillPass& pass) {
  MutexLock lock(manual_mu_);
  std::vector<std::string> still_pending;
  for (std::string& address : manual_pending_) {
    if (!pass.shortOf()) {
      still_pending.push_back(std::move(address));
      continue;
    }
    // An excluded address is already in the table or was just tried: it is dropped.
    if (pass.exclude.contains(address)) continue;
    const std::string family = addressFamily(address);
    // Of a family the network mode leaves out: it stays pending and is never dialled.
    if (!mode_.AllowsFamily(family)) {
      still_pending.push_back(std::move(address));
      continue;
    }
    Record record;
    record.Address = std::move(address);
    record.Source = std::string(kSourceManual);
    record.AddressFamily = family;
    pass.add(std::move(record));
  }
  manual_pending_ = std::move(still_pending);
}

void Manager::addDualStackIPv6(Time t, fillPass& pass) {
  if (mode_.text() != netmode::kModeDual || pass.ipv6 != 0 || !pass.shortOf() ||
      std::any_of(pass.list.begin(), pass.list.end(),
                  [](const Record& r) { return isIPv6Address(r.Address); })) {
    return;
  }
  const netmode::Mode ipv6_only{std::string(netmode::kModeIPv6)};
  for (Record& record : store_->CandidatesNetwork(1, &pass.exclude, t, ipv6_only))
    pass.add(std::move(record));
}

void Manager::addBalanced(Time t, int target, fillPass& pass) {
  // Same-client ultrapeers come first up to half the target (rounded up), less those the
  // pool already holds; a preference, not a cap.
  const int quota = std::max(0, (target + 1) / 2 - pass.same_client);
  const int n = pass.need - static_cast<int>(pass.list.size());
  for (Record& record : store_->CandidatesBalancedNetwork(
           n, &pass.exclude, t, gnutella::kMarlixVendorCode, quota, mode_)) {
    pass.add(std::move(record));
  }
}

void Manager::scheduleAfterEmptyPass(Time t) {
  std::pair<Duration, bool> outage;
  std::pair<Duration, bool> refill;
  {
    MutexLock lock(mu_);
    outage = maybeScheduleOutageReconnectLocked(t);
  }
  refill = scheduleRefillBootstrap(t);
  if (outage.second) {
    logger_.Info("all reconnect candidates failed; outage wave paused",
                 {{"retry_in", outage.first}});
  }
  if (refill.second) {
    logger_.Info("peer refill candidates exhausted; fresh bootstrap scheduled",
                 {{"retry_in", refill.first}});
  }
}

void Manager::startDials(const Context& ctx, TaskGroup& tasks, BoundedQueue<sessionResult>& results,
                         bool ultrapeer, std::vector<Record> records) {
  for (Record& record : records) {
    {
      MutexLock lock(mu_);
      // A role switch retired everything: this pass's choices were for the other role.
      if (act_as_ultrapeer_.load() != ultrapeer) return;
      if (active_.contains(record.Address)) continue;
      const bool any_connected = std::any_of(active_.begin(), active_.end(), [](const auto& kv) {
        return !kv.second->retiring && kv.second->connected;
      });
      auto entry = std::make_shared<activePeer>();
      entry->direction = std::string(kDirectionOut);
      entry->advertised_address = record.Address;
      active_.emplace(record.Address, std::move(entry));
      if (!any_connected) schedule_.NoteOutageAttempt(record.Address);
    }
    startSessionTask(ctx, tasks, results, std::move(record));
  }
}

std::optional<Record> Manager::reserveUnknownMarlixRefillCandidate(Time t,
                                                                   const ExclusionSet& exclude) {
  const int target = Target();
  auto stops = [&](const leafCounts& c) { return c.marlix > 0 || c.outbound >= target; };
  {
    MutexLock lock(mu_);
    if (rotation_.RefillDiscoveryAttempted() || stops(countLeafSlots(active_))) {
      return std::nullopt;
    }
  }
  auto best =
      store_->CandidatesBalancedNetwork(1, &exclude, t, gnutella::kMarlixVendorCode, 1, mode_);
  if (!best.empty() && isMarlixRecord(best.front())) return std::nullopt;
  auto candidate = store_->UnknownVendorCandidateNetwork(&exclude, t, mode_);
  if (!candidate) return std::nullopt;

  MutexLock lock(mu_);
  if (act_as_ultrapeer_.load() || rotation_.RefillDiscoveryAttempted() ||
      stops(countLeafSlots(active_)) || active_.contains(candidate->Address)) {
    return std::nullopt;
  }
  rotation_.TryRefillDiscovery();
  return candidate;
}

std::optional<Record> Manager::reserveMarlixLeafSlot(Time t, const ExclusionSet& exclude) {
  auto best =
      store_->CandidatesBalancedNetwork(1, &exclude, t, gnutella::kMarlixVendorCode, 1, mode_);
  if (best.empty() || !isMarlixRecord(best.front())) return std::nullopt;
  const int target = Target();

  std::string victim;
  linkCloser link;
  {
    MutexLock lock(mu_);
    if (!rotation_.AffinityDue(t)) return std::nullopt;
    const leafCounts c = countLeafSlots(active_);
    if (act_as_ultrapeer_.load() || c.marlix > 0 || c.connected < target) return std::nullopt;
    const auto victims = rotationVictims(active_, mode_, c.ipv6);
    if (victims.empty()) return std::nullopt;
    victim = victims.front().address;
    activePeer& entry = *active_.at(victim);
    entry.retiring = true;
    link = closerOf(entry);
    rotation_.AffinitySwapped(t, kMarlixAffinityRotationInterval);
  }
  (void)store_->Defer(victim, kRetiredPeerDeferral);  // a missed deferral only costs a dial
  link.Close(gnutella::kByeCodeNotNeeded, kByeReasonRotated);
  logger_.Info("peer retired for Marlix Leaf affinity",
               {{"peer", victim}, {"marlix_peer", best.front().Address}});
  return std::move(best.front());
}

std::optional<Record> Manager::reserveUnknownMarlixLeafSlot(Time t, const ExclusionSet& exclude) {
  const int target = Target();
  {
    MutexLock lock(mu_);
    const leafCounts c = countLeafSlots(active_);
    if (c.marlix >= 1 || c.connected < target) {
      rotation_.ResetDiscovery();
      return std::nullopt;
    }
    if (!rotation_.DiscoveryDue(t, kMarlixDiscoveryRotationInterval)) return std::nullopt;
  }
  auto best =
      store_->CandidatesBalancedNetwork(1, &exclude, t, gnutella::kMarlixVendorCode, 1, mode_);
  if (!best.empty() && isMarlixRecord(best.front())) {
    rotation_.ResetDiscovery();
    return std::nullopt;
  }
  auto candidate = store_->UnknownVendorCandidateNetwork(&exclude, t, mode_);
  if (!candidate) {
    rotation_.ScheduleDiscovery(t + kMarlixDiscoveryRotationInterval);
    return std::nullopt;
  }

  std::string victim;
  linkCloser link;
  {
    MutexLock lock(mu_);
    const leafCounts c = countLeafSlots(active_);
    if (act_as_ultrapeer_.load() || c.marlix > 0 || c.connected < target) {
      rotation_.ResetDiscovery();
      return std::nullopt;
    }
    const auto victims = rotationVictims(active_, mode_, c.ipv6);
    rotation_.ScheduleDiscovery(t + kMarlixDiscoveryRotationInterval);
    if (victims.empty()) return std::nullopt;
    victim = victims.front().address;
    activePeer& entry = *active_.at(victim);
    entry.retiring = true;
    link = closerOf(entry);
  }
  if (auto r = store_->Defer(victim, kDiscoveryRetiredPeerDeferral); !r) {
    logger_.Warn("Marlix Leaf discovery could not defer retired peer",
                 {{"peer", victim}, {"error", r.error()}});
  }
  link.Close(gnutella::kByeCodeNotNeeded, kByeReasonRotated);
  logger_.Info("peer retired for Marlix Leaf discovery",
               {{"peer", victim},
                {"unknown_vendor_candidate", candidate->Address},
                {"retry_peer_after", kDiscoveryRetiredPeerDeferral},
                {"next_discovery_in", kMarlixDiscoveryRotationInterval}});
  return candidate;
}

Result<std::string> Manager::AddManualUltrapeer(std::string_view address) {
  auto added = store_->AddManualCandidate(address);
  if (!added) return Fail("invalid ultrapeer endpoint", added.error());
  const std::string& normalised = *added;

  bool in_table = false;
  int live = 0;
  {
    MutexLock lock(mu_);
    in_table = active_.contains(normalised);
    for (const auto& [key, entry] : active_) live += entry->retiring ? 0 : 1;
    if (!in_table) {
      // The user's host starts a fresh wave at once, whatever the pause.
      schedule_.ResetOutage();
      schedule_.ForgetRefillFailure(normalised);
    }
  }
  if (!in_table) {
    {
      MutexLock lock(manual_mu_);
      if (std::find(manual_pending_.begin(), manual_pending_.end(), normalised) ==
          manual_pending_.end()) {
        manual_pending_.push_back(normalised);
      }
    }
    if (live >= Target()) retireForManualSlot(normalised);
  }
  logger_.Info("manual ultrapeer added", {{"peer", normalised}, {"already_connected", in_table}});
  return normalised;
}

void Manager::retireForManualSlot(const std::string& manual_address) {
  std::string victim;
  linkCloser link;
  {
    MutexLock lock(mu_);
    std::vector<retireCandidate> live;
    for (const auto& [address, entry] : active_) {
      if (entry->retiring || address == manual_address) continue;
      live.push_back({address, entry->proven, entry->connected_at, false});
    }
    if (live.empty()) return;
    std::sort(live.begin(), live.end(), retireCandidateLess);
    victim = live.front().address;
    activePeer& entry = *active_.at(victim);
    entry.retiring = true;
    link = closerOf(entry);
  }
  (void)store_->Defer(victim, kRetiredPeerDeferral);  // a missed deferral only costs a dial
  link.Close(gnutella::kByeCodeNotNeeded, kByeReasonRotated);
  logger_.Info("peer retired for manual ultrapeer slot",
               {{"peer", victim}, {"manual_peer", manual_address}});
}

Result<> Manager::DisconnectPeer(std::string_view address) {
  auto normalised = normalizeAddress(address, false);
  if (!normalised) return Fail(normalised.error());
  linkCloser link;
  {
    MutexLock lock(mu_);
    auto it = active_.find(*normalised);
    if (it == active_.end() || it->second->retiring)
      return Fail(fmt::format("peer {} is not connected", *normalised));
    it->second->retiring = true;
    link = closerOf(*it->second);
  }
  (void)store_->Defer(*normalised, kRetiredPeerDeferral);  // a missed deferral only costs a dial
  // An entry still dialling has no connection: its task sees the mark and ends gracefully.
  link.Close(gnutella::kByeCodeUserClosed, kByeReasonUserClosed);
  logger_.Info("peer manually disconnected", {{"peer", *normalised}});
  return {};
}

}  // namespace marlix::peers
