/*
 * Encodes and decodes the three census vendor messages. A builder checks its arguments in a fixed
 * order, lays out the data as little-endian integers and hands it to buildVendorMessage. A parser
 * goes the other way: censusEnvelope matches vendor, selector and version, then the data length is
 * checked before anything is read at a fixed offset, and the values come last. The append and read
 * helpers check no lengths themselves, so that order must stay. Exchange builder and parser share
 * validMarlixCensusObservation, so both apply the same rules to an observation.
 */
#include "gnutella/census_messages.h"

#include <fmt/format.h>

#include <limits>

namespace marlix::gnutella {
namespace {

// Signed and 64 bits wide like the builders' arguments, which are compared with it before they are
// narrowed. Without that check 4294967296 would narrow to 0.
constexpr std::int64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// The latest whole second a Time can hold (in 2262). A peer may send any 64-bit count of
// seconds; larger ones cannot be represented and mark the message as not ours to read.
constexpr std::int64_t kMaxObservedSeconds =
    std::chrono::floor<std::chrono::seconds>(Time::max()).time_since_epoch().count();

// Low byte first: 1234 is 0x04D2 and goes out as D2 04 00 00.
void appendU32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void appendI64(Bytes& out, std::int64_t v) {
  // Shifts the unsigned bit pattern, so a negative value keeps its two's complement bytes.
  auto u = static_cast<std::uint64_t>(v);
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}

// Needs at least 4 bytes in b. It starts from the highest byte, so D2 04 00 00 builds up 0, 0,
// 0x04, 0x04D2.
std::uint32_t readU32(ByteView b) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[static_cast<std::size_t>(i)];
  return v;
}

// Needs at least 8 bytes in b. The value is gathered unsigned and turned signed at the end, so
// eight FF bytes read as -1, which observedAtFromWire then refuses.
std::int64_t readI64(ByteView b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(v);
}

// The instant of a wire time, when it lies after the epoch and within what Time holds.
std::optional<Time> observedAtFromWire(std::int64_t seconds) {
  // Zero is refused along with negative counts, because the epoch doubles as the unset time. The
  // upper bound has to be tested before the conversion, not after it.
  if (seconds <= 0 || seconds > kMaxObservedSeconds) return std::nullopt;
  return FromUnixSeconds(seconds);
}

// The envelope of a census message with the given selector, version 1, or nothing.
std::optional<VendorMessage> censusEnvelope(const Message& m, std::uint16_t selector) {
  auto v = ParseVendorMessage(m);
  // The version must match exactly, so a message of a higher version is passed over rather than
  // read with this layout.
  if (!v || v->Vendor != kVendorMarlix || v->Selector != selector || v->Version != kCensusVersion)
    return std::nullopt;
  return std::move(*v);
}

// Writes 16 + 3 * 4 + 8 = 36 bytes, which must stay equal to kCensusObservationWireSize.
// ParseMarlixCensusExchange reads the same fields at offsets 0, 16, 20, 24 and 28, so a change of
// order here needs the same change there.
void appendObservation(Bytes& out, const MarlixCensusObservation& o) {
  out.insert(out.end(), o.Origin.begin(), o.Origin.end());
  appendU32(out, o.Nodes);
  appendU32(out, o.Ultrapeers);
  appendU32(out, o.Leaves);
  appendI64(out, UnixSeconds(o.ObservedAt));
}

}  // namespace

bool validMarlixCensusObservation(const MarlixCensusObservation& o) {
  bool any_origin = false;
  for (std::uint8_t b : o.Origin) any_origin = any_origin || b != 0;
  // The sum is taken in 64 bits: 0xFFFFFFFF ultrapeers and 2 leaves give 4294967297, which does
  // not match a Nodes of 1 as a 32-bit sum would.
  return any_origin && o.Nodes != 0 && o.Ultrapeers != 0 &&
         std::uint64_t{o.Nodes} == std::uint64_t{o.Ultrapeers} + std::uint64_t{o.Leaves} &&
         !IsZero(o.ObservedAt) && UnixSeconds(o.ObservedAt) >= 1;
}

Result<Message> MarlixCensusEstimateMessage(std::int64_t nodes, Time observed_at) {
  if (nodes < 1 || nodes > kMaxU32)
    return Fail(fmt::format("invalid Marlix census node count: {}", nodes));
  if (IsZero(observed_at)) return Fail("Marlix census observation time is zero");
  std::int64_t seconds = UnixSeconds(observed_at);
  // Also catches times within the first second after the epoch: they are not the zero time, but
  // their whole seconds are 0.
  if (seconds <= 0) return Fail("Marlix census observation time predates Unix epoch");
  Bytes data;
  data.reserve(kCensusEstimateDataSize);
  appendU32(data, static_cast<std::uint32_t>(nodes));
  appendI64(data, seconds);
  return buildVendorMessage(kVendorMarlix, kCensusEstimateSelector, kCensusVersion, data);
}

std::optional<MarlixCensusEstimate> ParseMarlixCensusEstimate(const Message& m) {
  auto v = censusEnvelope(m, kCensusEstimateSelector);
  // An exact match, so longer data is refused as well, and the reads at offsets 0 and 4 stay in
  // range.
  if (!v || v->Data.size() != kCensusEstimateDataSize) return std::nullopt;
  // A view of the envelope's data; v stays in scope until the last read.
  ByteView d = v->Data;
  MarlixCensusEstimate e;
  e.Nodes = readU32(d);
  auto at = observedAtFromWire(readI64(d.subspan(4)));
  if (e.Nodes == 0 || !at) return std::nullopt;
  e.ObservedAt = *at;
  return e;
}

Result<Message> MarlixCensusTopologyMessage(std::int64_t ultrapeers, std::int64_t leaves,
                                            Time observed_at) {
  if (ultrapeers < 1 || ultrapeers > kMaxU32)
    return Fail(fmt::format("invalid Marlix census Ultrapeer count: {}", ultrapeers));
  // Zero leaves are valid, unlike zero ultrapeers. The two counts are not added up here, so both
  // may be at their maximum.
  if (leaves < 0 || leaves > kMaxU32)
    return Fail(fmt::format("invalid Marlix census Leaf count: {}", leaves));
  if (IsZero(observed_at)) return Fail("Marlix census topology observation time is zero");
  std::int64_t seconds = UnixSeconds(observed_at);
  if (seconds <= 0) return Fail("Marlix census topology observation time predates Unix epoch");
  Bytes data;
  data.reserve(kCensusTopologyDataSize);
  appendU32(data, static_cast<std::uint32_t>(ultrapeers));
  appendU32(data, static_cast<std::uint32_t>(leaves));
  appendI64(data, seconds);
  return buildVendorMessage(kVendorMarlix, kCensusTopologySelector, kCensusVersion, data);
}

std::optional<MarlixCensusTopology> ParseMarlixCensusTopology(const Message& m) {
  auto v = censusEnvelope(m, kCensusTopologySelector);
  if (!v || v->Data.size() != kCensusTopologyDataSize) return std::nullopt;
  ByteView d = v->Data;
  MarlixCensusTopology t;
  t.Ultrapeers = readU32(d);
  t.Leaves = readU32(d.subspan(4));
  // The time follows two 4-byte counts and takes bytes 8 to 15 of the 16.
  auto at = observedAtFromWire(readI64(d.subspan(8)));
  if (t.Ultrapeers == 0 || !at) return std::nullopt;
  t.ObservedAt = *at;
  return t;
}

Result<Message> MarlixCensusExchangeMessage(std::span<const MarlixCensusObservation> obs) {
  if (obs.empty()) return Fail("Marlix census exchange has no observations");
  if (obs.size() > kMaxCensusExchangeObservations)
    return Fail(fmt::format("Marlix census exchange has too many observations: {}", obs.size()));
  // Every observation is checked before the first byte is laid out, so one bad entry fails the
  // whole message.
  for (const MarlixCensusObservation& o : obs) {
    if (!validMarlixCensusObservation(o))
      return Fail("Marlix census exchange contains an invalid observation");
  }
  Bytes data;
  data.reserve(2 + kCensusObservationWireSize * obs.size());
  // The count goes out low byte first, 128 as 80 00. The cap above keeps it well within two bytes.
  data.push_back(static_cast<std::uint8_t>(obs.size()));
  data.push_back(static_cast<std::uint8_t>(obs.size() >> 8));
  for (const MarlixCensusObservation& o : obs) appendObservation(data, o);
  return buildVendorMessage(kVendorMarlix, kCensusExchangeSelector, kCensusVersion, data);
}

std::optional<std::vector<MarlixCensusObservation>> ParseMarlixCensusExchange(const Message& m) {
  auto v = censusEnvelope(m, kCensusExchangeSelector);
  // The two count bytes must be present before they are read below.
  if (!v || v->Data.size() < 2) return std::nullopt;
  ByteView d = v->Data;
  std::size_t count = std::size_t{d[0]} | std::size_t{d[1]} << 8;
  // The count must account for the data exactly: 2 observations need 2 + 72 = 74 bytes. This also
  // bounds the reservation below and keeps the loop's reads in range.
  if (count < 1 || count > kMaxCensusExchangeObservations ||
      d.size() != 2 + kCensusObservationWireSize * count)
    return std::nullopt;
  std::vector<MarlixCensusObservation> out;
  out.reserve(count);
  // The length check left a whole number of observations, so the last step lands exactly on the
  // end and the loop stops on an empty view.
  for (ByteView rest = d.subspan(2); !rest.empty();
       rest = rest.subspan(kCensusObservationWireSize)) {
    MarlixCensusObservation o;
    std::copy_n(rest.begin(), o.Origin.size(), o.Origin.begin());
    o.Nodes = readU32(rest.subspan(16));
    o.Ultrapeers = readU32(rest.subspan(20));
    o.Leaves = readU32(rest.subspan(24));
    auto at = observedAtFromWire(readI64(rest.subspan(28)));
    if (!at) return std::nullopt;
    o.ObservedAt = *at;
    // Covers what the time check does not: a zero origin, zero counts and a sum that does not add
    // up. Observations already gathered are discarded with the message.
    if (!validMarlixCensusObservation(o)) return std::nullopt;
    out.push_back(o);
  }
  return out;
}

}  // namespace marlix::gnutella
