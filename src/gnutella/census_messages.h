// The three census vendor messages (vendor code "MRLX") with which nodes running this
// client share their estimates of the network's size: a node-count estimate and a topology
// estimate that an ultrapeer sends its same-client leaves, and the exchange of
// observations among same-client ultrapeers.
//
// Builders check their inputs and fail without building anything. Parsers read data that
// is optional to the receiver, so they only say whether the message is the one they read
// (an empty optional), never why not: a caller tries them in turn on every vendor message.
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gnutella/message.h"
#include "gnutella/vendor.h"

namespace marlix::gnutella {

inline constexpr VendorCode kVendorMarlix = {'M', 'R', 'L', 'X'};
inline constexpr std::uint16_t kCensusEstimateSelector = 1;
inline constexpr std::uint16_t kCensusTopologySelector = 2;
inline constexpr std::uint16_t kCensusExchangeSelector = 3;
inline constexpr std::uint16_t kCensusVersion = 1;

// Data lengths after the envelope: nodes + seconds; ultrapeers + leaves + seconds.
inline constexpr std::size_t kCensusEstimateDataSize = 12;
inline constexpr std::size_t kCensusTopologyDataSize = 16;
// An observation on the wire: origin, nodes, ultrapeers, leaves, seconds.
inline constexpr std::size_t kCensusObservationWireSize = 36;
// Caps one exchange message at 10 + 36 * 128 = 4618 payload bytes.
inline constexpr std::size_t kMaxCensusExchangeObservations = 128;

// Times below are whole seconds since the Unix epoch on the wire and UTC instants in
// memory; parsed times have no sub-second part.
struct MarlixCensusEstimate {
  std::uint32_t Nodes = 0;
  Time ObservedAt;

  friend bool operator==(const MarlixCensusEstimate&, const MarlixCensusEstimate&) = default;
};

struct MarlixCensusTopology {
  std::uint32_t Ultrapeers = 0;
  std::uint32_t Leaves = 0;
  Time ObservedAt;

  friend bool operator==(const MarlixCensusTopology&, const MarlixCensusTopology&) = default;
};

struct MarlixCensusObservation {
  std::array<std::uint8_t, 16> Origin{};  // node ID of the node that made the observation
  std::uint32_t Nodes = 0;
  std::uint32_t Ultrapeers = 0;
  std::uint32_t Leaves = 0;
  Time ObservedAt;

  friend bool operator==(const MarlixCensusObservation&, const MarlixCensusObservation&) = default;
};

// Estimate of `nodes` (1..4294967295) observed at `observed_at`. Fails with
// "invalid Marlix census node count: <n>", "Marlix census observation time is zero" (the
// unset time, which here is the Unix epoch itself) or "Marlix census observation time
// predates Unix epoch" (whole seconds 0 or less).
Result<Message> MarlixCensusEstimateMessage(std::int64_t nodes, Time observed_at);
std::optional<MarlixCensusEstimate> ParseMarlixCensusEstimate(const Message& m);

// Topology of `ultrapeers` (1..4294967295) and `leaves` (0..4294967295). Fails with
// "invalid Marlix census Ultrapeer count: <n>", "invalid Marlix census Leaf count: <n>",
// "Marlix census topology observation time is zero" or
// "Marlix census topology observation time predates Unix epoch".
Result<Message> MarlixCensusTopologyMessage(std::int64_t ultrapeers, std::int64_t leaves,
                                            Time observed_at);
std::optional<MarlixCensusTopology> ParseMarlixCensusTopology(const Message& m);

// 1 to 128 observations, all valid, in list order. Fails with "Marlix census exchange has
// no observations", "Marlix census exchange has too many observations: <n>" or "Marlix
// census exchange contains an invalid observation".
Result<Message> MarlixCensusExchangeMessage(std::span<const MarlixCensusObservation> obs);
// The observations in wire order; one bad observation rejects the whole message.
std::optional<std::vector<MarlixCensusObservation>> ParseMarlixCensusExchange(const Message& m);

// Exposed for tests and the census logic: an observation is valid when its origin is not
// all zero, Nodes and Ultrapeers are not 0, Nodes == Ultrapeers + Leaves without
// wrap-around, and ObservedAt lies at least one second after the Unix epoch.
bool validMarlixCensusObservation(const MarlixCensusObservation& o);

}  // namespace marlix::gnutella
