#include "search/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/log_records_testing.h"
#include "search/service_testing.h"

namespace marlix::search {
namespace {

using namespace std::chrono_literals;
using marlix::testing::DriveClockUntil;
using testing::BuildHit;
using testing::BuildMalformedHit;
using testing::FakeSender;
using testing::HitResult;
using testing::HitSource;
using testing::kSHA1A;
using testing::kSHA1B;

Config testConfig() {
  Config cfg;
  cfg.Timeout = 150ms;
  cfg.PeerWait = 1s;
  cfg.TTL = 3;
  cfg.MinimumPeers = 1;
  cfg.MaximumGroups = 100;
  return cfg;
}

// A service whose waits follow `clock`. A search called directly ends only by its context
// or its error: the clock stands still. run() lets the clock move as time would.
struct Harness {
  explicit Harness(Config cfg = testConfig(), ServiceOptions options = {}) {
    options.peer_poll_interval = 5ms;
    options.clock = &clock;
    service = std::move(New(cfg, Logger(sink), nullptr, options).value());
  }

  // `search` on its own thread while the clock moves to each end of its waits.
  template <class F>
  SearchOutcome run(F search) {
    return testing::RunOnFakeTime(clock, std::move(search));
  }

  // The records with message `msg`, parsed.
  std::vector<nlohmann::json> records(std::string_view msg) const {
    return marlix::testing::LogRecords(*sink, msg);
  }

  FakeClock clock;
  std::shared_ptr<CaptureLogSink> sink = std::make_shared<CaptureLogSink>();
  std::unique_ptr<Service> service;
  std::vector<Report> reports;
  ReportCallback collect = [this](Report r) { reports.push_back(std::move(r)); };
};

TEST(SearchService, NewChecksConfigInOrder) {
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Config& c) { c.Timeout = 0s, c.PeerWait = 0s; }, "search timeout must be positive"},
      {[](Config& c) { c.PeerWait = -1s, c.TTL = 0; }, "search peer wait must be positive"},
      {[](Config& c) { c.TTL = 0; }, "search TTL must be between 1 and 7"},
      {[](Config& c) { c.TTL = 8, c.MinimumPeers = 0; }, "search TTL must be between 1 and 7"},
      {[](Config& c) { c.MinimumPeers = 9; }, "minimum proven peers must be between 1 and 8"},
      {[](Config& c) { c.MaximumGroups = 0; }, "maximum search groups must be between 1 and 5000"},
      {[](Config& c) { c.MaximumGroups = 5001; },
       "maximum search groups must be between 1 and 5000"},
      {[](Config& c) { c.TTL = 7, c.MinimumPeers = 8, c.MaximumGroups = 5000; }, ""},
  };
  for (const Case& c : cases) {
    Config cfg = testConfig();
    c.change(cfg);
    auto service = New(cfg, Logger(), nullptr);
    EXPECT_EQ(service ? "" : service.error().message(), c.want);
  }
}

TEST(SearchService, SetMinimumPeersRange) {
  Harness h;
  for (int bad : {0, 9, -1}) {
    auto r = h.service->SetMinimumPeers(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "minimum proven peers must be between 1 and 8");
    EXPECT_EQ(h.service->MinimumPeers(), 1);
  }
  ASSERT_TRUE(h.service->SetMinimumPeers(8));
  EXPECT_EQ(h.service->MinimumPeers(), 8);
}

// A leaf's whole search: hits come in while the broadcast runs, are grouped and ordered,
// malformed ones and foreign messages are counted or ignored, and the search succeeds when
// its time runs out.
TEST(SearchService, ClassicSearchGroupsAndOrdersHits) {
  Harness h;
  FakeSender sender;
  sender.result = {2, std::nullopt};
  gnutella::MessageID unknown{};
  unknown.fill(0x42);
  sender.on_broadcast = [&](const gnutella::Message& q) {
    Service& s = *h.service;
    const auto& id = q.Header.ID;
    s.HandleMessage("peer-a", BuildHit(id, {{1, 100, "one.mp3", kSHA1A}, {2, 50, "Two.mp3", ""}}));
    HitSource other;
    other.ip = {198, 51, 100, 9};
    s.HandleMessage("peer-b", BuildHit(id, {{7, 100, "uno.mp3", kSHA1A}}, other));
    s.HandleMessage("peer-b", BuildHit(id, {{8, 50, " two.MP3", ""}}, other));
    s.HandleMessage("peer-c", BuildMalformedHit(id));
    // Ignored: a query carrying the search's ID, and a hit for no running search.
    gnutella::Message query = q;
    s.HandleMessage("peer-c", query);
    s.HandleMessage("peer-c", BuildHit(unknown, {{1, 1, "stray", ""}}));
  };

  auto out = h.run([&] {
    return h.service->RunWithUpdates(Context::Background(), "  one two ", sender, h.collect);
  });

  ASSERT_TRUE(out.ok()) << out.error->message();
  const Report& r = out.report;
  ASSERT_EQ(sender.Broadcasts().size(), 1u);
  const gnutella::Message q = sender.Broadcasts()[0];
  EXPECT_EQ(q.Header.Type, gnutella::kTypeQuery);
  EXPECT_EQ(q.Header.TTL, 3);
  EXPECT_EQ(r.Query, "one two");
  EXPECT_EQ(r.QueryID, q.Header.ID);
  EXPECT_EQ(r.SentPeers, 2);
  EXPECT_EQ(r.QueryHitPackets, 3);
  EXPECT_EQ(r.RawResults, 4);
  EXPECT_EQ(r.MalformedHits, 1);
  EXPECT_EQ(r.DroppedInbound, 0u);
  EXPECT_FALSE(IsZero(r.StartedAt));
  // Its time ran out on its clock, which moves only to the ends of its waits.
  EXPECT_EQ(r.CompletedAt, r.StartedAt + testConfig().Timeout);

  ASSERT_EQ(r.Groups.size(), 2u);
  EXPECT_EQ(r.Groups[0].Key, std::string("sha1:") + kSHA1A + ":100");
  EXPECT_EQ(r.Groups[0].Name, "one.mp3");
  ASSERT_EQ(r.Groups[0].Sources.size(), 2u);
  EXPECT_EQ(r.Groups[0].Sources[0].Endpoint, "203.0.113.5:6346");
  EXPECT_EQ(r.Groups[0].Sources[0].RoutePeer, "peer-a");
  EXPECT_EQ(r.Groups[0].Sources[1].Endpoint, "198.51.100.9:6346");
  EXPECT_EQ(r.Groups[1].Key, "legacy:50:two.mp3");
  EXPECT_EQ(r.Groups[1].Name, "Two.mp3");
  EXPECT_EQ(r.Groups[1].Sources.size(), 2u);

  // One report after sending, one per inbox message (4 of them), one final.
  ASSERT_EQ(h.reports.size(), 6u);
  EXPECT_TRUE(IsZero(h.reports[0].CompletedAt));
  EXPECT_TRUE(h.reports[0].Groups.empty());
  EXPECT_EQ(h.reports[4].MalformedHits, 1);
  EXPECT_TRUE(IsZero(h.reports[4].CompletedAt));
  EXPECT_EQ(h.reports.back(), r);

  auto started = h.records("search started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["query"], "one two");
  EXPECT_EQ(started[0]["query_id"], EncodeHex(q.Header.ID));
  EXPECT_EQ(started[0]["peers"], 2);
  EXPECT_EQ(started[0]["ttl"], 3);
  EXPECT_EQ(started[0]["query_flags"], "0xe000");
  EXPECT_EQ(started[0]["timeout"], std::chrono::nanoseconds(150ms).count());
  auto malformed = h.records("malformed QUERY HIT ignored");
  ASSERT_EQ(malformed.size(), 1u);
  EXPECT_EQ(malformed[0]["level"], "WARN");
  EXPECT_EQ(malformed[0]["peer"], "peer-c");
  EXPECT_EQ(malformed[0]["error"], "query hit declares zero results");

  // The ID is released: a late hit is ignored and nothing breaks.
  h.service->HandleMessage("peer-a", BuildHit(r.QueryID, {{1, 1, "late", ""}}));
}

// The search thread is busy in its callback while 2049 hits arrive: the inbox keeps 2048
// and counts the one it drops. Cancelling afterwards returns the report so far.
TEST(SearchService, FullInboxDropsAndCounts) {
  Config cfg = testConfig();
  cfg.Timeout = 60s;  // ended by cancellation below
  Harness h(cfg);
  FakeSender sender;
  auto [ctx, cancel] = WithCancel(Context::Background());
  sender.on_broadcast = [&](const gnutella::Message& q) {
    for (std::size_t i = 0; i < kSearchInboxCapacity + 1; ++i) {
      // All from one host: each report copies one group with one source.
      h.service->HandleMessage("peer-a", BuildHit(q.Header.ID, {{1, 10, "file.bin", kSHA1A}}));
    }
  };
  int reports = 0;
  auto out = h.service->RunWithUpdates(ctx, "file", sender, [&](Report r) {
    ++reports;
    if (r.QueryHitPackets == static_cast<int>(kSearchInboxCapacity)) cancel();
  });

  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Is(ErrCanceled()));
  EXPECT_EQ(out.report.DroppedInbound, 1u);
  EXPECT_EQ(out.report.QueryHitPackets, 2048);
  EXPECT_EQ(out.report.RawResults, 2048);
  ASSERT_EQ(out.report.Groups.size(), 1u);
  EXPECT_EQ(out.report.Groups[0].Sources.size(), 1u);
  EXPECT_FALSE(IsZero(out.report.CompletedAt));
  EXPECT_EQ(reports, 1 + 2048 + 1);
}

TEST(SearchService, CancellationReturnsPartialReport) {
  Config cfg = testConfig();
  cfg.Timeout = 60s;
  Harness long_search(cfg);
  FakeSender sender;
  auto [ctx, cancel] = WithCancel(Context::Background());
  sender.on_broadcast = [&](const gnutella::Message& q) {
    long_search.service->HandleMessage("peer-a", BuildHit(q.Header.ID, {{1, 5, "a", kSHA1A}}));
  };
  std::vector<Report> reports;
  auto out = long_search.service->RunWithUpdates(ctx, "a", sender, [&](Report r) {
    reports.push_back(r);
    if (r.QueryHitPackets == 1) cancel();
  });
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Is(ErrCanceled()));
  EXPECT_EQ(out.error->message(), "context canceled");
  ASSERT_EQ(out.report.Groups.size(), 1u);
  EXPECT_EQ(out.report.SentPeers, 1);
  EXPECT_FALSE(IsZero(out.report.CompletedAt));
  ASSERT_EQ(reports.size(), 3u);  // after sending, after the hit, final
  EXPECT_EQ(reports.back(), out.report);
}

TEST(SearchService, PeerWaitFailsWithCountsAfterItsLimit) {
  Config cfg = testConfig();
  cfg.PeerWait = 40ms;
  Harness h(cfg);
  FakeSender sender;
  sender.proven = 0;
  auto out = h.run(
      [&] { return h.service->RunWithUpdates(Context::Background(), "x", sender, h.collect); });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "insufficient proven ultrapeers: have 0, need 1");
  // A poll every 5 ms of the 40 ms: the first at once, the last as the wait ends.
  EXPECT_EQ(sender.proven_calls.load(), 9);
  EXPECT_TRUE(out.error->Is(ErrInsufficientProvenUltrapeers()));
  EXPECT_TRUE(sender.Broadcasts().empty());
  // The caller saw the wait as it went and saw it give up: the query and the counts, nothing
  // sent, nothing registered.
  ASSERT_EQ(h.reports.size(), 2u);
  EXPECT_EQ(h.reports[0].Query, "x");
  EXPECT_TRUE(h.reports[0].WaitingForPeers);
  EXPECT_EQ(h.reports[0].ProvenPeers, 0);
  EXPECT_EQ(h.reports[0].RequiredPeers, 1);
  EXPECT_TRUE(IsZero(h.reports[0].CompletedAt));
  EXPECT_FALSE(h.reports[1].WaitingForPeers);
  EXPECT_EQ(h.reports[1].RequiredPeers, 1);
  EXPECT_FALSE(IsZero(h.reports[1].CompletedAt));
  for (const Report& r : h.reports) {
    EXPECT_EQ(r.SentOver, Route::kNone);
    EXPECT_EQ(r.SentPeers, 0);
    EXPECT_EQ(r.QueryID, gnutella::MessageID{});
  }
  EXPECT_EQ(out.report, h.reports.back());
  // Logged once: the count never changed.
  auto waiting = h.records("search waiting for proven ultrapeers");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["proven"], 0);
  EXPECT_EQ(waiting[0]["required"], 1);
  EXPECT_EQ(waiting[0]["wait_limit"], std::chrono::nanoseconds(40ms).count());
}

TEST(SearchService, PeerWaitEndsWhenEnoughPeersAppear) {
  Harness h;
  FakeSender sender;
  ASSERT_TRUE(h.service->SetMinimumPeers(2));
  // One proven peer at first; after a few polls the minimum drops to 1 and the search
  // goes out. Proven count 0 on the first poll gives a second log record.
  sender.proven_fn = [&](int call) {
    if (call == 4) {
      EXPECT_TRUE(h.service->SetMinimumPeers(1));
    }
    return call == 1 ? 0 : 1;
  };
  auto out = h.run(
      [&] { return h.service->RunWithUpdates(Context::Background(), "x", sender, h.collect); });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(sender.Broadcasts().size(), 1u);
  EXPECT_EQ(sender.proven_calls.load(), 4);
  EXPECT_EQ(h.records("search waiting for proven ultrapeers").size(), 2u);
  // Each count the wait saw, then the search as sent over the links, no longer waiting.
  ASSERT_GE(h.reports.size(), 3u);
  EXPECT_TRUE(h.reports[0].WaitingForPeers);
  EXPECT_EQ(h.reports[0].ProvenPeers, 0);
  EXPECT_EQ(h.reports[0].RequiredPeers, 2);
  EXPECT_TRUE(h.reports[1].WaitingForPeers);
  EXPECT_EQ(h.reports[1].ProvenPeers, 1);
  EXPECT_EQ(h.reports[1].RequiredPeers, 2);
  EXPECT_FALSE(h.reports[2].WaitingForPeers);
  EXPECT_EQ(h.reports[2].RequiredPeers, 0);
  EXPECT_EQ(h.reports[2].SentOver, Route::kLinks);
  EXPECT_EQ(h.reports[2].SentPeers, 1);
  EXPECT_EQ(out.report.SentOver, Route::kLinks);
}

// The peer wait's clock stands still: only the context can end it.
TEST(SearchService, CancelledPeerWaitReturnsContextError) {
  Harness h;
  FakeSender sender;
  sender.proven = 0;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto out = h.service->RunWithUpdates(ctx, "x", sender, nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(out.error->Is(ErrInsufficientProvenUltrapeers()));
  // The search is over: its report no longer says it waits.
  EXPECT_FALSE(out.report.WaitingForPeers);
  EXPECT_EQ(out.report.RequiredPeers, 1);
  EXPECT_FALSE(IsZero(out.report.CompletedAt));
}

TEST(SearchService, BroadcastOutcomes) {
  struct Case {
    BroadcastResult result;
    std::string want_error;  // empty: the search runs to its timer
    bool want_sentinel = false;
    bool want_warning = false;
  };
  const Case cases[] = {
      {{0, std::nullopt}, "insufficient proven ultrapeers", true},
      {{0, Error("write: broken pipe")}, "broadcast query: write: broken pipe"},
      {{2, Error("write: broken pipe")}, "", false, true},
  };
  for (const Case& c : cases) {
    Config cfg = testConfig();
    cfg.Timeout = 10ms;
    Harness h(cfg);
    FakeSender sender;
    sender.result = c.result;
    auto out = h.run(
        [&] { return h.service->RunWithUpdates(Context::Background(), "x", sender, h.collect); });
    EXPECT_EQ(out.ok() ? "" : out.error->message(), c.want_error);
    EXPECT_EQ(out.error && out.error->Is(ErrInsufficientProvenUltrapeers()), c.want_sentinel);
    EXPECT_EQ(out.report.SentPeers, c.result.sent);
    EXPECT_FALSE(IsZero(out.report.StartedAt));
    if (!c.want_error.empty()) {
      EXPECT_TRUE(h.reports.empty());
      EXPECT_TRUE(IsZero(out.report.CompletedAt));
    }
    auto warnings = h.records("query broadcast partially failed");
    ASSERT_EQ(warnings.size(), c.want_warning ? 1u : 0u);
    if (c.want_warning) {
      EXPECT_EQ(warnings[0]["sent_peers"], 2);
      EXPECT_EQ(warnings[0]["error"], "write: broken pipe");
    }
  }
}

TEST(SearchService, QueryBuilderErrorsAreReturnedAsTheyAre) {
  Harness h;
  FakeSender sender;
  for (auto [text, want] : {std::pair<std::string, std::string>{"   ", "query is empty"},
                            {std::string(201, 'a'), "query exceeds 200 bytes"}}) {
    auto out = h.service->RunWithUpdates(Context::Background(), text, sender, h.collect);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->message(), want);
  }
  EXPECT_TRUE(sender.Broadcasts().empty());
  EXPECT_EQ(sender.proven_calls.load(), 0);
}

// Searches run side by side on one service; each sees only its own hits.
TEST(SearchService, ConcurrentSearchesKeepTheirOwnHits) {
  Harness h;
  constexpr int kSearches = 4;
  std::vector<std::thread> threads;
  std::vector<SearchOutcome> outs(kSearches);
  std::atomic<int> finished{0};
  for (int i = 0; i < kSearches; ++i) {
    threads.emplace_back([&, i] {
      FakeSender sender;
      sender.on_broadcast = [&](const gnutella::Message& q) {
        for (int k = 0; k <= i; ++k) {
          h.service->HandleMessage("p", BuildHit(q.Header.ID, {{static_cast<std::uint32_t>(k), 1,
                                                                fmt::format("s{}", i), ""}}));
        }
      };
      outs[i] = h.service->Run(Context::Background(), fmt::format("s{}", i), sender);
      ++finished;
    });
  }
  DriveClockUntil(h.clock, [&] { return finished.load() == kSearches; });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSearches; ++i) {
    ASSERT_TRUE(outs[i].ok());
    ASSERT_EQ(outs[i].report.Groups.size(), 1u);
    EXPECT_EQ(outs[i].report.Groups[0].Name, fmt::format("s{}", i));
    EXPECT_EQ(outs[i].report.QueryHitPackets, i + 1);
  }
}

// The search thread wakes only after its time is up, with hits queued that came in time:
// they are merged before it finishes. A hit that comes while it drains is late and left
// out, so a steady stream cannot hold a search open.
TEST(SearchService, HitsQueuedBeforeALateWakeAreKept) {
  Harness h;
  FakeSender sender;
  gnutella::MessageID id{};
  auto hit = [&](std::uint32_t index) {
    return BuildHit(id, {{index, 1, fmt::format("f{}", index), ""}});
  };
  sender.on_broadcast = [&](const gnutella::Message& q) {
    id = q.Header.ID;
    h.service->HandleMessage("p", hit(1));
  };
  std::vector<int> packets_seen;
  auto out = h.service->RunWithUpdates(Context::Background(), "f", sender, [&](Report r) {
    packets_seen.push_back(r.QueryHitPackets);
    if (packets_seen.size() == 2) {
      // Held here, the search is late: three more hits come, then its time runs out.
      for (std::uint32_t i = 2; i <= 4; ++i) h.service->HandleMessage("p", hit(i));
      h.clock.Advance(testConfig().Timeout);
    } else if (packets_seen.size() == 3) {
      h.service->HandleMessage("p", hit(5));
    }
  });
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.report.QueryHitPackets, 4);
  EXPECT_EQ(out.report.Groups.size(), 4u);
  EXPECT_EQ(out.report.CompletedAt, out.report.StartedAt + testConfig().Timeout);
  // After sending, one per hit, the final one.
  EXPECT_EQ(packets_seen, (std::vector<int>{0, 1, 2, 3, 4, 4}));
}

}  // namespace
}  // namespace marlix::search
