/*
 * Checks the import of old search logs into the downloads catalog at three levels: merging one
 * JSON line into a LegacyEntries map, reading a folder of logs, and the startup call that reports
 * through a logger. The line tests pass text straight to mergeLegacySearchResultLine. The folder
 * tests write logs below a temporary directory, import them into a real catalog and look the
 * results up by SHA-1 and size. That catalog saves through a rename hook which a test can make
 * fail. Since an import leaves a filled catalog alone, the order of filling, importing and
 * reopening matters.
 */
#include "core/legacy_import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"
#include "core/detail/legacy_import.h"
#include "downloads/catalog.h"

namespace marlix::core::legacy_import_test {
namespace {

namespace fs = std::filesystem;
using detail::LegacyEntries;
using detail::mergeLegacySearchResultLine;

// Thirty-two base32 characters carry the 160 bits of a SHA-1 (32 x 5). They are upper case because
// the merged entries are keyed by the upper-case form.
const std::string kSHA1A(32, 'A');
const std::string kSHA1B(32, 'B');
const std::string kSHA1C(32, 'C');

// One record as the headless search logs it.
std::string resultLine(std::string_view name, std::int64_t size, std::string_view sha1,
                       std::vector<std::string> endpoints, std::string_view content_id = "") {
  // Time and rank are the same in every record, so the order of reading alone can decide which
  // name wins.
  nlohmann::json j = {{"time", "2026-12-01T10:00:00Z"},
                      {"level", "INFO"},
                      {"msg", "search result"},
                      {"rank", 1},
                      {"name", name},
                      {"size", size},
                      {"sha1", sha1},
                      {"content_id", content_id},
                      {"sources", endpoints.size()},
                      {"endpoints", endpoints}};
  // Without an indent argument dump() puts the record on one line, as a line-based log needs.
  // Callers add the line ends themselves, which lets them test CRLF and a missing last line feed.
  return j.dump();
}

// An ofstream does not create folders, so the parents are made first. Binary mode keeps line ends
// and lengths exact, and the temporary stream closes at the end of its statement, before an import
// can read the file.
void writeFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the order of Sources, so that a test on merged entries can also check which endpoint came
// first.
std::vector<std::string> endpointsOf(const downloads::Job& job) {
  std::vector<std::string> out;
  for (const auto& s : job.Sources) out.push_back(s.Endpoint);
  return out;
}

// The catalog keeps sources in an order of its own.
std::vector<std::string> sortedEndpointsOf(const downloads::Job& job) {
  auto out = endpointsOf(job);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LegacySearchResultLineTest, CountsOnlyWholeAgreeingResults) {
  // The closing brace is left off so that a case can put other fields in front and close the
  // object itself; the "truncated" case simply never closes it.
  const std::string ok = fmt::format(R"("sha1":"{}","endpoints":["8.8.8.8:6346"])", kSHA1A);
  struct Case {
    std::string name;
    std::string line;
    bool counted;
  } cases[] = {
      {"without content id", R"({"msg":"search result","size":10,)" + ok + "}", true},
      {"agreeing content id, other case",
       R"({"msg":"search result","size":10,"content_id":" )" + std::string(32, 'a') + R"(:10 ",)" +
           ok + "}",
       true},
      {"blank content id", R"({"msg":"search result","size":10,"content_id":"  ",)" + ok + "}",
       true},
      {"content id of another size",
       R"({"msg":"search result","size":10,"content_id":")" + kSHA1A + R"(:11",)" + ok + "}",
       false},
      {"content id of another SHA-1",
       R"({"msg":"search result","size":10,"content_id":")" + kSHA1B + R"(:10",)" + ok + "}",
       false},
      {"unparsable content id",
       R"({"msg":"search result","size":10,"content_id":"nonsense",)" + ok + "}", false},
      {"another message", R"({"msg":"search completed","size":10,)" + ok + "}", false},
      {"zero size", R"({"msg":"search result","size":0,)" + ok + "}", false},
      {"negative size", R"({"msg":"search result","size":-5,)" + ok + "}", false},
      {"fractional size", R"({"msg":"search result","size":1.5,)" + ok + "}", false},
      {"size as text", R"({"msg":"search result","size":"10",)" + ok + "}", false},
      {"name not text", R"({"msg":"search result","size":10,"name":7,)" + ok + "}", false},
      {"no endpoints",
       R"({"msg":"search result","size":10,"sha1":")" + kSHA1A + R"(","endpoints":[]})", false},
      {"endpoints not a list",
       R"({"msg":"search result","size":10,"sha1":")" + kSHA1A + R"(","endpoints":"8.8.8.8:1"})",
       false},
      {"short SHA-1",
       R"({"msg":"search result","size":10,"sha1":"AAAA","endpoints":["8.8.8.8:6346"]})", false},
      {"not JSON", "search result " + kSHA1A, false},
      {"JSON array", R"([{"msg":"search result"}])", false},
      {"truncated", R"({"msg":"search result","size":10,)" + ok, false},
  };
  for (const Case& c : cases) {
    // A fresh map for each case: its size then shows whether this line alone left an entry,
    // including a refused line that should leave none.
    LegacyEntries entries;
    EXPECT_EQ(mergeLegacySearchResultLine(c.line, entries), c.counted) << c.name;
    EXPECT_EQ(entries.size(), c.counted ? 1u : 0u) << c.name;
  }
}

// Four lines share one key and bring the names "", "first.mp3", blank and "second.mp3"; the last
// name that is not blank must stand.
TEST(LegacySearchResultLineTest, MergesEndpointsAndKeepsTheLastName) {
  LegacyEntries entries;
  // The first line has no name: its sources must survive the lines that bring one.
  ASSERT_TRUE(mergeLegacySearchResultLine(
      resultLine("", 10, " " + std::string(32, 'a') + " ", {"[2A00:1450::1]:6346"}), entries));
  ASSERT_TRUE(mergeLegacySearchResultLine(
      resultLine("first.mp3", 10, kSHA1A, {" [2a00:1450::1]:6346 ", "8.8.8.8:6346", "  "}),
      entries));
  ASSERT_TRUE(mergeLegacySearchResultLine(resultLine("  ", 10, kSHA1A, {"9.9.9.9:6346"}), entries));
  ASSERT_TRUE(
      mergeLegacySearchResultLine(resultLine("second.mp3", 10, kSHA1A, {"8.8.8.8:6346"}), entries));
  // Same SHA-1, other size: another entry.
  ASSERT_TRUE(mergeLegacySearchResultLine(resultLine("other", 11, kSHA1A, {"1.1.1.1:1"}), entries));

  ASSERT_EQ(entries.size(), 2u);
  // The key is the upper-case SHA-1, a colon and the size, so the first line's padded lower-case
  // hash must have landed here too.
  const downloads::Job& job = entries.at(kSHA1A + ":10");
  EXPECT_EQ(job.Name, "second.mp3");
  EXPECT_EQ(job.Size, 10);
  EXPECT_EQ(job.SHA1, kSHA1A);
  // Endpoints stay in the order first seen and in their first spelling, hence the upper-case 2A00.
  EXPECT_EQ(endpointsOf(job),
            (std::vector<std::string>{"[2A00:1450::1]:6346", "8.8.8.8:6346", "9.9.9.9:6346"}));
  EXPECT_EQ(entries.at(kSHA1A + ":11").Name, "other");
}

TEST(LegacySearchResultLineTest, SourcesStopAtTheJobLimit) {
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(fmt::format("8.8.{}.{}:6346", i / 200, i % 200));
  LegacyEntries entries;
  ASSERT_TRUE(mergeLegacySearchResultLine(resultLine("x", 10, kSHA1A, many), entries));
  // The list is already full. The line still counts as a result, but its endpoint must not push
  // out an earlier one, which the check of the last source confirms.
  ASSERT_TRUE(mergeLegacySearchResultLine(resultLine("x", 10, kSHA1A, {"1.1.1.1:1"}), entries));
  const downloads::Job& job = entries.at(kSHA1A + ":10");
  ASSERT_EQ(job.Sources.size(), downloads::kMaxJobSources);
  EXPECT_EQ(job.Sources.back().Endpoint, many[downloads::kMaxJobSources - 1]);
}

class LegacyImportTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so open() already has its folder and a
  // cleared failure flag.
  LegacyImportTest() { catalog_ = open(); }

  std::unique_ptr<downloads::Catalog> open() {
    downloads::CatalogOptions options;
    // No wait between retries, so a test that refuses renames is not slowed down.
    options.retry_pause = std::chrono::milliseconds(0);
    options.rename = [this](const fs::path& from, const fs::path& to) -> Result<> {
      // The flag is read at each call through the captured fixture, so a test can switch failures
      // on or off while the catalog is open.
      if (fail_renames_) return Fail("rename refused by the test");
      std::error_code ec;
      fs::rename(from, to, ec);
      if (ec) return Fail(ec.message());
      return {};
    };
    auto catalog = downloads::OpenCatalog((dir_ / "data" / "content-catalog.json").string(),
                                          std::int64_t{1} << 30, options);
    // ASSERT_TRUE needs a function returning void, so a failed open is recorded here and null is
    // returned.
    EXPECT_TRUE(catalog) << catalog.error().message();
    return catalog ? std::move(*catalog) : nullptr;
  }

  fs::path logs() const { return dir_ / "logs"; }

  std::optional<downloads::Job> lookup(const std::string& sha1, std::int64_t size) {
    return catalog_->Lookup(downloads::ContentID{sha1, size});
  }

  testing::TempDir dir_;
  bool fail_renames_ = false;
  // Declared last and so destroyed first, while the folder and the flag used by its rename hook
  // still exist.
  std::unique_ptr<downloads::Catalog> catalog_;
};

// A null catalog, a blank path, a missing folder and an empty one each give a count of 0 and not
// an error.
TEST_F(LegacyImportTest, NothingToReadIsNoError) {
  EXPECT_EQ(importLegacySearchLogs(nullptr, logs().string()).value(), 0);
  EXPECT_EQ(importLegacySearchLogs(catalog_.get(), " \t ").value(), 0);
  EXPECT_EQ(importLegacySearchLogs(catalog_.get(), logs().string()).value(), 0);  // missing
  fs::create_directories(logs());
  EXPECT_EQ(importLegacySearchLogs(catalog_.get(), logs().string()).value(), 0);  // empty
  EXPECT_EQ(catalog_->Len(), 0);
  // Neither opening the catalog nor an import without results may create the file.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "content-catalog.json"));
}

TEST_F(LegacyImportTest, ReadsEveryLogLikeFileDepthFirstInNameOrder) {
  // Depth-first in name order reads a.log, b/z.log, c.log: the name in c.log wins. A walk
  // that finished a folder before its subfolders would end on b/z.log's name instead.
  writeFile(logs() / "a.log", resultLine("from-a", 10, kSHA1A, {"8.8.8.8:6346"}) + "\n" +
                                  "not json at all\n" +
                                  resultLine("", 20, kSHA1B, {"8.8.4.4:6346"}) + "\n");
  // Covers an upper-case extension, a CRLF line end and a last line without a line feed.
  writeFile(logs() / "b" / "z.LOG", resultLine("from-z", 10, kSHA1A, {"9.9.9.9:6346"}) + "\r\n" +
                                        resultLine("bravo", 20, kSHA1B, {"1.1.1.1:6346"}));
  writeFile(logs() / "c.log", resultLine("from-c", 10, kSHA1A, {"8.8.8.8:6346"}) + "\n");
  writeFile(logs() / "d.jsonl", resultLine("charlie", 30, kSHA1C, {"2.2.2.2:6346"}) + "\n");
  writeFile(logs() / "deep" / "er" / "e.Txt",
            resultLine("charlie", 30, kSHA1C, {"3.3.3.3:6346"}) + "\n");
  // Passed over: another extension, an empty log, and content only they hold.
  writeFile(logs() / "f.json", resultLine("json", 40, kSHA1C, {"4.4.4.4:6346"}) + "\n");
  writeFile(logs() / "g.log.bak", resultLine("bak", 40, kSHA1C, {"4.4.4.4:6346"}) + "\n");
  writeFile(logs() / "empty.log", "");

  // The spaces around the path must be trimmed, or the folder would not be found.
  auto imported = importLegacySearchLogs(catalog_.get(), "  " + logs().string() + "  ");
  ASSERT_TRUE(imported) << imported.error().message();
  // Seven valid lines make three entries, because lines with the same SHA-1 and size are merged:
  // A:10, B:20 and C:30.
  EXPECT_EQ(*imported, 3);
  EXPECT_EQ(catalog_->Len(), 3);

  auto a = lookup(kSHA1A, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "from-c");
  EXPECT_EQ(sortedEndpointsOf(*a), (std::vector<std::string>{"8.8.8.8:6346", "9.9.9.9:6346"}));
  // The entry began without a name; the sources of that first line stay.
  auto b = lookup(kSHA1B, 20);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "bravo");
  EXPECT_EQ(sortedEndpointsOf(*b), (std::vector<std::string>{"1.1.1.1:6346", "8.8.4.4:6346"}));
  auto c = lookup(kSHA1C, 30);
  ASSERT_TRUE(c);
  EXPECT_EQ(sortedEndpointsOf(*c), (std::vector<std::string>{"2.2.2.2:6346", "3.3.3.3:6346"}));
  // Only the two files passed over hold this size, so a hit would mean that one of them was read.
  EXPECT_FALSE(lookup(kSHA1C, 40));

  // Reopened from disk: the import wrote the file once.
  catalog_.reset();
  // The reset comes first because a plain assignment would run open() while the old catalog still
  // had the same file.
  catalog_ = open();
  EXPECT_EQ(catalog_->Len(), 3);
}

TEST_F(LegacyImportTest, AnOverlongLineIsSkippedAndTheRestRead) {
  std::string at_limit = resultLine("at-limit", 10, kSHA1A, {"8.8.8.8:6346"});
  // Trailing spaces are valid JSON whitespace, so length alone decides: this line has exactly the
  // permitted size, not counting its line feed, and the next has one byte more.
  at_limit.append(kLegacyLogLineBufferBytes - at_limit.size(), ' ');
  std::string over = resultLine("over", 20, kSHA1B, {"8.8.8.8:6346"});
  over.append(kLegacyLogLineBufferBytes + 1 - over.size(), ' ');
  // A huge line spanning many reads, then lines that must still count; the last line has
  // no line feed.
  writeFile(logs() / "run.log", at_limit + "\n" + over + "\n" + std::string(300000, 'x') + "\n" +
                                    resultLine("after", 30, kSHA1C, {"8.8.8.8:6346"}));

  auto imported = importLegacySearchLogs(catalog_.get(), logs().string());
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(*imported, 2);
  EXPECT_TRUE(lookup(kSHA1A, 10));
  EXPECT_FALSE(lookup(kSHA1B, 20));
  EXPECT_TRUE(lookup(kSHA1C, 30));
}

TEST_F(LegacyImportTest, OnlyRegularFilesWithinTheSizeLimitAreRead) {
  // The link's target and huge.log hold this same line, so one failed lookup at the end covers
  // both.
  const std::string line = resultLine("x", 10, kSHA1A, {"8.8.8.8:6346"}) + "\n";
  writeFile(dir_ / "elsewhere.log", line);
  fs::create_directories(logs());
  fs::create_symlink(dir_ / "elsewhere.log", logs() / "link.log");
  fs::create_directory_symlink(dir_ / "data", logs() / "linked-folder");
  // A FIFO would block a plain open for ever.
  ASSERT_EQ(::mkfifo((logs() / "pipe.log").c_str(), 0644), 0);
  // One byte over the limit: never opened, whatever it holds.
  writeFile(logs() / "huge.log", line);
  // Growing a file this way fills it with zeros without writing them, which keeps such a large
  // file cheap on common Linux file systems.
  fs::resize_file(logs() / "huge.log", kMaxLegacyLogFileBytes + 1);
  // At the limit exactly: read, its zero tail one overlong line.
  writeFile(logs() / "limit.log", resultLine("y", 20, kSHA1B, {"8.8.8.8:6346"}) + "\n");
  fs::resize_file(logs() / "limit.log", kMaxLegacyLogFileBytes);

  auto imported = importLegacySearchLogs(catalog_.get(), logs().string());
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(*imported, 1);
  EXPECT_FALSE(lookup(kSHA1A, 10));
  EXPECT_TRUE(lookup(kSHA1B, 20));
}

TEST_F(LegacyImportTest, AFilledCatalogIsLeftAlone) {
  downloads::Source source;
  source.Endpoint = "8.8.8.8:6346";
  ASSERT_EQ(catalog_->RememberMany({{"kept", 5, kSHA1C, {source}}}).value(), 1);
  writeFile(logs() / "run.log", resultLine("x", 10, kSHA1A, {"8.8.8.8:6346"}) + "\n");
  // The log holds a result the catalog lacks, so 0 can only come from the catalog already having
  // an entry.
  EXPECT_EQ(importLegacySearchLogs(catalog_.get(), logs().string()).value(), 0);
  EXPECT_EQ(catalog_->Len(), 1);
}

// The startup call's outcome is observed only through its log records: a warning on failure, a
// count on success and silence when there is nothing to do.
TEST_F(LegacyImportTest, TheStartupImportOnlyLogsItsOutcome) {
  auto sink = std::make_shared<CaptureLogSink>();
  const Logger logger(sink);
  writeFile(logs() / "run.log", resultLine("x", 10, kSHA1A, {"8.8.8.8:6346"}) + "\n" +
                                    resultLine("y", 20, kSHA1B, {"8.8.8.8:6346"}) + "\n");

  // The logs are readable and valid; it is the saving of the catalog that fails.
  fail_renames_ = true;
  importLegacySearchLogsAtStart(catalog_.get(), logs().string(), logger);
  auto skipped = testing::LogRecords(*sink, "historical search log import skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "WARN");
  // The hook's own text must reach the record, so that the log names the cause and not just the
  // failed step.
  EXPECT_NE(skipped[0]["error"].get<std::string>().find("rename refused by the test"),
            std::string::npos)
      << skipped[0].dump();

  // A fresh catalog on the same folder: the import succeeds and reports its changes.
  fail_renames_ = false;
  sink->Clear();
  catalog_.reset();
  // The refused rename left no saved entries, so the reopened catalog is empty and the import may
  // run again.
  catalog_ = open();
  importLegacySearchLogsAtStart(catalog_.get(), logs().string(), logger);
  auto imported =
      testing::LogRecords(*sink, "historical search results imported into durable content catalog");
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0]["level"], "INFO");
  EXPECT_EQ(imported[0]["entries"], 2);

  // Nothing to import: nothing logged.
  sink->Clear();
  // The logs are still in place, but the catalog now holds both entries and counts as filled.
  importLegacySearchLogsAtStart(catalog_.get(), logs().string(), logger);
  EXPECT_TRUE(sink->Lines().empty());
}

}  // namespace
}  // namespace marlix::core::legacy_import_test
