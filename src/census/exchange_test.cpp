/*
 * Checks how origins are derived, which observations are valid, how a round replaces, ages and
 * displaces entries, and how the consensus and its sort order come out. Observations are built
 * from small origin numbers and times relative to one fixed instant, so no result depends on the
 * real clock. The round tests are sequences in which later expectations rest on what earlier
 * offers left behind. The message test joins the parts, from a built message through a round to
 * the consensus.
 */
#include "census/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/io.h"

namespace marlix::census {
namespace {

using namespace std::chrono_literals;
using gnutella::MarlixCensusObservation;

const Time kNow = FromUnixSeconds(1'780'000'000);

// Never all zero: origin(0) is a valid origin too.
CensusOrigin origin(int n) {
  CensusOrigin o{};
  o[0] = 0xA5;
  // The high byte goes first, so byte-wise origin order follows n: 500 is stored as 1, 244 and
  // sorts after 127, stored as 0, 127. The displacement test relies on this.
  o[14] = static_cast<std::uint8_t>(n >> 8);
  o[15] = static_cast<std::uint8_t>(n);
  return o;
}

// Ultrapeers must not exceed nodes, or the unsigned difference wraps. Cases whose counts should
// not add up spell out every field instead.
MarlixCensusObservation obs(int o, std::uint32_t nodes, std::uint32_t ultrapeers, Time at) {
  return {origin(o), nodes, ultrapeers, nodes - ultrapeers, at};
}

TEST(CensusExchangeOrigin, IsTheTrimmedNodeIDsDigest) {
  const Sha256Digest digest = Sha256(AsBytes("4F2A"));
  const CensusOrigin want = [&] {
    CensusOrigin o{};
    std::copy_n(digest.begin(), 16, o.begin());
    return o;
  }();
  EXPECT_EQ(CensusExchangeOriginID("4F2A"), want);
  EXPECT_EQ(CensusExchangeOriginID(" \t4F2A\n"), want);
  EXPECT_NE(CensusExchangeOriginID("4f2a"), want);  // the case is kept
}

TEST(CensusExchangeObservation, ValidityTable) {
  struct Case {
    const char* name;
    MarlixCensusObservation o;
    bool valid;
  };
  // The wrapping case would pass in 32-bit arithmetic, since 2 + 0xFFFFFFFF gives 1. The timed
  // cases show that an age of exactly 15 minutes is still fresh and that a lead of 2 minutes is
  // accepted but 3 is not.
  const Case cases[] = {
      {"plain", obs(1, 1000, 50, kNow), true},
      {"no leaves", {origin(1), 3, 3, 0, kNow}, true},
      {"counts do not add up", {origin(1), 10, 2, 7, kNow}, false},
      {"no ultrapeer", {origin(1), 10, 0, 10, kNow}, false},
      {"no nodes", {origin(1), 0, 0, 0, kNow}, false},
      {"sum wraps 32 bits", {origin(1), 1, 2, 0xFFFFFFFFu, kNow}, false},
      {"zero origin", {CensusOrigin{}, 10, 2, 8, kNow}, false},
      {"15 minutes old", obs(1, 10, 2, kNow - 15min), true},
      {"16 minutes old", obs(1, 10, 2, kNow - 16min), false},
      {"2 minutes ahead", obs(1, 10, 2, kNow + 2min), true},
      {"3 minutes ahead", obs(1, 10, 2, kNow + 3min), false},
      {"unset time", obs(1, 10, 2, kZeroTime), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidRoundObservation(c.o, kNow), c.valid) << c.name;
}

TEST(CensusExchangeRound, NewerWinsPerOrigin) {
  FakeClock clock(kNow);
  CensusExchangeRound round(clock);
  EXPECT_TRUE(round.Observe(obs(1, 1000, 50, kNow - 1s), kNow));
  EXPECT_FALSE(round.Observe(obs(1, 2000, 50, kNow - 1s), kNow));  // same time
  EXPECT_FALSE(round.Observe(obs(1, 2000, 50, kNow - 2s), kNow));  // older
  EXPECT_TRUE(round.Observe(obs(1, 3000, 50, kNow), kNow));        // a second later
  EXPECT_FALSE(round.Observe(obs(2, 10, 2, kNow - 16min), kNow));  // invalid
  auto held = round.Snapshot(kZeroTime);                           // the clock's time
  ASSERT_EQ(held.size(), 1u);
  // The refused offers of 2000 nodes left the entry alone, and the later 3000 replaced it.
  EXPECT_EQ(held[0].Nodes, 3000u);
  EXPECT_EQ(round.SnapshotAndReset(kNow).size(), 1u);
  EXPECT_EQ(round.Len(kNow), 0u);
}

TEST(CensusExchangeRound, PrunesByReceptionAndObservationAge) {
  FakeClock clock(kNow);
  CensusExchangeRound round(clock);
  // Observed two minutes "ahead" of us: still fresh 15 min 1 s after reception, but held
  // too long by then.
  ASSERT_TRUE(round.Observe(obs(1, 100, 10, kNow + 2min), kNow));
  // Origin 2 starts 10 minutes old and expires by observation age. Origin 1 is only 13 minutes 1
  // second old when it goes, so there the time held decides.
  ASSERT_TRUE(round.Observe(obs(2, 100, 10, kNow - 10min), kNow));
  EXPECT_EQ(round.Len(kNow + 5min), 2u);  // origin 2 exactly 15 minutes old
  EXPECT_EQ(round.Len(kNow + 5min + 1s), 1u);
  EXPECT_EQ(round.Len(kNow + 15min), 1u);  // origin 1 held exactly 15 minutes
  EXPECT_EQ(round.Len(kNow + 15min + 1s), 0u);
}

TEST(CensusExchangeRound, AFullRoundDisplacesOnlyForANewerObservation) {
  FakeClock clock(kNow);
  CensusExchangeRound round(clock);
  // Origin 0 is the oldest; the others tie on time.
  ASSERT_TRUE(round.Observe(obs(0, 100, 10, kNow - 10min), kNow));
  for (int i = 1; i < 128; ++i) {
    ASSERT_TRUE(round.Observe(obs(i, 100, 10, kNow - 9min), kNow)) << i;
  }
  // Origin 0 is the oldest entry, and an equal time is not enough to displace it, even for a
  // larger origin.
  EXPECT_FALSE(round.Observe(obs(500, 100, 10, kNow - 10min), kNow));
  EXPECT_TRUE(round.Observe(obs(500, 100, 10, kNow - 9min), kNow));
  EXPECT_EQ(round.Len(kNow), 128u);
  auto held = round.Snapshot(kNow);
  EXPECT_TRUE(
      std::none_of(held.begin(), held.end(), [](const auto& o) { return o.Origin == origin(0); }));
  // Next to go: origin 1 (the same time as 2..127 and 500, the smallest origin).
  EXPECT_TRUE(round.Observe(obs(501, 100, 10, kNow - 9min + 1s), kNow));
  held = round.Snapshot(kNow);
  EXPECT_TRUE(
      std::none_of(held.begin(), held.end(), [](const auto& o) { return o.Origin == origin(1); }));
  EXPECT_TRUE(
      std::any_of(held.begin(), held.end(), [](const auto& o) { return o.Origin == origin(2); }));
}

TEST(CensusExchangeRound, OnePeerHoldsAtMostTwoOrigins) {
  FakeClock clock(kNow);
  CensusExchangeRound round(clock);
  EXPECT_TRUE(round.ObserveFrom("198.51.100.1:6346", obs(1, 100, 10, kNow), kNow));
  EXPECT_TRUE(round.ObserveFrom("198.51.100.1:6346", obs(2, 100, 10, kNow), kNow));
  EXPECT_FALSE(round.ObserveFrom("198.51.100.1:6346", obs(3, 100, 10, kNow), kNow));
  // Newer figures for an origin it already holds still count.
  EXPECT_TRUE(round.ObserveFrom("198.51.100.1:6346", obs(2, 120, 10, kNow + 1s), kNow));
  // Another peer passes on origin 2 later: it now holds it, and the first peer has room.
  EXPECT_TRUE(round.ObserveFrom("198.51.100.2:6346", obs(2, 130, 10, kNow + 2s), kNow));
  // The same offer was refused above. Origin 2 now counts for the other peer, so the first holds
  // origin 1 alone and this becomes its second.
  EXPECT_TRUE(round.ObserveFrom("198.51.100.1:6346", obs(3, 100, 10, kNow), kNow));
  // This node's own observation is never capped.
  EXPECT_TRUE(round.Observe(obs(4, 100, 10, kNow), kNow));
  EXPECT_EQ(round.Len(kNow), 4u);
  // A new round starts every peer afresh.
  round.SnapshotAndReset(kNow);
  EXPECT_TRUE(round.ObserveFrom("198.51.100.1:6346", obs(5, 100, 10, kNow), kNow));
  EXPECT_TRUE(round.ObserveFrom("198.51.100.1:6346", obs(6, 100, 10, kNow), kNow));
}

TEST(CensusExchangeMessage, AFloodOfInventedOriginsCannotCarryTheConsensus) {
  FakeClock clock(kNow);
  CensusExchangeRound round(clock);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(round.ObserveFrom("198.51.100." + std::to_string(i) + ":6346",
                                  obs(i, 1000 + i, 50, kNow - 1min), kNow));
  }
  std::vector<MarlixCensusObservation> invented;
  // Origins 100 to 227 do not overlap the three already held, so each is new to the round.
  for (int i = 0; i < 128; ++i) invented.push_back(obs(100 + i, 4'000'000, 50, kNow));
  auto message = gnutella::MarlixCensusExchangeMessage(invented);
  ASSERT_TRUE(message) << message.error().message();
  auto got = ObserveCensusExchangeMessage(round, kNow, "203.0.113.66:6346", *message);
  EXPECT_TRUE(got.Ok);
  EXPECT_EQ(got.Observations, 128);
  EXPECT_EQ(got.Accepted, 2);
  auto consensus = CensusExchangeConsensus(round.Snapshot(kNow));
  ASSERT_TRUE(consensus);
  // Sorted, the five entries are 1001, 1002, 1003, 4000000 and 4000000, and position 5 / 2 = 2
  // holds 1003. A third accepted invention would make six, with 4000000 at position 3.
  EXPECT_EQ(consensus->Nodes, 1003);  // the top of the honest range, never the invention
  EXPECT_EQ(consensus->Contributors, 5);

  // Anything else is ignored whole.
  auto estimate = gnutella::MarlixCensusEstimateMessage(1000, kNow);
  ASSERT_TRUE(estimate);
  // A message of another kind does not parse as an exchange, so the outcome keeps its defaults,
  // with Ok false.
  EXPECT_EQ(ObserveCensusExchangeMessage(round, kNow, "198.51.100.9:6346", *estimate),
            (CensusExchangeMessageOutcome{}));
}

TEST(CensusExchangeConsensus, MedianTable) {
  struct Case {
    const char* name;
    std::vector<MarlixCensusObservation> obs;
    CensusExchangeConsensusResult want;
  };
  // With three entries the time comes from origin 1 and the figures from origin 2, because
  // ObservedAt is the latest of the whole list. With four, the sorted nodes are 100, 200, 300 and
  // 400, and position 4 / 2 = 2 holds 300.
  const Case cases[] = {
      {"one", {obs(1, 700, 30, kNow - 1min)}, {700, 30, 670, kNow - 1min, 1}},
      {"two: means rounded up",
       {obs(1, 1000, 50, kNow - 2min), obs(2, 1001, 51, kNow - 1min)},
       {1001, 51, 950, kNow - 1min, 2}},
      {"two: ultrapeers capped by nodes",
       {{origin(1), 1, 1, 0, kNow}, {origin(2), 2, 2, 0, kNow}},
       {2, 2, 0, kNow, 2}},
      {"three: the middle one whole",
       {obs(3, 5000, 400, kNow - 5min), obs(1, 900, 40, kNow - 1min),
        obs(2, 1000, 45, kNow - 3min)},
       {1000, 45, 955, kNow - 1min, 3}},
      {"four: the upper middle one",
       {obs(1, 100, 1, kNow), obs(2, 400, 4, kNow), obs(3, 300, 3, kNow), obs(4, 200, 2, kNow)},
       {300, 3, 297, kNow, 4}},
  };
  for (const Case& c : cases) {
    // The lists of three and four are given unsorted, so sorting the caller's data in place would
    // show up against this copy.
    const auto before = c.obs;
    auto got = CensusExchangeConsensus(c.obs);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(c.obs, before) << c.name;
  }
  EXPECT_FALSE(CensusExchangeConsensus({}));
}

TEST(CensusExchangeConsensus, SortOrder) {
  std::vector<MarlixCensusObservation> list = {obs(2, 100, 10, kNow), obs(1, 100, 10, kNow),
                                               obs(3, 100, 10, kNow - 1s), obs(4, 99, 10, kNow)};
  // Origin 4 leads with 99 nodes, origin 3 follows as a second earlier than the rest, and origins
  // 1 and 2 tie on nodes and time, which leaves the origin to decide.
  SortCensusObservations(list);
  std::vector<CensusOrigin> order;
  for (const auto& o : list) order.push_back(o.Origin);
  EXPECT_EQ(order, (std::vector<CensusOrigin>{origin(4), origin(3), origin(1), origin(2)}));
}

}  // namespace
}  // namespace marlix::census
