#include "quarantine/quarantine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/timefmt.h"
#include "quarantine/quarantine_testing.h"
#include "quarantine/state_file.h"

namespace marlix::quarantine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Evidence MakeEvidence(std::string ip, std::string endpoint = "") {
  Evidence e;
  e.IP = std::move(ip);
  e.Endpoint = std::move(endpoint);
  e.TriggerReason = "  HIGH RATE  ";
  e.ObservedMinutes = 12.5;
  e.Queries = 400;
  e.Filtered = 120;
  e.Abusive = 40;
  e.Spam = 80;
  e.QueriesPerMin = 32;
  e.FilteredPercent = 30;
  return e;
}

class QuarantineTest : public ::testing::Test {
 protected:
  QuarantineTest() : path_(tmp_.path() / "data" / "peer-quarantine.json") {}

  std::unique_ptr<Quarantine> Open() {
    return std::make_unique<Quarantine>(
        Quarantine::Options{.path = path_, .clock = &clock_, .logger = Logger(sink_, clock_)});
  }
  // Log lines whose message is `msg`.
  std::vector<std::string> LogLines(std::string_view msg) const {
    std::vector<std::string> out;
    for (const std::string& line : sink_->Lines())
      if (line.find(fmt::format("\"msg\":\"{}\"", msg)) != std::string::npos) out.push_back(line);
    return out;
  }
  std::string FileText() const { return ReadFileText(path_, 1 << 20).value(); }
  void WriteFile(std::string_view text) const {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_) << text;
  }
  // Everything in the file's folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_.parent_path()))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string CorruptName() const {
    return fmt::format("peer-quarantine.json.corrupt-{}", clock_.Now().time_since_epoch().count());
  }

  testing::TempDir tmp_;
  FakeClock clock_;
  fs::path path_;
  std::shared_ptr<CaptureLogSink> sink_ = std::make_shared<CaptureLogSink>();
};

TEST_F(QuarantineTest, BanLadderOverRepeatedStrikes) {
  auto q = Open();
  const Duration kWant[] = {30min, 2h, 24h, 48h, 7 * 24h, 7 * 24h};
  std::int64_t strike = 0;
  for (Duration want : kWant) {
    const Time start = clock_.Now();
    auto r = q->Apply(MakeEvidence("198.51.100.7"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Strike, ++strike);
    EXPECT_EQ(r->BanUntil, start + want) << "strike " << strike;
    EXPECT_EQ(r->LastStrikeAt, start);
    EXPECT_TRUE(q->IsAddressBanned("198.51.100.7:6346"));
    // The ban ends exactly at BanUntil.
    clock_.Advance(want - 1ns);
    EXPECT_TRUE(q->IsAddressBanned("198.51.100.7"));
    clock_.Advance(1ns);
    EXPECT_FALSE(q->IsAddressBanned("198.51.100.7"));
    EXPECT_EQ(q->BanUntilForAddress("198.51.100.7"), std::nullopt);
  }
}

TEST_F(QuarantineTest, StrikeSeriesStartsAgainAfterThirtyDays) {
  auto q = Open();
  ASSERT_TRUE(q->Apply(MakeEvidence("198.51.100.7")));
  clock_.Advance(1h);
  ASSERT_EQ(q->Apply(MakeEvidence("198.51.100.7"))->Strike, 2);

  // Just under 30 days after the last strike the series goes on.
  clock_.Advance(30 * 24h - 1ns);
  auto third = q->Apply(MakeEvidence("198.51.100.7"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Strike, 3);
  EXPECT_EQ(third->BanUntil, clock_.Now() + 24h);

  // 30 days or more: strike 1 and the first step again.
  clock_.Advance(30 * 24h);
  auto again = q->Apply(MakeEvidence("198.51.100.7"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Strike, 1);
  EXPECT_EQ(again->BanUntil, clock_.Now() + 30min);
}

TEST_F(QuarantineTest, StrikeDuringRunningBanChangesNothing) {
  auto q = Open();
  auto first = q->Apply(MakeEvidence("198.51.100.7", "198.51.100.7:6346"));
  ASSERT_TRUE(first);
  const std::string before = FileText();
  const auto before_time = fs::last_write_time(path_);

  clock_.Advance(10min);
  Evidence other = MakeEvidence("198.51.100.7");
  other.TriggerReason = "SUSTAINED BAD";
  other.Queries = 9999;
  auto second = q->Apply(other);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);  // not extended, evidence not replaced
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(fs::last_write_time(path_), before_time);
  EXPECT_EQ(Names(), std::vector<std::string>{"peer-quarantine.json"});

  // The closed-stream count still goes in while the ban runs.
  auto added = q->AddClosedStreams("[198.51.100.7]", 2);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->ClosedStreams, 2);
  EXPECT_EQ(q->AddClosedStreams("198.51.100.7", 1)->ClosedStreams, 3);
  EXPECT_NE(FileText().find("\"closed_streams\": 3"), std::string::npos);
}

TEST_F(QuarantineTest, ApplyStoresCanonicalRecordAndPersistsIt) {
  auto q = Open();
  auto r = q->Apply(MakeEvidence("[::ffff:198.51.100.7]", " [::ffff:198.51.100.7]:6346 "));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->IP, "198.51.100.7");
  EXPECT_EQ(r->TriggerEndpoint, "198.51.100.7:6346");
  EXPECT_EQ(r->Reason, "HIGH RATE");
  EXPECT_EQ(r->EnforcementSource, kEnforcementSource);
  EXPECT_EQ(r->Queries, 400);
  EXPECT_EQ(r->QueriesPerMin, 32);

  // A fresh quarantine on the same file finds the ban.
  auto reopened = Open();
  auto active = reopened->Active();
  ASSERT_TRUE(active) << active.error().message();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0], *r);
  EXPECT_EQ(FileText(), encodeState({*r}).value());
}

TEST_F(QuarantineTest, ApplyRefusalsInOrder) {
  struct Case {
    const char* name;
    Evidence e;
    std::string want;
  };
  auto with = [](auto change) {
    Evidence e = MakeEvidence("198.51.100.7");
    change(e);
    return e;
  };
  const Case kCases[] = {
      // Hops is checked before anything else, even a bad IP.
      {"hops", with([](Evidence& e) {
         e.Hops = 1;
         e.IP = "bad";
       }),
       "quarantine evidence must be direct Hops=0"},
      {"unspecified IP", with([](Evidence& e) {
         e.IP = "0.0.0.0";
         e.TriggerReason = "";
       }),
       "invalid exact IP: IP is not a usable address"},
      {"bad IP", with([](Evidence& e) { e.IP = "example.org"; }),
       R"(invalid exact IP: invalid IP address "example.org")"},
      {"blank reason", with([](Evidence& e) {
         e.TriggerReason = " \t";
         e.Endpoint = "x";
       }),
       "trigger reason is empty"},
      {"bad endpoint", with([](Evidence& e) { e.Endpoint = "example.org"; }),
       "invalid trigger endpoint: address example.org: missing port in address"},
      {"other endpoint IP", with([](Evidence& e) { e.Endpoint = "198.51.100.8:6346"; }),
       "trigger endpoint IP does not match exact quarantine IP"},
      {"NaN", with([](Evidence& e) { e.QueriesPerMin = std::nan(""); }),
       "quarantine evidence numbers must be finite"},
  };
  auto q = Open();
  for (const Case& c : kCases) {
    auto r = q->Apply(c.e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_FALSE(q->IsAddressBanned("198.51.100.7"));
  EXPECT_FALSE(fs::exists(path_.parent_path()));  // nothing was written
}

TEST_F(QuarantineTest, ActiveOrderAndBlockedAttempts) {
  auto q = Open();
  ASSERT_TRUE(q->Apply(MakeEvidence("203.0.113.20")));  // ends first
  clock_.Advance(1min);
  ASSERT_TRUE(q->Apply(MakeEvidence("203.0.113.9")));
  ASSERT_TRUE(q->Apply(MakeEvidence("2001:db8::5")));  // same end as 203.0.113.9
  ASSERT_TRUE(q->Apply(MakeEvidence("198.51.100.1")));
  clock_.Advance(1min);
  ASSERT_TRUE(q->Apply(MakeEvidence("192.0.2.1")));

  testing::FakeConn::Counters counters;
  auto conn = std::make_unique<testing::FakeConn>(
      net::Endpoint{net::IpAddr::V4(203, 0, 113, 9), 40000}, &counters);
  EXPECT_EQ(q->TrackConn(std::move(conn)), nullptr);

  auto active = q->Active();
  ASSERT_TRUE(active);
  std::vector<std::string> ips;
  for (const Record& r : *active) ips.push_back(r.IP);
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.1", "198.51.100.1", "2001:db8::5",
                                           "203.0.113.9", "203.0.113.20"}));
  EXPECT_EQ((*active)[3].BlockedAttempts, 1);
  EXPECT_EQ((*active)[0].BlockedAttempts, 0);

  // Ended bans leave the list; their records stay in the file.
  clock_.Advance(29min);
  active = q->Active();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->size(), 1u);
  EXPECT_NE(FileText().find("203.0.113.20"), std::string::npos);

  // A new strike starts the refused count again.
  auto restruck = q->Apply(MakeEvidence("203.0.113.9"));
  ASSERT_TRUE(restruck);
  EXPECT_EQ(restruck->Strike, 2);
  EXPECT_EQ(restruck->BlockedAttempts, 0);
  active = q->Active();
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].IP, "203.0.113.9");
  EXPECT_EQ((*active)[0].BlockedAttempts, 0);
}

TEST_F(QuarantineTest, AddClosedStreamsErrors) {
  auto q = Open();
  ASSERT_TRUE(q->Apply(MakeEvidence("198.51.100.7")));
  struct Case {
    std::string_view ip;
    std::int64_t count;
    std::string_view want;
  };
  const Case kCases[] = {
      {"nonsense", -1, R"(invalid IP address "nonsense")"},  // the IP is checked first
      {"198.51.100.7", -1, "closed stream count cannot be negative"},
      {"198.51.100.8", 1, "quarantine record not found"},
  };
  for (const Case& c : kCases) {
    auto r = q->AddClosedStreams(c.ip, c.count);
    ASSERT_FALSE(r) << c.ip;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(QuarantineTest, FailedWriteKeepsTheBanInMemory) {
  auto q = Open();
  ASSERT_TRUE(q->Apply(MakeEvidence("203.0.113.1")));
  // The file's place is taken by a folder with content, so the new file cannot replace it.
  fs::remove(path_);
  fs::create_directories(path_ / "in-the-way");
  auto r = q->Apply(MakeEvidence("198.51.100.7"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("write quarantine state: ")) << r.error().message();
  EXPECT_TRUE(q->IsAddressBanned("198.51.100.7"));
  // Running but not on disk: a second strike tries the write again and reports it.
  auto again = q->Apply(MakeEvidence("198.51.100.7"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("write quarantine state: "));
  // No temporary file is left behind.
  EXPECT_EQ(Names(), std::vector<std::string>{"peer-quarantine.json"});

  // Once the way is clear, the next strike during the ban saves both bans.
  fs::remove_all(path_);
  again = q->Apply(MakeEvidence("198.51.100.7"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Strike, 1);
  const std::string file = FileText();
  EXPECT_NE(file.find("203.0.113.1"), std::string::npos);
  EXPECT_NE(file.find("198.51.100.7"), std::string::npos);
}

TEST_F(QuarantineTest, FileThatCannotBeReadNowIsKeptAndReadLater) {
  // A folder in the file's place fails the read the way a disk error or a lack of
  // descriptors would: the file is not to blame, so it is neither moved nor replaced.
  fs::create_directories(path_ / "in-the-way");
  auto q = Open();
  auto active = q->Active();
  ASSERT_FALSE(active);
  EXPECT_TRUE(active.error().message().starts_with("read quarantine state: "))
      << active.error().message();
  EXPECT_FALSE(q->Apply(MakeEvidence("198.51.100.7")));
  EXPECT_EQ(Names(), std::vector<std::string>{"peer-quarantine.json"});
  EXPECT_TRUE(fs::is_directory(path_));

  // Readable again: the next use loads it.
  fs::remove_all(path_);
  Record saved;
  saved.IP = "203.0.113.1";
  saved.Strike = 2;
  saved.BanUntil = clock_.Now() + 1h;
  WriteFile(encodeState({saved}).value());
  active = q->Active();
  ASSERT_TRUE(active) << active.error().message();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].IP, "203.0.113.1");
}

TEST_F(QuarantineTest, UnreadableFileIsMovedAsideAndSurvivesTheNextStrike) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"bad JSON", "{\"version\": 1, \"records\": [", "decode quarantine state: "},
      {"unknown version", R"({"version": 2, "records": [{"ip": "203.0.113.1", "strike": 1}]})",
       "unsupported quarantine state version 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_.parent_path());
    sink_->Clear();
    WriteFile(c.text);
    auto q = Open();
    const std::string aside = CorruptName();

    // The first operation that needs the table learns of the failure...
    auto active = q->Active();
    ASSERT_FALSE(active);
    EXPECT_TRUE(active.error().message().starts_with(c.want)) << active.error().message();
    EXPECT_EQ(Names(), std::vector<std::string>{aside});
    // ...and the log says where the file went.
    auto logged = LogLines("unreadable quarantine state moved aside; starting with no bans");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("\"level\":\"WARN\""), std::string::npos) << logged[0];
    EXPECT_NE(
        logged[0].find(fmt::format("\"moved_to\":\"{}\"", (path_.parent_path() / aside).string())),
        std::string::npos)
        << logged[0];
    EXPECT_NE(logged[0].find(fmt::format("\"error\":\"{}", c.want)), std::string::npos)
        << logged[0];
    // ...later ones find an empty table and no error.
    EXPECT_TRUE(q->Active());

    clock_.Advance(1s);
    auto r = q->Apply(MakeEvidence("198.51.100.7"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Names(), (std::vector<std::string>{"peer-quarantine.json", aside}));
    EXPECT_EQ(ReadFileText(path_.parent_path() / aside, 1 << 20).value(), c.text);
    EXPECT_EQ(FileText(), encodeState({*r}).value());
  }
}

TEST_F(QuarantineTest, UnreadableFileThatCannotBeMovedIsNeverOverwritten) {
  WriteFile("garbage");
  // The aside name is taken by a folder, so the move fails.
  fs::create_directories(path_.parent_path() / CorruptName());
  auto q = Open();
  auto r = q->Apply(MakeEvidence("198.51.100.7"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("decode quarantine state: "), std::string::npos);
  EXPECT_NE(r.error().message().find("move aside unreadable quarantine state: "),
            std::string::npos);
  auto logged =
      LogLines("unreadable quarantine state could not be moved aside; it is not written over");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("\"level\":\"ERROR\""), std::string::npos) << logged[0];

  clock_.Advance(1s);
  r = q->Apply(MakeEvidence("203.0.113.1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("refusing to replace unreadable quarantine state"))
      << r.error().message();
  EXPECT_EQ(FileText(), "garbage");
  // The ban itself holds for this run.
  EXPECT_TRUE(q->IsAddressBanned("203.0.113.1"));
}

TEST_F(QuarantineTest, StaleTemporaryFilesOfTheStateFileAreRemovedAtLoad) {
  WriteFile(encodeState({}).value());
  for (std::string_view name : {"peer-quarantine.json.123.tmp", "peer-quarantine.json.9.tmp",
                                "peers.json.123.tmp", "peer-quarantine.json.bak"}) {
    std::ofstream(path_.parent_path() / name) << "left behind";
  }
  auto q = Open();
  EXPECT_FALSE(q->IsAddressBanned("198.51.100.7"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"peer-quarantine.json", "peer-quarantine.json.bak",
                                               "peers.json.123.tmp"}));
  auto logged = LogLines("stale quarantine temporary files removed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("peer-quarantine.json.123.tmp"), std::string::npos) << logged[0];
}

TEST_F(QuarantineTest, BanChecksTreatLoadFailureAsNotBanned) {
  WriteFile(R"({"version": 3})");
  auto q = Open();
  EXPECT_FALSE(q->IsAddressBanned("198.51.100.7"));
  EXPECT_EQ(Names(), std::vector<std::string>{CorruptName()});
}

TEST_F(QuarantineTest, LoadedTableKeepsEndedRecordsAndDropsInvalidOnes) {
  WriteFile(R"({
  "version": 1,
  "records": [
    {"ip": "198.51.100.7", "strike": 4, "ban_until": "2025-12-31T00:00:00Z",
     "last_strike_at": "2025-12-25T00:00:00Z"},
    {"ip": "203.0.113.1", "strike": 0, "ban_until": "2026-02-01T00:00:00Z"},
    {"ip": "[2001:DB8::7]", "strike": 1, "ban_until": "2026-01-01T01:00:00Z"}
  ]
})");
  auto q = Open();
  EXPECT_FALSE(q->IsAddressBanned("198.51.100.7"));
  EXPECT_FALSE(q->IsAddressBanned("203.0.113.1"));  // dropped: strike 0
  EXPECT_EQ(q->BanUntilForAddress("[2001:db8::7]:6346"), ParseRFC3339("2026-01-01T01:00:00Z"));
  // The ended record keeps its strike count: the next strike is the fifth.
  auto r = q->Apply(MakeEvidence("198.51.100.7"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Strike, 5);
  EXPECT_EQ(r->BanUntil, clock_.Now() + 7 * 24h);
}

}  // namespace
}  // namespace marlix::quarantine
