/*
 * Chooses which stored hosts to offer next, for dialling or for GUESS queries, and counts the
 * records. The public methods take mu_ first, then filter records_ under it by exclusion,
 * back-off, family or ban, depending on the method. What passes is ordered by one of the two
 * comparators, mostly inside a ...Locked helper that expects mu_ to be held already. Ordering
 * works on pointers into records_, and the chosen records are copied out before the lock is
 * released, so no pointer leaves the store.
 */
#include "peers/candidates.h"

#include <algorithm>

#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/node_id.h"
#include "peers/host_store.h"

namespace marlix::peers {
namespace {

bool excluded(const ExclusionSet* exclude, const Record& r) {
  return exclude != nullptr && exclude->contains(r.Address);
}

// A zero NextAttempt means no back-off is set. The bound is inclusive: a host whose NextAttempt
// equals now is already due.
bool dueBy(const Record& r, Time now) { return IsZero(r.NextAttempt) || r.NextAttempt <= now; }

// The stored family decides when there is one, in whatever spelling it has; the address is
// examined only when that field is empty.
bool familyAllowed(const netmode::Mode& mode, const Record& r) {
  if (!r.AddressFamily.empty()) return mode.AllowsFamily(r.AddressFamily);
  return mode.AllowsFamily(addressFamily(r.Address));
}

}  // namespace

bool candidateQualityLess(const Record& a, const Record& b) {
  if (a.FailureCount != b.FailureCount) return a.FailureCount < b.FailureCount;
  // There is no separate test for a host that never succeeded: it lands behind the others because
  // a zero LastSuccess compares as the earliest time.
  if (a.LastSuccess != b.LastSuccess) return a.LastSuccess > b.LastSuccess;
  if (a.LastSeen != b.LastSeen) return a.LastSeen > b.LastSeen;
  // The address settles full ties, so the result does not depend on the iteration order of
  // records_ or on the sort being stable.
  return a.Address < b.Address;
}

bool guessCandidateLess(const Record& a, const Record& b, bool count_failures) {
  const bool a_proven = !IsZero(a.LastSuccess), b_proven = !IsZero(b.LastSuccess);
  if (a_proven != b_proven) return a_proven;
  if (a.LastSuccess != b.LastSuccess) return a.LastSuccess > b.LastSuccess;
  if (a.LastSeen != b.LastSeen) return a.LastSeen > b.LastSeen;
  // Failures count only between hosts equal in success and sighting, so a host with nine failures
  // and a success an hour ago still precedes one with five failures and a success two hours ago.
  if (count_failures && a.FailureCount != b.FailureCount) return a.FailureCount < b.FailureCount;
  return a.Address < b.Address;
}

// Needs mu_ held and n above zero: a negative n would turn into a huge size in the cast below.
// Both branches give the same first host because candidateQualityLess leaves no ties between
// distinct addresses.
template <class Pred>
std::vector<Record> Store::dialOrderLocked(int n, Pred eligible) const {
  std::vector<Record> out;
  if (n == 1) {
    // The pool's most frequent question: one scan, no list, no sort.
    const Record* best = nullptr;
    for (const auto& [key, r] : records_) {
      if (eligible(r) && (best == nullptr || candidateQualityLess(r, *best))) best = &r;
    }
    if (best != nullptr) out.push_back(*best);
    return out;
  }
  std::vector<const Record*> passing;
  for (const auto& [key, r] : records_) {
    if (eligible(r)) passing.push_back(&r);
  }
  // The limit keeps begin() + take inside the vector. With five passing records and n = 2, only
  // the first two places are put in order and the rest stay unsorted.
  const auto take = std::min<std::size_t>(passing.size(), static_cast<std::size_t>(n));
  std::partial_sort(passing.begin(), passing.begin() + take, passing.end(),
                    [](const Record* a, const Record* b) { return candidateQualityLess(*a, *b); });
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(*passing[i]);
  return out;
}

// Selects in two passes over one sorted list. With dial order X1, M1, X2, M2, preferred vendor M,
// n = 4 and quota 1, the first pass takes M1 and the second adds X1, X2, M2. The full sort is
// needed because a preferred host may stand anywhere in the list.
template <class Pred>
std::vector<Record> Store::balancedLocked(int n, std::string_view preferred_vendor, int quota,
                                          Pred eligible) const {
  std::vector<const Record*> sorted;
  for (const auto& [key, r] : records_) {
    if (eligible(r)) sorted.push_back(&r);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Record* a, const Record* b) { return candidateQualityLess(*a, *b); });

  const auto want = static_cast<std::size_t>(n);
  std::vector<Record> out;
  out.reserve(std::min(want, sorted.size()));
  std::vector<bool> taken(sorted.size(), false);
  const std::string preferred = ToUpper(TrimSpace(preferred_vendor));
  // Without the blank check, an empty preference would match the records that have an empty vendor
  // code and move them to the front.
  if (!preferred.empty() && quota > 0) {
    int preferred_taken = 0;
    for (std::size_t i = 0; i < sorted.size() && preferred_taken < quota && out.size() < want;
         ++i) {
      if (!EqualFold(sorted[i]->VendorCode, preferred)) continue;
      out.push_back(*sorted[i]);
      taken[i] = true;
      ++preferred_taken;
    }
  }
  // The quota does not apply here, so preferred hosts beyond it still fill free places, in their
  // normal dial order.
  for (std::size_t i = 0; i < sorted.size() && out.size() < want; ++i) {
    if (!taken[i]) out.push_back(*sorted[i]);
  }
  return out;
}

// A null mode switches the family filter off. NextAttempt is not consulted, so hosts in back-off
// are offered too. Needs mu_ held and n above zero.
std::vector<Record> Store::guessLocked(int n, const ExclusionSet* exclude,
                                       const netmode::Mode* mode, bool count_failures) const {
  std::vector<const Record*> passing;
  for (const auto& [key, r] : records_) {
    if (excluded(exclude, r)) continue;
    if (mode != nullptr && !familyAllowed(*mode, r)) continue;
    passing.push_back(&r);
  }
  const auto take = std::min<std::size_t>(passing.size(), static_cast<std::size_t>(n));
  std::partial_sort(passing.begin(), passing.begin() + take, passing.end(),
                    [count_failures](const Record* a, const Record* b) {
                      return guessCandidateLess(*a, *b, count_failures);
                    });
  std::vector<Record> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(*passing[i]);
  return out;
}

std::vector<Record> Store::CandidatesNetwork(int n, const ExclusionSet* exclude, Time now,
                                             const netmode::Mode& mode) const {
  if (n <= 0) return {};
  MutexLock lock(mu_);
  return dialOrderLocked(n, [&](const Record& r) {
    return !excluded(exclude, r) && dueBy(r, now) && familyAllowed(mode, r);
  });
}

// Vendor code and user agent must both be blank after trimming; one filled field is enough to rule
// a host out.
std::optional<Record> Store::UnknownVendorCandidateNetwork(const ExclusionSet* exclude, Time now,
                                                           const netmode::Mode& mode) const {
  MutexLock lock(mu_);
  auto best = dialOrderLocked(1, [&](const Record& r) {
    return !excluded(exclude, r) && dueBy(r, now) && familyAllowed(mode, r) &&
           TrimSpace(r.VendorCode).empty() && TrimSpace(r.UserAgent).empty();
  });
  if (best.empty()) return std::nullopt;
  return std::move(best.front());
}

std::vector<Record> Store::CandidatesBalancedNetwork(int n, const ExclusionSet* exclude, Time now,
                                                     std::string_view preferred_vendor, int quota,
                                                     const netmode::Mode& mode) const {
  if (n <= 0) return {};
  MutexLock lock(mu_);
  return balancedLocked(n, preferred_vendor, quota, [&](const Record& r) {
    return !excluded(exclude, r) && dueBy(r, now) && familyAllowed(mode, r);
  });
}

std::vector<Record> Store::Candidates(int n, const ExclusionSet* exclude, Time now) const {
  if (n <= 0) return {};
  MutexLock lock(mu_);
  // Always the sorted path, even for one host. The ban test comes last: it is the one
  // filter that takes another lock.
  std::vector<const Record*> passing;
  for (const auto& [key, r] : records_) {
    if (excluded(exclude, r) || !dueBy(r, now)) continue;
    // An empty std::function throws when called, so it is tested first.
    if (is_address_banned_ && is_address_banned_(r.Address)) continue;
    passing.push_back(&r);
  }
  std::sort(passing.begin(), passing.end(),
            [](const Record* a, const Record* b) { return candidateQualityLess(*a, *b); });
  const auto take = std::min<std::size_t>(passing.size(), static_cast<std::size_t>(n));
  std::vector<Record> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(*passing[i]);
  return out;
}

std::vector<Record> Store::CandidatesBalanced(int n, const ExclusionSet* exclude, Time now,
                                              std::string_view preferred_vendor, int quota) const {
  if (n <= 0) return {};
  MutexLock lock(mu_);
  return balancedLocked(n, preferred_vendor, quota,
                        [&](const Record& r) { return !excluded(exclude, r) && dueBy(r, now); });
}

std::vector<Record> Store::GuessCandidatesNetwork(int n, const ExclusionSet* exclude,
                                                  const netmode::Mode& mode) const {
  if (n <= 0) return {};
  MutexLock lock(mu_);
  return guessLocked(n, exclude, &mode, /*count_failures=*/false);
}

std::vector<Record> Store::GuessCandidates(int n, const ExclusionSet* exclude) const {
  if (n <= 0) return {};
  MutexLock lock(mu_);
  return guessLocked(n, exclude, nullptr, /*count_failures=*/true);
}

StoreStats Store::Stats() const {
  MutexLock lock(mu_);
  StoreStats stats;
  stats.Total = static_cast<int>(records_.size());
  for (const auto& [key, r] : records_) {
    if (!IsZero(r.LastSuccess)) ++stats.Proven;
    if (EqualFold(r.VendorCode, gnutella::kMarlixVendorCode)) ++stats.Marlix;
    // A record with another spelling or an empty family adds to none of the three, so their sum
    // can be less than Total.
    if (r.AddressFamily == "ipv4")
      ++stats.IPv4;
    else if (r.AddressFamily == "ipv6")
      ++stats.IPv6;
    else if (r.AddressFamily == "dns")
      ++stats.DNS;
  }
  return stats;
}

}  // namespace marlix::peers
