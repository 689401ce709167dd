/*
 * Checks the send order, stages, reports, log records and flags word of dynamic and GUESS searches
 * against fake peers. Tests that need a service build one through ModesHarness, start searches on
 * it and compare the returned Report with what the fake and the captured log recorded. Dynamic and
 * broadcast searches that reach a wait go through run(), which moves a fake clock, so their end
 * times can be compared exactly. GUESS searches, and dynamic ones that fail before waiting, call
 * the service directly. Where a test checks stages, its report callback raises the sender's
 * reports_seen, and each recorded send carries that count, which tells the stage it belongs to.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/log_records_testing.h"
#include "base/mutex.h"
#include "gnutella/query.h"
#include "search/service.h"
#include "search/service_testing.h"

namespace marlix::search {
namespace {

using namespace std::chrono_literals;
using testing::BuildHit;
using testing::FakeDynamicSender;
using testing::FakeGUESSClient;
using testing::kSHA1A;

// Host numbers start at 1 while list positions start at 0, so position 7 is host 8. With n = 0 the
// list is empty, which stands for having no proven ultrapeers.
std::vector<std::string> addresses(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("10.0.0." + std::to_string(i) + ":6346");
  return out;
}

// A service whose waits follow `clock`; run() lets the clock move as time would.
struct ModesHarness {
  // The default timeout is ten ticks long, so the two expansions that ten addresses need fit well
  // before the search ends, and later ticks find nobody left to send to.
  explicit ModesHarness(std::uint8_t ttl = 3, Duration timeout = 200ms, Duration tick = 20ms) {
    Config cfg;
    cfg.Timeout = timeout;
    cfg.PeerWait = 1s;
    cfg.TTL = ttl;
    cfg.MinimumPeers = 1;
    cfg.MaximumGroups = 100;
    ServiceOptions options;
    options.dynamic_expand_interval = tick;
    options.clock = &clock;
    service = std::move(New(
                            cfg, Logger(sink), [r = reachable] { return r->load(); }, options)
                            .value());
  }

  // The sink gathers records for the harness's whole life, so a count covers every search run on
  // this harness so far, not just the last one.
  std::vector<nlohmann::json> records(std::string_view msg) const {
    return marlix::testing::LogRecords(*sink, msg);
  }

  // `search` on its own thread while the clock moves to each end of its waits.
  template <class F>
  SearchOutcome run(F search) {
    return testing::RunOnFakeTime(clock, std::move(search));
  }

  // The service keeps a pointer to this clock. Members are destroyed in reverse order, so the
  // clock has to stay declared before the service to outlive it.
  FakeClock clock;
  std::shared_ptr<CaptureLogSink> sink = std::make_shared<CaptureLogSink>();
  // What the service's reachability callback answers.
  std::shared_ptr<std::atomic<bool>> reachable = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Service> service;
};

// The function is called directly here with fixed bytes, because a real search draws its ID at
// random and its first byte can't be chosen.
TEST(DynamicSendOrder, RotatesByTheFirstIDByte) {
  struct Case {
    std::vector<std::string> proven;
    std::vector<std::string> targets;
    std::uint8_t first_byte;
    std::vector<std::string> want;
  };
  const auto ten = addresses(10);
  // Builds an expected order from positions in the ten-address list, counted from 0.
  auto at = [&](std::initializer_list<int> positions) {
    std::vector<std::string> out;
    for (int p : positions) out.push_back(ten[p]);
    return out;
  };
  // For 255, 255 mod 10 = 5, so position 5 leads. In the mixed case 13 mod 2 = 1 turns {7, 1} into
  // {1, 7}, while the proven list is turned by 3 and then loses 1 and 7, which are already in the
  // order. With a single address, 200 mod 1 = 0 leaves it in place.
  const Case cases[] = {
      // 13 mod 10 = 3: the fourth proven address comes first.
      {ten, ten, 13, at({3, 4, 5, 6, 7, 8, 9, 0, 1, 2})},
      {ten, ten, 0, ten},
      {ten, ten, 255, at({5, 6, 7, 8, 9, 0, 1, 2, 3, 4})},
      // Route-table targets first (rotated among themselves), then the other proven ones.
      {ten, at({7, 1}), 13, at({1, 7, 3, 4, 5, 6, 8, 9, 0, 2})},
      {at({0}), at({0}), 200, at({0})},
  };
  for (const Case& c : cases) {
    // The byte is cast to int for the failure message, since a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(dynamicSendOrder(c.proven, c.targets, c.first_byte), c.want)
        << "first byte " << int(c.first_byte);
  }
}

// Ten proven ultrapeers, no route-table targets: a probe of 3 at TTL 1, then 4 and the
// remaining 3 on the next two ticks, then nothing; the configured TTL caps the expansion.
TEST(DynamicSearch, ScheduleFollowsTheSendOrder) {
  struct Case {
    std::uint8_t cfg_ttl;
    int want_max_ttl;
    int want_expand_ttl;
  };
  // A configured TTL of 1 limits the expansion to 1 as well. With 3, the expansion's own cap of 2
  // applies. With 7, the search maximum is first cut to 4 and the expansion again to 2.
  for (const Case c : {Case{1, 1, 1}, Case{3, 3, 2}, Case{7, 4, 2}}) {
    ModesHarness h(c.cfg_ttl);
    FakeDynamicSender sender;
    sender.addresses = addresses(10);
    std::vector<Report> reports;
    auto out = h.run([&] {
      return h.service->RunWithUpdates(Context::Background(), " x ", sender, [&](Report r) {
        ++sender.reports_seen;
        reports.push_back(std::move(r));
      });
    });

    ASSERT_TRUE(out.ok()) << out.error->message();
    EXPECT_TRUE(sender.Broadcasts().empty());
    const auto sends = sender.Sends();
    ASSERT_EQ(sends.size(), 10u);
    // With no route targets the service uses a copy of the proven list as targets, so passing the
    // same list twice here rebuilds its order. The random ID is read back from the report.
    const auto order = dynamicSendOrder(sender.addresses, sender.addresses, out.report.QueryID[0]);
    for (std::size_t i = 0; i < 10; ++i) {
      const auto& s = sends[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(s.address, order[i]);
      EXPECT_EQ(s.id, out.report.QueryID);
      // The probe goes out before the first report is published, so its 3 sends see 0 reports. The
      // next 4 see the start report, and the last 3 also see the one published after the first
      // expansion.
      EXPECT_EQ(s.reports_seen, i < 3 ? 0 : i < 7 ? 1 : 2);
      // Probe sends carry TTL 1 whatever the configuration; only the expansions use the wider
      // value.
      EXPECT_EQ(s.ttl, i < 3 ? 1 : c.want_expand_ttl);
    }
    EXPECT_EQ(out.report.SentPeers, 10);
    // Started, two expansions, final; the search lasted its whole time.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].SentPeers, 3);
    EXPECT_EQ(reports[1].SentPeers, 7);
    EXPECT_EQ(reports[3], out.report);
    // All ten peers are used up after two ticks of 20ms, yet the search goes on collecting hits
    // until the full timeout.
    EXPECT_EQ(out.report.CompletedAt, out.report.StartedAt + 200ms);

    // The route table is asked once, before the probe, and not again for the expansions. It gets
    // the trimmed text, the probe's TTL of 1, no excluded peer and the same limit of 64 that
    // applies to the proven addresses.
    const auto target_queries = sender.TargetQueries();
    ASSERT_EQ(target_queries.size(), 1u);
    EXPECT_EQ(target_queries[0].query, "x");
    EXPECT_EQ(target_queries[0].ttl, 1);
    EXPECT_EQ(target_queries[0].excluded, "");
    EXPECT_EQ(target_queries[0].n, 64);

    auto started = h.records("dynamic search started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["query"], "x");
    EXPECT_EQ(started[0]["query_id"], EncodeHex(out.report.QueryID));
    EXPECT_EQ(started[0]["probe_peers"], 3);
    EXPECT_EQ(started[0]["available_peers"], 10);
    // The logged maximum is the clamped TTL, not the one the expansions use: a configured 7 gives
    // 4 here while the sends go out with 2.
    EXPECT_EQ(started[0]["max_ttl"], c.want_max_ttl);
    EXPECT_EQ(started[0]["target_results"], 100);
  }
}

TEST(DynamicSearch, RouteTargetsTakeTheProbe) {
  ModesHarness h;
  FakeDynamicSender sender;
  sender.addresses = addresses(10);
  // Two targets make the probe two peers instead of three, because its size is the smaller of 3
  // and the number of targets.
  sender.targets = {sender.addresses[7], sender.addresses[1]};
  auto out = h.run([&] {
    return h.service->RunWithUpdates(Context::Background(), "x", sender,
                                     [&](Report) { ++sender.reports_seen; });
  });
  ASSERT_TRUE(out.ok());
  const auto sends = sender.Sends();
  ASSERT_EQ(sends.size(), 10u);
  std::vector<std::string> probe = {sends[0].address, sends[1].address};
  // The random ID's first byte decides which target leads: an even byte keeps the two in order and
  // an odd one swaps them. Sorting makes the comparison independent of that.
  std::sort(probe.begin(), probe.end());
  EXPECT_EQ(probe, (std::vector<std::string>{sender.addresses[1], sender.addresses[7]}));
  // After the 2 probe sends, the 8 other proven peers go out 4 per tick: sends 2 to 5 after the
  // start report, 6 to 9 after the first expansion's report.
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(sends[i].reports_seen, i < 2 ? 0 : i < 6 ? 1 : 2) << i;
  }
}

// Once 100 raw results are in, ticks send nothing, yet the search runs to its timer.
TEST(DynamicSearch, EnoughResultsStopTheExpansionOnly) {
  // At 50ms a tick, several ticks fall inside the 250ms, so the expansion has chances to run that
  // it must pass up.
  ModesHarness h(3, 250ms, 50ms);
  FakeDynamicSender sender;
  sender.addresses = addresses(10);
  sender.on_send = [&](const gnutella::Message& q) {
    // Answers only while a single send is recorded, so one message with 100 results arrives during
    // the probe. The other two probe sends still go out, as the result count is looked at only on
    // a tick.
    if (sender.Sends().size() != 1) return;
    std::vector<testing::HitResult> results;
    for (std::uint32_t i = 0; i < 100; ++i) results.push_back({i, 10, "r", kSHA1A});
    h.service->HandleMessage("10.0.0.1:6346", BuildHit(q.Header.ID, results));
  };
  auto out = h.run([&] { return h.service->Run(Context::Background(), "x", sender); });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.report.RawResults, 100);
  EXPECT_EQ(out.report.SentPeers, 3);
  EXPECT_EQ(sender.Sends().size(), 3u);
  EXPECT_EQ(out.report.CompletedAt, out.report.StartedAt + 250ms);
}

TEST(DynamicSearch, NobodyReachedIsInsufficientPeers) {
  struct Case {
    int addresses;
    bool fail_sends;
    std::size_t want_sends;
  };
  // With no proven address the search returns before sending. With five addresses and failing
  // sends it tries the three probe peers, counts no success and gives up without trying the other
  // two.
  for (const Case c : {Case{0, false, 0}, Case{5, true, 3}}) {
    ModesHarness h;
    FakeDynamicSender sender;
    sender.addresses = addresses(c.addresses);
    sender.fail_sends = c.fail_sends;
    int reports = 0;
    // Both cases return before the first wait, so the clock need not move. They also return before
    // the first publish, which is why the callback is never called although the report already has
    // its query and start time.
    auto out =
        h.service->RunWithUpdates(Context::Background(), "x", sender, [&](Report) { ++reports; });
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error->SameAs(ErrInsufficientProvenUltrapeers()));
    EXPECT_EQ(out.report.SentPeers, 0);
    EXPECT_EQ(out.report.Query, "x");
    EXPECT_FALSE(IsZero(out.report.StartedAt));
    EXPECT_EQ(sender.Sends().size(), c.want_sends);
    EXPECT_EQ(reports, 0);
  }
}

TEST(DynamicSearch, LeafBroadcastsInstead) {
  ModesHarness h(3, 10ms);
  FakeDynamicSender sender;
  sender.addresses = addresses(3);
  // With dynamic sending off, the same sender gets one broadcast and no sends to single peers,
  // though it still lists proven addresses.
  sender.dynamic_enabled = false;
  auto out = h.run([&] { return h.service->Run(Context::Background(), "x", sender); });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(sender.Broadcasts().size(), 1u);
  EXPECT_TRUE(sender.Sends().empty());
}

TEST(GUESSSearch, WithoutClientFailsAndPublishesNothing) {
  ModesHarness h;
  int reports = 0;
  auto out = h.service->RunGUESSWithUpdates(Context::Background(), "x", [&](Report) { ++reports; });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "GUESS client is not configured");
  EXPECT_EQ(reports, 0);
  // The missing client is noticed before the search is registered or its report filled in, so even
  // the query text and the drawn ID are absent from the result.
  EXPECT_EQ(out.report, Report{});
}

TEST(GUESSSearch, RunsOutItsTimeAndReportsQueriesSent) {
  ModesHarness h(3, 60ms);
  auto client = std::make_shared<FakeGUESSClient>();
  // The search draws its ID only once it runs, so these hits are built with a blank one.
  client->hits = {BuildHit({}, {{1, 10, "a.bin", kSHA1A}}), BuildHit({}, {{2, 20, "b.bin", ""}})};
  // The six counts all differ, so a log field filled from the wrong one would show up below.
  client->stats = {.HostsAttempted = 7,
                   .QueriesSent = 5,
                   .QueryKeysRequested = 4,
                   .QueryKeyCacheHits = 3,
                   .Acknowledgements = 2,
                   .DiscoveredHosts = 9};
  h.service->SetGUESSClient(client);
  std::vector<Report> reports;
  auto out = h.service->RunGUESSWithUpdates(Context::Background(), "  some text ",
                                            [&](Report r) { reports.push_back(std::move(r)); });

  // The client ends with a deadline error, but the search's own context has run out too, and
  // guessSearchError turns that pair into success.
  ASSERT_TRUE(out.ok()) << out.error->message();
  ASSERT_EQ(client->Queries(), std::vector<std::string>{"some text"});
  EXPECT_EQ(client->IDs()[0], out.report.QueryID);
  EXPECT_EQ(out.report.Query, "some text");
  EXPECT_EQ(out.report.SentPeers, 5);
  EXPECT_EQ(out.report.QueryHitPackets, 2);
  EXPECT_EQ(out.report.Groups.size(), 2u);
  // The peer that the client names with a hit is passed on to HandleMessage and ends up as the
  // source's route.
  EXPECT_EQ(out.report.Groups[0].Sources[0].RoutePeer, "198.51.100.7:6346");
  {
    // It waited for its time to run out.
    MutexLock lock(client->mu);
    ASSERT_EQ(client->ended_with.size(), 1u);
    ASSERT_TRUE(client->ended_with[0].has_value());
    EXPECT_TRUE(client->ended_with[0]->Is(ErrDeadlineExceeded()));
  }
  // At once (before any hit), one per hit, final; only the final one counts the hosts.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].SentPeers, 0);
  EXPECT_EQ(reports[0].QueryHitPackets, 0);
  EXPECT_EQ(reports[2].SentPeers, 0);
  EXPECT_EQ(reports[3], out.report);

  auto started = h.records("GUESS search started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["query_id"], EncodeHex(out.report.QueryID));
  // Durations are logged as a plain count of nanoseconds, so 60ms appears as 60000000.
  EXPECT_EQ(started[0]["timeout"], std::chrono::nanoseconds(60ms).count());
  auto completed = h.records("GUESS search completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["query"], "some text");
  EXPECT_EQ(completed[0]["hosts_attempted"], 7);
  EXPECT_EQ(completed[0]["query_keys_requested"], 4);
  EXPECT_EQ(completed[0]["query_key_cache_hits"], 3);
  EXPECT_EQ(completed[0]["queries_sent"], 5);
  EXPECT_EQ(completed[0]["acks"], 2);
  EXPECT_EQ(completed[0]["discovered_hosts"], 9);
}

// Hits that reached the inbox before the client returned belong to the final report.
TEST(GUESSSearch, HitsQueuedBeforeTheEndAreKept) {
  ModesHarness h(3, 20ms);
  auto client = std::make_shared<FakeGUESSClient>();
  // Each message holds one result with its own index but the same name and hash, so the fifty are
  // expected to merge into one group with fifty sources.
  for (std::uint32_t i = 0; i < 50; ++i)
    client->late_hits.push_back(BuildHit({}, {{i, 10, "late.bin", kSHA1A}}));
  h.service->SetGUESSClient(client);
  auto out = h.service->RunGUESSWithUpdates(Context::Background(), "x", nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.report.QueryHitPackets, 50);
  ASSERT_EQ(out.report.Groups.size(), 1u);
  EXPECT_EQ(out.report.Groups[0].Sources.size(), 50u);
}

TEST(GUESSSearch, ClientFailureEndsTheSearchAtOnce) {
  // With a timeout of a minute, the search can end promptly only through the client's return. Its
  // own context has no error at that point, so guessSearchError hands the client's error through
  // unchanged.
  ModesHarness h(3, 60s);
  auto client = std::make_shared<FakeGUESSClient>();
  client->fail_at_once = Error("GUESS UDP client is not running");
  h.service->SetGUESSClient(client);
  std::vector<Report> reports;
  auto out = h.service->RunGUESSWithUpdates(Context::Background(), "x",
                                            [&](Report r) { reports.push_back(std::move(r)); });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "GUESS UDP client is not running");
  EXPECT_EQ(out.report.SentPeers, 0);
  EXPECT_FALSE(IsZero(out.report.CompletedAt));
  // One report at the start and one at the end; the failure adds none of its own.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], out.report);
}

TEST(GUESSSearch, CancellationReturnsPartialReport) {
  ModesHarness h(3, 60s);
  auto client = std::make_shared<FakeGUESSClient>();
  client->hits = {BuildHit({}, {{1, 10, "a.bin", kSHA1A}})};
  client->stats.QueriesSent = 2;
  h.service->SetGUESSClient(client);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto out = h.service->RunGUESSWithUpdates(ctx, "x", [&](Report r) {
    // Cancels from inside the report callback, right after the first hit is merged. The final
    // report still counts one packet, so cancel is called a second time.
    if (r.QueryHitPackets == 1) cancel();
  });
  ASSERT_FALSE(out.ok());
  // The caller's own cancellation is returned as the error. Only a cancelled client error without
  // it would be turned into success by guessSearchError.
  EXPECT_TRUE(out.error->Is(ErrCanceled()));
  EXPECT_EQ(out.report.Groups.size(), 1u);
  // On cancellation the service still waits for the client's result, and takes the number of
  // queries sent from its stats.
  EXPECT_EQ(out.report.SentPeers, 2);
  EXPECT_FALSE(IsZero(out.report.CompletedAt));
}

// Bit 14 of the flags word tells sharers we cannot take their connections; most of them
// are unreachable too and do not answer such a query. Every mode asks the reachability
// callback and says the word it used in its start record.
TEST(QueryFlagsWord, FirewalledBitOnlyWhileTheNodeIsNotKnownToBeReachable) {
  for (bool reachable : {false, true}) {
    SCOPED_TRACE(reachable ? "reachable" : "not known to be reachable");
    // The two words differ only in bit 14: 0xE000 is 0xA000 plus 0x4000.
    const std::uint16_t want = reachable ? 0xA000 : 0xE000;
    const std::string want_text = reachable ? "0xa000" : "0xe000";
    auto flags_of = [](const gnutella::Message& m) {
      return gnutella::ParseQueryPayload(m.Payload).value().Flags;
    };
    ModesHarness h(3, 30ms);
    // The service asks through a callback that shares this flag, so a value stored after
    // construction still counts for the searches below.
    h.reachable->store(reachable);

    testing::FakeSender leaf;
    (void)h.run([&] { return h.service->Run(Context::Background(), "blue moon", leaf); });
    const auto broadcasts = leaf.Broadcasts();
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(flags_of(broadcasts[0]), want);
    ASSERT_EQ(h.records("search started").size(), 1u);
    EXPECT_EQ(h.records("search started")[0]["query_flags"], want_text);

    (void)h.run(
        [&] { return h.service->RunWhatsNewWithUpdates(Context::Background(), leaf, nullptr); });
    // The same sender is used again and its list keeps growing: entry 0 is the text search above
    // and entry 1 the one just run.
    const auto later = leaf.Broadcasts();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(flags_of(later[1]), want);

    FakeDynamicSender ultrapeer;
    // Two addresses fit into the probe, so every message is sent before the first tick.
    ultrapeer.addresses = addresses(2);
    std::vector<gnutella::Message> sent;
    ultrapeer.on_send = [&](const gnutella::Message& m) { sent.push_back(m); };
    (void)h.run([&] { return h.service->Run(Context::Background(), "blue moon", ultrapeer); });
    ASSERT_FALSE(sent.empty());
    for (const gnutella::Message& m : sent) EXPECT_EQ(flags_of(m), want);
    ASSERT_EQ(h.records("dynamic search started").size(), 1u);
    EXPECT_EQ(h.records("dynamic search started")[0]["query_flags"], want_text);

    auto client = std::make_shared<FakeGUESSClient>();
    // The client is looked up at the start of each GUESS search, so it can be set after other
    // searches have run on the service.
    h.service->SetGUESSClient(client);
    (void)h.service->RunGUESSWithUpdates(Context::Background(), "blue moon", nullptr);
    {
      MutexLock lock(client->mu);
      // The client is handed the flags word as a number, not inside a message, so it is compared
      // directly without parsing a payload.
      EXPECT_EQ(client->flags, std::vector<std::uint16_t>{want});
    }
    ASSERT_EQ(h.records("GUESS search started").size(), 1u);
    EXPECT_EQ(h.records("GUESS search started")[0]["query_flags"], want_text);
  }
}

}  // namespace
}  // namespace marlix::search
