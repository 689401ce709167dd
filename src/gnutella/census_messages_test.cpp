/*
 * Checks the census messages byte for byte, through round trips, and through tables of inputs that
 * the builders, the parsers or the observation check must refuse. The helpers encode data on their
 * own, without the builders' checks, so the parser tests can form messages a builder would refuse
 * to make. Expected bytes for the main layouts are written out literally, which pins field order
 * and byte order even if a builder and its parser changed together. Table rows mostly start from a
 * good value and alter one thing, so a failing row points to one rule.
 */
#include "gnutella/census_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace marlix::gnutella {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 1700000000 is 0x6553F100, hence the bytes 00 F1 53 65 00 00 00 00 in the expected payloads
// below.
const Time kAt = FromUnixSeconds(1700000000);

// A separate encoder from the one in the implementation, so a wrong byte order there cannot cancel
// itself out in the parser tests.
void appendU32(Bytes& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void appendI64(Bytes& out, std::int64_t v) {
  for (int s = 0; s < 64; s += 8)
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> s));
}

// Accepts any values, including a count of 0 and negative seconds that the builder refuses.
Bytes estimateData(std::uint32_t nodes, std::int64_t secs) {
  Bytes d;
  appendU32(d, nodes);
  appendI64(d, secs);
  return d;
}

// Writes 4 + 4 + 8 = 16 bytes, the length the topology parser insists on.
Bytes topologyData(std::uint32_t ups, std::uint32_t leaves, std::int64_t secs) {
  Bytes d;
  appendU32(d, ups);
  appendU32(d, leaves);
  appendI64(d, secs);
  return d;
}

// Makes a valid observation as long as ups is not 0, the sum fits 32 bits and the time is at least
// one second past the epoch. The origin is 16 consecutive byte values, so at most one of them is
// zero and no seed gives an all-zero origin.
MarlixCensusObservation observation(std::uint8_t origin_seed, std::uint32_t ups,
                                    std::uint32_t leaves, Time at = kAt) {
  MarlixCensusObservation o;
  // The cast wraps past 255: seed 250 gives 250 to 255 and then 0 to 9.
  for (std::size_t i = 0; i < o.Origin.size(); ++i)
    o.Origin[i] = static_cast<std::uint8_t>(origin_seed + i);
  o.Ultrapeers = ups;
  o.Leaves = leaves;
  o.Nodes = ups + leaves;
  o.ObservedAt = at;
  return o;
}

// Takes the seconds as a plain integer, so a time that no Time can hold can still be put on the
// wire.
void appendObservation(Bytes& out, const std::array<std::uint8_t, 16>& origin, std::uint32_t nodes,
                       std::uint32_t ups, std::uint32_t leaves, std::int64_t secs) {
  out.insert(out.end(), origin.begin(), origin.end());
  appendU32(out, nodes);
  appendU32(out, ups);
  appendU32(out, leaves);
  appendI64(out, secs);
}

// The count is given apart from the list, so it can contradict the number of observations that
// follow.
Bytes exchangeData(std::uint16_t count, const std::vector<MarlixCensusObservation>& obs) {
  Bytes d = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
  for (const auto& o : obs)
    appendObservation(d, o.Origin, o.Nodes, o.Ultrapeers, o.Leaves, UnixSeconds(o.ObservedAt));
  return d;
}

// Wraps the data in an envelope without looking at it. The defaults are the values the parsers
// accept, so a test names just the part it wants wrong.
Message census(std::uint16_t selector, const Bytes& data, std::uint16_t version = 1,
               VendorCode vendor = kVendorMarlix) {
  return buildVendorMessage(vendor, selector, version, data);
}

// With TTL 1 and hops 0 the message is meant for the direct neighbour and is not relayed further.
// Length counts the payload alone, without the message header.
void expectCensusVendorHeader(const Message& m) {
  EXPECT_EQ(m.Header.ID, MessageID{});
  EXPECT_EQ(m.Header.Type, kTypeVendor);
  EXPECT_EQ(m.Header.TTL, 1);
  EXPECT_EQ(m.Header.Hops, 0);
  EXPECT_EQ(m.Header.Length, m.Payload.size());
}

// Gives an empty string for success, so a builder that wrongly succeeds fails the comparison with
// the expected text.
std::string errorOf(const Result<Message>& r) { return r ? "" : r.error().message(); }

TEST(CensusEstimate, WireFormAndRoundTrip) {
  // The 999 milliseconds tell truncation from rounding: rounding would put 1700000001 on the wire.
  auto m = MarlixCensusEstimateMessage(1234, kAt + milliseconds(999));
  ASSERT_TRUE(m) << m.error().message();
  expectCensusVendorHeader(*m);
  // 8 envelope bytes (vendor, selector 1, version 1) and 12 of data: 1234 as D2 04 00 00, then the
  // seconds.
  EXPECT_EQ(m->Payload, (Bytes{'M',  'R',  'L',  'X',  0x01, 0x00, 0x01, 0x00, 0xD2, 0x04,
                               0x00, 0x00, 0x00, 0xF1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00}));
  // The sub-second part is dropped on the wire.
  EXPECT_EQ(ParseMarlixCensusEstimate(*m), (MarlixCensusEstimate{1234, kAt}));

  // The largest count together with the earliest time the builder accepts.
  auto max = MarlixCensusEstimateMessage(4294967295, FromUnixSeconds(1));
  ASSERT_TRUE(max) << max.error().message();
  EXPECT_EQ(ParseMarlixCensusEstimate(*max),
            (MarlixCensusEstimate{4294967295u, FromUnixSeconds(1)}));
}

TEST(CensusEstimate, BuilderFailuresInOrder) {
  struct Case {
    std::int64_t nodes;
    Time at;
    std::string want;
  };
  // The zero time has a message of its own, while half a second after it counts as predating the
  // epoch, because its whole seconds are 0. The count 4294967296 is the first that no longer fits
  // 32 bits.
  const Case cases[] = {
      {0, kAt, "invalid Marlix census node count: 0"},
      {-5, kAt, "invalid Marlix census node count: -5"},
      {4294967296, kAt, "invalid Marlix census node count: 4294967296"},
      {0, kZeroTime, "invalid Marlix census node count: 0"},  // the count is checked first
      {1, kZeroTime, "Marlix census observation time is zero"},
      {1, kZeroTime + milliseconds(500), "Marlix census observation time predates Unix epoch"},
      {1, kZeroTime - seconds(1), "Marlix census observation time predates Unix epoch"},
      {1, kZeroTime - milliseconds(1), "Marlix census observation time predates Unix epoch"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(MarlixCensusEstimateMessage(c.nodes, c.at)), c.want) << c.nodes;
}

TEST(CensusTopology, WireFormAndRoundTrip) {
  // Zero leaves are legal and still take their four bytes on the wire.
  auto m = MarlixCensusTopologyMessage(1, 0, kAt);
  ASSERT_TRUE(m) << m.error().message();
  expectCensusVendorHeader(*m);
  // 8 envelope bytes and 16 of data: ultrapeers 1, leaves 0, then the seconds.
  EXPECT_EQ(m->Payload,
            (Bytes{'M',  'R',  'L',  'X',  0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0xF1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(ParseMarlixCensusTopology(*m), (MarlixCensusTopology{1, 0, kAt}));

  // Both counts at their maximum must pass, since a topology carries no total that their sum would
  // have to fit.
  auto big = MarlixCensusTopologyMessage(4294967295, 4294967295, kAt);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(ParseMarlixCensusTopology(*big), (MarlixCensusTopology{4294967295u, 4294967295u, kAt}));
}

TEST(CensusTopology, BuilderFailuresInOrder) {
  struct Case {
    std::int64_t ups;
    std::int64_t leaves;
    Time at;
    std::string want;
  };
  // Rows with two or three bad arguments fix the order of the checks: ultrapeers, then leaves,
  // then the time.
  const Case cases[] = {
      {0, 0, kAt, "invalid Marlix census Ultrapeer count: 0"},
      {4294967296, 0, kAt, "invalid Marlix census Ultrapeer count: 4294967296"},
      {0, -1, kZeroTime, "invalid Marlix census Ultrapeer count: 0"},
      {1, -1, kAt, "invalid Marlix census Leaf count: -1"},
      {1, 4294967296, kZeroTime, "invalid Marlix census Leaf count: 4294967296"},
      {1, 0, kZeroTime, "Marlix census topology observation time is zero"},
      {1, 0, kZeroTime + milliseconds(999),
       "Marlix census topology observation time predates Unix epoch"},
      {1, 0, kZeroTime - seconds(86400),
       "Marlix census topology observation time predates Unix epoch"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(MarlixCensusTopologyMessage(c.ups, c.leaves, c.at)), c.want)
        << c.ups << " " << c.leaves;
}

TEST(CensusExchange, FullMessageRoundTripsInOrder) {
  std::vector<MarlixCensusObservation> obs;
  // Each observation differs in origin, counts and time, so a swapped, repeated or lost entry
  // shows up. The last one has 128 ultrapeers and 889 leaves.
  for (std::uint32_t i = 0; i < 128; ++i)
    obs.push_back(observation(static_cast<std::uint8_t>(i), 1 + i, 7 * i,
                              kAt + seconds(i) + milliseconds(250)));
  auto m = MarlixCensusExchangeMessage(obs);
  ASSERT_TRUE(m) << m.error().message();
  expectCensusVendorHeader(*m);
  // 8 for the envelope, 2 for the count and 128 * 36 = 4608 for the observations. The assertion is
  // fatal because the next check takes the first ten bytes.
  ASSERT_EQ(m->Payload.size(), 4618u);
  EXPECT_EQ((Bytes{m->Payload.begin(), m->Payload.begin() + 10}),
            (Bytes{'M', 'R', 'L', 'X', 0x03, 0x00, 0x01, 0x00, 128, 0}));

  auto back = ParseMarlixCensusExchange(*m);
  ASSERT_TRUE(back);
  // Must hold before the loop below indexes the parsed list by the positions of the original one.
  ASSERT_EQ(back->size(), obs.size());
  for (std::size_t i = 0; i < obs.size(); ++i) {
    // The original carries 250 extra milliseconds that the wire drops, so the comparison uses a
    // copy with the time cut to whole seconds.
    MarlixCensusObservation want = obs[i];
    want.ObservedAt = kAt + seconds(i);  // whole seconds on the wire
    EXPECT_EQ((*back)[i], want) << i;
  }
}

TEST(CensusExchange, ObservationWireLayout) {
  // The origin becomes A0 to AF. Nodes, ultrapeers and leaves are 10, 3 and 7, three different
  // values, so a change in their order shows up.
  MarlixCensusObservation o = observation(0xA0, 3, 7);
  auto m = MarlixCensusExchangeMessage(std::vector{o});
  ASSERT_TRUE(m) << m.error().message();
  // The envelope with selector 3 and version 1, then the count 1 in two bytes.
  Bytes want = {'M', 'R', 'L', 'X', 3, 0, 1, 0, 1, 0};
  want.insert(want.end(), o.Origin.begin(), o.Origin.end());
  // The counts follow the origin as nodes, ultrapeers, leaves, four bytes each with the low byte
  // first.
  for (std::uint8_t b : {10, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0}) want.push_back(b);
  for (std::uint8_t b : {0x00, 0xF1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00}) want.push_back(b);
  EXPECT_EQ(m->Payload, want);
}

TEST(CensusExchange, BuilderFailures) {
  const auto good = observation(1, 3, 7);
  // Differs from the good one in its sum alone: 3 + 6 is 9, not 10.
  auto bad = good;
  bad.Nodes = 10;
  bad.Ultrapeers = 3;
  bad.Leaves = 6;
  std::vector<MarlixCensusObservation> too_many(129, good);
  std::vector<MarlixCensusObservation> too_many_and_bad = too_many;
  // Too long and invalid at once: the expected error shows that the length is checked before any
  // observation is.
  too_many_and_bad[5] = bad;

  struct Case {
    std::string name;
    std::vector<MarlixCensusObservation> obs;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, "Marlix census exchange has no observations"},
      {"129", too_many, "Marlix census exchange has too many observations: 129"},
      {"129 with a bad one", too_many_and_bad,
       "Marlix census exchange has too many observations: 129"},
      {"bad last", {good, good, bad}, "Marlix census exchange contains an invalid observation"},
      {"bad only", {bad}, "Marlix census exchange contains an invalid observation"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(MarlixCensusExchangeMessage(c.obs)), c.want) << c.name;
}

TEST(CensusObservation, Validity) {
  // Applies one change to a valid observation of 10 nodes, 3 ultrapeers and 7 leaves, so the rest
  // of it stays valid.
  auto with = [](auto change) {
    MarlixCensusObservation o = observation(1, 3, 7);
    change(o);
    return o;
  };
  struct Case {
    std::string name;
    MarlixCensusObservation o;
    bool want;
  };
  const Case cases[] = {
      {"good", observation(1, 3, 7), true},
      {"no leaves", observation(1, 3, 0), true},
      {"one byte of origin set", with([](auto& o) {
         o.Origin = {};
         // The last of the 16 bytes, so the search for a non-zero byte has to reach the end of the
         // origin.
         o.Origin[15] = 1;
       }),
       true},
      {"zero origin", with([](auto& o) { o.Origin = {}; }), false},
      {"nodes 0", with([](auto& o) {
         // 0 = 0 + 0 keeps the sum right, so the refusal comes from the zero counts.
         o.Nodes = 0;
         o.Ultrapeers = 0;
         o.Leaves = 0;
       }),
       false},
      {"ultrapeers 0", with([](auto& o) {
         // 7 = 0 + 7 keeps the sum right as well, leaving zero ultrapeers as the one fault.
         o.Nodes = 7;
         o.Ultrapeers = 0;
       }),
       false},
      {"sum too small", with([](auto& o) {
         o.Nodes = 10;
         o.Ultrapeers = 3;
         o.Leaves = 6;
       }),
       false},
      {"sum too large", with([](auto& o) { o.Nodes = 11; }), false},
      // 0xFFFFFFFF + 2 wraps to 1 in 32 bits; the sum must not wrap.
      {"wrapping sum", with([](auto& o) {
         o.Nodes = 1;
         o.Ultrapeers = 0xFFFFFFFF;
         o.Leaves = 2;
       }),
       false},
      {"max sum", with([](auto& o) {
         // The largest total that still fits: 0xFFFFFFFE + 1 is 0xFFFFFFFF, with no wrap.
         o.Nodes = 0xFFFFFFFF;
         o.Ultrapeers = 0xFFFFFFFE;
         o.Leaves = 1;
       }),
       true},
      {"unset time", with([](auto& o) { o.ObservedAt = kZeroTime; }), false},
      {"half a second", with([](auto& o) { o.ObservedAt = kZeroTime + milliseconds(500); }), false},
      {"before epoch", with([](auto& o) { o.ObservedAt = kZeroTime - seconds(10); }), false},
      {"one second", with([](auto& o) { o.ObservedAt = FromUnixSeconds(1); }), true},
  };
  for (const Case& c : cases) EXPECT_EQ(validMarlixCensusObservation(c.o), c.want) << c.name;
}

// Every case is a vendor message the named parser must not recognise.
TEST(CensusParsers, RejectWhatTheyDoNotRead) {
  const std::int64_t beyond_time = std::int64_t{1} << 40;  // past what a Time can hold
  Bytes est = estimateData(1234, 1700000000);
  // One byte over the 12 of an estimate; the parser must refuse it rather than ignore the surplus.
  Bytes est13 = est;
  est13.push_back(0);
  Message not_vendor = census(1, est);
  // Leaves the payload a perfect estimate, so the type in the header has to decide.
  not_vendor.Header.Type = kTypeQuery;
  Message short_envelope = census(1, {});
  // Empty data leaves just the 8-byte envelope; taking one byte away makes it too short to parse.
  // The header length is set to 7 to match, so the two still agree.
  short_envelope.Payload.pop_back();
  short_envelope.Header.Length = 7;

  struct Case {
    std::string name;
    Message m;
  };
  // The vendor code differs in letter case alone in one row: the comparison is by exact bytes.
  const Case estimates[] = {
      {"version 2", census(1, est, 2)},
      {"version 0", census(1, est, 0)},
      {"13 data bytes", census(1, est13)},
      {"11 data bytes", census(1, Bytes(est.begin(), est.end() - 1))},
      {"selector 2", census(2, est)},
      {"other vendor", census(1, est, 1, {'m', 'r', 'l', 'x'})},
      {"not a vendor message", not_vendor},
      {"nodes 0", census(1, estimateData(0, 1700000000))},
      {"seconds 0", census(1, estimateData(5, 0))},
      {"negative seconds", census(1, estimateData(5, -1700000000))},
      {"seconds beyond a Time", census(1, estimateData(5, beyond_time))},
      {"short envelope", short_envelope},
  };
  for (const Case& c : estimates) EXPECT_FALSE(ParseMarlixCensusEstimate(c.m)) << c.name;

  Bytes top = topologyData(3, 7, 1700000000);
  // The row named for an estimate sends 16 bytes of topology data under selector 1, so the
  // selector and not the length must rule it out.
  const Case topologies[] = {
      {"version 2", census(2, top, 2)},
      {"17 data bytes", census(2,
                               [&] {
                                 Bytes b = top;
                                 b.push_back(0);
                                 return b;
                               }())},
      {"an estimate", census(1, top)},
      {"ultrapeers 0", census(2, topologyData(0, 7, 1700000000))},
      {"seconds 0", census(2, topologyData(3, 7, 0))},
      {"seconds beyond a Time", census(2, topologyData(3, 7, beyond_time))},
  };
  for (const Case& c : topologies) EXPECT_FALSE(ParseMarlixCensusTopology(c.m)) << c.name;
  // Leaves may be 0; the edge of what a Time holds still reads.
  EXPECT_EQ(ParseMarlixCensusTopology(census(2, topologyData(3, 0, 1700000000))),
            (MarlixCensusTopology{3, 0, kAt}));
  // The whole seconds of the latest Time, which is the parser's own upper limit. That second must
  // read back exactly, and one second more must be refused.
  const std::int64_t last_second = UnixSeconds(Time::max());
  EXPECT_EQ(ParseMarlixCensusTopology(census(2, topologyData(3, 0, last_second))),
            (MarlixCensusTopology{3, 0, FromUnixSeconds(last_second)}));
  EXPECT_FALSE(ParseMarlixCensusTopology(census(2, topologyData(3, 0, last_second + 1))));

  const auto good = observation(1, 3, 7);
  // The sum becomes 3 + 6 = 9 against 10 nodes. Placed between two good observations, it must sink
  // the whole message.
  auto bad_sum = good;
  bad_sum.Nodes = 10;
  bad_sum.Leaves = 6;
  auto early = good;
  // Encoded as 0 seconds.
  early.ObservedAt = kZeroTime;
  // Sent with a matching count of 129, so the length agrees with the count and the cap alone
  // refuses it.
  std::vector<MarlixCensusObservation> many(129, good);
  Bytes one = exchangeData(1, {good});
  // Counts and lengths are played against each other: a count of 2 needs 74 data bytes but finds
  // 38, and a count of 1 needs 38 but finds 74. A surplus is refused just like a shortage.
  const Case exchanges[] = {
      {"version 2", census(3, one, 2)},
      {"no data", census(3, {})},
      {"one data byte", census(3, {1})},
      {"count 0", census(3, exchangeData(0, {}))},
      {"count 129", census(3, exchangeData(129, many))},
      {"count says 2, one present", census(3, exchangeData(2, {good}))},
      {"count says 1, two present", census(3, exchangeData(1, {good, good}))},
      {"one extra byte", census(3,
                                [&] {
                                  // 39 bytes where a count of 1 calls for 38.
                                  Bytes b = one;
                                  b.push_back(0);
                                  return b;
                                }())},
      {"one bad sum among good", census(3, exchangeData(3, {good, bad_sum, good}))},
      {"seconds 0", census(3, exchangeData(2, {good, early}))},
      {"zero origin", census(3, exchangeData(1, {[&] {
                                               auto o = good;
                                               o.Origin = {};
                                               return o;
                                             }()}))},
      {"a topology", census(2, one)},
  };
  for (const Case& c : exchanges) EXPECT_FALSE(ParseMarlixCensusExchange(c.m)) << c.name;
  // Encoded by hand, because exchangeData takes its seconds from a Time, which cannot hold this
  // one. The counts add up as 3 + 7 = 10, so the time is the reason for the refusal.
  Bytes beyond = {1, 0};
  appendObservation(beyond, good.Origin, 10, 3, 7, beyond_time);
  EXPECT_FALSE(ParseMarlixCensusExchange(census(3, beyond)));
}

// A receiver tries each parser in turn: each recognises only its own message.
TEST(CensusParsers, EachRecognisesOnlyItsOwnMessage) {
  // Dereferenced without a check, which relies on these arguments being valid for the builders.
  Message est = *MarlixCensusEstimateMessage(10, kAt);
  Message top = *MarlixCensusTopologyMessage(3, 7, kAt);
  Message ex = *MarlixCensusExchangeMessage(std::vector{observation(1, 3, 7)});
  // A message from outside the census group, which none of the three census parsers may claim.
  Message ms = MessagesSupportedHopsFlow();
  // Comparing addresses tells which message is in hand, so each parser is expected to succeed for
  // one of the four and to return nothing for the other three.
  for (const Message* m : {&est, &top, &ex, &ms}) {
    EXPECT_EQ(ParseMarlixCensusEstimate(*m).has_value(), m == &est);
    EXPECT_EQ(ParseMarlixCensusTopology(*m).has_value(), m == &top);
    EXPECT_EQ(ParseMarlixCensusExchange(*m).has_value(), m == &ex);
    EXPECT_FALSE(ParseHopsFlow(*m).has_value());
  }
}

}  // namespace
}  // namespace marlix::gnutella
