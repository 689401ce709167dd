/*
 * Runs the workers of HeadlessRuns against a scripted host and a fake clock, then judges them by
 * the log records they leave and by the order of their calls to the host. A test sets the shared
 * configuration and the host's answers first, builds the runs, and calls one worker directly: the
 * search, the stored-content actions or the public soak. Hooks on the host fire in the middle of a
 * call, which lets a test end the run at a chosen search or probe. The log sink outlives each run,
 * so tests with several phases clear it between them.
 */
#include "core/headless.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/eventually_testing.h"
#include "base/log_records_testing.h"
#include "core/search_jobs.h"

namespace marlix::core::headless_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// 32 characters drawn from the Base32 alphabet, the length of a SHA-1 in a content ID. Appending
// ":" and a size gives the canonical ID used as a catalog key, so kSHA1C + ":5" names five bytes
// with that hash.
const std::string kSHA1A(32, 'A');
const std::string kSHA1B(32, 'B');
const std::string kSHA1C(32, 'C');

// Numbers the sources so that a test can tell them apart: source i gets endpoint 8.8.8.(i+1),
// index i+10 and a first servent byte of i+1. The third source therefore has index 12 and byte 3,
// which a later test looks for in the queued job.
search::Group group(std::string name, std::uint32_t size, std::string sha1, int sources) {
  search::Group g;
  // Has to come before the SHA-1 is moved into the group below; afterwards the parameter's text
  // can no longer be relied on.
  g.Key = "sha1:" + sha1 + ":" + std::to_string(size);
  g.Name = std::move(name);
  g.Size = size;
  g.SHA1 = std::move(sha1);
  for (int i = 0; i < sources; ++i) {
    search::Source s;
    s.Endpoint = fmt::format("8.8.8.{}:6346", i + 1);
    s.Index = static_cast<std::uint32_t>(i + 10);
    s.ServentID[0] = static_cast<std::uint8_t>(i + 1);
    s.SpeedKbps = 100;
    s.Vendor = "MRLX";
    s.Nickname = "nick";
    g.Sources.push_back(std::move(s));
  }
  return g;
}

// Uses 9.9.9.x endpoints where search groups use 8.8.8.x, so the address alone tells whether a job
// came from the catalog or from a search.
downloads::Job catalogJob(std::string name, std::int64_t size, std::string sha1, int sources) {
  downloads::Job job{std::move(name), size, std::move(sha1), {}};
  for (int i = 0; i < sources; ++i) {
    downloads::Source source;
    source.Endpoint = fmt::format("9.9.9.{}:6346", i + 1);
    job.Sources.push_back(std::move(source));
  }
  return job;
}

// The node as the workers see it: scripted searches, probes and queueing, a catalog in a
// map, and a journal of the calls in their order.
class FakeHost final : public HeadlessHost {
 public:
  // Answers search n (from 0) with outcomes[n], the last one repeated; `on_search` runs first.
  std::vector<search::SearchOutcome> outcomes;
  // Runs once the query is recorded but before the answer is picked, so the hook may replace
  // `outcomes` and change the answer to the very call it was given.
  std::function<void(int call)> on_search;
  std::vector<std::string> queries;  // in call order
  Result<int> remember_result = 0;
  std::map<std::string, downloads::Job> catalog;  // by canonical content ID
  downloads::Manager::ProbeOutcome probe_outcome;
  std::function<void()> on_probe;
  Result<int> enqueue_result = 1;
  std::vector<std::string> journal;
  downloads::Snapshot snapshot;

  search::SearchOutcome Search(const Context&, std::string_view query) override {
    // Taken before the query is appended, so the first call is 0. Clearing `queries` also restarts
    // this numbering.
    const int call = static_cast<int>(queries.size());
    queries.emplace_back(query);
    journal.push_back("search " + std::string(query));
    if (on_search) on_search(call);
    if (outcomes.empty()) return {};
    // Clamps to the last entry: with one outcome, call 5 still reads index 0. The check for an
    // empty list has to come first, because size() - 1 would wrap around to a huge index there.
    return outcomes[std::min<std::size_t>(call, outcomes.size() - 1)];
  }
  // Journals the call and returns the scripted answer without touching `catalog`. The number of
  // changed entries a test sees is thus independent of the number of entries in the catalog.
  Result<int> RememberSearchGroups(const std::vector<search::Group>& groups) override {
    journal.push_back(fmt::format("remember groups {}", groups.size()));
    return remember_result;
  }
  int CatalogEntries() override { return static_cast<int>(catalog.size()); }
  std::optional<downloads::Job> CatalogLookup(const downloads::ContentID& id) override {
    auto it = catalog.find(id.String());
    if (it == catalog.end()) return std::nullopt;
    return it->second;
  }
  Result<int> CatalogRememberMany(const std::vector<downloads::Job>& jobs) override {
    for (const auto& job : jobs) {
      journal.push_back("catalog " + job.Name);
      // A job with an ID already present replaces the old entry, so the catalog does not grow; the
      // returned count still includes it.
      catalog[downloads::ContentIDOf(job).String()] = job;
    }
    return static_cast<int>(jobs.size());
  }
  downloads::Manager::ProbeOutcome Probe(const Context&, const downloads::Job& job) override {
    journal.push_back("probe " + job.Name);
    // The hook comes before the outcome is returned, so a test can cancel the context while the
    // probe is, to the worker, still under way.
    if (on_probe) on_probe();
    return probe_outcome;
  }
  Result<int> Enqueue(const downloads::Job& job) override {
    journal.push_back("enqueue " + job.Name);
    // Stored even when enqueue_result is a failure: `enqueued` lists what the worker asked for,
    // not what was accepted.
    enqueued.push_back(job);
    return enqueue_result;
  }
  downloads::Snapshot DownloadSnapshot() override { return snapshot; }
  int ProvenPeers() override { return 3; }

  std::vector<downloads::Job> enqueued;
};

// Owns what a worker depends on: configuration, clock, log sink and host. The sink and host are
// shared pointers, so a test can go on reading and scripting them after handing them to a run.
class HeadlessTest : public ::testing::Test {
 protected:
  // A search with room for five printed results is the base case; tests about stored content or
  // the soak clear SearchQuery first. The soak interval of zero lets cycles follow each other
  // without anyone moving the fake clock.
  HeadlessTest() {
    cfg_.SearchQuery = "free music";
    cfg_.SearchPrintLimit = 5;
    cfg_.SearchTimeout = 30s;
    cfg_.SoakSearchInterval = 0s;
    cfg_.RunFor = 1h;
  }

  // Builds a new object from cfg_ and host_ as they are at the call, so a test changes those first
  // and calls this again to have the change take effect.
  std::shared_ptr<HeadlessRuns> runs() {
    return HeadlessRuns::New(cfg_, host_, Logger(sink_, clock_), clock_);
  }
  std::vector<json> records(std::string_view msg) const { return testing::LogRecords(*sink_, msg); }
  // Message texts of all records in the order they were logged, for tests where the sequence, or
  // complete silence, is the point.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const json& r : testing::LogRecords(*sink_)) out.push_back(r["msg"]);
    return out;
  }

  // Scripts a successful search, with `error` left unset. The counters differ from one another so
  // that a mixed-up log field shows. Setting the first and last bytes of the query ID pins the
  // byte order of its hex form, and the times from 10 s to 12 s give an elapsed time of 2 s.
  static search::SearchOutcome found(std::vector<search::Group> groups) {
    search::SearchOutcome o;
    o.report.Query = "free music";
    o.report.QueryID[0] = 0xAB;
    o.report.QueryID[15] = 0x01;
    o.report.StartedAt = Time{} + 10s;
    o.report.CompletedAt = Time{} + 12s;
    o.report.SentPeers = 4;
    o.report.QueryHitPackets = 7;
    o.report.RawResults = 20;
    o.report.MalformedHits = 1;
    o.report.DroppedInbound = 2;
    o.report.Groups = search::GroupList(std::move(groups));
    return o;
  }
  // Leaves the report at its defaults, so a failed search carries no groups.
  static search::SearchOutcome failed(Error err) {
    search::SearchOutcome o;
    o.error = std::move(err);
    return o;
  }

  Config cfg_;
  FakeClock clock_;
  std::shared_ptr<CaptureLogSink> sink_ = std::make_shared<CaptureLogSink>();
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

// Pins which workers a configuration starts, and in which order. Content IDs get a worker of their
// own unless a search is configured, since the search worker handles them after its search; the
// soak worker does not, so both appear in the last case.
TEST_F(HeadlessTest, TheConfigurationChoosesTheWorkers) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    Names want;
  } cases[] = {
      {"nothing", [](Config& c) { c.SearchQuery.clear(); }, {}},
      {"search", [](Config&) {}, {"network-search"}},
      {"search with contents",
       [](Config& c) {
         c.DownloadContentIDs = {{kSHA1A, 1}};
       },
       {"network-search"}},
      {"contents only",
       [](Config& c) {
         c.SearchQuery.clear();
         c.ProbeContentIDs = {{kSHA1A, 1}};
       },
       {"content-actions"}},
      {"soak",
       [](Config& c) {
         c.SearchQuery.clear();
         c.SoakQueries = {"a"};
       },
       {"public-soak"}},
      {"soak with contents",
       [](Config& c) {
         c.SearchQuery.clear();
         c.SoakQueries = {"a"};
         c.DownloadContentIDs = {{kSHA1A, 1}};
       },
       {"public-soak", "content-actions"}},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy of the base configuration, so one case's settings cannot reach
    // the next. The workers are listed here, not run.
    Config cfg = cfg_;
    c.set(cfg);
    auto workers = HeadlessRuns::New(cfg, host_, Logger())->Workers();
    Names names;
    for (const auto& w : workers) names.push_back(w.name);
    EXPECT_EQ(names, c.want) << c.name;
  }
}

TEST_F(HeadlessTest, ASearchLogsItsResultsUpToThePrintLimit) {
  std::vector<search::Group> groups;
  // Group i has size 100 + i, which ties a logged content ID to its rank: the third result must
  // end in ":102".
  for (int i = 0; i < 12; ++i) groups.push_back(group(fmt::format("g{}", i), 100 + i, kSHA1A, 1));
  // The record's sha1 field keeps the lower-case spelling while content_id is in upper case. Ten
  // sources are counted in full, but the endpoint list stops at kLoggedResultEndpoints.
  groups[0] = group("first", 4096, std::string(32, 'b'), 10);  // lower-case SHA-1 as received
  groups[1].SHA1.clear();                                      // no SHA-1: no content ID
  host_->outcomes = {found(groups)};
  host_->remember_result = 12;
  // The two numbers of the update record come from different host calls: twelve changed entries
  // from remember_result, and one catalog entry from the size of this map.
  host_->catalog[kSHA1C + ":1"] = catalogJob("old", 1, kSHA1C, 1);

  ASSERT_TRUE(runs()->runSearch(Context::Background()));
  EXPECT_EQ(host_->queries, std::vector<std::string>{"free music"});

  auto completed = records("search completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["query_id"], "ab000000000000000000000000000001");
  EXPECT_EQ(completed[0]["result_groups"], 12);
  EXPECT_EQ(completed[0]["dropped_inbound"], 2);
  // Durations are logged as integer nanoseconds, here 12 s - 10 s = 2,000,000,000.
  EXPECT_EQ(completed[0]["elapsed"], std::int64_t{2'000'000'000});
  auto updated = records("durable content catalog updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["changed_entries"], 12);
  EXPECT_EQ(updated[0]["catalog_entries"], 1);

  auto results = records("search result");
  ASSERT_EQ(results.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i]["rank"], i + 1);
  EXPECT_EQ(results[0]["sha1"], std::string(32, 'b'));
  EXPECT_EQ(results[0]["content_id"], kSHA1B + ":4096");
  EXPECT_EQ(results[0]["sources"], 10);
  EXPECT_EQ(results[0]["endpoints"].size(), kLoggedResultEndpoints);
  EXPECT_EQ(results[0]["endpoints"][7], "8.8.8.8:6346");
  EXPECT_EQ(results[1]["content_id"], "");
  EXPECT_EQ(results[2]["content_id"], kSHA1A + ":102");
  auto truncated = records("search results truncated in console");
  ASSERT_EQ(truncated.size(), 1u);
  EXPECT_EQ(truncated[0]["shown"], 5);
  EXPECT_EQ(truncated[0]["total"], 12);

  // With room for every group, no truncation record.
  sink_->Clear();
  // Exactly the number of groups: the truncation record is due when groups are left out, not when
  // the limit is just reached.
  cfg_.SearchPrintLimit = 12;
  ASSERT_TRUE(runs()->runSearch(Context::Background()));
  EXPECT_EQ(records("search result").size(), 12u);
  EXPECT_TRUE(records("search results truncated in console").empty());
}

// A search that fails for a network reason must not stop the configured downloads, which then come
// from the catalog; a cancelled search ends the worker without either. The errors for missing
// ultrapeers and cancellation are wrapped, so they have to be recognised through the wrapping.
TEST_F(HeadlessTest, AFailedSearchFallsBackToTheCatalog) {
  struct Case {
    std::string name;
    Error err;
    std::string warning;  // empty: a cancellation, which ends the worker quietly
  } cases[] = {
      {"no ultrapeers", Error::Wrap("search", search::ErrInsufficientProvenUltrapeers()),
       "search not started"},
      {"other", Error("socket broke"), "search failed without stopping network core"},
      {"cancelled", Error::Wrap("search", ErrCanceled()), ""},
  };
  cfg_.DownloadContentIDs = {{kSHA1C, 5}};
  for (const Case& c : cases) {
    sink_->Clear();
    // A new host for each case, so that `enqueued` and the numbering of searches start from
    // nothing.
    host_ = std::make_shared<FakeHost>();
    host_->catalog[kSHA1C + ":5"] = catalogJob("stored", 5, kSHA1C, 2);
    host_->outcomes = {failed(c.err)};
    ASSERT_TRUE(runs()->runSearch(Context::Background())) << c.name;
    EXPECT_TRUE(records("search completed").empty()) << c.name;
    if (c.warning.empty()) {
      // The context passed in is never cancelled; the search's own error is enough to end the
      // worker. It logs nothing at all and leaves the stored content alone, though the catalog
      // holds it.
      EXPECT_EQ(messages(), std::vector<std::string>{}) << c.name;
      EXPECT_TRUE(host_->enqueued.empty()) << c.name;
      continue;
    }
    auto warned = records(c.warning);
    ASSERT_EQ(warned.size(), 1u) << c.name;
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_EQ(warned[0]["query"], "free music");
    EXPECT_EQ(warned[0]["error"], c.err.message());
    auto selected = records("content selected");
    ASSERT_EQ(selected.size(), 1u) << c.name;
    EXPECT_EQ(selected[0]["selection_source"], "durable_catalog");
    // Ranks of search results start at 1, so 0 marks content that did not come from this run's
    // search.
    EXPECT_EQ(selected[0]["current_rank"], 0);
    EXPECT_EQ(records("content queued for download").size(), 1u) << c.name;
  }
}

TEST_F(HeadlessTest, ContentFromTheCurrentSearchIsRememberedBeforeItIsQueued) {
  // One ID for each route: the first is in both the search and the catalog and is written in lower
  // case, the second is in neither, the third is in the catalog alone.
  cfg_.DownloadContentIDs = {{std::string(32, 'c'), 300}, {kSHA1A, 1}, {kSHA1B, 7}};
  host_->catalog[kSHA1C + ":300"] = catalogJob("from-catalog", 300, kSHA1C, 1);
  host_->catalog[kSHA1B + ":7"] = catalogJob("refused", 7, kSHA1B, 1);
  // Near misses on purpose: "one" has the SHA-1 of the second ID but size 100 instead of 1, and
  // "two" has the first ID's size with another SHA-1. A match needs both parts.
  std::vector<search::Group> groups = {group("one", 100, kSHA1A, 1), group("two", 300, kSHA1B, 1),
                                       group("three", 300, kSHA1C, 3)};
  host_->outcomes = {found(groups)};
  host_->enqueue_result = 4;

  ASSERT_TRUE(runs()->runSearch(Context::Background()));
  // The first ID is found in the search (rank 3) though the catalog has it too.
  ASSERT_GE(host_->enqueued.size(), 1u);
  // Equality of the whole job shows that the search's sources were used: three of them, against
  // the single one in the catalog entry for the same ID.
  EXPECT_EQ(host_->enqueued[0], jobFromSearchGroup(groups[2]));
  EXPECT_EQ(host_->enqueued[0].Sources[2].Index, 12u);
  EXPECT_EQ(host_->enqueued[0].Sources[2].ServentID[0], 3);
  auto selected = records("content selected");
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0]["action"], "download");
  EXPECT_EQ(selected[0]["content_id"], kSHA1C + ":300");
  EXPECT_EQ(selected[0]["selection_source"], "current_search");
  EXPECT_EQ(selected[0]["current_rank"], 3);
  EXPECT_EQ(selected[0]["sources"], 3);
  auto queued = records("content queued for download");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]["position"], 4);
  // The selected job goes into the catalog before it goes into the queue. The comparison stops at
  // four entries because the third ID adds its own call afterwards.
  const std::vector<std::string> want_order = {"search free music", "remember groups 3",
                                               "catalog three", "enqueue three"};
  EXPECT_EQ(std::vector<std::string>(host_->journal.begin(), host_->journal.begin() + 4),
            want_order);

  // The second: no group has size 1 and the catalog lacks it.
  auto missing = records("download content unavailable");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["content_id"], kSHA1A + ":1");
  EXPECT_EQ(missing[0]["current_result_groups"], 3);
  // Still two entries: remembering "three" replaced the stored entry with the same ID instead of
  // adding one.
  EXPECT_EQ(missing[0]["catalog_entries"], 2);
  EXPECT_EQ(missing[0]["reason"],
            "neither this run's search results nor the content catalog hold it");
  // The third comes from the catalog.
  EXPECT_EQ(queued[1]["selection_source"], "durable_catalog");
  EXPECT_EQ(queued[1]["name"], "refused");

  // A refused download is a warning with the manager's reason.
  sink_->Clear();
  host_->enqueue_result = Fail("This file is already in Downloads or a Shared folder.");
  cfg_.DownloadContentIDs = {{kSHA1B, 7}};
  // Calls the stored-content worker directly, so no search takes place even though SearchQuery is
  // still set, and the content has to come from the catalog.
  ASSERT_TRUE(runs()->runStoredContentActions(Context::Background()));
  auto refused = records("download could not be queued");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"], "This file is already in Downloads or a Shared folder.");
  EXPECT_EQ(refused[0]["selection_source"], "durable_catalog");
}

TEST_F(HeadlessTest, ProbesNeedTwoSourcesAndReportEachOne) {
  cfg_.SearchQuery.clear();
  // One ID for each outcome: a single source is too few to compare, two sources are probed, and
  // the third ID is missing from the catalog.
  cfg_.ProbeContentIDs = {{kSHA1A, 10}, {kSHA1B, 20}, {kSHA1C, 30}};
  host_->catalog[kSHA1A + ":10"] = catalogJob("single", 10, kSHA1A, 1);
  host_->catalog[kSHA1B + ":20"] = catalogJob("pair", 20, kSHA1B, 2);
  downloads::ProbeReport report;
  report.CandidateSources = 2;
  report.MatchingSources = 1;
  report.NetworkBytes = 3072;
  report.Sources = {{"9.9.9.1:6346", true, "ab12", ""}, {"9.9.9.2:6346", false, "", "timeout"}};
  host_->probe_outcome = {report, std::nullopt};

  ASSERT_TRUE(runs()->runStoredContentActions(Context::Background()));
  // The job with one source never reached the host, so the two-source minimum is checked before
  // any probing.
  EXPECT_EQ(host_->journal, std::vector<std::string>{"probe pair"});
  auto few = records("multisource probe requires at least two sources");
  ASSERT_EQ(few.size(), 1u);
  EXPECT_EQ(few[0]["sources"], 1);
  auto unavailable = records("multisource probe content unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  // Without a search in the run only the catalog of earlier runs can name the file: say so.
  EXPECT_EQ(unavailable[0]["reason"],
            "the content catalog does not hold it and this run searches for nothing: add a "
            "SearchQuery that finds the file to the same configuration");
  // Records follow the order of the configured IDs, and an ID that cannot be probed does not stop
  // the ones after it. The probe logs one record for each source between its start and its
  // completion.
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "multisource probe requires at least two sources", "content selected",
                "multisource probe started", "multisource probe source", "multisource probe source",
                "multisource probe completed", "multisource probe content unavailable"}));
  auto started = records("multisource probe started");
  EXPECT_EQ(started[0]["sample_bytes"], 1024);
  EXPECT_EQ(started[0]["sha1"], kSHA1B);
  auto sources = records("multisource probe source");
  EXPECT_EQ(sources[1]["error"], "timeout");
  EXPECT_EQ(sources[0]["identity_match"], true);
  auto done = records("multisource probe completed");
  EXPECT_EQ(done[0]["saved_to_disk"], false);
  EXPECT_EQ(done[0]["network_bytes"], 3072);
  EXPECT_FALSE(done[0].contains("error"));

  // A failed probe is a warning; a cancelled one ends the worker before the downloads.
  sink_->Clear();
  // The report stays in place and only the error is added, so it is the error that turns the
  // completion record into a failure.
  host_->probe_outcome.error = Error("no source answered");
  cfg_.ProbeContentIDs = {{kSHA1B, 20}};
  ASSERT_TRUE(runs()->runStoredContentActions(Context::Background()));
  auto failed_probe = records("multisource probe failed");
  ASSERT_EQ(failed_probe.size(), 1u);
  EXPECT_EQ(failed_probe[0]["error"], "no source answered");
  EXPECT_FALSE(failed_probe[0].contains("saved_to_disk"));

  sink_->Clear();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The hook keeps its own copy of the cancel function because it is stored in the host, which
  // outlives this test's locals.
  host_->on_probe = [cancel = cancel] { cancel(); };
  host_->probe_outcome.error = Error::Wrap("probe", ErrCanceled());
  // This content is in the catalog and could be queued, so an empty download log can be put down
  // to the cancellation alone.
  cfg_.DownloadContentIDs = {{kSHA1B, 20}};
  host_->journal.clear();
  ASSERT_TRUE(runs()->runStoredContentActions(ctx));
  EXPECT_EQ(host_->journal, std::vector<std::string>{"probe pair"});
  EXPECT_TRUE(records("multisource probe failed").empty());
  EXPECT_TRUE(records("content queued for download").empty());
}

// Six searches succeed and the seventh is interrupted. With three queries, search n (from 0) uses
// query n % 3, so the seventh, n = 6, is "a" again.
TEST_F(HeadlessTest, TheSoakRotatesItsQueriesUntilTheRunEnds) {
  cfg_.SearchQuery.clear();
  cfg_.SoakQueries = {"a", "b", "c"};
  auto [ctx, cancel] = WithCancel(Context::Background());
  host_->outcomes = {found({group("x", 10, kSHA1A, 2)})};
  host_->remember_result = 1;
  host_->snapshot.Queued = 2;
  host_->snapshot.DownloadedBytes = 99;
  // The seventh search is cut short by the end of the run.
  host_->on_search = [&, cancel = cancel](int call) {
    if (call == 6) {
      cancel();
      // Takes effect for the current call, since the host picks its answer after this hook
      // returns.
      host_->outcomes = {failed(Error::Wrap("search", ErrCanceled()))};
    }
  };
  ASSERT_TRUE(runs()->runPublicSoak(ctx));
  EXPECT_EQ(host_->queries, (std::vector<std::string>{"a", "b", "c", "a", "b", "c", "a"}));
  auto completed = records("public soak search completed");
  ASSERT_EQ(completed.size(), 6u);
  EXPECT_EQ(completed[5]["cycle"], 6);
  EXPECT_EQ(completed[5]["catalog_changed"], 1);
  EXPECT_EQ(completed[5]["downloads_queued"], 2);
  auto stopped = records("public soak stopped");
  ASSERT_EQ(stopped.size(), 1u);
  // The interrupted search counts as a cycle but as neither a success nor a failure: 7 = 6 + 0 +
  // 1. The result totals cover the six successes, with 20 raw results and one group each.
  EXPECT_EQ(stopped[0]["cycles"], 7);
  EXPECT_EQ(stopped[0]["successful_searches"], 6);
  EXPECT_EQ(stopped[0]["failed_searches"], 0);
  EXPECT_EQ(stopped[0]["raw_results"], 6 * 20);
  EXPECT_EQ(stopped[0]["result_groups"], 6);
  EXPECT_EQ(stopped[0]["downloaded_bytes"], 99);
  EXPECT_EQ(messages().front(), "public soak started");
}

TEST_F(HeadlessTest, ASoakOfFailedSearchesStillReportsItsTotals) {
  cfg_.SearchQuery.clear();
  cfg_.SoakQueries = {"a", "b"};
  host_->remember_result = Fail("catalog write failed");
  host_->outcomes = {failed(Error("no route"))};
  // Both phases end with four cycles; they differ in whether the fourth search had failed by
  // itself or was cut short by the end of the run.
  auto checkStopped = [&](std::string_view name, int failed_searches) {
    EXPECT_EQ(records("public soak search failed").size(),
              static_cast<std::size_t>(failed_searches))
        << name;
    auto stopped = records("public soak stopped");
    ASSERT_EQ(stopped.size(), 1u) << name;
    EXPECT_EQ(stopped[0]["cycles"], 4) << name;
    EXPECT_EQ(stopped[0]["failed_searches"], failed_searches) << name;
    EXPECT_EQ(stopped[0]["successful_searches"], 0) << name;
  };

  // The run ends in the pause after the fourth search: every cycle failed.
  cfg_.SoakSearchInterval = 1min;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Held in a local so that the object lives until the thread using it has been joined.
    auto soak = runs();
    std::thread worker([&, ctx = ctx] { EXPECT_TRUE(soak->runPublicSoak(ctx)); });
    // Safe to read after the thread has started, because the fake clock moves only when this test
    // advances it.
    const SteadyTime start = clock_.SteadyNow();
    for (int k = 1; k <= 4; ++k) {
      ASSERT_TRUE(testing::Eventually([&] {
        // Waits until the worker is really in pause k before moving time. At pause 2, for example,
        // the clock stands at start + 1 min and the deadline is start + 2 min; advancing too early
        // would make the worker reckon its pause from a later time.
        return clock_.NextWaitDeadline() == start + k * cfg_.SoakSearchInterval;
      })) << "pause "
          << k;
      // Skipped for the fourth pause, so the cancellation finds the worker waiting. Three advances
      // of one minute also explain the elapsed time of 3 min.
      if (k < 4) clock_.Advance(cfg_.SoakSearchInterval);
    }
    cancel();
    // The final record is written as the worker ends, so the thread has to be joined before the
    // log is checked.
    worker.join();
    checkStopped("ended in the pause", 4);
    EXPECT_EQ(records("public soak search failed")[3]["proven_peers"], 3);
    EXPECT_EQ(records("public soak stopped")[0]["elapsed"], std::chrono::nanoseconds(3min).count());
  }

  // The run ends during the fourth search: that one counts as neither.
  sink_->Clear();
  // The host numbers its calls by the length of this list. Without the reset the next call would
  // be number 4 and the hook below, which waits for number 3, would never fire.
  host_->queries.clear();
  cfg_.SoakSearchInterval = 0s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  host_->on_search = [&, cancel = cancel](int call) {
    if (call != 3) return;
    cancel();
    host_->outcomes = {failed(Error::Wrap("search", ErrCanceled()))};
  };
  ASSERT_TRUE(runs()->runPublicSoak(ctx));
  checkStopped("ended in a search", 3);
}

// A catalog that cannot be written must not cost the soak its search: the cycle is still logged as
// completed, with zero catalog changes.
TEST_F(HeadlessTest, AFailedCatalogUpdateOfTheSoakIsOnlyAWarning) {
  cfg_.SearchQuery.clear();
  cfg_.SoakQueries = {"a"};
  host_->remember_result = Fail("disk full");
  host_->outcomes = {found({group("x", 10, kSHA1A, 2)})};
  auto [ctx, cancel] = WithCancel(Context::Background());
  host_->on_search = [&, cancel = cancel](int call) {
    // Ends the run in the second search, which nevertheless returns results. The first cycle is
    // certain to be complete, so the test asks for at least one warning, not an exact number.
    if (call == 1) cancel();
  };
  ASSERT_TRUE(runs()->runPublicSoak(ctx));
  auto warned = records("public soak catalog update failed");
  ASSERT_GE(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "disk full");
  EXPECT_EQ(records("public soak search completed")[0]["catalog_changed"], 0);
}

}  // namespace
}  // namespace marlix::core::headless_test
