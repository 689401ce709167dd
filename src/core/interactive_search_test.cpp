/*
 * Runs detail::runInteractiveSearch against a real catalog, download manager and sharing engine,
 * while a lambda in each test plays the network search. The lambda hands progressive reports to
 * the callback and returns the final outcome. The tests then compare what the listener saw, what
 * the returned report holds, what reached the downloads, and what the catalog has in memory and on
 * disk. Log records captured by the fixture show which end-of-search messages were written.
 */
#include "core/detail/interactive_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"
#include "core/detail/app_parts.h"
#include "core/interactive_testing.h"

namespace marlix::core {
namespace {

namespace fs = std::filesystem;
using marlix::testing::LogRecords;
using marlix::testing::TempDir;

// Two hashes of 32 base32 characters that differ in the first one only, so they name two separate
// files in the catalog and the downloads.
const std::string kFoundSHA1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const std::string kOtherSHA1 = "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567";

search::Source searchSource(std::string endpoint, std::uint32_t index = 1) {
  search::Source s;
  s.Endpoint = std::move(endpoint);
  s.Index = index;
  return s;
}

// Key must stay the first initialiser: the members are initialised in order, and it copies sha1
// and name before the later ones move them away.
search::Group searchGroup(std::string sha1, std::uint32_t size, std::string name,
                          std::vector<search::Source> sources) {
  return {.Key = sha1 + name,
          .Name = std::move(name),
          .Size = size,
          .SHA1 = std::move(sha1),
          .Sources = std::move(sources)};
}

// The counters all have different values, so a conversion that mixed up two fields would fail a
// test. Only a final report gets a completion time, four seconds after the start.
search::Report searchReport(std::vector<search::Group> groups, bool final) {
  search::Report r;
  r.Query = "found";
  r.StartedAt = Time(std::chrono::seconds(1000));
  if (final) r.CompletedAt = Time(std::chrono::seconds(1004));
  r.SentPeers = 3;
  r.QueryHitPackets = 5;
  r.RawResults = 7;
  r.MalformedHits = 1;
  r.DroppedInbound = 2;
  r.Groups = search::GroupList(std::move(groups));
  return r;
}

// The parts a search touches (catalog, download manager, sharing engine with one held
// file), built as the core builds them; no network component.
class InteractiveSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = marlix::testing::CoreTestConfig(root_.path());
    ASSERT_TRUE(cfg_.Prepare());
    // The held file has to be on disk before the sharing engine is created over the downloads
    // folder, as no test asks the engine to look again later.
    held_ = marlix::testing::WriteHeldFile(cfg_.DownloadsDir, "held.bin", "a file the node holds");
    // Only the parts log into sink_. The engine and the manager get loggers of their own, which
    // keeps their messages out of the records the tests read.
    parts_ = std::make_unique<detail::AppParts>(cfg_, Logger(sink_), SystemClock());
    auto engine = sharing::Engine::New(cfg_.DataDir, std::vector{cfg_.DownloadsDir}, Logger());
    ASSERT_TRUE(engine) << engine.error().message();
    parts_->sharing = std::move(*engine);
    auto catalog = downloads::OpenCatalog(catalogPath().string(), cfg_.DownloadMaxFileSize);
    ASSERT_TRUE(catalog) << catalog.error().message();
    parts_->catalog = std::move(*catalog);
    downloads::Config dc;
    dc.DownloadsDir = cfg_.DownloadsDir;
    dc.StateDir = (fs::path(cfg_.DataDir) / "download-state").string();
    dc.ChunkSize = cfg_.DownloadChunkSize;
    dc.RequestTimeout = cfg_.DownloadRequestTimeout;
    dc.SourceFailureLimit = static_cast<int>(cfg_.DownloadSourceFailures);
    dc.QueueCapacity = static_cast<int>(cfg_.DownloadQueueCapacity);
    dc.MaximumFileSize = cfg_.DownloadMaxFileSize;
    dc.NetworkMode = cfg_.NetworkMode;
    dc.OnSourcesChanged = [this](const downloads::ContentID& id,
                                 const std::vector<downloads::Source>&) {
      // Counts calls, not sources, which lets a test tell whether a group was fed to a download
      // again even if that taught it nothing new.
      ++source_reports_[id.String()];
    };
    auto manager = downloads::Manager::New(std::move(dc), Logger());
    ASSERT_TRUE(manager) << manager.error().message();
    parts_->downloads = std::move(*manager);
  }

  fs::path catalogPath() const { return fs::path(cfg_.DataDir) / downloads::kCatalogFileName; }

  // The catalog as its file holds it now.
  std::unique_ptr<downloads::Catalog> catalogOnDisk() const {
    // Opens a second catalog from the same path, so the result shows what was really written and
    // not what parts_->catalog holds in memory.
    auto c = downloads::OpenCatalog(catalogPath().string(), cfg_.DownloadMaxFileSize);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }

  InteractiveSearchOutcome run(std::string_view query, const detail::SearchRunner& runner,
                               const InteractiveSearchUpdate& on_update = {}) {
    // The background context is never cancelled, so a test that needs a cancelled search has its
    // runner return ErrCanceled itself.
    return detail::runInteractiveSearch(*parts_, Context::Background(), query, runner, on_update);
  }

  TempDir root_;
  Config cfg_;
  marlix::testing::HeldFile held_;
  std::shared_ptr<CaptureLogSink> sink_ = std::make_shared<CaptureLogSink>();
  std::unique_ptr<detail::AppParts> parts_;
  // Content ID -> how often the download manager reported that download's sources (after
  // every AddSources it takes, whether or not it learned anything).
  std::map<std::string, int> source_reports_;
};

TEST_F(InteractiveSearchTest, AQueryIsTrimmedAndCheckedBeforeAnythingRuns) {
  struct Row {
    const char* name;
    std::string query;
    std::string want_error;  // empty: runs with the trimmed query
  };
  const std::string at_limit(512, 'a');
  // The NUL row passes its length, 7, because the string would otherwise end at the NUL. The 0x1C
  // row splits its literal because d, e and f are hex digits and would be read as part of the
  // escape.
  const Row rows[] = {
      {"blanks only", " \t\n ", "search query is empty"},
      {"512 bytes after trimming", "  " + at_limit + "\t", ""},
      {"513 bytes", at_limit + "b", "search query must not exceed 512 bytes"},
      {"a NUL byte", std::string("abc\0def", 7), "search query contains a reserved separator"},
      {"a 0x1C byte",
       "abc\x1c"
       "def",
       "search query contains a reserved separator"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Records each text the runner is given. An empty list therefore proves that a refused query
    // never started a search.
    std::vector<std::string> ran;
    auto out =
        run(row.query, [&](const Context&, std::string_view q, const search::ReportCallback&) {
          ran.emplace_back(q);
          return search::SearchOutcome{searchReport({}, true), std::nullopt};
        });
    if (row.want_error.empty()) {
      EXPECT_TRUE(out.ok());
      // Only one row is accepted, so its text is written in here. That row has 515 bytes before
      // trimming and 512 after, which shows that the limit applies to the trimmed text.
      EXPECT_EQ(ran, std::vector<std::string>{at_limit});
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error->message(), row.want_error);
      EXPECT_TRUE(ran.empty());
      EXPECT_EQ(out.report, InteractiveSearchReport{});
    }
  }
}

TEST_F(InteractiveSearchTest, ResultsListEveryGroupButOnlyFilesWithAnIdentityGoToTheCatalog) {
  // 100 sources: every 10th names a vendor, in a spelling of its own; the 95th alone names
  // one the first 64 do not have.
  std::vector<search::Source> many;
  for (int i = 0; i < 100; ++i) {
    search::Source s = searchSource("11.0.0." + std::to_string(i + 1) + ":6346");
    // Both spellings must end up as one LIME. BEAR comes from index 94, beyond the 64 detailed
    // sources, so it is found only if the vendor loop runs on past that limit.
    if (i % 10 == 0) s.Vendor = i % 20 == 0 ? " lime " : "LIME";
    if (i == 94) s.Vendor = "bear";
    many.push_back(std::move(s));
  }
  search::Source described = searchSource("11.1.0.1:6346", 9);
  described.ServentID.fill(0xab);
  described.Nickname = "  nick  ";
  described.Vendor = " ";
  // Two of the four pairs survive: "artist" has a blank value and "x" a blank name. The other two
  // come out trimmed and in their original order.
  described.Metadata = {{" title ", " Song "}, {"artist", "  "}, {"  ", "x"}, {"year", "1999"}};
  search::Source bare = searchSource("11.1.0.2:6346", 3);  // zero servent ID, no nickname

  // One group with a full identity, its hash in lower case, one without a hash and one without a
  // size. All three must be listed, but only the first can get a content ID.
  const std::vector<search::Group> groups = {
      searchGroup(AsciiToLower(kFoundSHA1), 1000, "many.bin", many),
      searchGroup("", 2000, "legacy.bin", {described, bare}),
      searchGroup(kOtherSHA1, 0, "sizeless.bin", {bare}),
  };
  std::vector<InteractiveSearchReport> updates;
  auto out = run(
      "found",
      [&](const Context&, std::string_view, const search::ReportCallback& cb) {
        cb(searchReport(groups, false));
        return search::SearchOutcome{searchReport(groups, true), std::nullopt};
      },
      [&](const InteractiveSearchReport& r) { updates.push_back(r); });
  ASSERT_TRUE(out.ok());
  // The report that comes with the returned outcome is not sent to the listener by
  // runInteractiveSearch; only the runner's own callback calls count.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].CompletedAt, Time{});
  // The same groups went in both times, so the progressive and the final conversion must give
  // equal results, ownership included.
  EXPECT_EQ(updates[0].Results, out.report.Results);

  const InteractiveSearchReport& r = out.report;
  EXPECT_EQ(r.Query, "found");
  EXPECT_EQ(r.CompletedAt, Time(std::chrono::seconds(1004)));
  EXPECT_EQ(r.SentPeers, 3);
  EXPECT_EQ(r.QueryHitPackets, 5);
  EXPECT_EQ(r.RawResults, 7);
  EXPECT_EQ(r.MalformedHits, 1);
  EXPECT_EQ(r.DroppedInbound, 2u);
  EXPECT_EQ(r.ResultGroups, 3);
  ASSERT_EQ(r.Results.size(), 3u);

  const InteractiveSearchResult& big = r.Results[0];
  EXPECT_EQ(big.Rank, 1);
  // The content ID has the hash in upper case although the group carried it in lower case, while
  // the SHA1 field keeps the received spelling.
  EXPECT_EQ(big.ContentID, kFoundSHA1 + ":1000");
  EXPECT_EQ(big.SHA1, AsciiToLower(kFoundSHA1));  // as received
  EXPECT_EQ(big.Sources, 100);
  ASSERT_EQ(big.Endpoints.size(), 8u);
  // Host numbers start at 1, so index 7 is host 8, the last endpoint kept; likewise detail 63 is
  // host 64.
  EXPECT_EQ(big.Endpoints[7], "11.0.0.8:6346");
  ASSERT_EQ(big.SourceDetails.size(), 64u);
  EXPECT_EQ(big.SourceDetails[63].Endpoint, "11.0.0.64:6346");
  EXPECT_EQ(big.Vendors, (std::vector<std::string>{"LIME", "BEAR"}));
  EXPECT_TRUE(big.Downloadable);
  EXPECT_FALSE(big.Owned);

  const InteractiveSearchResult& legacy = r.Results[1];
  EXPECT_EQ(legacy.Rank, 2);
  EXPECT_EQ(legacy.ContentID, "");
  EXPECT_FALSE(legacy.Downloadable);
  EXPECT_FALSE(legacy.Owned);
  // One source's vendor is a single blank and the other has none, and neither may leave an empty
  // entry in the list.
  EXPECT_TRUE(legacy.Vendors.empty());
  InteractiveSearchSource want_described;
  want_described.Endpoint = "11.1.0.1:6346";
  want_described.Index = 9;
  want_described.ServentID = "ABABABABABABABABABABABABABABABAB";
  want_described.Nickname = "nick";
  want_described.Metadata = {{"title", "Song"}, {"year", "1999"}};
  InteractiveSearchSource want_bare;
  want_bare.Endpoint = "11.1.0.2:6346";
  want_bare.Index = 3;
  EXPECT_EQ(legacy.SourceDetails, (std::vector{want_described, want_bare}));

  EXPECT_EQ(r.Results[2].ContentID, "");
  EXPECT_FALSE(r.Results[2].Downloadable);

  // Only the file with an identity was remembered, and written once the search ended.
  auto disk = catalogOnDisk();
  EXPECT_EQ(disk->Len(), 1);
  auto stored = disk->Lookup({kFoundSHA1, 1000});
  ASSERT_TRUE(stored);
  // The limits of 8 and 64 shorten only the report; the catalog entry keeps all 100 sources.
  EXPECT_EQ(stored->Sources.size(), 100u);

  auto completed = LogRecords(*sink_, "interactive search completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["result_groups"], 3);
  // From 1000 s to 1004 s is four seconds, which the log record holds in nanoseconds.
  EXPECT_EQ(completed[0]["elapsed"], std::int64_t{4'000'000'000});
}

// Whether and how the query went out reaches the caller with every report: the wait for
// ultrapeers while it lasts, then the route, and for a text kept off the links when it may go
// out over them again.
TEST_F(InteractiveSearchTest, EveryReportSaysHowTheQueryWentOut) {
  const Time held_until = Time(std::chrono::seconds(2800));
  std::vector<InteractiveSearchReport> updates;
  auto out = run(
      "found",
      [&](const Context&, std::string_view, const search::ReportCallback& cb) {
        // Built by hand instead of with searchReport, so no route is set and SentOver must come
        // out as empty text.
        search::Report waiting;
        waiting.Query = "found";
        waiting.WaitingForPeers = true;
        waiting.ProvenPeers = 0;
        waiting.RequiredPeers = 1;
        cb(waiting);
        search::Report sent = searchReport({}, true);
        sent.SentOver = search::Route::kGUESS;
        sent.ClassicHeldUntil = held_until;
        // The runner passes the finished report to the callback and also returns it, hence two
        // updates in this test: the waiting one and this one.
        cb(sent);
        return search::SearchOutcome{sent, std::nullopt};
      },
      [&](const InteractiveSearchReport& r) { updates.push_back(r); });
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(updates[0].WaitingForPeers);
  EXPECT_EQ(updates[0].ProvenPeers, 0);
  EXPECT_EQ(updates[0].RequiredPeers, 1);
  EXPECT_EQ(updates[0].SentOver, "");
  EXPECT_FALSE(updates[1].WaitingForPeers);
  EXPECT_EQ(updates[1].SentOver, "guess");
  EXPECT_EQ(updates[1].ClassicHeldUntil, held_until);
  EXPECT_EQ(out.report.SentOver, "guess");
  EXPECT_EQ(out.report.ClassicHeldUntil, held_until);
  auto completed = LogRecords(*sink_, "interactive search completed");
  ASSERT_EQ(completed.size(), 1u);
  // The log record must name the route with the same text as the report.
  EXPECT_EQ(completed[0]["sent_over"], "guess");
}

TEST_F(InteractiveSearchTest, AHeldFileIsOwnedAndNotDownloadableInEveryReport) {
  // The group has a source and a valid identity, so it would be downloadable if the sharing engine
  // did not hold the file. Ownership alone must turn that off.
  const search::Group group = searchGroup(held_.sha1, static_cast<std::uint32_t>(held_.size),
                                          "held.bin", {searchSource("11.0.0.1:6346")});
  std::vector<InteractiveSearchReport> updates;
  auto out = run(
      "held",
      [&](const Context&, std::string_view, const search::ReportCallback& cb) {
        cb(searchReport({group}, false));
        return search::SearchOutcome{searchReport({group}, true), std::nullopt};
      },
      [&](const InteractiveSearchReport& r) { updates.push_back(r); });
  ASSERT_EQ(updates.size(), 1u);
  // Progressive and final reports get their ownership marks in separate places, so both are
  // checked.
  for (const InteractiveSearchReport* r : {&updates[0], &out.report}) {
    ASSERT_EQ(r->Results.size(), 1u);
    EXPECT_EQ(r->Results[0].ContentID, held_.content_id);
    EXPECT_TRUE(r->Results[0].Owned);
    EXPECT_FALSE(r->Results[0].Downloadable);
  }
}

TEST_F(InteractiveSearchTest, ACancelledSearchReturnsWhatItFoundAndTheCatalogKeepsIt) {
  // A download of the first file already exists: the search's sources reach it while the
  // search runs; the catalog is written only once the search returns.
  ASSERT_TRUE(parts_->downloads->Enqueue(
      marlix::testing::JobWithSources(kFoundSHA1, 1000, "found.bin", {"11.0.0.1:6346"})));
  // A different address from the one the download was queued with, so that its known sources can
  // rise from one to two.
  const search::Group first =
      searchGroup(kFoundSHA1, 1000, "found.bin", {searchSource("11.0.0.2:6346")});
  const search::Group second =
      searchGroup(kOtherSHA1, 2000, "other.bin", {searchSource("11.0.0.3:6346")});

  int updates = 0;
  auto out = run(
      "found",
      [&](const Context&, std::string_view, const search::ReportCallback& cb) {
        cb(searchReport({first}, false));
        // The second file appears only in the returned report, together with the error. It can
        // reach the catalog only if the final groups are remembered despite the cancellation.
        return search::SearchOutcome{searchReport({first, second}, false), ErrCanceled()};
      },
      [&](const InteractiveSearchReport&) {
        ++updates;
        auto detail = parts_->downloads->DetailOf({kFoundSHA1, 1000});
        ASSERT_TRUE(detail);
        // One source from the queued job and one from this search: the downloads were fed before
        // the listener was called.
        EXPECT_EQ(detail->KnownSources, 2);
        EXPECT_TRUE(parts_->catalog->Lookup({kFoundSHA1, 1000}));
        // The lookup above already finds the file in memory while the catalog file does not exist
        // yet, so nothing was written during the search.
        EXPECT_FALSE(fs::exists(catalogPath()));
      });
  // Guards the checks inside the listener, which would pass unnoticed if it were never called.
  EXPECT_EQ(updates, 1);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Is(ErrCanceled()));
  ASSERT_EQ(out.report.Results.size(), 2u);
  EXPECT_EQ(out.report.Results[1].ContentID, kOtherSHA1 + ":2000");

  auto disk = catalogOnDisk();
  EXPECT_TRUE(disk->Lookup({kFoundSHA1, 1000}));
  EXPECT_TRUE(disk->Lookup({kOtherSHA1, 2000}));
  // A search that ended with an error must not be logged as completed.
  EXPECT_TRUE(LogRecords(*sink_, "interactive search completed").empty());
}

TEST_F(InteractiveSearchTest, WithoutAListenerTheSourcesStillReachTheDownloads) {
  ASSERT_TRUE(parts_->downloads->Enqueue(
      marlix::testing::JobWithSources(kFoundSHA1, 1000, "found.bin", {"11.0.0.1:6346"})));
  const search::Group group =
      searchGroup(kFoundSHA1, 1000, "found.bin", {searchSource("11.0.0.2:6346")});
  const search::Group other =
      searchGroup(kOtherSHA1, 2000, "other.bin", {searchSource("11.0.0.3:6346")});
  int known_during_search = 0;
  auto out = run("found", [&](const Context&, std::string_view, const search::ReportCallback& cb) {
    cb(searchReport({group}, false));
    // Read inside the runner, right after the callback returns, so the two sources can only come
    // from the progressive feed and not from the work done after the search.
    known_during_search = parts_->downloads->DetailOf({kFoundSHA1, 1000})->KnownSources;
    return search::SearchOutcome{searchReport({group, other}, true), std::nullopt};
  });
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(known_during_search, 2);
  // The final report's new file is the change the catalog's write reports.
  auto updated = LogRecords(*sink_, "durable content catalog updated");
  ASSERT_EQ(updated.size(), 1u);
  // The first file entered the in-memory catalog with the progressive report and does not count as
  // changed again. Of the two entries, only the other file is new.
  EXPECT_EQ(updated[0]["changed_entries"], 1);
  EXPECT_EQ(updated[0]["catalog_entries"], 2);
}

search::ParsedHit parsedHit(std::string sha1, std::uint32_t size, std::string endpoint) {
  search::ParsedHit hit;
  // The name is taken from the hash before the hash is moved into the hit, giving "ABCD.bin" and
  // "BBCD.bin" for the two test files.
  hit.Name = sha1.substr(0, 4) + ".bin";
  hit.Size = size;
  hit.SHA1 = std::move(sha1);
  hit.Index = 1;
  hit.Endpoint = std::move(endpoint);
  return hit;
}

// The route reports after every message with all of its groups, sharing the unchanged ones:
// an update feeds the groups that are new or changed since the update before, and only them.
TEST_F(InteractiveSearchTest, AnUpdateFeedsOnlyTheGroupsThatChangedSinceTheOneBefore) {
  const downloads::ContentID wanted{kOtherSHA1, 2000};
  ASSERT_TRUE(parts_->downloads->Enqueue(
      marlix::testing::JobWithSources(kOtherSHA1, 2000, "other.bin", {"11.0.0.1:6346"})));
  search::GroupTable table(10);
  table.mergeHit(parsedHit(kFoundSHA1, 1000, "11.0.0.2:6346"));
  table.mergeHit(parsedHit(kOtherSHA1, 2000, "11.0.0.3:6346"));

  // The three numbers are how often the wanted download was fed, how many sources the catalog has
  // for the other file, and how many the wanted download knows.
  std::vector<std::string> seen;  // per update: reports of the wanted download, catalog sources
  auto out = run("found", [&](const Context&, std::string_view, const search::ReportCallback& cb) {
    auto publish = [&] {
      search::Report r = searchReport({}, false);
      // The table shares the groups that did not change between two calls, as the real route does;
      // freshly built groups would not exercise that sharing.
      r.Groups = table.sharedGroups();
      cb(r);
      const auto found = parts_->catalog->Lookup({kFoundSHA1, 1000});
      seen.push_back(fmt::format("{} {} {}", source_reports_[wanted.String()],
                                 found ? found->Sources.size() : 0,
                                 parts_->downloads->DetailOf(wanted)->KnownSources));
    };
    // Both groups are new, which gives "1 1 2": one feed, one catalog source, and the queued
    // source plus the found one.
    publish();
    // A new source of the other file only: the wanted download's group is unchanged.
    table.mergeHit(parsedHit(kFoundSHA1, 1000, "11.0.0.4:6346"));
    // Gives "1 2 2". The catalog's file gains a source while the feed count stays at 1, which it
    // would not if every group were fed again.
    publish();
    table.mergeHit(parsedHit(kOtherSHA1, 2000, "11.0.0.5:6346"));
    // Gives "2 2 3": now the wanted group has changed, so it is fed a second time and its new
    // source arrives.
    publish();
    search::Report last = searchReport({}, true);
    last.Groups = table.sharedGroups();
    return search::SearchOutcome{last, std::nullopt};
  });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"1 1 2", "1 2 2", "2 2 3"}));
  // The final report repeats sources that are already known, so the count must stay at three after
  // the search has ended.
  EXPECT_EQ(parts_->downloads->DetailOf(wanted)->KnownSources, 3);
}

}  // namespace
}  // namespace marlix::core
