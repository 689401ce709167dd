// The census exchange among ultrapeers running this client: each keeps a round of the latest
// observation of every origin (one origin per participating node) that reached it since its
// own last census. When its census completes it adds its own observation, takes the whole
// round and empties it, derives a consensus from it and sends all the observations on to
// its same-client ultrapeers; so observations spread one hop per census, and an origin is
// counted once however many paths bring it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "gnutella/census_messages.h"
#include "gnutella/message.h"

namespace marlix::census {

using CensusOrigin = std::array<std::uint8_t, 16>;

// A round holds at most this many origins, the most one exchange message carries.
inline constexpr std::size_t kMaxRoundObservations = gnutella::kMaxCensusExchangeObservations;

// Origins one sending peer may hold in a round. The consensus is a median over origins,
// and origins are not authenticated: without a cap one peer could send 128 invented
// origins in a single message and set the median at will. With two, a peer that invents
// figures cannot carry the median outside the range reported by three or more other
// origins. The price: a peer passes on at most one other node's observation per round, so
// observations reach mostly the direct neighbours of their origin.
inline constexpr std::size_t kMaxRoundOriginsPerSender = 2;

// The first 16 bytes of the SHA-256 digest of the node ID with surrounding white space
// removed (case kept): lets nodes recognise each other's observations without sending the
// node ID.
CensusOrigin CensusExchangeOriginID(std::string_view node_id);

// True when `o`'s origin is not all zero, its nodes and ultrapeers are at least 1 and its
// nodes are its ultrapeers plus its leaves, and its time is fresh at `now`.
bool ValidRoundObservation(const gnutella::MarlixCensusObservation& o, Time now);

// Ascending by nodes; equal nodes by observation time, earlier first; then by origin,
// byte-wise smaller first.
void SortCensusObservations(std::vector<gnutella::MarlixCensusObservation>& obs);

struct CensusExchangeConsensusResult {
  std::int64_t Nodes = 0;
  std::int64_t Ultrapeers = 0;
  std::int64_t Leaves = 0;
  Time ObservedAt;                // the latest observation time of the list
  std::int64_t Contributors = 0;  // observations the consensus rests on

  friend bool operator==(const CensusExchangeConsensusResult&,
                         const CensusExchangeConsensusResult&) = default;
};

// The consensus of `obs` (left as they are): one observation is taken as it is; of two,
// the means of nodes and ultrapeers rounded up (ultrapeers at most the nodes, leaves the
// rest); of three or more, the observation at position count/2 of the sorted list, so one
// origin reporting far too many or too few nodes cannot move it. Nothing for an empty list.
std::optional<CensusExchangeConsensusResult> CensusExchangeConsensus(
    std::span<const gnutella::MarlixCensusObservation> obs);

// One node's round. Every operation takes `now`, the clock's wall time when zero.
// An entry is stale at `now` when its observation is no longer valid or it was received
// more than 15 minutes before; every operation drops stale entries first.
// Thread-safety: every method is safe from any thread. The round's lock is taken alone.
class CensusExchangeRound {
 public:
  explicit CensusExchangeRound(const Clock& clock = SystemClock());
  CensusExchangeRound(const CensusExchangeRound&) = delete;
  CensusExchangeRound& operator=(const CensusExchangeRound&) = delete;

  // Offers this node's own observation. Refused when invalid at `now`, when the round holds
  // the same or a later observation of its origin, or when the round is full and the
  // observation is not strictly later than the oldest entry (earliest time, then smaller
  // origin), which it otherwise displaces.
  bool Observe(const gnutella::MarlixCensusObservation& o, Time now);
  // The same for an observation that the peer at `sender` sent; it is also refused when it
  // would give the sender more than kMaxRoundOriginsPerSender origins in the round.
  bool ObserveFrom(std::string_view sender, const gnutella::MarlixCensusObservation& o, Time now);

  std::size_t Len(Time now);
  // The observations, sorted (SortCensusObservations); the round keeps them.
  std::vector<gnutella::MarlixCensusObservation> Snapshot(Time now);
  // The same, leaving the round empty.
  std::vector<gnutella::MarlixCensusObservation> SnapshotAndReset(Time now);

 private:
  struct entry {
    gnutella::MarlixCensusObservation observation;
    Time received_at;
    std::string sender;  // the peer it came from; empty for this node's own
  };

  bool observe(std::string_view sender, const gnutella::MarlixCensusObservation& o, Time now);
  void pruneLocked(Time now) REQUIRES(mu_);
  std::vector<gnutella::MarlixCensusObservation> sortedLocked() const REQUIRES(mu_);

  const Clock& clock_;
  Mutex mu_;
  std::map<CensusOrigin, entry> observations_ GUARDED_BY(mu_);
};

struct CensusExchangeMessageOutcome {
  int Observations = 0;  // in the message
  int Accepted = 0;
  bool Ok = false;  // the message was a valid census exchange message

  friend bool operator==(const CensusExchangeMessageOutcome&,
                         const CensusExchangeMessageOutcome&) = default;
};

// Offers every observation of an exchange message from `sender` to the round, in order.
// A message that is not one, or holds an invalid observation, is ignored whole.
CensusExchangeMessageOutcome ObserveCensusExchangeMessage(CensusExchangeRound& round, Time now,
                                                          std::string_view sender,
                                                          const gnutella::Message& m);

}  // namespace marlix::census
