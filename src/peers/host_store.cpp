/*
 * Implements the changes to the in-memory host records: adding, removing, deferring, scoring
 * successes and failures, and pruning. Callers' text is mostly turned into a canonical address
 * first, which is the key into records_; AdjustNextAttempt and MarkFailure look the text up as
 * given. Public operations take mu_ and then work on the map directly or through the helpers
 * ending in Locked, which expect mu_ to be held already. A change that must reach the file ends in
 * markDirtyLocked, and no disk write happens here. Paths that add candidates insert first, prune
 * next and mark dirty last.
 */
#include "peers/host_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/node_id.h"

namespace marlix::peers {
namespace {

// Instant `d` after `t`, held at the largest instant instead of overflowing.
Time addSaturating(Time t, Duration d) {
  const auto max = Time::max();
  // The comparison is rearranged so that it cannot overflow itself: max - d is computed only for a
  // positive d. Testing t + d > max instead would overflow before it could be compared.
  if (d > Duration::zero() && t > max - d) return max;
  return t + d;
}

// min * 2^k, or max when that is above max or does not fit.
Duration exponentialBackoff(Duration min, Duration max, std::int64_t failures) {
  // The first failure gives k = 0 and so plain min. The clamp keeps the shift between 0 and 16
  // whatever the count is. With min 10 s and max 5 min, the fifth failure gives 10 s * 16 = 160 s,
  // and the sixth would give 320 s, so it returns 5 min.
  const std::int64_t k = std::clamp<std::int64_t>(failures - 1, 0, kMaxBackoffDoublings);
  std::int64_t product = 0;
  if (__builtin_mul_overflow(min.count(), std::int64_t{1} << k, &product)) return max;
  if (product < 0 || Duration(product) > max) return max;
  return Duration(product);
}

// peerRetentionBetter: which records pruning keeps. Manual hosts first, then hosts that
// have succeeded, by latest success, latest sighting, fewest failures, most successes and
// finally address, so the result never depends on hash-map order.
bool peerRetentionBetter(const Record& a, const Record& b) {
  const bool a_manual = EqualFold(TrimSpace(a.Source), kSourceManual);
  const bool b_manual = EqualFold(TrimSpace(b.Source), kSourceManual);
  if (a_manual != b_manual) return a_manual;
  const bool a_proven = !IsZero(a.LastSuccess), b_proven = !IsZero(b.LastSuccess);
  if (a_proven != b_proven) return a_proven;
  // Both hosts are proven or both unproven by now. For two unproven ones LastSuccess is zero on
  // each side, so the choice falls through to LastSeen.
  if (a.LastSuccess != b.LastSuccess) return a.LastSuccess > b.LastSuccess;
  if (a.LastSeen != b.LastSeen) return a.LastSeen > b.LastSeen;
  if (a.FailureCount != b.FailureCount) return a.FailureCount < b.FailureCount;
  if (a.SuccessCount != b.SuccessCount) return a.SuccessCount > b.SuccessCount;
  // Addresses are the map's keys and therefore differ between records, which makes this last step
  // a decision between any two hosts that tie on everything else.
  return a.Address < b.Address;
}

// A fresh record counts as seen now but has neither success nor failure. The family is read from
// the address before the string is moved into the record; swapping those two lines would read a
// moved-from string.
Record newRecord(std::string address, std::string_view source, Time now) {
  Record r;
  r.AddressFamily = addressFamily(address);
  r.Address = std::move(address);
  r.Source = std::string(source);
  r.FirstSeen = now;
  r.LastSeen = now;
  return r;
}

}  // namespace

// Unlike learned addresses, a seed that does not normalise stops the loop with an error, and seeds
// handled before it stay in the map. It neither prunes nor marks dirty, because opening the store
// does the pruning and writes the file regardless.
Result<> Store::addSeedsLocked(std::span<const std::string> seeds) {
  const Time t = now();
  for (const std::string& seed : seeds) {
    auto address = normalizeAddress(seed, false);
    if (!address)
      return Fail(Error::WithCause(
          fmt::format("invalid bootstrap peer {}: {}", Quote(seed), address.error().message()),
          address.error()));
    if (auto it = records_.find(*address); it != records_.end()) {
      it->second.LastSeen = t;
      continue;
    }
    // The key is a separate copy because the address is moved into the record within the same
    // emplace call, and the order in which the arguments are evaluated is not fixed.
    std::string key = *address;
    records_.emplace(std::move(key), newRecord(std::move(*address), kSourceBootstrap, t));
  }
  return {};
}

int Store::Count() const {
  MutexLock lock(mu_);
  return static_cast<int>(records_.size());
}

Result<int> Store::AddCandidates(std::span<const std::string> addresses, std::string_view source) {
  MutexLock lock(mu_);
  return addCandidatesLocked(addresses, source);
}

Result<int> Store::AddBootstrap(std::span<const std::string> addresses, std::string_view source) {
  std::string_view trimmed = TrimSpace(source);
  MutexLock lock(mu_);
  return addCandidatesLocked(addresses, trimmed.empty() ? kSourceBootstrap : trimmed);
}

Result<int> Store::AddLearnedFromProven(std::span<const std::string> addresses) {
  MutexLock lock(mu_);
  return addCandidatesLocked(addresses, kSourceProvenHandshake);
}

// Sources are all checked before the first insertion, so a blank one in the last group leaves the
// earlier groups unadded too. The groups share one timestamp, one prune and one dirty mark. The
// counts are taken before pruning, so they can include hosts that the prune then drops.
Result<std::vector<int>> Store::AddCandidateBatches(std::span<const CandidateBatch> batches) {
  for (const CandidateBatch& batch : batches) {
    if (TrimSpace(batch.source).empty()) return Fail("peer source is empty");
  }
  MutexLock lock(mu_);
  const Time t = now();
  std::vector<int> added(batches.size(), 0);
  int total = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    added[i] = insertCandidatesLocked(batches[i].addresses, TrimSpace(batches[i].source), t);
    total += added[i];
  }
  if (total == 0) return added;
  pruneLocked();
  markDirtyLocked();
  return added;
}

void Store::AdjustNextAttempt(std::string_view address,
                              const std::function<std::optional<Time>(Time)>& decide) {
  MutexLock lock(mu_);
  auto it = records_.find(std::string(address));
  if (it == records_.end()) return;
  // Reading the old time, deciding and storing the new one happen under a single hold of mu_, so
  // no other change to this record can slip in between and be overwritten.
  std::optional<Time> next = decide(it->second.NextAttempt);
  if (!next) return;
  it->second.NextAttempt = *next;
  markDirtyLocked();
}

Result<int> Store::addCandidatesLocked(std::span<const std::string> addresses,
                                       std::string_view source) {
  source = TrimSpace(source);
  if (source.empty()) return Fail("peer source is empty");
  const int added = insertCandidatesLocked(addresses, source, now());
  // With nothing new there is no growth to prune, and refreshed sightings alone do not wake the
  // writer.
  if (added == 0) return 0;
  pruneLocked();
  markDirtyLocked();
  return added;
}

// Addresses that fail the stricter learned rule are skipped silently rather than failing the call.
// A duplicate within the list finds the record its first occurrence inserted, so it is counted
// once.
int Store::insertCandidatesLocked(std::span<const std::string> addresses, std::string_view source,
                                  Time t) {
  int added = 0;
  for (const std::string& text : addresses) {
    auto address = normalizeAddress(text, true);
    if (!address) continue;
    if (auto it = records_.find(*address); it != records_.end()) {
      // Re-announcements are frequent; the refreshed sighting waits for the next write
      // instead of costing one of its own.
      it->second.LastSeen = t;
      continue;
    }
    std::string key = *address;
    records_.emplace(std::move(key), newRecord(std::move(*address), source, t));
    ++added;
  }
  return added;
}

// An existing record keeps its history and only changes source, sighting and back-off. Since
// manual hosts rank first in pruning, the prune below can drop one only when more than 2500 manual
// hosts are stored.
Result<std::string> Store::AddManualCandidate(std::string_view text) {
  auto address = normalizeAddress(text, false);
  if (!address) return Fail(address.error());
  MutexLock lock(mu_);
  const Time t = now();
  if (auto it = records_.find(*address); it != records_.end()) {
    Record& r = it->second;
    r.Source = std::string(kSourceManual);
    r.LastSeen = t;
    r.NextAttempt = kZeroTime;
  } else {
    // The address is copied twice here, not moved, because it is still needed as the return value.
    records_.emplace(*address, newRecord(*address, kSourceManual, t));
  }
  pruneLocked();
  markDirtyLocked();
  return *address;
}

Result<bool> Store::Discard(std::string_view text) {
  auto address = normalizeAddress(text, false);
  if (!address) return Fail(address.error());
  MutexLock lock(mu_);
  if (records_.erase(*address) == 0) return false;
  markDirtyLocked();
  return true;
}

Result<> Store::Defer(std::string_view text, Duration delay) {
  auto address = normalizeAddress(text, false);
  if (!address) return Fail(address.error());
  MutexLock lock(mu_);
  auto it = records_.find(*address);
  if (it == records_.end()) return {};
  const Time t = now();
  // A negative delay becomes zero, so the host is eligible from now on and not from some past
  // instant. A huge delay stops at the largest time.
  it->second.NextAttempt = addSaturating(t, std::max(delay, Duration::zero()));
  it->second.LastSeen = t;
  markDirtyLocked();
  return {};
}

Result<> Store::ClearBackoff(std::string_view text) {
  auto address = normalizeAddress(text, false);
  if (!address) return Fail(address.error());
  MutexLock lock(mu_);
  auto it = records_.find(*address);
  if (it == records_.end()) return {};
  it->second.NextAttempt = kZeroTime;
  it->second.LastSeen = now();
  markDirtyLocked();
  return {};
}

// The text is tried as a key first, so a caller passing the canonical form skips normalisation.
// Creating a missing record means a success is not lost when the host was pruned or discarded
// during its session.
Result<> Store::MarkSuccessIdentity(std::string_view text, std::string_view user_agent,
                                    std::string_view role) {
  MutexLock lock(mu_);
  const Time t = now();
  auto it = records_.find(std::string(text));
  if (it == records_.end()) {
    auto address = normalizeAddress(text, false);
    if (!address) return Fail(address.error());
    it = records_.find(*address);
    if (it == records_.end()) {
      std::string key = *address;
      it = records_
               .emplace(std::move(key),
                        newRecord(std::move(*address), kSourceActiveSessionRecovery, t))
               .first;
    }
  }
  Record& r = it->second;
  r.LastSeen = t;
  r.LastSuccess = t;
  // MarkFailure picks its ladder step from this count, so resetting it makes the next failure
  // start again from the reconnect minimum.
  r.FailureCount = 0;
  r.NextAttempt = kZeroTime;
  ++r.SuccessCount;
  if (std::string_view ua = TrimSpace(user_agent); !ua.empty()) {
    r.UserAgent = std::string(ua);
    if (std::string code = gnutella::VendorCodeForUserAgent(ua); !code.empty())
      r.VendorCode = std::move(code);
  }
  if (std::string_view trimmed_role = TrimSpace(role); !trimmed_role.empty())
    r.Role = std::string(trimmed_role);
  if (r.AddressFamily.empty()) r.AddressFamily = addressFamily(r.Address);
  markDirtyLocked();
  return {};
}

Result<> Store::MarkSuccess(std::string_view address) {
  return MarkSuccessIdentity(address, "", "");
}

// The delay comes from one of three places: the fixed wait for an unproven host at its limit, the
// ladder for a proven one, or exponential growth for whatever those leave undecided. The argument
// checks guarantee the positive min and ordered range that the exponential step relies on.
Result<Duration> Store::MarkFailure(std::string_view address, Duration min, Duration max,
                                    int limit) {
  if (min <= Duration::zero() || max < min) return Fail("invalid reconnect backoff");
  if (limit <= 0) return Fail("unproven failure limit must be positive");
  MutexLock lock(mu_);
  auto it = records_.find(std::string(address));
  if (it == records_.end()) return Duration::zero();
  Record& r = it->second;
  // A negative count can only come from a hand-edited file; it counts as no failures so
  // the ladder starts from the bottom.
  r.FailureCount = std::max<std::int64_t>(r.FailureCount, 0);
  // Stops counting at the largest value, since incrementing past it would be signed overflow.
  if (r.FailureCount < std::numeric_limits<std::int64_t>::max()) ++r.FailureCount;
  Time t = now();
  r.LastSeen = t;

  std::optional<Duration> delay;
  if (IsZero(r.LastSuccess)) {
    if (r.FailureCount >= limit) delay = kUnprovenLimitBackoff;
  } else {
    // The ladder is listed from the highest count down, so the first match is the longest wait
    // earned: 13 failures skip 48 and 24 and take the 12 step, 2 hours. In ascending order the
    // step for 6 would catch them all.
    for (const auto& step : kProvenBackoffLadder) {
      if (r.FailureCount >= step.failures) {
        delay = step.delay;
        break;
      }
    }
  }
  // Reached by a proven host with fewer than 6 failures or an unproven one below its limit. With
  // min 10 s, a third failure waits 40 s if max allows it.
  if (!delay) {
    delay = exponentialBackoff(min, max, r.FailureCount);
    t = now();
  }
  r.NextAttempt = addSaturating(t, *delay);
  markDirtyLocked();
  return *delay;
}

Result<int> Store::PruneLegacyUnprovenLearned() {
  MutexLock lock(mu_);
  const auto removed = std::erase_if(records_, [](const auto& entry) {
    return entry.second.Source == kSourceLegacyHandshake && IsZero(entry.second.LastSuccess);
  });
  if (removed == 0) return 0;
  markDirtyLocked();
  return static_cast<int>(removed);
}

// Does nothing below 3000 records; at exactly 3000 it removes 500. The gap between threshold and
// target leaves room for many additions before the next prune.
void Store::pruneLocked() {
  if (records_.size() < kPruneThresholdRecords) return;
  std::vector<const Record*> order;
  order.reserve(records_.size());
  for (const auto& [key, record] : records_) order.push_back(&record);
  // A full sort is not needed: nth_element only ensures that the first 2500 pointers are the hosts
  // to keep, in no particular order. The threshold being above the target keeps the middle
  // iterator in range.
  std::nth_element(order.begin(), order.begin() + kPruneTargetRecords, order.end(),
                   [](const Record* a, const Record* b) { return peerRetentionBetter(*a, *b); });
  // The addresses are copied out first because the pointers lead into records_, and erasing a
  // record destroys the string that its pointer would reach.
  std::vector<std::string> doomed;
  doomed.reserve(order.size() - kPruneTargetRecords);
  for (auto it = order.begin() + kPruneTargetRecords; it != order.end(); ++it)
    doomed.push_back((*it)->Address);
  for (const std::string& address : doomed) records_.erase(address);
}

}  // namespace marlix::peers
