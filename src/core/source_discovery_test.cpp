// The source-discovery worker's steps on a scripted node: which download is searched when,
// what a search's groups feed, and when the sharing engine hears of partial files.
#include "core/detail/source_discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log_records_testing.h"
#include "base/text.h"

namespace marlix::core::detail {
namespace {

using namespace std::chrono_literals;
using marlix::testing::LogRecords;

// Each has 32 characters, the length of a SHA-1 in base32, so the row built from it has an
// identity the worker can parse. They sort as A, B, C, which the signature test relies on.
constexpr std::string_view kA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
constexpr std::string_view kC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// The identity is the SHA-1 and the size, here 100, so a group must have size 100 to belong to the
// same download. The source count decides how long the worker waits before it searches again.
downloads::QueueItem row(std::string_view sha1, bool active, int sources = 0) {
  downloads::QueueItem r;
  r.ContentID = std::string(sha1) + ":100";
  r.SHA1 = std::string(sha1);
  r.Active = active;
  r.Sources = sources;
  return r;
}

search::Group group(std::string sha1, std::uint32_t size, std::vector<std::string> endpoints) {
  search::Group g;
  g.Name = "song.mp3";
  g.Size = size;
  g.SHA1 = std::move(sha1);
  for (std::string& e : endpoints) {
    search::Source s;
    s.Endpoint = std::move(e);
    g.Sources.push_back(std::move(s));
  }
  return g;
}

// Plays the node for the worker: a test sets the public fields between ticks, and the calls the
// worker makes are recorded in the others. It has no lock, because the tests call it from one
// thread.
class FakeHost final : public SourceDiscoveryHost {
 public:
  downloads::Snapshot snapshot;
  std::map<std::string, int> chunks;  // SHA-1 -> verified chunks of its partial file
  int notified = 0;
  std::vector<std::string> queries;
  std::vector<std::optional<SteadyTime>> deadlines;
  // What a search reports as progress, then returns.
  std::vector<search::GroupList> progress;
  search::SearchOutcome outcome;
  // Sources handed to the downloads: content ID and endpoints, per job.
  std::vector<std::pair<std::string, std::vector<std::string>>> added;
  std::vector<std::vector<downloads::Job>> remembered, transient;
  std::optional<Error> remember_error;

  downloads::Snapshot DownloadSnapshot() override { return snapshot; }
  std::optional<downloads::PartialFileInfo> PartialFile(std::string_view sha1) override {
    auto it = chunks.find(std::string(sha1));
    // No entry means no partial file, while a count of 0 gives a file without chunks. The
    // signature must leave out both.
    if (it == chunks.end()) return std::nullopt;
    downloads::PartialFileInfo info;
    info.Chunks.resize(it->second);
    return info;
  }
  void NotifyPartialAvailability() override { ++notified; }
  search::SearchOutcome Search(const Context& ctx, std::string_view query,
                               const search::ReportCallback& on_report) override {
    queries.emplace_back(query);
    deadlines.push_back(ctx.Deadline());
    // Progress is reported before the return, while the worker's callback and the target it refers
    // to still exist.
    for (const search::GroupList& groups : progress) {
      search::Report r;
      r.Groups = groups;
      on_report(std::move(r));
    }
    return outcome;
  }
  Result<int> RememberSearchJobs(const std::vector<downloads::Job>& jobs) override {
    // The sources are added before the scripted error is returned, so a failed catalog write still
    // leaves them in the download, as the worker expects.
    addSources(jobs);
    remembered.push_back(jobs);
    if (remember_error) return Fail(*remember_error);
    return static_cast<int>(jobs.size());
  }
  void RememberSearchJobsTransient(const std::vector<downloads::Job>& jobs) override {
    addSources(jobs);
    transient.push_back(jobs);
  }

 private:
  void addSources(const std::vector<downloads::Job>& jobs) {
    for (const downloads::Job& job : jobs) {
      std::vector<std::string> endpoints;
      for (const downloads::Source& s : job.Sources) endpoints.push_back(s.Endpoint);
      // ContentIDOf gives the canonical form, so a group with a padded, lower-case SHA-1 is
      // recorded under the same ID as the others.
      added.emplace_back(downloads::ContentIDOf(job).String(), std::move(endpoints));
    }
  }
};

// Members are initialised in the order declared, so host and sink must stay above the discovery
// that is built from them.
struct Fixture {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<CaptureLogSink> sink = std::make_shared<CaptureLogSink>();
  SourceDiscovery discovery{host, Logger(sink)};
  // Test times are offsets from this fixed point and are handed to Tick directly, so waits of
  // minutes cost no real time.
  const Time start = Time{} + std::chrono::hours(24 * 365 * 56);

  // The download searched by a tick at `start + at`, or "" for none.
  std::string TickAt(Duration at) {
    // A tick makes one search at most, so a longer list means that its last query came from this
    // tick.
    const std::size_t before = host->queries.size();
    discovery.Tick(Context(), start + at);
    if (host->queries.size() == before) return "";
    return host->queries.back();
  }
};

std::string query(std::string_view sha1) { return "urn:sha1:" + std::string(sha1); }

// Each row is one tick on the same worker, with the queue as it stands then.
TEST(SourceDiscoveryTest, SearchesTheActiveDownloadSearchedLongestAgo) {
  struct Row {
    const char* name;
    Duration at;
    std::vector<downloads::QueueItem> queue;
    std::string searched;
  };
  // A is searched at 5 s and B at 10 s. At 64 s A has waited 59 of its 60 s and B 54 of its 300 s,
  // so neither is due; at 65 s A is, because a wait equal to the interval is enough. In the same
  // way B is refused at 309 s and searched at 310 s.
  const std::vector<Row> rows = {
      {"nothing active", 0s, {row(kA, false)}, ""},
      {"two never searched: queue order", 5s, {row(kA, true, 1), row(kB, true, 2)}, query(kA)},
      {"then the other", 10s, {row(kA, true, 1), row(kB, true, 2)}, query(kB)},
      {"one source waits 60 s", 64s, {row(kA, true, 1), row(kB, true, 2)}, ""},
      {"one source: again after 60 s", 65s, {row(kA, true, 1), row(kB, true, 2)}, query(kA)},
      // A paused download leaves the table and counts as never searched once resumed.
      {"A paused; two sources wait 300 s", 309s, {row(kA, false, 1), row(kB, true, 2)}, ""},
      {"two sources: again after 300 s", 310s, {row(kA, false, 1), row(kB, true, 2)}, query(kB)},
      {"A resumed", 315s, {row(kA, true, 1), row(kB, true, 2)}, query(kA)},
      {"a new download comes first", 400s, {row(kA, true, 1), row(kC, true, 0)}, query(kC)},
      {"the oldest search next", 405s, {row(kA, true, 1), row(kC, true, 0)}, query(kA)},
      {"nothing active empties the table", 410s, {}, ""},
      {"so A counts as never searched", 415s, {row(kA, true, 1)}, query(kA)},
  };
  // One fixture serves all rows, since each depends on the history left by those before it. At 400
  // s A is due after 85 s, yet C wins from behind it in the queue because it was never searched.
  // At 415 s only 10 s have passed since A's last search, but the empty queue at 410 s erased that
  // history.
  Fixture f;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    f.host->snapshot.Queue = r.queue;
    EXPECT_EQ(f.TickAt(r.at), r.searched);
  }
  // Every search had its own time limit of 35 s at most.
  for (const std::optional<SteadyTime>& d : f.host->deadlines) {
    ASSERT_TRUE(d.has_value());
    // The deadline lies on the real steady clock, not on the fixture's times. That clock only
    // moves forward, so the time left can shrink but not exceed the limit.
    EXPECT_LE(*d - std::chrono::steady_clock::now(), kSourceDiscoverySearchLimit);
  }
}

TEST(SourceDiscoveryTest, OnlyGroupsOfTheTargetFeedItsDownloadAndTheCatalog) {
  Fixture f;
  f.host->snapshot.Queue = {row(kA, true, 1)};
  const std::string lower_a = AsciiToLower(kA);
  // Progress reports carry every group so far; the final one too.
  f.host->progress = {
      search::GroupList({group(std::string(kA), 100, {"11.0.0.2:6346"})}),
      search::GroupList({group(std::string(kA), 100, {"11.0.0.2:6346"}),
                         group(std::string(kA), 101, {"11.0.0.3:6346"}),
                         group(std::string(kB), 100, {"11.0.0.4:6346"})}),
  };
  // Two of these four groups are kept. Case and spaces around the SHA-1 do not matter, a size of
  // 101 makes another content ID, and a group without sources yields no job.
  f.host->outcome.report.Groups = search::GroupList({
      group(std::string(kA), 100, {"11.0.0.2:6346"}),
      group(" " + lower_a, 100, {"11.0.0.5:6346", "11.0.0.6:6346"}),  // any spelling
      group(std::string(kA), 101, {"11.0.0.3:6346"}),                 // another size
      group(std::string(kA), 100, {}),                                // no source
  });
  f.host->outcome.report.QueryHitPackets = 7;
  ASSERT_EQ(f.TickAt(5s), query(kA));

  const std::string id = std::string(kA) + ":100";
  using Added = std::pair<std::string, std::vector<std::string>>;
  // Each report is passed on as it comes, so an endpoint found early is handed over again with
  // every later report; the worker does not filter repeats.
  EXPECT_EQ(f.host->added, (std::vector<Added>{
                               {id, {"11.0.0.2:6346"}},  // first progress
                               {id, {"11.0.0.2:6346"}},  // second progress
                               {id, {"11.0.0.2:6346"}},  // final
                               {id, {"11.0.0.5:6346", "11.0.0.6:6346"}},
                           }));
  // Progress stays in memory; the final groups are written.
  ASSERT_EQ(f.host->transient.size(), 2u);
  ASSERT_EQ(f.host->remembered.size(), 1u);
  ASSERT_EQ(f.host->remembered[0].size(), 2u);
  EXPECT_EQ(f.host->remembered[0][1].Sources.size(), 2u);

  auto done = LogRecords(*f.sink, "active download exact-SHA source discovery completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["content_id"], id);
  // This counts the groups the search returned, before filtering, so it is 4 although only two
  // became jobs.
  EXPECT_EQ(done[0]["result_groups"], 4);
  EXPECT_EQ(done[0]["query_hit_packets"], 7);
  auto started = LogRecords(*f.sink, "active download exact-SHA source discovery started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["known_sources"], 1);
  EXPECT_EQ(started[0]["query"], query(kA));
}

TEST(SourceDiscoveryTest, ASearchWithNothingOfTheTargetAddsNothing) {
  Fixture f;
  f.host->snapshot.Queue = {row(kA, true)};
  // The SHA-1 matches but the size is 999 instead of 100. With no job left the worker returns
  // before either remember call, so the host does not even see an empty list.
  f.host->outcome.report.Groups =
      search::GroupList({group(std::string(kA), 999, {"11.0.0.3:6346"})});
  ASSERT_EQ(f.TickAt(5s), query(kA));
  EXPECT_TRUE(f.host->added.empty());
  EXPECT_TRUE(f.host->remembered.empty());
  EXPECT_TRUE(f.host->transient.empty());
}

TEST(SourceDiscoveryTest, ExpectedSearchEndsAreLoggedAsCompleted) {
  struct Row {
    const char* name;
    std::optional<Error> error;
    bool completed;  // else only a debug record, which the log leaves out
  };
  // The wrapped error shows that the check looks through added context to the cause. The expected
  // ends count as completed because groups found before them are still absorbed.
  const Row rows[] = {
      {"success", std::nullopt, true},
      {"time limit", ErrDeadlineExceeded(), true},
      {"stopped", ErrCanceled(), true},
      {"too few ultrapeers",
       Error::Wrap("wait for peers", search::ErrInsufficientProvenUltrapeers()), true},
      {"another failure", Error("broadcast query: no route"), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new fixture for each row, because the history of the previous one would hold back the
    // search of the same download.
    Fixture f;
    f.host->snapshot.Queue = {row(kA, true)};
    f.host->outcome.error = r.error;
    ASSERT_EQ(f.TickAt(5s), query(kA));
    EXPECT_EQ(LogRecords(*f.sink, "active download exact-SHA source discovery completed").size(),
              r.completed ? 1u : 0u);
    // A failed search waits its interval like any other.
    EXPECT_EQ(f.TickAt(10s), "");
  }
}

TEST(SourceDiscoveryTest, AFailedCatalogWriteKeepsTheSourcesInTheDownload) {
  Fixture f;
  f.host->snapshot.Queue = {row(kA, true)};
  f.host->outcome.report.Groups =
      search::GroupList({group(std::string(kA), 100, {"11.0.0.2:6346"})});
  f.host->remember_error = Error("replace content catalog: disk full");
  ASSERT_EQ(f.TickAt(5s), query(kA));
  EXPECT_EQ(f.host->added.size(), 1u);
  EXPECT_EQ(f.host->remembered.size(), 1u);
  // The catalog's failure is logged on its own and does not change the outcome of the search, so
  // the completed record still appears.
  EXPECT_EQ(LogRecords(*f.sink, "active download exact-SHA source discovery completed").size(), 1u);
}

// The signature is computed on the first tick and then every 15 s; the sharing engine hears
// of each change only.
TEST(SourceDiscoveryTest, PartialFilesAreAnnouncedWhenTheirSetChanges) {
  struct Row {
    const char* name;
    Duration at;
    std::vector<downloads::QueueItem> queue;
    std::map<std::string, int> chunks;
    int notified;  // in total
  };
  const std::string a(kA), b(kB);
  // The signatures computed are empty, A, A, A and B, B, empty, empty, and a notice follows each
  // difference. The first has nothing to compare with and counts as a change only when it is not
  // empty. The tick at 5 s computes none, as the next is due at 15 s. Going from one chunk to
  // three leaves the set, and so the signature, as it was.
  const std::vector<Row> rows = {
      {"none at start", 0s, {row(kA, true)}, {{a, 0}}, 0},
      {"a first chunk, before the next computation", 5s, {row(kA, true)}, {{a, 1}}, 0},
      {"a first chunk", 15s, {row(kA, true)}, {{a, 1}}, 1},
      {"unchanged", 30s, {row(kA, true)}, {{a, 3}}, 1},
      // Queued and paused downloads share their chunks too.
      {"a paused one joins", 45s, {row(kA, true), row(kB, false)}, {{a, 3}, {b, 1}}, 2},
      {"A completes", 60s, {row(kB, false)}, {{b, 1}}, 3},
      {"B's part file goes", 75s, {}, {}, 4},
      {"still nothing", 90s, {}, {}, 4},
  };
  Fixture f;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    f.host->snapshot.Queue = r.queue;
    // The ticks may also start searches; their results are ignored, since only the notices are
    // checked here.
    f.host->chunks = r.chunks;
    (void)f.TickAt(r.at);
    EXPECT_EQ(f.host->notified, r.notified);
  }
}

TEST(SourceDiscoveryTest, TheSignatureListsEachContentOnceInOrder) {
  Fixture f;
  // B stands before A and appears twice, C has a partial file without chunks, and the last row has
  // no valid identity. Sorting makes the text independent of queue order, so moving a download in
  // the queue is not announced as a change.
  f.host->snapshot.Queue = {row(kB, false), row(kA, true), row(kB, false), row(kC, false)};
  downloads::QueueItem invalid;
  invalid.ContentID = "not an id";
  f.host->snapshot.Queue.push_back(invalid);
  f.host->chunks = {{std::string(kA), 1}, {std::string(kB), 2}, {std::string(kC), 0}};
  EXPECT_EQ(f.discovery.ShareablePartialSignature(),
            std::string(kA) + ":100|" + std::string(kB) + ":100");
  // This calls the function directly, past the 15 s timer, so the new queue shows at once.
  f.host->snapshot.Queue.clear();
  EXPECT_EQ(f.discovery.ShareablePartialSignature(), "");
}

}  // namespace
}  // namespace marlix::core::detail
