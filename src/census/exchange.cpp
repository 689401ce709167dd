/*
 * Keeps the newest valid observation of each origin in a bounded round and reduces a set of
 * observations to one consensus. An exchange message is parsed and its observations are offered
 * one by one under their sender; a snapshot of the round then comes out sorted. Round operations
 * settle their time before taking the lock and prune before they look at the entries, so counts,
 * caps and snapshots rest on fresh ones. The consensus works on a copy and needs no lock.
 */
#include "census/exchange.h"

#include <algorithm>
#include <tuple>

#include "base/crypto.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/text.h"
#include "census/freshness.h"

namespace marlix::census {
namespace {

using gnutella::MarlixCensusObservation;

bool earlierOrSmaller(const MarlixCensusObservation& a, const MarlixCensusObservation& b) {
  return std::tie(a.ObservedAt, a.Origin) < std::tie(b.ObservedAt, b.Origin);
}

// Half the sum rounded up, without overflow for any two 32-bit counts.
std::int64_t meanRoundedUp(std::int64_t a, std::int64_t b) { return (a + b + 1) / 2; }

}  // namespace

CensusOrigin CensusExchangeOriginID(std::string_view node_id) {
  const Sha256Digest digest = Sha256(AsBytes(TrimSpace(node_id)));
  CensusOrigin origin{};
  std::copy_n(digest.begin(), origin.size(), origin.begin());
  return origin;
}

bool ValidRoundObservation(const MarlixCensusObservation& o, Time now) {
  if (o.Origin == CensusOrigin{}) return false;
  if (o.Nodes < 1 || o.Ultrapeers < 1) return false;
  // The sum is formed in 64 bits: in 32 bits, 2 + 4294967295 would wrap to 1 and match a node
  // count of 1.
  if (std::uint64_t{o.Nodes} != std::uint64_t{o.Ultrapeers} + std::uint64_t{o.Leaves}) {
    return false;
  }
  return IsCensusFresh(o.ObservedAt, now);
}

void SortCensusObservations(std::vector<MarlixCensusObservation>& obs) {
  std::sort(obs.begin(), obs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Nodes, a.ObservedAt, a.Origin) < std::tie(b.Nodes, b.ObservedAt, b.Origin);
  });
}

std::optional<CensusExchangeConsensusResult> CensusExchangeConsensus(
    std::span<const MarlixCensusObservation> given) {
  if (given.empty()) return std::nullopt;
  std::vector<MarlixCensusObservation> obs(given.begin(), given.end());
  SortCensusObservations(obs);
  CensusExchangeConsensusResult result;
  for (const auto& o : obs) result.ObservedAt = std::max(result.ObservedAt, o.ObservedAt);
  result.Contributors = static_cast<std::int64_t>(obs.size());
  if (obs.size() == 2) {
    // For 1000 nodes with 50 ultrapeers and 1001 with 51, this gives 2002 / 2 = 1001 and 102 / 2 =
    // 51, hence 950 leaves. Leaves are the difference because rounding them separately could break
    // the sum; the cap keeps them from falling below zero.
    result.Nodes = meanRoundedUp(obs[0].Nodes, obs[1].Nodes);
    result.Ultrapeers = std::min(meanRoundedUp(obs[0].Ultrapeers, obs[1].Ultrapeers), result.Nodes);
    result.Leaves = result.Nodes - result.Ultrapeers;
    return result;
  }
  // One observation, or the median: the upper middle one for an even count.
  const MarlixCensusObservation& chosen = obs[obs.size() / 2];
  result.Nodes = chosen.Nodes;
  result.Ultrapeers = chosen.Ultrapeers;
  result.Leaves = chosen.Leaves;
  return result;
}

CensusExchangeRound::CensusExchangeRound(const Clock& clock) : clock_(clock) {}

bool CensusExchangeRound::Observe(const MarlixCensusObservation& o, Time now) {
  return observe({}, o, now);
}

bool CensusExchangeRound::ObserveFrom(std::string_view sender, const MarlixCensusObservation& o,
                                      Time now) {
  return observe(sender, o, now);
}

bool CensusExchangeRound::observe(std::string_view sender, const MarlixCensusObservation& o,
                                  Time now) {
  now = CensusNow(now, clock_);
  if (!ValidRoundObservation(o, now)) return false;
  MutexLock lock(mu_);
  // Stale entries must go first, or they would use up the sender's slots and the round's capacity.
  pruneLocked(now);
  auto existing = observations_.find(o.Origin);
  // Refusing an equal time too keeps a repeat from renewing received_at and so prolonging the
  // entry's stay.
  if (existing != observations_.end() && existing->second.observation.ObservedAt >= o.ObservedAt) {
    return false;
  }
  // Newer figures for an origin this sender already holds do not raise its count and skip the cap;
  // taking an origin over from another sender does raise it. An empty sender marks this node's own
  // observation.
  if (!sender.empty() && (existing == observations_.end() || existing->second.sender != sender)) {
    const auto held = std::count_if(observations_.begin(), observations_.end(),
                                    [&](const auto& kv) { return kv.second.sender == sender; });
    if (static_cast<std::size_t>(held) >= kMaxRoundOriginsPerSender) return false;
  }
  // Replacing a held origin does not grow the map, so only a new one needs room. The cap is tested
  // before this, so an offer it refuses displaces nothing.
  if (existing == observations_.end() && observations_.size() >= kMaxRoundObservations) {
    auto oldest = std::min_element(
        observations_.begin(), observations_.end(), [](const auto& a, const auto& b) {
          return earlierOrSmaller(a.second.observation, b.second.observation);
        });
    if (o.ObservedAt <= oldest->second.observation.ObservedAt) return false;
    observations_.erase(oldest);
  }
  // Overwriting the sender moves the origin to its latest supplier and frees a slot for the
  // previous one.
  observations_[o.Origin] = entry{o, now, std::string(sender)};
  return true;
}

std::size_t CensusExchangeRound::Len(Time now) {
  now = CensusNow(now, clock_);
  MutexLock lock(mu_);
  pruneLocked(now);
  return observations_.size();
}

std::vector<MarlixCensusObservation> CensusExchangeRound::Snapshot(Time now) {
  now = CensusNow(now, clock_);
  MutexLock lock(mu_);
  pruneLocked(now);
  return sortedLocked();
}

std::vector<MarlixCensusObservation> CensusExchangeRound::SnapshotAndReset(Time now) {
  now = CensusNow(now, clock_);
  MutexLock lock(mu_);
  pruneLocked(now);
  // Copy and clear share one hold of the lock, so no observation can arrive between them and be
  // lost.
  std::vector<MarlixCensusObservation> out = sortedLocked();
  observations_.clear();
  return out;
}

void CensusExchangeRound::pruneLocked(Time now) {
  // Both ages are needed: an observation dated ahead of this clock stays fresh for longer than an
  // entry may be held.
  std::erase_if(observations_, [now](const auto& kv) {
    const entry& e = kv.second;
    return !ValidRoundObservation(e.observation, now) || IsZero(e.received_at) ||
           now - e.received_at > kCensusFreshFor;
  });
}

std::vector<MarlixCensusObservation> CensusExchangeRound::sortedLocked() const {
  std::vector<MarlixCensusObservation> out;
  out.reserve(observations_.size());
  for (const auto& [origin, e] : observations_) out.push_back(e.observation);
  SortCensusObservations(out);
  return out;
}

CensusExchangeMessageOutcome ObserveCensusExchangeMessage(CensusExchangeRound& round, Time now,
                                                          std::string_view sender,
                                                          const gnutella::Message& m) {
  auto obs = gnutella::ParseMarlixCensusExchange(m);
  if (!obs) return {};
  CensusExchangeMessageOutcome outcome;
  outcome.Ok = true;
  outcome.Observations = static_cast<int>(obs->size());
  // Message order matters: once the sender's slots are taken, further new origins are refused.
  for (const auto& o : *obs) {
    if (round.ObserveFrom(sender, o, now)) ++outcome.Accepted;
  }
  return outcome;
}

}  // namespace marlix::census
