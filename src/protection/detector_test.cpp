/*
 * Drives a Detector with hand-made Gnutella messages and checks how it counts queries per address,
 * when it has an address quarantined, and what it lists and logs. Queries go in through
 * RecordInbound; results are read back from origin snapshots, the observed-origins list, the calls
 * the fake quarantine recorded and the captured log lines. Tests set the time themselves, so
 * thresholds can be hit to the tick. Enforcement runs apart from the recording thread, so tests
 * that trip a trigger wait for it before they look at its results.
 */
#include "protection/detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log_records_testing.h"
#include "protection/detector_testing.h"

namespace marlix::protection {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testutil::FakeQuarantine;
using testutil::PlanTexts;
using testutil::PlayEvenly;
using testutil::QueryMessage;

constexpr std::string_view kIP = "192.0.2.7";
constexpr std::string_view kPeer = "192.0.2.7:6346";

class DetectorTest : public ::testing::Test {
 protected:
  DetectorTest()
      : start_(clock_.Now()),
        sink_(std::make_shared<CaptureLogSink>()),
        detector_(quarantine_, DetectorConfig{.logger = Logger(sink_, clock_),
                                              .clock = &clock_,
                                              .filter = testutil::NeutralFilter()}) {}

  void at(Duration offset) { clock_.SetWall(start_ + offset); }
  void send(std::string_view peer, std::string_view text, Duration offset) {
    at(offset);
    detector_.RecordInbound(peer, QueryMessage(text));
  }
  originState state(std::string_view ip = kIP) {
    auto st = detector_.originSnapshot(ip);
    EXPECT_TRUE(st) << ip;
    return st.value_or(originState{});
  }
  // 300 queries from kPeer over exactly ten minutes, the last one at 10:00.
  void floodTenMinutes(int abusive, int spam) {
    // The step is 600 s / 299, about 2 s, well inside the 8 s window, so each planned repeat
    // counts as spam. 300 queries in 10 minutes make 30 a minute and sit exactly on the minimum
    // count and the minimum observation time.
    PlayEvenly(detector_, clock_, kPeer, PlanTexts(300, abusive, spam), start_, minutes(10));
  }
  std::vector<nlohmann::json> logs(std::string_view msg) {
    return marlix::testing::LogRecords(*sink_, msg);
  }

  // Order matters: start_ reads clock_, and detector_ is given the sink, the clock and the
  // quarantine. Being declared last, detector_ is also destroyed first, while the objects it was
  // handed still exist.
  FakeClock clock_;
  const Time start_;
  std::shared_ptr<CaptureLogSink> sink_;
  FakeQuarantine quarantine_;
  Detector detector_;
};

TEST_F(DetectorTest, CountsOnlyDirectQueriesFromNumericPeers) {
  struct Case {
    std::string_view name;
    std::string_view peer;
    gnutella::Message message;
  };
  // Dropping the final zero byte and lowering the length to match leaves the missing terminator as
  // the only thing wrong with this message.
  gnutella::Message unterminated = QueryMessage("song");
  unterminated.Payload.pop_back();
  unterminated.Header.Length -= 1;
  const Case kCases[] = {
      {"hops 1", kPeer, QueryMessage("song", 1)},
      {"hops 3", kPeer, QueryMessage("song", 3)},
      {"ping", kPeer, QueryMessage("song", 0, gnutella::kTypePing)},
      {"query hit", kPeer, QueryMessage("song", 0, gnutella::kTypeQueryHit)},
      {"vendor", kPeer, QueryMessage("song", 0, gnutella::kTypeVendor)},
      {"criteria not terminated", kPeer, unterminated},
      {"criteria empty", kPeer, QueryMessage("")},
      {"invalid UTF-8", kPeer, QueryMessage("\xff\xfe")},
      {"only separators", kPeer, QueryMessage("_-_ | ..")},
      {"only zero-width", kPeer, QueryMessage("\u200B\uFEFF")},
      {"no port", "192.0.2.7", QueryMessage("song")},
      {"host name", "peer.example:6346", QueryMessage("song")},
      {"unspecified", "0.0.0.0:6346", QueryMessage("song")},
  };
  for (const Case& c : kCases) {
    detector_.RecordInbound(c.peer, c.message);
    // A minimum of 0 lists even addresses at no risk, so an empty list means the message created
    // no entry at all.
    EXPECT_TRUE(detector_.ObservedOrigins(0, 100).empty()) << c.name;
  }
  detector_.RecordInbound(kPeer, QueryMessage("song"));
  EXPECT_EQ(state().total, 1);
}

TEST_F(DetectorTest, SameTextWithinEightSecondsIsSpam) {
  struct Case {
    std::string_view name;
    std::string_view first, second;
    Duration gap;
    std::int64_t want_spam;
  };
  const Case kCases[] = {
      {"at once", "some song", "some song", Duration::zero(), 1},
      {"8 s later", "some song", "some song", seconds(8), 1},
      {"9 s later", "some song", "some song", seconds(9), 0},
      {"8 s and a bit later", "some song", "some song", seconds(8) + Duration(1), 0},
      {"another case", "Some Song", "SOME SONG", seconds(8), 1},
      {"separators", "some_song", "some-song", seconds(3), 1},
      {"repeated spaces", "some  song", " some song ", seconds(3), 1},
      {"another text", "some song", "other song", seconds(1), 0},
  };
  int n = 0;
  for (const Case& c : kCases) {
    // A fresh address per case, so earlier cases leave nothing behind.
    const std::string peer = "198.51.100." + std::to_string(++n) + ":6346";
    const std::string ip = "198.51.100." + std::to_string(n);
    const Duration base = minutes(n);
    send(peer, c.first, base);
    send(peer, c.second, base + c.gap);
    const originState st = state(ip);
    EXPECT_EQ(st.total, 2) << c.name;
    EXPECT_EQ(st.spam, c.want_spam) << c.name;
    EXPECT_EQ(st.filtered, c.want_spam) << c.name;
    EXPECT_EQ(st.abusive, 0) << c.name;
  }
}

// Sightings fall at 0, 6, 12, 18 and 24 s. Measured from the first one, only the query at 6 s
// would lie within 8 s and spam would be 1, not 4.
TEST_F(DetectorTest, RepeatIsMeasuredFromTheLatestSighting) {
  // Each sighting renews the text, so a chain of repeats 6 s apart is all spam.
  for (int i = 0; i < 5; ++i) send(kPeer, "song", seconds(6 * i));
  EXPECT_EQ(state().spam, 4);
  // Texts are remembered per address.
  send("203.0.113.9:6346", "song", seconds(25));
  // At 25 s this comes 1 s after the other address sent the same text, so a memory shared between
  // addresses would have called it spam.
  EXPECT_EQ(state("203.0.113.9").spam, 0);
}

// The second sighting is 1 s after the first and would qualify as a repeat, but the abusive
// verdict wins. A query lands in one class at most, so filtered is 2 rather than 3.
TEST_F(DetectorTest, AbusiveRepeatCountsAsAbusiveNotSpam) {
  send(kPeer, "zzspamword", seconds(0));
  send(kPeer, "ZZSPAMWORD", seconds(1));
  // The abusive text is remembered like any other: one entry for both sightings.
  const originState st = state();
  EXPECT_EQ(st.total, 2);
  EXPECT_EQ(st.abusive, 2);
  EXPECT_EQ(st.spam, 0);
  EXPECT_EQ(st.filtered, 2);
  EXPECT_EQ(st.recent.size(), 1u);
}

// An IPv4-mapped IPv6 address, a plain one and one with a leaf: prefix reduce to the same key, so
// one entry collects the three queries and firstAt stays at the first of them.
TEST_F(DetectorTest, PeerTextsOfOneAddressShareCounters) {
  send("[::ffff:192.0.2.7]:6346", "a", seconds(0));
  send("192.0.2.7:7000", "b", seconds(1));
  send("leaf:192.0.2.7:6346", "c", seconds(2));
  const originState st = state();
  EXPECT_EQ(st.total, 3);
  EXPECT_EQ(st.endpoint, "192.0.2.7:6346");  // the latest query's connection
  EXPECT_EQ(st.firstAt, start_);
  EXPECT_EQ(st.lastAt, start_ + seconds(2));
  EXPECT_EQ(detector_.ObservedOrigins(0, 100).size(), 1u);
}

// The peer text is parsed once per run of messages under it on a thread: each changed
// text, valid or not, must be parsed anew.
TEST_F(DetectorTest, EachPeerTextIsItsOwnWhenTheTextChanges) {
  struct Case {
    std::string_view peer;
    std::string_view ip;        // empty: not counted
    std::string_view endpoint;  // of ip, after the query
  };
  // The order carries the test: the first text comes twice in a row, and each rejected text
  // follows an accepted one, so a parse carried over from the row before would show up as an extra
  // count.
  const Case kCases[] = {
      {"leaf:192.0.2.7:6346", "192.0.2.7", "192.0.2.7:6346"},
      {"leaf:192.0.2.7:6346", "192.0.2.7", "192.0.2.7:6346"},
      {"192.0.2.7:7000", "192.0.2.7", "192.0.2.7:7000"},
      {"peer.example:6346", "", ""},
      {"leaf:198.51.100.4:6346", "198.51.100.4", "198.51.100.4:6346"},
      {"leaf:192.0.2.7:6346", "192.0.2.7", "192.0.2.7:6346"},
      {"0.0.0.0:6346", "", ""},
      {"[::ffff:198.51.100.4]:7001", "198.51.100.4", "198.51.100.4:7001"},
  };
  std::int64_t total = 0;
  for (const Case& c : kCases) {
    detector_.RecordInbound(c.peer, QueryMessage("song"));
    if (!c.ip.empty()) ++total;
    std::int64_t counted = 0;
    // A rejected text must leave the sum over both addresses unchanged. A query credited to the
    // wrong address leaves the sum right but fails the endpoint check below.
    for (std::string_view ip : {"192.0.2.7", "198.51.100.4"}) {
      if (auto st = detector_.originSnapshot(ip)) counted += st->total;
    }
    EXPECT_EQ(counted, total) << c.peer;
    if (c.ip.empty()) continue;
    EXPECT_EQ(state(c.ip).endpoint, c.endpoint) << c.peer;
  }
}

// A run of one text is judged once per thread: another detector's filter, on the same
// thread and the same text, must still give its own verdict.
TEST_F(DetectorTest, EachDetectorJudgesARepeatedTextByItsOwnFilter) {
  ContentPolicy flags_song;
  flags_song.conclusive = R"(\bsong\b)";
  Detector strict(quarantine_,
                  DetectorConfig{.logger = Logger(),
                                 .clock = &clock_,
                                 .filter = ContentFilter::Compile(flags_song).value()});
  // Taking turns puts each detector's call right after the other judged the same text. The clock
  // stands still, so in the second round the text is a repeat for both.
  for (int round = 0; round < 2; ++round) {
    detector_.RecordInbound(kPeer, QueryMessage("Song"));
    strict.RecordInbound(kPeer, QueryMessage("Song"));
  }
  EXPECT_EQ(state().abusive, 0);
  EXPECT_EQ(state().spam, 1);
  auto judged = strict.originSnapshot(kIP);
  ASSERT_TRUE(judged);
  EXPECT_EQ(judged->abusive, 2);
  EXPECT_EQ(judged->spam, 0);
  EXPECT_EQ(judged->recent.size(), 1u);
}

// The 300 queries end at 9:59 with the other thresholds met: about 30 a minute, 100 % filtered,
// 300 abusive. Only the observation time is short, and the query at 10:00 makes it up, so the
// evidence counts 301.
TEST_F(DetectorTest, NoTriggerBeforeTenMinutesWhateverTheClass) {
  std::vector<std::string> texts(300, "zzspamword");
  PlayEvenly(detector_, clock_, kPeer, texts, start_, minutes(10) - seconds(1));
  // Without this wait the check for no calls could pass merely because an enforcement had not got
  // that far yet.
  detector_.WaitForEnforcements();
  EXPECT_TRUE(quarantine_.HasCalls().empty());
  EXPECT_EQ(state().abusive, 300);

  send(kPeer, "zzspamword", minutes(10));
  detector_.WaitForEnforcements();
  ASSERT_EQ(quarantine_.Applied().size(), 1u);
  EXPECT_EQ(quarantine_.Applied()[0].Queries, 301);
}

TEST_F(DetectorTest, TriggersAtTenMinutesWithTheEvidence) {
  struct Case {
    int abusive, spam;
    std::string_view reason;
  };
  // 40 + 35 is 75 of 300, exactly 25 %, and 40 abusive is the HIGH RATE minimum. 50 + 100 is
  // exactly 50 % with 50 abusive, which meets SUSTAINED BAD as well. Spam stays under both lines'
  // own limits, 120 and 250, so the abusive count decides.
  const Case kCases[] = {{40, 35, "HIGH RATE"}, {50, 100, "HIGH RATE + SUSTAINED BAD"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    const std::size_t before = quarantine_.Applied().size();
    // Each flood starts at start_ again; that works because the case before left no entry whose
    // firstAt or counts could mix in.
    floodTenMinutes(c.abusive, c.spam);
    detector_.WaitForEnforcements();
    ASSERT_EQ(quarantine_.Applied().size(), before + 1);
    const quarantine::Evidence e = quarantine_.Applied().back();
    EXPECT_EQ(e.IP, kIP);
    EXPECT_EQ(e.Endpoint, kPeer);
    EXPECT_EQ(e.Hops, 0);
    EXPECT_EQ(e.TriggerReason, c.reason);
    EXPECT_DOUBLE_EQ(e.ObservedMinutes, 10);
    EXPECT_EQ(e.Queries, 300);
    EXPECT_EQ(e.Filtered, c.abusive + c.spam);
    EXPECT_EQ(e.Abusive, c.abusive);
    EXPECT_EQ(e.Spam, c.spam);
    EXPECT_DOUBLE_EQ(e.QueriesPerMin, 30);
    EXPECT_DOUBLE_EQ(e.FilteredPercent, (c.abusive + c.spam) * 100.0 / 300);
    // A successful enforcement forgets the address: it starts again from nothing.
    EXPECT_FALSE(detector_.originSnapshot(kIP));
  }
  EXPECT_EQ(quarantine_.HasCalls(), (std::vector<std::string>{"192.0.2.7", "192.0.2.7"}));
  EXPECT_EQ(quarantine_.Disconnected(), (std::vector<std::string>{"192.0.2.7", "192.0.2.7"}));
  EXPECT_EQ(quarantine_.Added(), (std::vector<std::int64_t>{1, 1}));
}

TEST_F(DetectorTest, OneFilteredShortOfTheLineTriggersNothing) {
  floodTenMinutes(40, 34);  // 74 of 300 filtered: under 25 %
  detector_.WaitForEnforcements();
  EXPECT_TRUE(quarantine_.HasCalls().empty());
  // The filtered share limits the risk: 74 * 100 / 300 is 24.67 %, and 24.67 / 25 gives about
  // 98.7, while the other ratios are at 1.
  EXPECT_LT(detector_.ObservedOrigins(0, 100).at(0).RiskPercent, 100);
}

TEST_F(DetectorTest, AppliedBanIsLoggedWithTheCountedRecord) {
  // The fake's Apply answers with strike 1 and its AddClosedStreams with strike 2 and the reason
  // "counted", so the log line shows which record it was built from.
  quarantine_.closed = 2;
  floodTenMinutes(50, 100);
  detector_.WaitForEnforcements();
  EXPECT_EQ(quarantine_.Added(), (std::vector<std::int64_t>{2}));
  auto lines = logs("direct-origin temporary quarantine applied");
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json& j = lines[0];
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["ip"], "192.0.2.7");
  EXPECT_EQ(j["strike"], 2);  // from the record AddClosedStreams returned
  EXPECT_EQ(j["reason"], "counted");
  EXPECT_EQ(j["closed_streams"], 2);
  EXPECT_TRUE(j.contains("ban_until"));
}

// Apply and the disconnect have succeeded by the time the count fails, so the enforcement still
// ends as a success: a warning is logged, the ban line uses the first record, and the address is
// forgotten.
TEST_F(DetectorTest, FailedStreamCountKeepsTheBan) {
  quarantine_.add_error = Error("disk full");
  floodTenMinutes(40, 35);
  detector_.WaitForEnforcements();
  auto warn = logs("direct-origin quarantine stream count could not be persisted");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["ip"], "192.0.2.7");
  EXPECT_EQ(warn[0]["error"], "disk full");
  auto applied = logs("direct-origin temporary quarantine applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["strike"], 1);  // the record Apply returned
  EXPECT_EQ(applied[0]["reason"], "HIGH RATE");
  EXPECT_EQ(applied[0]["closed_streams"], 1);
  EXPECT_FALSE(detector_.originSnapshot(kIP));
}

// With no stream closed there is nothing to add to the record, so AddClosedStreams is skipped, yet
// the ban is still logged.
TEST_F(DetectorTest, NothingClosedMeansNoStreamCount) {
  quarantine_.closed = 0;
  floodTenMinutes(40, 35);
  detector_.WaitForEnforcements();
  EXPECT_TRUE(quarantine_.Added().empty());
  auto applied = logs("direct-origin temporary quarantine applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["closed_streams"], 0);
}

TEST_F(DetectorTest, OnlyOneEnforcementRunsPerAddress) {
  // Apply now blocks in the fake until Release(), which keeps the enforcement in flight while the
  // test goes on sending.
  quarantine_.hold_apply = true;
  floodTenMinutes(50, 100);
  quarantine_.WaitForApply(1);
  // Still flooding while the first enforcement runs: counted, but no second one.
  for (int i = 1; i <= 20; ++i) send(kPeer, "zzspamword", minutes(10) + seconds(i));
  EXPECT_EQ(quarantine_.HasCalls().size(), 1u);
  const originState during = state();
  EXPECT_TRUE(during.inFlight);
  EXPECT_EQ(during.total, 320);
  // Another address is judged on its own meanwhile.
  PlayEvenly(detector_, clock_, "203.0.113.5:6346", PlanTexts(300, 300, 0), start_ + minutes(11),
             minutes(10));
  // Both applies are held at once here: the second address gets its own task while the first is
  // still waiting. Release() must come before WaitForEnforcements(), or the held tasks would never
  // finish.
  quarantine_.WaitForApply(2);
  quarantine_.Release();
  detector_.WaitForEnforcements();
  EXPECT_EQ(quarantine_.Applied().size(), 2u);
}

TEST_F(DetectorTest, NoBanWithoutATrackedConnection) {
  quarantine_.connected = false;
  floodTenMinutes(40, 35);
  detector_.WaitForEnforcements();
  EXPECT_EQ(quarantine_.HasCalls().size(), 1u);
  EXPECT_TRUE(quarantine_.Applied().empty());
  EXPECT_TRUE(quarantine_.Disconnected().empty());
  // The counters keep running and the address stays listed at full risk.
  const originState st = state();
  EXPECT_FALSE(st.inFlight);
  EXPECT_EQ(st.total, 300);
  auto rows = detector_.ObservedOrigins(kDisplayMinRiskPercent, kMaxObservedOrigins);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].IP, kIP);
  EXPECT_DOUBLE_EQ(rows[0].RiskPercent, 100);
  EXPECT_EQ(rows[0].LastSeenUnix, UnixSeconds(start_ + minutes(10)));
  // The next query judges the address again.
  quarantine_.connected = true;
  // An abusive text keeps the line met: 76 of 301 is 25.2 %, whereas a clean query would make it
  // 75 of 301, just under 25 %.
  send(kPeer, "zzspamword", minutes(10) + seconds(1));
  detector_.WaitForEnforcements();
  EXPECT_EQ(quarantine_.HasCalls().size(), 2u);
  EXPECT_EQ(quarantine_.Applied().size(), 1u);
}

TEST_F(DetectorTest, FailedApplyIsRetriedOnALaterQuery) {
  quarantine_.apply_error = Error("write quarantine state: disk full");
  floodTenMinutes(40, 35);
  detector_.WaitForEnforcements();
  EXPECT_EQ(quarantine_.Applied().size(), 1u);
  EXPECT_TRUE(quarantine_.Disconnected().empty());
  EXPECT_FALSE(state().inFlight);
  EXPECT_TRUE(logs("direct-origin temporary quarantine applied").empty());

  // Apply reads this on the enforcement's side, so it is changed only after the wait above has
  // left no task running.
  quarantine_.apply_error.reset();
  send(kPeer, "zzspamword", minutes(10) + seconds(1));
  detector_.WaitForEnforcements();
  EXPECT_EQ(quarantine_.Applied().size(), 2u);
  // A failed attempt keeps the counters: 300 queries plus this one.
  EXPECT_EQ(quarantine_.Applied().back().Queries, 301);
  EXPECT_EQ(logs("direct-origin temporary quarantine applied").size(), 1u);
}

TEST_F(DetectorTest, ObservedOriginsFiltersSortsAndLimits) {
  // 10 % and 5 %: 30 and 15 abusive queries, listed two minutes after the first.
  for (int i = 0; i < 30; ++i) send("192.0.2.1:1", "zzspamword", seconds(i) / 3);
  for (int i = 0; i < 15; ++i) send("192.0.2.2:1", "zzspamword", seconds(i) / 3);
  // Clean addresses at 0 %, ordered by last sighting, then by IP text byte by byte.
  send("192.0.2.3:1", "song", seconds(50));
  send("192.0.2.4:1", "song", seconds(40));
  send("192.0.2.9:1", "song", seconds(30));
  send("192.0.2.10:1", "song", seconds(30));
  // After two minutes the volume ratio is the smallest: 30 / 300 gives 10 % and 15 / 300 gives 5
  // %, while elapsed time gives 2 / 10 and the rate of the second address 7.5 / 25.
  at(minutes(2));
  std::vector<std::string> ips;
  std::vector<double> risks;
  for (const auto& row : detector_.ObservedOrigins(-5, 100)) {
    ips.push_back(row.IP);
    risks.push_back(row.RiskPercent);
  }
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4",
                                           "192.0.2.10", "192.0.2.9"}));
  ASSERT_EQ(risks.size(), 6u);
  EXPECT_DOUBLE_EQ(risks[0], 10);
  EXPECT_DOUBLE_EQ(risks[1], 5);
  EXPECT_EQ(risks[2], 0);

  auto above = detector_.ObservedOrigins(5, 100);
  ASSERT_EQ(above.size(), 2u);  // the minimum is inclusive
  EXPECT_EQ(detector_.ObservedOrigins(6, 100).size(), 1u);
}

TEST_F(DetectorTest, ObservedOriginsLimitAndMinimumAreClamped) {
  // Without a connection no ban is applied, so the flooding address stays in the table as the one
  // row at full risk.
  quarantine_.connected = false;
  std::vector<std::string> texts(300, "zzspamword");
  PlayEvenly(detector_, clock_, kPeer, texts, start_, minutes(10));
  detector_.WaitForEnforcements();
  for (int i = 0; i < 150; ++i) {
    send("10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100) + ":1", "song",
         minutes(10));
  }
  struct Case {
    double min;
    int limit;
    std::size_t want;
  };
  // 151 addresses are known. A limit of 0, below 0 or above 100 gives 100 rows; a minimum above
  // 100 counts as 100, so 150 still finds the flooding address, and one below 0 counts as 0.
  const Case kCases[] = {{0, 0, 100},   {0, 500, 100}, {0, -1, 100}, {0, 5, 5},
                         {0, 100, 100}, {150, 100, 1}, {100, 0, 1},  {-20, 151, 100}};
  for (const Case& c : kCases) {
    auto rows = detector_.ObservedOrigins(c.min, c.limit);
    EXPECT_EQ(rows.size(), c.want) << c.min << " " << c.limit;
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].IP, kIP);  // the one address at 100 % comes first
  }
}

TEST_F(DetectorTest, ForgetsIdleAddressesAfterThirtyMinutes) {
  send(kPeer, "song", Duration::zero());
  // Exactly 30 minutes idle is still kept; one tick more drops the address, from the list and from
  // the snapshot alike.
  at(minutes(30));
  EXPECT_EQ(detector_.ObservedOrigins(0, 100).size(), 1u);
  at(minutes(30) + Duration(1));
  EXPECT_TRUE(detector_.ObservedOrigins(0, 100).empty());
  EXPECT_FALSE(detector_.originSnapshot(kIP));
}

TEST_F(DetectorTest, KeepsAtMost512AddressesEvictingTheLeastRecent) {
  auto peer = [](int i) {
    return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  for (int i = 0; i < 513; ++i) send(peer(i) + ":1", "song", milliseconds(i));
  // Pruning runs before an address is added, so 513 exist until the next pruning.
  EXPECT_TRUE(detector_.originSnapshot(peer(0)));
  // Listing prunes to 512 entries first and then returns at most 100 rows; the snapshot above left
  // the extra entry alone.
  EXPECT_EQ(detector_.ObservedOrigins(0, 100).size(), 100u);
  EXPECT_FALSE(detector_.originSnapshot(peer(0)));
  EXPECT_TRUE(detector_.originSnapshot(peer(1)));
  EXPECT_TRUE(detector_.originSnapshot(peer(512)));
}

TEST_F(DetectorTest, RecentTextsAreCappedAndExpire) {
  // 513 texts within the spam window: the oldest is evicted, so its repeat is not spam.
  for (int i = 0; i < 513; ++i) send(kPeer, "text " + std::to_string(i), milliseconds(i));
  EXPECT_EQ(state().recent.size(), 512u);
  // Only 1 s after its first sighting, this would be spam if the text were still remembered.
  send(kPeer, "text 0", seconds(1));
  EXPECT_EQ(state().spam, 0);
  // That sighting in turn evicted "text 1"; the newest texts are all still there.
  send(kPeer, "text 1", seconds(1));
  EXPECT_EQ(state().spam, 0);
  send(kPeer, "text 512", seconds(1));
  EXPECT_EQ(state().spam, 1);
  // Texts older than 24 s are dropped at the next query.
  send(kPeer, "later", seconds(26));
  EXPECT_EQ(state().recent.size(), 1u);
}

// Four threads feed each of two addresses, with listings running in between. The clock is not
// moved, so elapsed time stays 0 and no trigger can clear a counter midway. Threads repeat one
// another's texts, which changes spam but not total; the sum must be 8 * 200 = 1600.
TEST_F(DetectorTest, ConcurrentReadersLoseNoQuery) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string peer =
          "leaf:192.0.2." + std::to_string(t % 2 + 7) + ":" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        detector_.RecordInbound(peer, QueryMessage("q " + std::to_string(i)));
        if (i % 50 == 0) detector_.ObservedOrigins(0, 100);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(state("192.0.2.7").total + state("192.0.2.8").total, kThreads * kPerThread);
}

// Comparing the whole string fixes the key names, their order and the unquoted numbers at once.
TEST(ObservedOriginJson, MixedCaseKeys) {
  JsonWriter w;
  WriteObservedOrigin(w, {.IP = "192.0.2.7", .RiskPercent = 62.5, .LastSeenUnix = 1767225600});
  ASSERT_FALSE(w.error());
  EXPECT_EQ(w.str(), R"({"ip":"192.0.2.7","riskPercent":62.5,"lastSeenUnix":1767225600})");
}

}  // namespace
}  // namespace marlix::protection
