/*
 * Drives the census state through its public calls: scripted crawl results enter through Start,
 * remote reports and exchange results through their setters, and the tests read back the snapshot
 * and the two estimates as an ultrapeer or a leaf would. The clock is fake and most freshness
 * checks pass an explicit time, so no test waits for real minutes. Crawls still run on the state's
 * own thread, so a test has to wait for the status to leave running before it reads a result. The
 * last test stands apart and pins the JSON form of a snapshot.
 */
#include "census/state.h"

#include <gtest/gtest.h>

#include "base/eventually_testing.h"
#include "base/json_writer.h"
#include "census/census_testing.h"

namespace marlix::census {
namespace {

using namespace std::chrono_literals;
using census::testing::FakePool;
using census::testing::ScriptedCrawls;
using marlix::testing::Eventually;

// A fixed origin: the expected times are offsets from it, so they can be compared exactly.
const Time kStart = FromUnixSeconds(1'780'000'000);

// A finished crawl of `nodes` nodes, `ultrapeers` of them ultrapeers, completed at `at`.
CrawlResult finished(std::int64_t nodes, std::int64_t ultrapeers, Time at,
                     std::string_view status = kStatusComplete) {
  CrawlResult r;
  r.Status = status;
  r.StartedAt = at - 1min;
  r.CompletedAt = at;
  r.NodesObserved = nodes;
  r.UltrapeersObserved = ultrapeers;
  // Derived, so that the split adds up to the node count: 500 nodes with 25 ultrapeers give 475
  // leaves.
  r.LeavesObserved = nodes - ultrapeers;
  // With no refusals set, a result built here does not count as heavily throttled; a test that
  // wants that overrides this field and the non-200 count.
  r.HostsResponded = ultrapeers;
  return r;
}

// Member order matters: the state keeps a reference to the clock and is declared last, so it is
// built after the clock and the crawl script and destroyed before them, which joins a crawl thread
// that may still be using them.
class CensusStateTest : public ::testing::Test {
 protected:
  CensusStateTest() : clock_(kStart), state_(DefaultConfig(), clock_, crawls_.func()) {}

  // Idle also counts as ended, so this is meaningful only after a successful Start.
  bool ended() { return state_.Snapshot().Status != kStatusRunning; }

  // Runs one crawl with the scripted result (the clock moved past the cooldown first).
  void crawl(CrawlResult r) {
    // Each call moves the clock by 5 minutes, so the first crawl of a test starts at kStart + 5min
    // and the second at kStart + 10min. The completion time in the result is independent of this
    // and may lie ahead of the clock.
    clock_.Advance(kCensusCooldown);
    crawls_.next(std::move(r));
    ASSERT_TRUE(state_.Start(Context(), pool_));
    // Works only because the status is already running when Start returns; otherwise the status
    // left by the previous crawl would end the wait at once. A failed assertion here leaves only
    // this helper, not the calling test.
    ASSERT_TRUE(Eventually([&] { return ended(); }));
  }

  FakeClock clock_;
  ScriptedCrawls crawls_;
  std::shared_ptr<FakePool> pool_ = std::make_shared<FakePool>();
  NetworkCensusState state_;
};

TEST_F(CensusStateTest, StartRefusesWhatCannotRunAndTheCooldown) {
  EXPECT_EQ(state_.Snapshot().Status, kStatusIdle);
  EXPECT_EQ(state_.Start(Context(), nullptr).error().message(), "peer network is unavailable");
  pool_->addresses.clear();
  EXPECT_EQ(state_.Start(Context(), pool_).error().message(),
            "connect to at least one proven ultrapeer before running a network census");
  EXPECT_EQ(state_.Snapshot().CooldownSeconds, 0);  // the refusal started no cooldown

  pool_->addresses = {"198.51.100.1:6346"};
  // Holding the crawl before Start keeps it from finishing before the running record has been
  // read.
  crawls_.hold();
  crawls_.next(finished(10, 2, kStart + 1min));
  ASSERT_TRUE(state_.Start(Context(), pool_));
  EXPECT_EQ(pool_->limit_asked, 64);
  // The crawl has reported itself running (with no start time of its own) and is held.
  ASSERT_TRUE(Eventually([&] { return crawls_.started() == 1; }));
  const NetworkCensusSnapshot running = state_.Snapshot();
  EXPECT_EQ(running.Status, kStatusRunning);
  // The start time set by Start must survive a progress report that carries none.
  EXPECT_EQ(running.StartedAt, kStart);
  EXPECT_EQ(running.Seeds, 1);
  EXPECT_EQ(running.CooldownSeconds, 300);
  // The cooldown has 300 seconds left here as well, so this also fixes the order of the checks: a
  // running crawl is reported before the cooldown.
  EXPECT_EQ(state_.Start(Context(), pool_).error().message(), "network census is already running");

  crawls_.release();
  ASSERT_TRUE(Eventually([&] { return ended(); }));
  // The cooldown counts from the accepted start, not from the end of the crawl: 300s - 252s leaves
  // 48s.
  clock_.Advance(4min + 12s);
  EXPECT_EQ(state_.Start(Context(), pool_).error().message(),
            "network census can run again in about 48s");
  EXPECT_EQ(state_.Snapshot().CooldownSeconds, 48);
  clock_.Advance(47s + 999ms);
  EXPECT_EQ(state_.Snapshot().CooldownSeconds, 1);  // rounded up
  // Exactly 5 minutes after the start the cooldown is over, so the limit itself is already
  // allowed.
  clock_.Advance(1ms);
  EXPECT_EQ(state_.Snapshot().CooldownSeconds, 0);
  EXPECT_TRUE(state_.Start(Context(), pool_));
  EXPECT_EQ(crawls_.cfg(), DefaultConfig());
}

TEST_F(CensusStateTest, ThePingSampleFillsItsCountersAndItsErrorSurvivesTheCrawl) {
  pool_->sample = {.PingsSent = 3,
                   .PongReports = 7,
                   .Files = 1200,
                   .SharedKiB = 5,
                   .IPv4Reports = 6,
                   .IPv6Reports = 1,
                   .Err = Error("send to 198.51.100.2:6346: broken pipe")};
  crawl(finished(10, 2, kStart + 5min));
  NetworkCensusSnapshot s = state_.Snapshot();
  EXPECT_EQ(s.Status, kStatusComplete);
  EXPECT_EQ(s.CrawlerPingsSent, 3);
  EXPECT_EQ(s.PongReports, 7);
  EXPECT_EQ(s.ReportedSharedFiles, 1200u);
  // The pool reports KiB and the snapshot holds bytes: 5 KiB become 5120.
  EXPECT_EQ(s.ReportedSharedBytes, 5u * 1024);
  EXPECT_EQ(s.PongIPv4Reports, 6);
  EXPECT_EQ(s.PongIPv6Reports, 1);
  // The scripted crawl has no error of its own, so its final result must not wipe the one left by
  // the ping sample.
  EXPECT_EQ(s.LastError, "crawler PING sample: send to 198.51.100.2:6346: broken pipe");
  EXPECT_EQ(pool_->ping_wait, 2500ms);
  EXPECT_TRUE(pool_->ping_deadline);

  // A sample that only ran out of time is no error; the next crawl starts clean.
  pool_->sample = {.PingsSent = 1, .Err = ErrDeadlineExceeded()};
  CrawlResult failed = finished(0, 0, kStart + 10min);
  failed.LastError = "no probed host returned crawler Peers/Leaves headers";
  crawl(failed);
  s = state_.Snapshot();
  EXPECT_EQ(s.CrawlerPingsSent, 1);
  // The 7 pongs of the first sample are gone: counters are replaced for each crawl, not added up.
  EXPECT_EQ(s.PongReports, 0);
  EXPECT_EQ(s.LastError, "no probed host returned crawler Peers/Leaves headers");
}

TEST_F(CensusStateTest, CancelEndsTheCrawlAndTheStateWaitsForItsThread) {
  crawls_.hold();
  ASSERT_TRUE(state_.Start(Context(), pool_));
  ASSERT_TRUE(Eventually([&] { return crawls_.started() == 1; }));
  state_.Cancel();
  ASSERT_TRUE(Eventually([&] { return ended(); }));
  EXPECT_EQ(state_.Snapshot().Status, kStatusCancelled);
  EXPECT_EQ(state_.Snapshot().LastError, "context canceled");

  // Destroyed mid-crawl: the crawl is cancelled and its thread joined, and it lets go of
  // the pool.
  {
    FakeClock clock(kStart);
    ScriptedCrawls crawls;
    crawls.hold();
    // Declared after the clock and the script so that it is destroyed first, while its crawl
    // thread can still use both.
    NetworkCensusState state(DefaultConfig(), clock, crawls.func());
    ASSERT_TRUE(state.Start(Context(), pool_));
    ASSERT_TRUE(Eventually([&] { return crawls.started() == 1; }));
    // One reference is the fixture's, the other is held for the crawl, so the pool would outlive a
    // caller that dropped it mid-crawl.
    EXPECT_EQ(pool_.use_count(), 2);
  }
  EXPECT_EQ(pool_.use_count(), 1);
}

TEST_F(CensusStateTest, OnlyUsableCrawlsMakeTheLocalEstimate) {
  // Shown, never remembered: no nodes; heavily throttled (10 responders, 5 refusals).
  crawl(finished(0, 0, kStart + 5min));
  EXPECT_EQ(state_.Snapshot().Status, kStatusComplete);
  EXPECT_FALSE(state_.EndpointEstimate(clock_.Now(), true).Available);
  CrawlResult throttled = finished(500, 20, kStart + 10min);
  throttled.HostsResponded = 10;
  // Twice 5 refusals reaches the 10 responders, so the crawl is throttled; with 4 refusals below,
  // 8 stays under 10 and the same counts are remembered.
  throttled.ProbeNon200Responses = 5;
  crawl(throttled);
  EXPECT_EQ(state_.Snapshot().NodesObserved, 500);
  EXPECT_FALSE(state_.StableSnapshot(clock_.Now()));
  EXPECT_FALSE(state_.EndpointEstimate(clock_.Now(), true).Available);
  throttled.ProbeNon200Responses = 4;
  throttled.CompletedAt = kStart + 15min;
  crawl(throttled);
  EXPECT_EQ(state_.EndpointEstimate(clock_.Now(), true).Nodes, 500);

  // Of equal counts the later crawl, else the larger however old, while fresh.
  crawl(finished(900, 30, kStart + 19min));
  crawl(finished(900, 31, kStart + 20min));
  auto best = state_.StableSnapshot(kStart + 20min);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->UltrapeersObserved, 31);
  crawl(finished(901, 30, kStart + 21min));
  crawl(finished(900, 32, kStart + 25min));
  // The 901-node crawl wins although the 900-node one ended 4 minutes later: size comes first, and
  // time only breaks ties.
  EXPECT_EQ(state_.EndpointEstimate(kStart + 25min, true),
            (NetworkEndpointEstimate{true, 901, kStart + 21min, "local", 1}));
  EXPECT_EQ(state_.EndpointEstimate(kStart + 36min, true).Nodes, 901);  // 15 minutes old
  // One second past its 15 minutes the larger crawl drops out, and the 900 nodes seen at kStart +
  // 25min take over until they expire in turn.
  EXPECT_EQ(state_.EndpointEstimate(kStart + 36min + 1s, true).Nodes, 900);
  EXPECT_FALSE(state_.EndpointEstimate(kStart + 40min + 1s, true).Available);
}

TEST_F(CensusStateTest, APartialCrawlCountsAndACancelledOneDoesNot) {
  crawl(finished(40, 4, kStart + 5min, kStatusPartial));
  EXPECT_EQ(state_.EndpointEstimate(kStart + 5min, true).Nodes, 40);
  // Larger than the partial crawl on purpose: if cancelled crawls were remembered, 80 would win
  // over 40.
  crawl(finished(80, 4, kStart + 10min, kStatusCancelled));
  EXPECT_EQ(state_.EndpointEstimate(kStart + 10min, true).Nodes, 40);
}

TEST_F(CensusStateTest, ALeafTakesTheMedianOfItsUltrapeersReports) {
  const Time now = kStart;
  auto report = [&](std::string_view peer, std::uint32_t nodes, Time at, Time received) {
    return state_.ObserveRemoteEstimate(peer, {nodes, at}, received);
  };
  ASSERT_TRUE(report("198.51.100.1:6346", 100, now - 1min, now));
  ASSERT_TRUE(report("198.51.100.2:6346", 300, now - 2min, now));
  ASSERT_TRUE(report(" 198.51.100.3:6346 ", 200, now - 3min, now));
  // The observation time of the median is that of the newest report, not of the report that
  // supplied the 200.
  EXPECT_EQ(state_.EndpointEstimate(now, false),
            (NetworkEndpointEstimate{true, 200, now - 1min, "marlix-ultrapeer", 3}));
  ASSERT_TRUE(report("198.51.100.3:6346", 1000, now - 3min, now));  // same time replaces
  ASSERT_TRUE(report("198.51.100.4:6346", 200, now - 3min, now));
  // An even count averages the middle two: (200 + 300) / 2. It also shows that the padded address
  // above was trimmed: as a separate peer it would leave 100 200 200 300 1000, with a median of
  // 200.
  EXPECT_EQ(state_.EndpointEstimate(now, false).Nodes, 250);  // 100 200 300 1000

  // Reports held over 15 minutes go; the leaf falls back to its own crawl, else nothing.
  EXPECT_FALSE(state_.EndpointEstimate(now + 15min + 1s, false).Available);
  crawl(finished(77, 7, kStart + 8min));
  ASSERT_TRUE(report("198.51.100.1:6346", 100, kStart + 5min, kStart + 5min));
  EXPECT_EQ(state_.EndpointEstimate(kStart + 9min, false).Source, "marlix-ultrapeer");
  // At 21 minutes the report is 16 minutes old and gone, while the crawl is 13 minutes old and
  // still usable.
  EXPECT_EQ(state_.EndpointEstimate(kStart + 21min, false),
            (NetworkEndpointEstimate{true, 77, kStart + 8min, "local", 1}));
  // A leaf gets no local topology.
  EXPECT_FALSE(state_.TopologyEstimate(kStart + 9min, false).Available);
  EXPECT_EQ(state_.TopologyEstimate(kStart + 9min, true),
            (NetworkTopologyEstimate{true, 7, 70, kStart + 8min, "local"}));
}

TEST_F(CensusStateTest, RemoteReportsAreRefusedWhenImplausibleOrOlder) {
  struct Case {
    const char* name;
    std::string peer;
    std::uint32_t nodes;
    Time at;
    bool accepted;
  };
  // The rows share one state, so their order matters. The refused report 3 minutes ahead must not
  // be stored, or the next row would be older than it; the accepted maximum is what makes the
  // report one second older fail.
  const Case cases[] = {
      {"3 minutes ahead", "198.51.100.1:6346", 100, kStart + 3min, false},
      {"2 minutes ahead", "198.51.100.1:6346", 100, kStart + 2min, true},
      {"16 minutes old", "198.51.100.2:6346", 100, kStart - 16min, false},
      {"no nodes", "198.51.100.2:6346", 0, kStart, false},
      {"too many", "198.51.100.2:6346", 100'000'001, kStart, false},
      {"the most", "198.51.100.2:6346", 100'000'000, kStart, true},
      {"older than stored", "198.51.100.2:6346", 100, kStart - 1s, false},
      {"no peer", "  ", 100, kStart, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state_.ObserveRemoteEstimate(c.peer, {c.nodes, c.at}, kStart), c.accepted) << c.name;
  }
  EXPECT_FALSE(state_.ObserveRemoteTopology("198.51.100.1:6346", {0, 10, kStart}, kStart));
  // The limit applies to the sum: 1 + 100,000,000 is one too many, while 1 + 99,999,999 just fits.
  EXPECT_FALSE(state_.ObserveRemoteTopology("198.51.100.1:6346", {1, 100'000'000, kStart}, kStart));
  // This peer already has an estimate dated 2 minutes ahead, yet a topology dated kStart is
  // accepted: age is compared only within the same kind of report.
  EXPECT_TRUE(state_.ObserveRemoteTopology("198.51.100.1:6346", {1, 99'999'999, kStart}, kStart));
  EXPECT_FALSE(state_.ObserveRemoteTopology("198.51.100.1:6346", {5, 10, kStart - 1s}, kStart));
}

TEST_F(CensusStateTest, TheLatestRemoteTopologyWinsWhole) {
  ASSERT_TRUE(state_.ObserveRemoteTopology("198.51.100.9:6346", {10, 100, kStart - 1min}, kStart));
  ASSERT_TRUE(state_.ObserveRemoteTopology("198.51.100.5:6346", {20, 200, kStart - 2min}, kStart));
  // Both counts come from one report, with no median, so the split stays one that a peer really
  // sent.
  EXPECT_EQ(state_.TopologyEstimate(kStart, false),
            (NetworkTopologyEstimate{true, 10, 100, kStart - 1min, "marlix-ultrapeer"}));
  // Equal observation times: the later reception, then the peer first in text order.
  ASSERT_TRUE(
      state_.ObserveRemoteTopology("198.51.100.7:6346", {30, 300, kStart - 1min}, kStart + 1s));
  EXPECT_EQ(state_.TopologyEstimate(kStart + 1s, false).Ultrapeers, 30);
  ASSERT_TRUE(
      state_.ObserveRemoteTopology("198.51.100.6:6346", {40, 400, kStart - 1min}, kStart + 1s));
  // Peers 6 and 7 tie on both times, so the address decides and 6 comes before 7.
  EXPECT_EQ(state_.TopologyEstimate(kStart + 1s, false).Ultrapeers, 40);
}

TEST_F(CensusStateTest, AnUltrapeerPrefersAFreshExchangeConsensus) {
  crawl(finished(500, 25, kStart + 10min));
  const Time set_at = kStart + 6min;
  // Observed 30 seconds before it is stored; the estimates below carry set_at instead, so their 15
  // minutes run from the storing.
  const CensusExchangeConsensusResult consensus{1000, 50, 950, set_at - 30s, 3};
  ASSERT_TRUE(state_.SetExchangeConsensus(consensus, set_at));
  EXPECT_EQ(state_.EndpointEstimate(set_at + 14min, true),
            (NetworkEndpointEstimate{true, 1000, set_at, "marlix-exchange", 3}));
  EXPECT_EQ(state_.TopologyEstimate(set_at + 14min, true),
            (NetworkTopologyEstimate{true, 50, 950, set_at, "marlix-exchange"}));
  // A leaf never looks at it.
  EXPECT_EQ(state_.EndpointEstimate(set_at + 14min, false).Source, "local");
  // Stale: both records go, and the local crawl answers.
  EXPECT_EQ(state_.TopologyEstimate(set_at + 16min, true),
            (NetworkTopologyEstimate{true, 25, 475, kStart + 10min, "local"}));
  // The crawl is 12 minutes old at this point, so it can still stand in for the expired consensus.
  EXPECT_EQ(state_.EndpointEstimate(set_at + 16min, true),
            (NetworkEndpointEstimate{true, 500, kStart + 10min, "local", 1}));

  // Apart from the first row, which also lacks ultrapeers, each row breaks a single rule, so a
  // dropped check shows up under its own name.
  const struct {
    const char* name;
    CensusExchangeConsensusResult r;
  } refused[] = {
      {"no nodes", {0, 0, 0, set_at, 1}},
      {"no ultrapeers", {10, 0, 10, set_at, 1}},
      {"counts do not add up", {10, 2, 7, set_at, 1}},
      {"no contributors", {10, 2, 8, set_at, 0}},
      {"stale", {10, 2, 8, set_at - 16min, 1}},
  };
  for (const auto& c : refused) EXPECT_FALSE(state_.SetExchangeConsensus(c.r, set_at)) << c.name;
}

TEST(CensusSnapshotJSON, KeysInOrderWithEmptyTextsLeftOut) {
  NetworkCensusSnapshot s;
  s.Status = "complete";
  s.NodesObserved = 12;
  s.ReportedSharedBytes = 2048;
  JsonWriter w;
  WriteNetworkCensusSnapshot(w, s);
  // Compares the whole text, so a renamed, moved or added key fails here. Unset times are written
  // as year 1 rather than left out; only the empty texts are missing.
  EXPECT_EQ(w.str(),
            R"({"status":"complete","started_at":"0001-01-01T00:00:00Z",)"
            R"("completed_at":"0001-01-01T00:00:00Z","seeds":0,"probes_attempted":0,)"
            R"("hosts_responded":0,"crawler_responses":0,"ultrapeers_observed":0,)"
            R"("leaves_observed":0,"nodes_observed":12,"ipv4_observed":0,"ipv6_observed":0,)"
            R"("probe_dial_failures":0,"probe_io_failures":0,"probe_protocol_failures":0,)"
            R"("probe_non_200_responses":0,"probe_missing_crawler_headers":0,)"
            R"("probe_593_responses":0,"probe_593_with_headers":0,"probe_593_peers_headers":0,)"
            R"("probe_593_leaves_headers":0,"probe_593_peer_entries":0,)"
            R"("probe_593_leaf_entries":0,"limited":false,"crawler_pings_sent":0,)"
            R"("pong_reports":0,"reported_shared_files":0,"reported_shared_bytes":2048,)"
            R"("pong_ipv4_reports":0,"pong_ipv6_reports":0,"cooldown_seconds":0})");
  s.ProbeNon200StatusSummary = "503=2";
  // The limited flag stays false: the reason is written because its text is not empty, whatever
  // the flag says.
  s.LimitReason = "probe safety limit reached";
  s.LastError = "x";
  w.Take();
  WriteNetworkCensusSnapshot(w, s);
  // The neighbouring keys are part of the searched text, so the position of the optional key is
  // checked as well as its presence.
  EXPECT_NE(
      w.str().find(
          R"("probe_missing_crawler_headers":0,"probe_non_200_status_summary":"503=2","probe_593_responses")"),
      std::string::npos);
  EXPECT_NE(w.str().find(R"("limited":false,"limit_reason":"probe safety limit reached")"),
            std::string::npos);
  // The closing brace in the searched text pins last_error as the final key.
  EXPECT_NE(w.str().find(R"("cooldown_seconds":0,"last_error":"x"})"), std::string::npos);
}

}  // namespace
}  // namespace marlix::census
