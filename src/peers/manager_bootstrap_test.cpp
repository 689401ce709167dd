// Host-cache requests, outage reconnect waves and refill failures, on a FakeClock.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "peers/detail/pool.h"
#include "peers/manager.h"
#include "peers/pool_policy_testing.h"
#include "peers/pool_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::hostCacheAnswer;
using testing::liveSession;
using testing::Nanos;
using testing::PolicyPool;
using testing::putSession;
using testing::RunningPool;
using testing::StepDriver;
using testing::TestConfig;

using Strings = std::vector<std::string>;

// Fills the table with `n` connected outbound sessions of another client.
void fillTable(PolicyPool& p, int n) {
  // The sessions get 11.0.1.x addresses, apart from the 11.0.0.x hosts the tests put in the store,
  // so a filled table takes no candidate away.
  ManagerTestPeer table = p.table();
  for (int i = 0; i < n; ++i)
    putSession(table, "11.0.1." + std::to_string(i + 1) + ":6346", {.connected_at = p.now()});
}

// ---- The back-off and the source labels ----

TEST(BootstrapBackoffTest, DoublesFromTheMinimumUpToTheMaximum) {
  constexpr Duration kMax = Duration::max();
  struct Case {
    Duration min, max;
    int k;
    Duration want;
  };
  // With 15 s and 600 s, five doublings give 15 * 32 = 480 s and a sixth would give 960 s, which
  // the maximum cuts to 600 s. The rows near Duration::max() catch a plain multiplication that
  // wraps: kMax / 4 doubled three times would be about twice kMax, while doubled once it still
  // fits.
  const Case cases[] = {
      {15s, 600s, 0, 15s},
      {15s, 600s, 1, 30s},
      {15s, 600s, 2, 60s},
      {15s, 600s, 3, 120s},
      {15s, 600s, 4, 240s},
      {15s, 600s, 5, 480s},
      {15s, 600s, 6, 600s},
      {15s, 600s, 7, 600s},
      {15s, 600s, -3, 15s},
      {15s, 600s, 1000, 600s},
      // At most 16 doublings, however many failures.
      {1ns, 1h, 16, 65536ns},
      {1ns, 1h, 17, 65536ns},
      // A product that does not fit is the maximum.
      {kMax / 4, kMax, 3, kMax},
      {kMax / 4, kMax, 1, kMax / 4 * 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bootstrapBackoff(c.min, c.max, c.k), c.want)
        << c.min.count() << " " << c.max.count() << " k=" << c.k;
  }
}

TEST(BootstrapSourceLabelTest, ByTheScheme) {
  // The scheme has to be complete: "udp:/" with its missing slash falls to the general label, just
  // as an unknown scheme and an empty URL do.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"udp://udp-cache.test:6346", "udp-host-cache"},
      {"http://cache.test/gwc", "global-host-cache"},
      {"https://cache.test/list", "global-host-cache"},
      {"ftp://cache.test/", "bootstrap"},
      {"udp:/", "bootstrap"},
      {"", "bootstrap"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(bootstrapSourceLabel(url), want) << url;
}

// ---- Deciding and handling requests ----

TEST(BootstrapScheduleTest, FailedRequestsWaitOnTheLadderAndASuccessResetsIt) {
  // The last argument turns host caches on. No answer is queued at the source, so each request
  // fails until one is.
  PolicyPool p({}, TestConfig(), true);
  ASSERT_TRUE(p.ok());
  StepDriver d(p.m());
  auto policy = p.policy();

  ASSERT_TRUE(d.BootstrapPass()) << "an empty store asks at once";
  // Each turn checks the wait set by the request before it: n failures give 15 s * 2^(n-1), so the
  // seventh would give 960 s and is held at 600 s. Stopping one second short first shows that an
  // early pass makes no request and leaves the planned time where it was.
  for (Duration wait : {15s, 30s, 60s, 120s, 240s, 480s, 600s, 600s}) {
    EXPECT_EQ(policy.NextBootstrap(), p.now() + wait);
    p.clock().Advance(wait - 1s);
    EXPECT_FALSE(d.BootstrapPass()) << "before the back-off of " << wait.count();
    p.clock().Advance(1s);
    EXPECT_TRUE(d.BootstrapPass()) << "at the back-off of " << wait.count();
  }
  // One request came before the loop and one in each of its eight turns; the early passes never
  // reached the source.
  EXPECT_EQ(p.source().Calls(), 9);
  Snapshot s = p.m().Summary();
  EXPECT_EQ(s.BootstrapAttempts, 9u);
  EXPECT_EQ(s.BootstrapSuccesses, 0u);
  EXPECT_FALSE(s.BootstrapInFlight);
  EXPECT_EQ(s.LastBootstrapAt, p.now());
  EXPECT_EQ(s.LastBootstrapError, "no host cache answered");
  auto failed = p.fx().LogLines("bootstrap request failed");
  ASSERT_EQ(failed.size(), 9u);
  EXPECT_NE(failed[0].find("\"error\":\"no host cache answered\",\"retry_in\":" + Nanos(15s)),
            std::string::npos)
      << failed[0];

  // A success (whose only host the store refuses, so the store stays empty) clears the
  // error and the count: the next failure waits the minimum again.
  p.source().Answer(hostCacheAnswer("http://cache.test/gwc", {"10.0.0.1:6346"}));
  p.clock().Advance(600s);
  ASSERT_TRUE(d.BootstrapPass());
  EXPECT_EQ(p.m().Summary().LastBootstrapError, "");
  EXPECT_EQ(policy.NextBootstrap(), p.now() + 15s);
  // The queued answer is used up, so the next request fails again. Its wait of 15 s, not 600 s,
  // shows that the success reset the count.
  p.clock().Advance(15s);
  ASSERT_TRUE(d.BootstrapPass());
  EXPECT_EQ(policy.NextBootstrap(), p.now() + 15s);
}

TEST(BootstrapScheduleTest, AFullLeafRefreshesHourlyFromTheEndOfTheLastRequest) {
  struct Case {
    bool ultrapeer;
    int target;
    std::vector<Duration> want_starts;  // after the start of the timeline
  };
  // Each request takes 20 s; the next refresh is due an hour after the previous one ended.
  const Case cases[] = {
      {false, 1, {0s, 1h + 20s, 2h + 40s}},
      {true, 32, {}},
  };
  // The leaf's schedule in numbers: the request at 0 s ends at 20 s, so the next is due at 1 h +
  // 20 s; that one ends at 1 h + 40 s, which puts the third at 2 h + 40 s. A fourth would fall
  // past the three hours. The full ultrapeer makes no request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ultrapeer ? "ultrapeer" : "leaf");
    ManagerConfig cfg = TestConfig();
    cfg.ActAsUltrapeer = c.ultrapeer;
    cfg.Target = c.target;
    // A host in the store and a table filled to the target leave no shortage to ask for, so a
    // request here has to come from the hourly refresh.
    PolicyPool p({"11.0.0.100:6346"}, cfg, true, 20s);
    ASSERT_TRUE(p.ok());
    p.source().AlwaysAnswer(hostCacheAnswer("https://cache.test/gwc", {"11.0.0.101:6346"}));
    fillTable(p, c.target);
    StepDriver d(p.m());

    const Time start = p.now();
    std::vector<Duration> starts;
    while (p.now() < start + 3h) {
      // Read before the pass, because a request moves the clock by its own 20 s.
      const Time at = p.now();
      if (d.BootstrapPass()) starts.push_back(at - start);
      p.clock().Advance(10s);
    }
    EXPECT_EQ(starts, c.want_starts);
    for (const std::string& line : p.fx().LogLines("bootstrap request started"))
      EXPECT_NE(line.find("\"maintenance_refresh\":true"), std::string::npos) << line;
  }
}

TEST(BootstrapScheduleTest, ADualStackPoolAsksForAnIPv6Seed) {
  struct Case {
    std::string name;
    std::string mode;
    bool full_table;
    Strings answer;
    bool want_request;
    Duration want_wait;  // when a request was made
    bool want_still_missing;
  };
  // A full dual-stack pool asks again after an hour while no IPv6 host has turned up. Below the
  // target the 15 s minimum holds even with IPv6 missing, since the pool still needs peers. An
  // ipv4 pool with a host to dial makes no request, though its table is empty.
  const Case cases[] = {
      // The maintenance refresh is due too on the first pass; the IPv6 wait is what follows.
      {"dual, full, no IPv6 in the answer", "dual", true, {"11.0.3.1:6346"}, true, 1h, true},
      {"dual, full, an IPv6 host", "dual", true, {"[2600::7]:6346"}, true, 15s, false},
      {"dual, short of the target", "dual", false, {"11.0.3.1:6346"}, true, 15s, true},
      {"ipv4 with a candidate in the store", "ipv4", false, {}, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerConfig cfg = TestConfig();
    cfg.NetworkMode = c.mode;
    PolicyPool p({"11.0.0.100:6346"}, cfg, true);
    ASSERT_TRUE(p.ok());
    p.source().AlwaysAnswer(hostCacheAnswer("https://cache.test/gwc", c.answer));
    if (c.full_table) fillTable(p, 1);
    StepDriver d(p.m());

    ASSERT_EQ(d.BootstrapPass(), c.want_request);
    if (!c.want_request) continue;
    EXPECT_TRUE(d.LastOutcome());
    EXPECT_EQ(p.policy().NextBootstrap(), p.now() + c.want_wait);
    auto started = p.fx().LogLines("bootstrap request started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find("\"ipv6_seed_needed\":true"), std::string::npos) << started[0];
    auto done = p.fx().LogLines("bootstrap request completed");
    ASSERT_EQ(done.size(), 1u);
    const std::string want =
        "\"next_allowed_in\":" + Nanos(c.want_wait) +
        ",\"ipv6_seed_still_missing\":" + (c.want_still_missing ? "true" : "false") +
        ",\"target_satisfied\":" + (c.full_table ? "true" : "false");
    EXPECT_NE(done[0].find(want), std::string::npos) << done[0];
  }
}

TEST(BootstrapOutcomeTest, AnswersAreStoredUnderTheirSourceLabel) {
  struct Case {
    std::string url;
    std::string primary_error;
    std::string want_source;
  };
  const Case cases[] = {
      {"https://cache.test/gwc", "", "global-host-cache"},
      {"udp://udp-cache.test:6346", "http: every cache failed", "udp-host-cache"},
      {"cache.test", "", "bootstrap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    PolicyPool p({}, TestConfig(), true);
    ASSERT_TRUE(p.ok());
    BootstrapResult answer = hostCacheAnswer(c.url, {"11.0.3.1:6346", "11.0.3.2:6346"});
    // More raw lines than hosts, so the log cannot pass by printing the host count twice.
    answer.RawLines = 7;
    answer.PrimaryError = c.primary_error;
    p.source().Answer(answer);
    // An outage wave under way: addresses from a host cache start a fresh one.
    p.table().SetOutage("11.0.0.9:6346", 2);
    StepDriver d(p.m());

    ASSERT_TRUE(d.BootstrapPass());
    ASSERT_TRUE(d.LastOutcome());
    for (const std::string a : {"11.0.3.1:6346", "11.0.3.2:6346"}) {
      auto r = p.fx().StoreRecord(a);
      ASSERT_TRUE(r) << a;
      EXPECT_EQ(r->Source, c.want_source) << a;
    }
    EXPECT_EQ(p.policy().OutageFailures(), 0);
    EXPECT_TRUE(p.policy().OutageAttempted().empty());
    Snapshot s = p.m().Summary();
    EXPECT_EQ(s.BootstrapSuccesses, 1u);
    EXPECT_EQ(s.BootstrapCandidates, 2u);
    auto done = p.fx().LogLines("bootstrap request completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("\"url\":\"" + c.url +
                           "\",\"raw_lines\":7,\"candidates\":2,\"new_candidates\":2"),
              std::string::npos)
        << done[0];
    // With an empty primary error this looks for an empty fallback_reason, so a log line that
    // wrote these fields without a fallback would fail the check below.
    const bool fallback =
        done[0].find("\"fallback_from\":\"http-bootstrap\",\"fallback_reason\":\"" +
                     c.primary_error + "\"") != std::string::npos;
    EXPECT_EQ(fallback, !c.primary_error.empty()) << done[0];
  }
}

TEST(BootstrapOutcomeTest, AFailureDuringShutdownLeavesTheScheduleAlone) {
  PolicyPool p({}, TestConfig(), true);
  ASSERT_TRUE(p.ok());
  auto policy = p.policy();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ASSERT_TRUE(policy.HandleBootstrapOutcome(ctx, bootstrapOutcome{Fail("context canceled")}));
  // No back-off is planned, and no error is shown or logged for a request that the shutdown cut
  // short; the time of the request is still recorded.
  EXPECT_TRUE(IsZero(policy.NextBootstrap()));
  Snapshot s = p.m().Summary();
  EXPECT_EQ(s.LastBootstrapError, "");
  EXPECT_EQ(s.LastBootstrapAt, p.now());
  EXPECT_TRUE(p.fx().LogLines("bootstrap request failed").empty());
}

// A disk that refuses the store's file costs the file, not the network: the pool keeps
// running on the hosts it learned and shows why the file is behind.
TEST(BootstrapOutcomeTest, AStoreThatCannotWriteKeepsThePoolRunningAndShowsWhy) {
  PolicyPool p({}, TestConfig(), true);
  ASSERT_TRUE(p.ok());
  p.source().AlwaysAnswer(hostCacheAnswer("https://cache.test/gwc", {"11.0.3.1:6346"}));
  // The store's folder becomes a plain file: no write can create it.
  const std::filesystem::path dir = p.fx().dir().path();
  // The folder has to go before a plain file can take its path. A file in the way blocks the write
  // even for a root user, whom file permissions would not stop.
  std::filesystem::remove_all(dir);
  testing::writeFile(dir, "not a folder");

  RunningPool run(p.m());
  ASSERT_TRUE(Eventually([&] { return p.fx().StoreRecord("11.0.3.1:6346").has_value(); }));
  // An explicit flush makes the write error appear now, so the snapshot below need not wait for a
  // write of the store's own.
  auto flushed = p.fx().store()->Flush();
  ASSERT_FALSE(flushed);
  const Snapshot s = p.m().Summary();
  EXPECT_TRUE(s.PeerStoreWriteError.starts_with("create peer store directory: "))
      << s.PeerStoreWriteError;
  EXPECT_FALSE(IsZero(s.PeerStoreWriteErrorAt));
  EXPECT_EQ(s.KnownPeers, 1);
  EXPECT_FALSE(run.Finished());

  // The file still cannot be written at the stop; that failure is logged once and does not turn
  // the stop into an error.
  Result<> got = run.Stop();
  EXPECT_TRUE(got) << got.error().message();
  EXPECT_EQ(p.fx().LogLines("peer store could not be written at stop").size(), 1u);
}

// ---- Refill failures ----

TEST(RefillFailureTest, OnlyHostsThatFailedBeforeTheirHandshakeWithHostCaches) {
  struct Case {
    bool host_caches;
    bool handshake_accepted;
    std::string address;
    bool want;
  };
  // A host is remembered when three things hold together: host caches are on, the handshake was
  // not accepted and the address is not blank. Each later row breaks one of them.
  const Case cases[] = {
      {true, false, "11.0.0.1:6346", true},
      {true, true, "11.0.0.1:6346", false},
      {true, false, " \t", false},
      {false, false, "11.0.0.1:6346", false},
  };
  for (const Case& c : cases) {
    PolicyPool p({}, TestConfig(), c.host_caches);
    ASSERT_TRUE(p.ok());
    p.policy().RememberRefillFailure(c.address, c.handshake_accepted);
    EXPECT_EQ(p.policy().RefillFailed(), c.want ? Strings{c.address} : Strings{})
        << c.host_caches << c.handshake_accepted << "'" << c.address << "'";
  }
}

TEST(RefillFailureTest, FailedHostsWaitUntilThePoolReachesItsOutboundTarget) {
  ManagerConfig cfg = TestConfig();
  cfg.Target = 2;
  PolicyPool p({"11.0.0.1:6346", "11.0.0.2:6346"}, cfg, true);
  ASSERT_TRUE(p.ok());
  auto policy = p.policy();
  policy.RememberRefillFailure("11.0.0.1:6346", false);
  policy.SetRefillMisses(2);

  // Both hosts are in the store and both slots are free; the failed one is left out and stays
  // remembered, because the pool is still below its target.
  EXPECT_EQ(testing::addressesOf(policy.FillList()), Strings{"11.0.0.2:6346"});
  EXPECT_EQ(policy.RefillFailed(), Strings{"11.0.0.1:6346"});

  fillTable(p, 2);
  // Called for its effect: with 2 of 2 sessions in place, the fill drops the remembered failures
  // and the misses.
  policy.FillList();
  EXPECT_TRUE(policy.RefillFailed().empty());
  EXPECT_EQ(policy.RefillMisses(), 0);
}

TEST(RefillFailureTest, RequestsThatBringNothingNewBackOff) {
  PolicyPool p({"11.0.0.1:6346"}, TestConfig(), true);
  ASSERT_TRUE(p.ok());
  auto policy = p.policy();
  policy.RememberRefillFailure("11.0.0.1:6346", false);
  for (int i = 0; i < 3; ++i)
    p.source().Answer(hostCacheAnswer("http://cache.test/gwc", {"11.0.0.1:6346"}));
  p.source().Answer(hostCacheAnswer("http://cache.test/gwc", {"11.0.0.1:6346", "11.0.0.3:6346"}));
  StepDriver d(p.m());

  // The store's only host failed and is held back, so the pool asks; the answer is that
  // same host again.
  int misses = 0;
  // The wait grows with the misses, 15 s * 2^(misses-1), so 1, 2 and 3 misses give 15, 30 and 60
  // s. The requests succeed, yet answers without a new host must not bring the pool back every 15
  // s.
  for (Duration wait : {15s, 30s, 60s}) {
    ASSERT_TRUE(d.BootstrapPass());
    EXPECT_EQ(policy.NextBootstrap(), p.now() + wait);
    EXPECT_EQ(policy.RefillMisses(), ++misses);
    p.clock().Advance(wait);
  }
  // Without the new host, this fourth request would have been the fourth miss and set a wait of
  // 120 s.
  ASSERT_TRUE(d.BootstrapPass());
  EXPECT_EQ(policy.RefillMisses(), 0) << "a new host ends the misses";
  EXPECT_EQ(policy.NextBootstrap(), p.now() + 15s);
}

TEST(RefillFailureTest, AnExhaustedFillPullsTheNextRequestForward) {
  struct Case {
    std::string name;
    int misses;
    std::optional<Duration> next;  // from now; none: unset
    bool in_flight;
    std::optional<Duration> want_next;
    bool want_log;
  };
  // An exhausted fill moves the next request to 15 s from now if none is planned or it is planned
  // later. It does not delay an earlier one: 10 s stays 10 s. A running back-off of 40 s and a
  // request in flight are left as they are, and without a move nothing is logged.
  const Case cases[] = {
      {"nothing planned", 0, std::nullopt, false, 15s, true},
      {"planned later", 0, 1h, false, 15s, true},
      {"due by then anyway", 0, 10s, false, 10s, false},
      {"the misses' back-off runs", 1, 40s, false, 40s, false},
      {"a request in flight", 0, 1h, true, 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyPool p({"11.0.0.1:6346"}, TestConfig(), true);
    ASSERT_TRUE(p.ok());
    auto policy = p.policy();
    // The store's single host is held back, which leaves the fill with no candidate.
    policy.RememberRefillFailure("11.0.0.1:6346", false);
    const Time t = p.now();
    policy.SetRefillMisses(c.misses);
    policy.SetNextBootstrap(c.next ? t + *c.next : kZeroTime);
    policy.SetBootstrapInFlight(c.in_flight);
    EXPECT_TRUE(policy.FillList().empty());
    EXPECT_EQ(policy.NextBootstrap(), c.want_next ? t + *c.want_next : kZeroTime);
    auto lines = p.fx().LogLines("peer refill candidates exhausted; fresh bootstrap scheduled");
    ASSERT_EQ(lines.size(), c.want_log ? 1u : 0u);
    if (c.want_log) {
      EXPECT_NE(lines[0].find("\"retry_in\":" + Nanos(15s)), std::string::npos) << lines[0];
    }
  }
}

// ---- Outage reconnect ----

ManagerConfig outageConfig() {
  ManagerConfig cfg = TestConfig();
  cfg.Target = 2;
  // Every dial of these tests fails: keep the store's 30-minute put-off out of the way.
  cfg.UnprovenFailureLimit = 100;
  return cfg;
}

TEST(OutageReconnectTest, WavesThatFindNothingPauseLongerEachTime) {
  const Strings hosts = {"11.0.0.1:6346", "11.0.0.2:6346"};
  PolicyPool p(hosts, outageConfig(), false);
  ASSERT_TRUE(p.ok());
  auto policy = p.policy();
  StepDriver d(p.m());

  // The pause runs 30, 60 and 120 s and then goes to 300 s instead of 240 s, where it stays.
  for (Duration pause : {30s, 60s, 120s, 300s, 300s}) {
    SCOPED_TRACE(pause.count());
    EXPECT_EQ(d.FillAndSettle(), hosts) << "one dial per host and wave";
    // The first fill dialled both hosts; this second one finds no host left in the wave, which
    // ends it, sets the pause and clears the dialled hosts for the next wave.
    EXPECT_TRUE(d.FillAndSettle().empty());
    EXPECT_EQ(policy.NextOutageDial(), p.now() + pause);
    EXPECT_TRUE(policy.OutageAttempted().empty());
    p.clock().Advance(pause - 1s);
    EXPECT_TRUE(d.FillAndSettle().empty()) << "paused";
    p.clock().Advance(1s);
  }
  auto lines = p.fx().LogLines("all reconnect candidates failed; outage wave paused");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[3].find("\"retry_in\":" + Nanos(300s)), std::string::npos) << lines[3];
}

TEST(OutageReconnectTest, AManualUltrapeerStartsAFreshWaveAtOnce) {
  PolicyPool p({"11.0.0.1:6346", "11.0.0.2:6346"}, outageConfig(), false);
  ASSERT_TRUE(p.ok());
  auto policy = p.policy();
  StepDriver d(p.m());
  ASSERT_EQ(d.FillAndSettle().size(), 2u);
  ASSERT_TRUE(d.FillAndSettle().empty());
  ASSERT_EQ(policy.NextOutageDial(), p.now() + 30s);
  ASSERT_TRUE(d.FillAndSettle().empty());

  // Adding a host by hand drops the pause and the failure count, so the clock need not move before
  // the next dial.
  ASSERT_TRUE(p.m().AddManualUltrapeer("11.0.0.9:6346"));
  EXPECT_TRUE(IsZero(policy.NextOutageDial()));
  EXPECT_EQ(policy.OutageFailures(), 0);
  // The two failed hosts are still backed off by the store; the user's host goes at once.
  EXPECT_EQ(d.FillAndSettle(), Strings{"11.0.0.9:6346"});
  EXPECT_TRUE(d.FillAndSettle().empty());
  EXPECT_EQ(policy.NextOutageDial(), p.now() + 30s) << "the ladder starts again";
}

TEST(OutageReconnectTest, AWaveDialsEachHostOnceAndEndsWhenNoDialIsLeft) {
  PolicyPool p({"11.0.0.1:6346", "11.0.0.2:6346"}, outageConfig(), false);
  ASSERT_TRUE(p.ok());
  auto policy = p.policy();
  ManagerTestPeer table = p.table();
  // This wave has dialled both: the first failed long enough ago for the store to offer it
  // again, the second is still dialling.
  table.SetOutage("11.0.0.1:6346", 0);
  // Adds to the same wave. The 0 says that no wave has failed yet, so the first pause will be 30
  // s.
  table.SetOutage("11.0.0.2:6346", 0);
  // The reservation is what marks this dial as still under way.
  table.Reserve("11.0.0.2:6346");

  // The first host is on offer but was already dialled in this wave, so the fill leaves it out.
  EXPECT_TRUE(policy.FillList().empty());
  EXPECT_TRUE(IsZero(policy.NextOutageDial())) << "a dial under way may still end the outage";
  policy.Remove("11.0.0.2:6346");
  EXPECT_TRUE(policy.FillList().empty());
  EXPECT_EQ(policy.NextOutageDial(), p.now() + 30s);
}

TEST(OutageReconnectTest, AConnectedSessionEndsTheOutage) {
  PolicyPool p({"11.0.0.1:6346"}, outageConfig(), false);
  ASSERT_TRUE(p.ok());
  ManagerTestPeer table = p.table();
  // The host counts as dialled in this wave, the failure count is 3 and the next dial is an hour
  // off. A single session undoes this on the next fill, and with a target of 2 one slot is left
  // for the host.
  table.SetOutage("11.0.0.1:6346", 3);
  p.policy().SetNextOutageDial(p.now() + 1h);
  putSession(table, "11.0.1.1:6346", {.connected_at = p.now()});

  EXPECT_EQ(testing::addressesOf(p.policy().FillList()), Strings{"11.0.0.1:6346"});
  EXPECT_EQ(p.policy().OutageFailures(), 0);
  EXPECT_TRUE(IsZero(p.policy().NextOutageDial()));
}

}  // namespace
}  // namespace marlix::peers
