/*
 * Checks the scheduler's decisions on hand-built source records at a fixed time, so no clock,
 * network or thread takes part. The two helpers build a source with one address, unsampled or with
 * a measured speed, and each test then changes just the fields its rule depends on. Within a test
 * the later steps build on the state the earlier ones left, so reordering them changes what is
 * being checked.
 */
#include "downloads/detail/chunk_schedule.h"

#include <gtest/gtest.h>

namespace marlix::downloads::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kSchedMiB = 1 << 20;
constexpr std::int64_t kSchedChunk = 524288;
// An hour past the zero time point, because a zero time means "none" to the scheduler.
const SteadyTime kSchedNow = SteadyTime{} + std::chrono::hours(1);

SourceState schedSource(std::string endpoint) {
  SourceState s;
  s.source.Endpoint = endpoint;
  s.endpoints.push_back(EndpointState{endpoint, 0, {}, 0, false});
  return s;
}

SourceState schedSampled(std::string endpoint, double bps) {
  SourceState s = schedSource(std::move(endpoint));
  // Only the source is marked sampled; its address stays unsampled, since source ranking and
  // address ranking read separate fields.
  s.sampled = true;
  s.bps = bps;
  return s;
}

TEST(ChunkScheduleTest, ParallelLimit) {
  // By size alone 300 MiB gives 4, and then 2 sources or 3 pending chunks pull it lower. A
  // configured number replaces the size rule altogether: the 1 MiB file with 64 configured gets
  // 64, not 3.
  struct Case {
    int sources;
    std::int64_t size;
    int pending;
    int configured;
    int want;
  } cases[] = {
      {10, 300 * kSchedMiB, 100, 0, 4},  {2, 300 * kSchedMiB, 100, 0, 2},
      {10, 300 * kSchedMiB, 3, 0, 3},    {100, 300 * kSchedMiB, 500, 64, 64},
      {10, 100 * kSchedMiB, 100, 0, 3},  {10, 2048 * kSchedMiB, 100, 0, 6},
      {10, 5000 * kSchedMiB, 100, 0, 8}, {20, 9000 * kSchedMiB, 100, 0, 10},
      {0, kSchedMiB, 10, 0, 0},          {3, kSchedMiB, 0, 0, 0},
      {300, kSchedMiB, 300, 64, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parallelLimit(c.sources, c.size, c.pending, c.configured), c.want)
        << c.sources << " " << c.size << " " << c.pending << " " << c.configured;
  }
}

TEST(ChunkScheduleTest, BackoffDoublesFromFifteenSecondsUpToFiveMinutes) {
  // The sixth wait would be 480 s without the cap; from the seventh on the multiplier no longer
  // grows either.
  const int want[] = {15, 30, 60, 120, 240, 300, 300, 300};
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(backoffFor(n), seconds(want[n - 1])) << n;
}

TEST(ChunkScheduleTest, CandidateOrder) {
  const std::vector<int> pending{0};
  // An unsampled source beats a sampled faster one.
  {
    std::vector<SourceState> s{schedSampled("1.1.1.1:1", 1e6), schedSource("2.2.2.2:1")};
    EXPECT_EQ(
        findAssignment(pending, s, {}, 0, kSchedChunk, kSchedNow, 10 * kSchedChunk).source_pos, 1);
  }
  // Two sampled: the faster.
  {
    std::vector<SourceState> s{schedSampled("1.1.1.1:1", 10), schedSampled("2.2.2.2:1", 20)};
    EXPECT_EQ(
        findAssignment(pending, s, {}, 0, kSchedChunk, kSchedNow, 10 * kSchedChunk).source_pos, 1);
  }
  // Two unsampled: mesh-good, then advertised speed, then scan order from the cursor.
  {
    std::vector<SourceState> s{schedSource("1.1.1.1:1"), schedSource("2.2.2.2:1"),
                               schedSource("3.3.3.3:1")};
    // Mesh-good is compared before advertised speed, so source 2 wins although source 1 advertises
    // 900. Each later step removes the deciding advantage to expose the next rule.
    s[2].source.MeshGood = true;
    s[1].source.SpeedKbps = 900;
    EXPECT_EQ(
        findAssignment(pending, s, {}, 0, kSchedChunk, kSchedNow, 10 * kSchedChunk).source_pos, 2);
    s[2].source.MeshGood = false;
    EXPECT_EQ(
        findAssignment(pending, s, {}, 0, kSchedChunk, kSchedNow, 10 * kSchedChunk).source_pos, 1);
    s[1].source.SpeedKbps = 0;
    // All three are now equal, so the first one scanned wins, and that is the cursor's position.
    EXPECT_EQ(
        findAssignment(pending, s, {}, 2, kSchedChunk, kSchedNow, 10 * kSchedChunk).source_pos, 2);
    EXPECT_EQ(
        findAssignment(pending, s, {}, 1, kSchedChunk, kSchedNow, 10 * kSchedChunk).source_pos, 1);
  }
  // Busy, held and tried sources are skipped; the next chunk is looked at then.
  {
    std::vector<SourceState> s{schedSource("1.1.1.1:1"), schedSource("2.2.2.2:1")};
    s[0].busy = true;
    s[1].available_at = kSchedNow + seconds(1);
    EXPECT_EQ(findAssignment({0, 1}, s, {}, 0, kSchedChunk, kSchedNow, 10 * kSchedChunk).source_pos,
              -1);
    s[1].available_at = {};
    // Source 1 has tried chunk 0 and source 0 is still busy, so chunk 0 has no taker and the
    // search moves on to the second pending position.
    const TriedSets tried{{0, {1}}};
    const Assignment a =
        findAssignment({0, 1}, s, tried, 0, kSchedChunk, kSchedNow, 10 * kSchedChunk);
    EXPECT_EQ(a.pending_pos, 1);
    EXPECT_EQ(a.source_pos, 1);
    // Source 0 never tried chunk 0, but being busy it does not count as eligible.
    EXPECT_TRUE(allEligibleTried(0, s, tried, kSchedNow, kSchedChunk, 10 * kSchedChunk));
    EXPECT_FALSE(allEligibleTried(1, s, tried, kSchedNow, kSchedChunk, 10 * kSchedChunk));
    s[1].busy = true;  // nobody idle can serve it: not "all tried"
    EXPECT_FALSE(allEligibleTried(0, s, tried, kSchedNow, kSchedChunk, 10 * kSchedChunk));
  }
  // An empty source list must return before the cursor is reduced modulo the number of sources.
  EXPECT_EQ(findAssignment(pending, {}, {}, 0, kSchedChunk, kSchedNow, kSchedChunk).source_pos, -1);
}

TEST(ChunkScheduleTest, APartialSourceServesOnlyWhatItHoldsUntilItsRangesAreStale) {
  SourceState s = schedSource("1.1.1.1:1");
  s.partial = true;
  s.availability_known = true;
  // The inclusive end 1048575 is 2 * 524288 - 1, so the range holds exactly chunks 0 and 1.
  s.available_ranges = {{0, 1048575}};
  s.availability_updated = kSchedNow;
  const std::int64_t size = 10 * kSchedChunk;
  EXPECT_TRUE(sourceCanServeChunk(0, kSchedChunk, size, kSchedNow, s));
  EXPECT_TRUE(sourceCanServeChunk(1, kSchedChunk, size, kSchedNow, s));
  EXPECT_FALSE(sourceCanServeChunk(2, kSchedChunk, size, kSchedNow, s));
  EXPECT_FALSE(sourceCanServeChunk(2, kSchedChunk, size, kSchedNow + seconds(29), s));
  // Freshness ends at exactly 30 s, after which the old range no longer rules chunk 2 out.
  EXPECT_TRUE(sourceCanServeChunk(2, kSchedChunk, size, kSchedNow + seconds(30), s));
  // A range must hold the whole chunk.
  s.available_ranges = {{0, 524287 + 100}};
  // Chunk 1 runs from 524288 to 1048575, and the range stops at 524387 after its first 100 bytes.
  EXPECT_FALSE(sourceCanServeChunk(1, kSchedChunk, size, kSchedNow, s));
}

TEST(ChunkScheduleTest, EndpointsCoolAndWake) {
  SourceState s = schedSource("1.1.1.1:1");
  s.endpoints.push_back(EndpointState{"2.2.2.2:1", 0, {}, 0, false});
  // Unsampled before sampled; sampled by speed; the primary wins a tie.
  s.endpoints[0].sampled = true;
  s.endpoints[0].bps = 100;
  // The unsampled address wins over a measured speed of 100.
  EXPECT_EQ(selectEndpointIndex(s, kSchedNow), 1);
  s.endpoints[1].sampled = true;
  s.endpoints[1].bps = 100;
  EXPECT_EQ(selectEndpointIndex(s, kSchedNow), 0);
  s.source.Endpoint = "2.2.2.2:1";
  // Speeds are still equal, so moving the primary to the second address moves the choice with it.
  EXPECT_EQ(selectEndpointIndex(s, kSchedNow), 1);

  s.endpoints[0].available_at = kSchedNow + seconds(15);
  EXPECT_TRUE(sourceReady(kSchedNow, s));
  // One address cools but the other is usable, so there is nothing to wait for.
  EXPECT_EQ(sourceWakeTime(kSchedNow, s), SteadyTime{});
  s.endpoints[1].available_at = kSchedNow + seconds(10);
  EXPECT_FALSE(sourceReady(kSchedNow, s));
  EXPECT_EQ(selectEndpointIndex(s, kSchedNow), -1);
  // The earlier of the two cooling ends counts, 10 s rather than 15 s.
  EXPECT_EQ(sourceWakeTime(kSchedNow, s), kSchedNow + seconds(10));
  s.available_at = kSchedNow + seconds(20);
  // The source's own hold takes precedence, even though an address would be usable after 10 s.
  EXPECT_EQ(sourceWakeTime(kSchedNow, s), kSchedNow + seconds(20));
}

TEST(ChunkScheduleTest, EndpointStatesFollowTheNetworkModeAndMergeSpeeds) {
  Source src;
  src.Endpoint = "1.1.1.1:6346";
  src.Endpoints = {"1.1.1.1:6346", "[2001:4860::1]:6346", "8.8.8.8:6346"};
  auto v4 = endpointStatesForSource(netmode::Mode("ipv4"), src);
  // The address given both as primary and in the list counts once, and the IPv6 one is filtered
  // out.
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[1].endpoint, "8.8.8.8:6346");
  EXPECT_EQ(endpointStatesForSource(netmode::Mode("dual"), src).size(), 3u);
  EXPECT_TRUE(endpointStatesForSource(netmode::Mode("ipv6"),
                                      Source{"1.1.1.1:1", {}, 0, {}, 0, "", "", false})
                  .empty());

  std::vector<EndpointState> known{{"1.1.1.1:1", 2, kSchedNow, 50, true},
                                   {"2.2.2.2:1", 0, {}, 0, false}};
  // The padded first entry still matches its known address because keys are trimmed, and the blank
  // last one is dropped, leaving three.
  std::vector<EndpointState> incoming{{" 1.1.1.1:1 ", 0, {}, 80, true},
                                      {"2.2.2.2:1", 0, {}, 30, true},
                                      {"3.3.3.3:1", 0, {}, 0, false},
                                      {" ", 0, {}, 0, false}};
  auto merged = mergeEndpointStates(known, incoming);
  ASSERT_EQ(merged.size(), 3u);
  // Both sides are sampled, so the larger of 50 and 80 stays.
  EXPECT_EQ(merged[0].bps, 80);
  EXPECT_EQ(merged[0].failures, 2);  // health is never taken from the incoming side
  EXPECT_EQ(merged[0].available_at, kSchedNow);
  EXPECT_TRUE(merged[1].sampled);
  // The known entry had no sample, so it takes the incoming speed as it is.
  EXPECT_EQ(merged[1].bps, 30);
  EXPECT_EQ(merged[2].endpoint, "3.3.3.3:1");
}

}  // namespace
}  // namespace marlix::downloads::detail
