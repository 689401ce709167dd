/*
 * Chooses which hosts the pool should dial next, and in a full leaf may retire one session to make
 * room for a preferred client. List surveys the connection table, then lets each source in turn
 * add records until the need is met: a rotation, manual addresses, one IPv6 host, one host of
 * unknown vendor, then the balanced rest. A fillPass carries the exclusions and counts through
 * these steps. Store queries run without the table lock, so the reserve methods check the table
 * again before they act on an answer. Sessions are closed only after that lock is released.
 */
#include "peers/detail/filler.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "gnutella/bye.h"
#include "gnutella/node_id.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers::detail {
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

// The caller must hold the table lock while the entries are walked. Inbound and retiring sessions
// are not counted, so marlix here can be 0 while the same_client of a fillPass is not.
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
  // ipv6_count covers outbound sessions that are not retiring. With two or more of them none is
  // guarded, since losing one still leaves an IPv6 link.
  const bool guard_ipv6 = mode.text() == netmode::kModeDual && ipv6_count == 1;
  for (const auto& [address, entry] : active) {
    // A session still being set up is not a victim, as retiring it would free no working slot.
    if (!liveOutbound(*entry) || !entry->connected || isMarlixUserAgent(entry->user_agent))
      continue;
    victims.push_back(
        {address, entry->proven, entry->connected_at, guard_ipv6 && isIPv6Address(address)});
  }
  // The callers retire only the first element, so this order alone decides which session is lost.
  std::sort(victims.begin(), victims.end(), retireCandidateLess);
  return victims;
}

}  // namespace

// What one fill pass knows as it picks: the addresses it must not dial, the table's counts,
// how many records it needs and those it picked so far.
struct Filler::fillPass {
  ExclusionSet exclude;
  int same_client = 0;
  int outbound = 0;
  int proven_outbound = 0;
  int connected = 0;
  int ipv6 = 0;
  int need = 0;
  std::vector<Record> list;

  void add(Record record) {
    // Excluding each pick at once keeps a later source in the same pass from choosing the address
    // again. It comes before the move, which would leave the address unusable.
    exclude.insert(record.Address);
    list.push_back(std::move(record));
  }
  bool shortOf() const { return static_cast<int>(list.size()) < need; }
};

// The order of the steps is their priority: each takes from the same need, so an earlier source
// can leave nothing for a later one. The true in the result marks a pass that went through. An
// outage pause and a full pool both return the default Pass.
Filler::Pass Filler::List(bool ultrapeer, Time t, int target, int outbound_target) {
  fillPass pass;
  if (!surveyTable(ultrapeer, t, outbound_target, pass)) return {};  // outage pause
  reserveLeafRotation(ultrapeer, t, outbound_target, pass);
  if (pass.need <= 0) return {};

  addManualPending(pass);
  addDualStackIPv6(t, pass);
  // A leaf without a same-client session spends at most one slot on a host of unknown vendor, and
  // only if the steps before left room.
  if (!ultrapeer && pass.same_client == 0 && pass.shortOf()) {
    if (auto record = reserveUnknownMarlixRefillCandidate(t, pass.exclude))
      pass.add(std::move(*record));
  }
  if (pass.shortOf()) addBalanced(t, target, pass);
  return {std::move(pass.list), true};
}

void Filler::AddManual(const std::string& address) {
  MutexLock lock(mu_);
  if (std::find(manual_pending_.begin(), manual_pending_.end(), address) == manual_pending_.end())
    manual_pending_.push_back(address);
}

std::vector<std::string> Filler::ManualPending() const {
  MutexLock lock(mu_);
  return manual_pending_;
}

bool Filler::surveyTable(bool ultrapeer, Time t, int outbound_target, fillPass& pass) {
  MutexLock lock(p_.table.mu());
  for (const auto& [address, entry] : p_.table.EntriesLocked()) {
    // Retiring entries are excluded as well, so a session on its way out is not dialled again in
    // the same pass.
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
  // The outage schedule matters only while nothing is connected. One connected session, inbound or
  // outbound, resets it.
  if (pass.connected == 0) {
    if (p_.schedule.OutagePausedOrExclude(t, pass.exclude)) return false;
  } else {
    p_.schedule.ResetOutage();
  }
  p_.schedule.ExcludeRefillFailures(pass.exclude);
  // Ends the current round of refill discovery, so that a later shortage may try an unknown host
  // again.
  if (ultrapeer || pass.same_client > 0 || pass.proven_outbound >= outbound_target) {
    p_.rotation.ResetRefillDiscovery();
  }
  // Outbound entries still connecting count as filled: with a target of 3 and 2 such entries, the
  // need is 1. It can be zero or negative when the pool is full.
  pass.need = outbound_target - pass.outbound;
  if (pass.need < 1) p_.schedule.ClearRefillFailures();
  return true;
}

void Filler::reserveLeafRotation(bool ultrapeer, Time t, int outbound_target, fillPass& pass) {
  // Rotation needs a leaf with no free slot and no same-client session, whose connected sessions
  // reach the target. In any other state discovery starts over.
  const bool full_leaf =
      !ultrapeer && pass.need <= 0 && pass.same_client == 0 && pass.connected >= outbound_target;
  if (!full_leaf) {
    p_.rotation.ResetDiscovery();
    return;
  }
  std::optional<Record> reserved;
  // Asks for a single record with a same-client quota of 1, to learn whether a known same-client
  // host is available before choosing which kind of swap to try.
  auto best = p_.store.CandidatesBalancedNetwork(1, &pass.exclude, t, gnutella::kMarlixVendorCode,
                                                 1, p_.mode);
  if (!best.empty() && isMarlixRecord(best.front())) {
    p_.rotation.ResetDiscovery();
    reserved = reserveMarlixLeafSlot(t, pass.exclude);
  } else {
    reserved = reserveUnknownMarlixLeafSlot(t, pass.exclude);
  }
  if (!reserved) return;
  // One session has just been retired, so one slot is open, and the reserved record fills it. The
  // list then meets the need and the later steps of List add nothing.
  pass.need = 1;
  pass.add(std::move(*reserved));
}

void Filler::addManualPending(fillPass& pass) {
  MutexLock lock(mu_);
  std::vector<std::string> still_pending;
  for (std::string& address : manual_pending_) {
    // When the pass is full the rest stay pending in their old order for a later one.
    if (!pass.shortOf()) {
      still_pending.push_back(std::move(address));
      continue;
    }
    // An excluded address is already in the table or was just tried: it is dropped.
    if (pass.exclude.contains(address)) continue;
    // Read before the address is moved into the record below.
    const std::string family = addressFamily(address);
    // Of a family the network mode leaves out: it stays pending and is never dialled.
    if (!p_.mode.AllowsFamily(family)) {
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

void Filler::addDualStackIPv6(Time t, fillPass& pass) {
  // The list is searched too, because a rotation or a manual address may already have brought an
  // IPv6 host into this pass.
  if (p_.mode.text() != netmode::kModeDual || pass.ipv6 != 0 || !pass.shortOf() ||
      std::any_of(pass.list.begin(), pass.list.end(),
                  [](const Record& r) { return isIPv6Address(r.Address); })) {
    return;
  }
  // Asking in IPv6-only mode keeps the store from answering with an IPv4 host, which the pool's
  // dual mode would allow.
  const netmode::Mode ipv6_only{std::string(netmode::kModeIPv6)};
  for (Record& record : p_.store.CandidatesNetwork(1, &pass.exclude, t, ipv6_only))
    pass.add(std::move(record));
}

void Filler::addBalanced(Time t, int target, fillPass& pass) {
  // Same-client ultrapeers come first up to half the target (rounded up), less those the
  // pool already holds; a preference, not a cap.
  const int quota = std::max(0, (target + 1) / 2 - pass.same_client);
  const int n = pass.need - static_cast<int>(pass.list.size());
  for (Record& record : p_.store.CandidatesBalancedNetwork(
           n, &pass.exclude, t, gnutella::kMarlixVendorCode, quota, p_.mode)) {
    pass.add(std::move(record));
  }
}

std::optional<Record> Filler::reserveUnknownMarlixRefillCandidate(Time t,
                                                                  const ExclusionSet& exclude) {
  const int target = static_cast<int>(p_.target.load());
  auto stops = [&](const leafCounts& c) { return c.marlix > 0 || c.outbound >= target; };
  {
    // A cheap first check that spares the store queries. Its answer may be outdated by the time
    // they return, so the same conditions are tested again below.
    MutexLock lock(p_.table.mu());
    if (p_.rotation.RefillDiscoveryAttempted() || stops(countLeafSlots(p_.table.EntriesLocked()))) {
      return std::nullopt;
    }
  }
  auto best =
      p_.store.CandidatesBalancedNetwork(1, &exclude, t, gnutella::kMarlixVendorCode, 1, p_.mode);
  // A known same-client host makes the guess needless, and addBalanced can pick it in this same
  // pass.
  if (!best.empty() && isMarlixRecord(best.front())) return std::nullopt;
  auto candidate = p_.store.UnknownVendorCandidateNetwork(&exclude, t, p_.mode);
  if (!candidate) return std::nullopt;

  MutexLock lock(p_.table.mu());
  // The role, the counts or the candidate's own state may have changed while the lock was free.
  // Finding its address in the table means it is already connected or being dialled.
  if (p_.act_as_ultrapeer.load() || p_.rotation.RefillDiscoveryAttempted() ||
      stops(countLeafSlots(p_.table.EntriesLocked())) ||
      p_.table.FindLocked(candidate->Address) != nullptr) {
    return std::nullopt;
  }
  // The attempt is spent only once a candidate is certain, so a search that found none doesn't use
  // it up.
  p_.rotation.TryRefillDiscovery();
  return candidate;
}

std::optional<Record> Filler::reserveMarlixLeafSlot(Time t, const ExclusionSet& exclude) {
  auto best =
      p_.store.CandidatesBalancedNetwork(1, &exclude, t, gnutella::kMarlixVendorCode, 1, p_.mode);
  if (best.empty() || !isMarlixRecord(best.front())) return std::nullopt;
  const int target = static_cast<int>(p_.target.load());

  std::string victim;
  linkCloser link;
  {
    MutexLock lock(p_.table.mu());
    // Limits how often a swap happens. The time moves on only when a victim is really retired, so
    // a failed try costs no waiting.
    if (!p_.rotation.AffinityDue(t)) return std::nullopt;
    const leafCounts c = countLeafSlots(p_.table.EntriesLocked());
    if (p_.act_as_ultrapeer.load() || c.marlix > 0 || c.connected < target) return std::nullopt;
    const auto victims = rotationVictims(p_.table.EntriesLocked(), p_.mode, c.ipv6);
    if (victims.empty()) return std::nullopt;
    victim = victims.front().address;
    // The lookup can't be null: the address was read from this table under the same lock.
    activePeer& entry = *p_.table.FindLocked(victim);
    // Marking and taking the closer happen in one locked step, so no other pass can choose this
    // session and the entry can't vanish in between. The close itself waits until the lock is
    // released.
    entry.retiring = true;
    link = closerOf(entry);
    p_.rotation.AffinitySwapped(t, kMarlixAffinityRotationInterval);
  }
  (void)p_.store.Defer(victim, kRetiredPeerDeferral);  // a missed deferral only costs a dial
  link.Close(gnutella::kByeCodeNotNeeded, kByeReasonRotated);
  p_.logger.Info("peer retired for Marlix Leaf affinity",
                 {{"peer", victim}, {"marlix_peer", best.front().Address}});
  return std::move(best.front());
}

// Gives up a working session to try a host whose client is unknown. Because that may gain nothing,
// it runs at most once per interval and defers the victim for its own period.
std::optional<Record> Filler::reserveUnknownMarlixLeafSlot(Time t, const ExclusionSet& exclude) {
  const int target = static_cast<int>(p_.target.load());
  {
    MutexLock lock(p_.table.mu());
    const leafCounts c = countLeafSlots(p_.table.EntriesLocked());
    if (c.marlix >= 1 || c.connected < target) {
      p_.rotation.ResetDiscovery();
      return std::nullopt;
    }
    if (!p_.rotation.DiscoveryDue(t, kMarlixDiscoveryRotationInterval)) return std::nullopt;
  }
  auto best =
      p_.store.CandidatesBalancedNetwork(1, &exclude, t, gnutella::kMarlixVendorCode, 1, p_.mode);
  // A known same-client host has turned up since the caller asked, so discovery is dropped and no
  // session is given up.
  if (!best.empty() && isMarlixRecord(best.front())) {
    p_.rotation.ResetDiscovery();
    return std::nullopt;
  }
  auto candidate = p_.store.UnknownVendorCandidateNetwork(&exclude, t, p_.mode);
  if (!candidate) {
    // With no unknown host to try, the next search waits a full interval instead of repeating on
    // each pass.
    p_.rotation.ScheduleDiscovery(t + kMarlixDiscoveryRotationInterval);
    return std::nullopt;
  }

  std::string victim;
  linkCloser link;
  {
    MutexLock lock(p_.table.mu());
    // The store was queried without the lock, so the slots are counted again before a session is
    // given up.
    const leafCounts c = countLeafSlots(p_.table.EntriesLocked());
    if (p_.act_as_ultrapeer.load() || c.marlix > 0 || c.connected < target) {
      p_.rotation.ResetDiscovery();
      return std::nullopt;
    }
    const auto victims = rotationVictims(p_.table.EntriesLocked(), p_.mode, c.ipv6);
    // Scheduled before the victim test, so a pool with no session to give up also waits the whole
    // interval.
    p_.rotation.ScheduleDiscovery(t + kMarlixDiscoveryRotationInterval);
    if (victims.empty()) return std::nullopt;
    victim = victims.front().address;
    activePeer& entry = *p_.table.FindLocked(victim);
    entry.retiring = true;
    link = closerOf(entry);
  }
  // A failed deferral is logged and the swap goes on, since the victim is already marked as
  // retiring. Deferring before the close means the address is normally held back by the time the
  // session ends.
  if (auto r = p_.store.Defer(victim, kDiscoveryRetiredPeerDeferral); !r) {
    p_.logger.Warn("Marlix Leaf discovery could not defer retired peer",
                   {{"peer", victim}, {"error", r.error()}});
  }
  link.Close(gnutella::kByeCodeNotNeeded, kByeReasonRotated);
  p_.logger.Info("peer retired for Marlix Leaf discovery",
                 {{"peer", victim},
                  {"unknown_vendor_candidate", candidate->Address},
                  {"retry_peer_after", kDiscoveryRetiredPeerDeferral},
                  {"next_discovery_in", kMarlixDiscoveryRotationInterval}});
  return candidate;
}

}  // namespace marlix::peers::detail
