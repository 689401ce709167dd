#include "downloads/catalog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "base/timefmt.h"
#include "downloads/downloads_testing.h"

namespace marlix::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Source src(const std::string& endpoint, bool mesh_good = false) {
  Source s;
  s.Endpoint = endpoint;
  s.MeshGood = mesh_good;
  return s;
}

Job jobOf(const std::string& sha1, std::int64_t size, std::vector<Source> sources,
          const std::string& name = "song.mp3") {
  return Job{name, size, sha1, std::move(sources)};
}

class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest()
      : clock_(Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 4}} + 5h + 120ns) {}

  std::unique_ptr<Catalog> open(std::int64_t max_size = 1 << 30) {
    CatalogOptions options;
    options.clock = &clock_;
    options.retry_pause = 0ms;
    options.rename = [this](const fs::path& from, const fs::path& to) -> Result<> {
      if (fail_renames_) return Fail("rename refused by the test");
      std::error_code ec;
      fs::rename(from, to, ec);
      if (ec) return Fail(ec.message());
      return {};
    };
    auto catalog = OpenCatalog(path().string(), max_size, options);
    EXPECT_TRUE(catalog) << catalog.error().message();
    return catalog ? std::move(*catalog) : nullptr;
  }

  fs::path path() const { return dir_ / "data" / "content-catalog.json"; }

  testing::TempDir dir_;
  FakeClock clock_;
  bool fail_renames_ = false;
};

TEST_F(CatalogTest, OpeningChecksItsArguments) {
  CatalogOptions options;
  options.clock = &clock_;
  struct Case {
    std::string path;
    std::int64_t max;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {"  ", 1, "content catalog path is empty"},
      {path().string(), 0, "content catalog maximum file size is outside the supported range"},
      {path().string(), kMaxCatalogFileSize + 1,
       "content catalog maximum file size is outside the supported range"},
      {path().string(), kMaxCatalogFileSize, ""},
      {"  " + path().string() + "\t", 1, ""},
  };
  for (const Case& c : cases) {
    auto catalog = OpenCatalog(c.path, c.max, options);
    if (c.error.empty()) {
      ASSERT_TRUE(catalog) << catalog.error().message();
      EXPECT_EQ((*catalog)->Len(), 0);
    } else {
      ASSERT_FALSE(catalog);
      EXPECT_EQ(catalog.error().message(), c.error);
    }
  }
  // A missing file is an empty catalog, and nothing is created until the first change.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

// The file is written by hand: header, one entry per line after the first job, footer.
// Keys sort as text, so of one SHA-1 the size 10 stands before the size 9.
TEST_F(CatalogTest, WritesTheExactDocument) {
  fs::create_directories(path().parent_path());
  testing::WriteWholeFile(path(), R"({"version":1,"entries":[
    {"job":{"name":"nine","size":9,"sha1":")" +
                                      kSHA1 +
                                      R"(","sources":[{"endpoint":"8.8.4.4:6346"}]},
     "first_seen":"2025-01-01T00:00:00+01:00","last_seen":"2025-02-01T10:00:00.5Z"},
    {"job":{"name":"ten","size":10,"sha1":")" +
                                      kSHA1 +
                                      R"(","sources":[{"endpoint":"8.8.4.4:6346"}]},
     "last_seen":"2025-02-01T10:00:00Z"}]})");
  auto catalog = open();
  ASSERT_EQ(catalog->Len(), 2);

  Source rich = src(" 9.9.9.9:6346 ", true);
  rich.Endpoints = {"10.0.0.1:6346", "[2A00:1450::1]:6346"};
  rich.Index = 7;
  rich.ServentID[0] = 1;
  rich.ServentID[15] = 255;
  rich.SpeedKbps = 300;
  rich.Vendor = "mrlx";
  rich.Nickname = " bob ";
  auto changes =
      catalog->RememberMany({jobOf(kSHA1b, 3, {rich, src("192.168.1.1:6346")}, " <b> & \"c\" ")});
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(*changes, 1);
  const std::string want =
      R"({"version":1,"entries":[{"job":{"name":"ten","size":10,"sha1":")" + kSHA1 +
      R"(","sources":[{"endpoint":"8.8.4.4:6346","endpoints":["8.8.4.4:6346"],"index":0,"servent_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}]})"
      "\n"
      R"(,"first_seen":"2025-02-01T10:00:00Z","last_seen":"2025-02-01T10:00:00Z"},{"job":{"name":"nine","size":9,"sha1":")" +
      kSHA1 +
      R"(","sources":[{"endpoint":"8.8.4.4:6346","endpoints":["8.8.4.4:6346"],"index":0,"servent_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}]})"
      "\n"
      R"(,"first_seen":"2024-12-31T23:00:00Z","last_seen":"2025-02-01T10:00:00.5Z"},{"job":{"name":"\u003cb\u003e \u0026 \"c\"","size":3,"sha1":")" +
      kSHA1b +
      R"(","sources":[{"endpoint":"9.9.9.9:6346","endpoints":["9.9.9.9:6346","[2A00:1450::1]:6346"],"index":7,"servent_id":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255],"speed_kbps":300,"vendor":"MRLX","nickname":"bob","mesh_good":true}]})"
      "\n"
      R"(,"first_seen":"2026-03-04T05:00:00.00000012Z","last_seen":"2026-03-04T05:00:00.00000012Z"}]})"
      "\n";
  EXPECT_EQ(testing::ReadWholeFile(path()), want);
  EXPECT_EQ(testing::FolderNames(path().parent_path()),
            std::vector<std::string>{"content-catalog.json"});

  // What was written reads back as it was, and a reopened catalog writes the same bytes.
  auto again = open();
  EXPECT_EQ(again->Len(), 3);
  clock_.Advance(1s);
  const Job extra = jobOf(kSHA1c, 1, {src("1.1.1.1:1")});
  ASSERT_TRUE(catalog->RememberMany({extra}));
  const std::string first = testing::ReadWholeFile(path());
  ASSERT_TRUE(again->RememberMany({extra}));
  EXPECT_EQ(testing::ReadWholeFile(path()), first);
}

// The reuse path copies a job's bytes from the file the last write left. A job altered
// on disk (same length, size and modification time restored) shows which bytes were
// copied and which were encoded again.
TEST_F(CatalogTest, UnchangedJobsAreCopiedFromTheFileTheLastWriteLeft) {
  auto catalog = open();
  ASSERT_TRUE(catalog->RememberMany({jobOf(kSHA1, 5, {src("1.1.1.1:1")}, "alpha"),
                                     jobOf(kSHA1b, 5, {src("2.2.2.2:2")}, "bravo")}));
  // Alters alpha's name in place (the same file, as an editor writing through would) and
  // restores the size and modification time the last write left.
  {
    struct stat before {};
    ASSERT_EQ(::stat(path().c_str(), &before), 0);
    std::string text = testing::ReadWholeFile(path());
    const auto at = text.find("\"alpha\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 7, "\"ALPHA\"");
    {
      std::fstream f(path(), std::ios::in | std::ios::out | std::ios::binary);
      f << text;
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
  }
  clock_.Advance(1s);
  ASSERT_EQ(catalog->RememberMany({jobOf(kSHA1b, 5, {src("3.3.3.3:3")}, "bravo")}).value(), 1);
  std::string text = testing::ReadWholeFile(path());
  EXPECT_NE(text.find("\"ALPHA\""), std::string::npos) << "alpha's bytes were not reused";
  EXPECT_NE(text.find("3.3.3.3:3"), std::string::npos) << "bravo's change was not encoded";

  // A file whose modification time moved is not the one the last write left: every job is
  // encoded again.
  fs::last_write_time(path(), fs::last_write_time(path()) + 1s);
  clock_.Advance(1s);
  ASSERT_EQ(catalog->RememberMany({jobOf(kSHA1b, 5, {src("4.4.4.4:4")}, "bravo")}).value(), 1);
  text = testing::ReadWholeFile(path());
  EXPECT_EQ(text.find("\"ALPHA\""), std::string::npos);
  EXPECT_NE(text.find("\"alpha\""), std::string::npos);

  // The same for another file of the same size and modification time put in its place.
  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  text = testing::ReadWholeFile(path());
  text.replace(text.find("\"alpha\""), 7, "\"ALPHA\"");
  const fs::path other = path().string() + ".other";
  testing::WriteWholeFile(other, text);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, path());
  clock_.Advance(1s);
  ASSERT_EQ(catalog->RememberMany({jobOf(kSHA1b, 5, {src("5.5.5.5:5")}, "bravo")}).value(), 1);
  text = testing::ReadWholeFile(path());
  EXPECT_EQ(text.find("\"ALPHA\""), std::string::npos);
  EXPECT_NE(text.find("\"alpha\""), std::string::npos);
}

TEST_F(CatalogTest, MergingCountsChangesAndKeepsTheFirstSizeOfASHA1) {
  auto catalog = open();
  const Job job = jobOf(kSHA1, 100, {src("1.1.1.1:1")});
  ASSERT_EQ(catalog->RememberMany({job}).value(), 1);
  const std::string first = testing::ReadWholeFile(path());
  const Time first_seen = clock_.Now();

  // Seen again unchanged: no change, no write; only the last-seen time moves (in memory).
  clock_.Advance(1h);
  ASSERT_EQ(catalog->RememberMany({job}).value(), 0);
  EXPECT_EQ(testing::ReadWholeFile(path()), first);

  // Another size of a stored SHA-1 is refused, in either merge form and in any letter case.
  Job other_size = jobOf("abcdefghijklmnopqrstuvwxyz234567", 101, {src("2.2.2.2:2")});
  EXPECT_EQ(catalog->RememberManyTransient({other_size}), 0);
  EXPECT_EQ(catalog->RememberMany({other_size}).value(), 0);
  EXPECT_FALSE(catalog->Lookup({kSHA1, 101}));
  EXPECT_EQ(catalog->Len(), 1);

  // A new name is a change; the merged sources keep the stored one first.
  ASSERT_EQ(catalog->RememberMany({jobOf(kSHA1, 100, {src("2.2.2.2:2")}, "renamed.mp3")}).value(),
            1);
  auto stored = catalog->Lookup({"abcdefghijklmnopqrstuvwxyz234567", 100});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "renamed.mp3");
  ASSERT_EQ(stored->Sources.size(), 2u);
  EXPECT_EQ(stored->Sources[0].Endpoint, "1.1.1.1:1");
  const std::string text = testing::ReadWholeFile(path());
  EXPECT_NE(text.find("\"first_seen\":\"" + FormatRFC3339(first_seen) + "\""), std::string::npos);
  EXPECT_NE(text.find("\"last_seen\":\"" + FormatRFC3339(clock_.Now()) + "\""), std::string::npos);

  // A job handed out is a copy: changing it changes nothing stored.
  stored->Sources.clear();
  EXPECT_EQ(catalog->Lookup({kSHA1, 100})->Sources.size(), 2u);
}

// Only what passes the job normaliser with public addresses reaches the file: peers'
// announcements cannot plant private or malformed addresses, or more sources than a job
// keeps.
TEST_F(CatalogTest, AnnouncedSourcesPassTheAddressRuleAndTheCaps) {
  auto catalog = open(/*max_size=*/1000);
  const std::vector<Job> refused = {
      jobOf(kSHA1, 10,
            {src("10.1.2.3:6346"), src("127.0.0.1:6346"), src("[::ffff:8.8.8.8]:6346"),
             src("peer.example:6346"), src("8.8.8.8")}),
      jobOf(kSHA1b, 1001, {src("8.8.8.8:6346")}),
      jobOf(kSHA1c, 10, {src("8.8.8.8:6346")}, std::string(kMaxJobNameBytes + 1, 'n')),
      jobOf("not-a-sha1", 10, {src("8.8.8.8:6346")}),
  };
  EXPECT_EQ(catalog->RememberMany(refused).value(), 0);
  EXPECT_FALSE(fs::exists(path()));

  std::vector<Source> many;
  for (int i = 0; i < 300; ++i)
    many.push_back(src(fmt::format("8.8.{}.{}:6346", i / 200, i % 200)));
  many.insert(many.begin(), src("192.168.0.1:6346"));
  ASSERT_EQ(catalog->RememberMany({jobOf(kSHA1, 10, many)}).value(), 1);
  auto stored = catalog->Lookup({kSHA1, 10});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Sources.size(), kMaxJobSources);
  EXPECT_EQ(testing::ReadWholeFile(path()).find("192.168"), std::string::npos);

  // An entry on disk whose only source is private is dropped on opening.
  testing::WriteWholeFile(
      path(), R"({"version":1,"entries":[{"job":{"name":"x","size":5,"sha1":")" + kSHA1b +
                  R"(","sources":[{"endpoint":"192.168.1.1:6346"}]}}]})");
  EXPECT_EQ(open()->Len(), 0);
}

TEST_F(CatalogTest, BadFilesAreMovedAsideAndTheCatalogStartsEmpty) {
  const std::string cases[] = {
      R"({"version":2,"entries":[]})",
      R"({"version":1,"entries":[{"job":{"name":"x")",
      "null",
      R"({"version":1,"entries":[{"job":null,"first_seen":"yesterday"}]})",
      R"({"version":1,"entries":{"a":1}})",
      R"({"version":"1","entries":[]})",
      R"({"entries":[]})",
      "not json at all",
  };
  for (const std::string& text : cases) {
    testing::TempDir dir;
    const fs::path file = dir / "content-catalog.json";
    testing::WriteWholeFile(file, text);
    CatalogOptions options;
    options.clock = &clock_;
    auto catalog = OpenCatalog(file.string(), 1000, options);
    ASSERT_TRUE(catalog) << text;
    EXPECT_EQ((*catalog)->Len(), 0) << text;
    const std::string aside =
        fmt::format("content-catalog.json.corrupt-{}", clock_.Now().time_since_epoch().count());
    EXPECT_EQ(testing::FolderNames(dir.path()), std::vector<std::string>{aside}) << text;
    EXPECT_EQ(testing::ReadWholeFile(dir / aside), text);
  }

  // Lenient where the shape allows: unknown keys, free key order and white space, a null
  // entry (dropped with its empty job), a missing first_seen taken from last_seen.
  fs::create_directories(path().parent_path());
  testing::WriteWholeFile(
      path(), R"( { "extra": [{"version": 7}], "entries": [ null,
     {"last_seen": "2025-05-05T05:05:05Z", "job": {"sha1": ")" +
                  kSHA1 + R"(", "size": 5, "name": "x", "sources": [{"endpoint": "8.8.8.8:1"}]}}],
     "version": 1 } )");
  auto catalog = open();
  ASSERT_EQ(catalog->Len(), 1);
  ASSERT_TRUE(catalog->RememberMany({jobOf(kSHA1b, 1, {src("1.1.1.1:1")})}));
  EXPECT_NE(testing::ReadWholeFile(path()).find(
                R"("first_seen":"2025-05-05T05:05:05Z","last_seen":"2025-05-05T05:05:05Z")"),
            std::string::npos);
}

// An entry stored without either time is first seen when a job is first merged into it,
// so the catalog writes what a catalog reopened on its file would write after it.
TEST_F(CatalogTest, AnEntryStoredWithoutTimesIsFirstSeenAtItsFirstMerge) {
  fs::create_directories(path().parent_path());
  testing::WriteWholeFile(path(),
                          R"({"version":1,"entries":[{"job":{"sha1":")" + kSHA1 +
                              R"(","size":5,"name":"x","sources":[{"endpoint":"8.8.8.8:1"}]}}]})");
  auto catalog = open();
  ASSERT_EQ(catalog->Len(), 1);
  ASSERT_EQ(catalog->RememberMany({jobOf(kSHA1, 5, {src("8.8.8.8:2")})}), 1);
  const std::string now = FormatRFC3339(clock_.Now());
  const std::string written = testing::ReadWholeFile(path());
  EXPECT_NE(written.find(R"("first_seen":")" + now + R"(","last_seen":")" + now + R"(")"),
            std::string::npos)
      << written;

  // Reopened on that file, the same change writes the same bytes.
  testing::TempDir other;
  const fs::path copy = other / "content-catalog.json";
  testing::WriteWholeFile(copy, written);
  CatalogOptions options;
  options.clock = &clock_;
  auto reopened = OpenCatalog(copy.string(), 1 << 30, options);
  ASSERT_TRUE(reopened) << reopened.error().message();
  clock_.Advance(1h);
  const std::vector<Job> change = {jobOf(kSHA1b, 1, {src("8.8.8.8:3")}),
                                   jobOf(kSHA1, 5, {src("8.8.8.8:4")})};
  ASSERT_EQ(catalog->RememberMany(change), 2);
  ASSERT_EQ((*reopened)->RememberMany(change), 2);
  EXPECT_EQ(testing::ReadWholeFile(path()), testing::ReadWholeFile(copy));
}

// A failed write keeps the merged changes in memory and marks them pending, so the next
// RememberMany writes them even when it brings nothing new itself.
TEST_F(CatalogTest, AFailedWriteLeavesTheChangesPending) {
  auto catalog = open();
  ASSERT_TRUE(catalog->RememberMany({jobOf(kSHA1, 5, {src("1.1.1.1:1")})}));
  const std::string before = testing::ReadWholeFile(path());

  fail_renames_ = true;
  auto failed = catalog->RememberMany({jobOf(kSHA1b, 5, {src("2.2.2.2:2")})});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("replace content catalog: "))
      << failed.error().message();
  EXPECT_EQ(testing::ReadWholeFile(path()), before);
  EXPECT_EQ(testing::FolderNames(path().parent_path()),
            std::vector<std::string>{"content-catalog.json"});
  EXPECT_EQ(catalog->Len(), 2);

  fail_renames_ = false;
  ASSERT_EQ(catalog->RememberMany({}).value(), 0);
  EXPECT_EQ(open()->Len(), 2);

  // Transient merges are pending too until a RememberMany, even one with nothing new.
  EXPECT_EQ(catalog->RememberManyTransient({jobOf(kSHA1c, 5, {src("3.3.3.3:3")})}), 1);
  EXPECT_EQ(open()->Len(), 2);
  ASSERT_EQ(catalog->RememberMany({}).value(), 0);
  EXPECT_EQ(open()->Len(), 3);
}

TEST_F(CatalogTest, MeshEndpointsOfferDeliveringSourcesButNeverTheRequester) {
  auto catalog = open();
  std::vector<Source> sources;
  for (int i = 1; i <= 12; ++i) {
    Source s = src(fmt::format("8.8.8.{}:6346", i), true);
    s.SpeedKbps = 100 - i;  // keeps the stored order 8.8.8.1, 8.8.8.2, ...
    sources.push_back(s);
  }
  Source idle = src("9.9.9.9:6346");
  idle.SpeedKbps = 1000;
  sources.push_back(idle);
  ASSERT_TRUE(catalog->RememberMany({jobOf(kSHA1, 5, sources)}));

  auto expect = [](int from, int to, int skip = 0) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) {
      if (i != skip) out.push_back(fmt::format("8.8.8.{}:6346", i));
    }
    return out;
  };
  struct Case {
    std::string requester;
    int limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 50, expect(1, 10)},
      {"", 0, {}},
      {"", -1, {}},
      {"", 3, expect(1, 3)},
      {"8.8.8.2:6346", 50, expect(1, 11, 2)},
      // Its own address with the port it dialled from, or in the mapped IPv6 form of a
      // dual-stack socket, is still the requester.
      {" 8.8.8.2:51234 ", 50, expect(1, 11, 2)},
      {"[::ffff:8.8.8.3]:40000", 50, expect(1, 11, 3)},
      {"8.8.8.4", 50, expect(1, 11, 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalog->MeshEndpoints({"abcdefghijklmnopqrstuvwxyz234567", 5}, c.requester, c.limit),
              c.want)
        << c.requester << " " << c.limit;
  }
  // The sources that never delivered are never offered.
  auto all = catalog->MeshEndpoints({kSHA1, 5}, "8.8.8.1:6346", 50);
  EXPECT_EQ(std::count(all.begin(), all.end(), "9.9.9.9:6346"), 0);
  // An IPv6 requester in other letter case, or at another port, is the same requester.
  ASSERT_TRUE(catalog->RememberMany(
      {jobOf(kSHA1b, 5, {src("[2A00:1450::1]:6346", true), src("8.8.8.8:1", true)})}));
  using List = std::vector<std::string>;
  EXPECT_EQ(catalog->MeshEndpoints({kSHA1b, 5}, "", 5), (List{"8.8.8.8:1", "[2A00:1450::1]:6346"}));
  EXPECT_EQ(catalog->MeshEndpoints({kSHA1b, 5}, "[2a00:1450::1]:6346", 5), List{"8.8.8.8:1"});
  EXPECT_EQ(catalog->MeshEndpoints({kSHA1b, 5}, "[2a00:1450::1]:1", 5), List{"8.8.8.8:1"});
  EXPECT_TRUE(catalog->MeshEndpoints({kSHA1, 6}, "", 5).empty());
  EXPECT_TRUE(catalog->MeshEndpoints({"short", 5}, "", 5).empty());
}

TEST_F(CatalogTest, FindBySHA1TakesEveryFormAndOrdersBySizeThenName) {
  fs::create_directories(path().parent_path());
  auto entry = [](const std::string& sha1, int size, const std::string& name) {
    return R"({"job":{"name":")" + name + R"(","size":)" + std::to_string(size) + R"(,"sha1":")" +
           sha1 + R"(","sources":[{"endpoint":"8.8.8.8:1"}]}})";
  };
  testing::WriteWholeFile(path(), R"({"version":1,"entries":[)" + entry(kSHA1, 20, "b") + "," +
                                      entry(kSHA1, 9, "z") + "," + entry(kSHA1, 10, "B2") + "," +
                                      entry(kSHA1b, 1, "other") + "]}");
  auto catalog = open();
  for (const std::string& form :
       {kSHA1, std::string("abcdefghijklmnopqrstuvwxyz234567"),
        std::string("urn:sha1:abcdefghijklmnopqrstuvwxyz234567"), kSHA1 + ":20"}) {
    auto jobs = catalog->FindBySHA1(form);
    ASSERT_TRUE(jobs) << form;
    std::vector<std::string> names;
    for (const Job& j : *jobs) names.push_back(j.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"z", "B2", "b"})) << form;
  }
  auto none = catalog->FindBySHA1(kSHA1c);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = catalog->FindBySHA1("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "SHA-1 must be a 32-character Base32 value");
}

}  // namespace
}  // namespace marlix::downloads
