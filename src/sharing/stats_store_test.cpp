/*
 * Runs the counters' store against a temporary folder and a fake clock, so that the time windows
 * are tested to the nanosecond without waiting. The tests act through the public methods and then
 * check both sides: the counts in memory and the text of the file on disk. Failing and slow writes
 * are produced by a substitute rename passed in the options. Most tests share a fixture whose
 * clock moves only when a test advances it, so a run of calls without an advance happens at one
 * instant.
 */
#include "sharing/stats_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"

namespace marlix::sharing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets only what the store's key needs, plus a path to tell copies apart.
File record(std::string sha1, std::int64_t size, std::string path = "/s/x") {
  File f;
  f.SHA1 = std::move(sha1);
  f.Size = size;
  f.Path = std::move(path);
  return f;
}

// Spreads `n` over the first four bytes, lowest first, so different numbers give different IDs:
// 258 becomes 2, 1, 0, 0.
gnutella::MessageID id(std::uint32_t n) {
  gnutella::MessageID out{};
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  out[8] = 0xFF;
  return out;
}

const std::string kA = "VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5";
const std::string kB = "6VZNHFX25EQGMKDRJ6ZM4AHXF2KPEJMP";

// A failed read gives a text that none of the searches below can match, so a missing file fails
// the check instead of stopping the test.
std::string readStatsFile(const fs::path& p) {
  auto t = ReadFileText(p, 1 << 20);
  return t ? *t : "<missing>";
}

// `path_` is built from `dir_` and must stay declared after it. The "data" folder is not made
// here, so a first write into an empty fixture also has to create the directory.
class StatsStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<StatsStore> open() {
    auto s = StatsStore::OpenStatsStore(path_, {&clock_});
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  marlix::testing::TempDir dir_;
  fs::path path_ = dir_ / "data" / "shared-stats.json";
  FakeClock clock_;
};

TEST_F(StatsStoreTest, AQueryCountsOncePerContentWithinItsWindow) {
  auto store = open();
  // `a_copy` differs from `a` in path and in a leading space before its SHA-1; both come to the
  // same key.
  const File a = record(kA, 3, "/s/a"), a_copy = record(" " + kA, 3, "/t/a"), b = record(kB, 6);
  const File none[] = {record("", 3), record(kA, 0)};
  // Five records but only two countable contents: one is a copy, one lacks a SHA-1 and one has
  // size 0.
  const File hit[] = {a, a_copy, b, none[0], none[1]};
  ASSERT_TRUE(store->RecordSearch(id(1), hit));
  ASSERT_TRUE(store->RecordSearch(id(1), hit));  // over another connection
  EXPECT_EQ(store->ForFile(a), (FileStats{1, 0}));
  EXPECT_EQ(store->ForFile(a_copy), (FileStats{1, 0})) << "one key for both copies";
  EXPECT_EQ(store->ForFile(b), (FileStats{1, 0}));
  EXPECT_EQ(store->ForFile(none[0]), (FileStats{}));
  EXPECT_EQ(store->ForFile(none[1]), (FileStats{}));
  EXPECT_TRUE(store->RecordSearch(id(9), {}));

  // Exactly ten minutes later the ID is still remembered; a moment after, it counts again.
  clock_.Advance(minutes(10));
  // The ID was first seen exactly at the cutoff, and only older ones are dropped.
  ASSERT_TRUE(store->RecordSearch(id(1), std::span(hit, 1)));
  EXPECT_EQ(store->ForFile(a).SearchHits, 1u);
  clock_.Advance(nanoseconds(1));
  // Counts although the same ID came a nanosecond ago: a repeat does not renew the time of first
  // sight.
  ASSERT_TRUE(store->RecordSearch(id(1), std::span(hit, 1)));
  EXPECT_EQ(store->ForFile(a).SearchHits, 2u);

  ASSERT_TRUE(store->RecordUpload(a));
  // A file of size 0 has no key, so this succeeds without counting anything.
  ASSERT_TRUE(store->RecordUpload(none[1]));
  // The last record has kB's SHA-1 but size 7, which makes it another content with no counts.
  const File listed[] = {a, b, record(kB, 7)};
  const auto applied = store->Apply(listed);
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0].SearchHits, 2u);
  EXPECT_EQ(applied[0].Uploads, 1u);
  EXPECT_EQ(applied[0].Path, "/s/a");
  EXPECT_EQ(applied[1].SearchHits, 1u);
  EXPECT_EQ(applied[2].SearchHits, 0u);
}

TEST_F(StatsStoreTest, WritesAtMostEveryFiveSecondsUnlessForced) {
  auto store = open();
  const File a[] = {record(kA, 3)};
  const File b[] = {record(kB, 6)};

  // Started without a file: the first change is written at once.
  ASSERT_TRUE(store->RecordSearch(id(1), a));
  const std::string first = readStatsFile(path_);
  // Compares the whole text, so a change in indentation, key order or a final newline shows up
  // here.
  EXPECT_EQ(first, "{\n  \"version\": 1,\n  \"files\": {\n    \"" + kA +
                       ":3\": {\n      \"search_hits\": 1,\n      \"uploads\": 0\n    }\n  }\n}");

  clock_.Advance(seconds(2));
  ASSERT_TRUE(store->RecordSearch(id(2), b));
  EXPECT_EQ(readStatsFile(path_), first) << "2 s after the last write";
  // 2 s + 2.999 s = 4.999 s since the write. The search in between was not saved and did not
  // restart the interval.
  clock_.Advance(milliseconds(2999));
  ASSERT_TRUE(store->FlushIfDue(false));
  EXPECT_EQ(readStatsFile(path_), first) << "4.999 s after the last write";
  // Exactly 5 s now, and the interval test lets an equal difference through.
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(store->FlushIfDue(false));
  const std::string second = readStatsFile(path_);
  EXPECT_NE(second.find(kB + ":6"), std::string::npos);
  // kB starts with "6" and kA with "V", so the map puts kB first although it was counted second.
  EXPECT_LT(second.find(kB), second.find(kA)) << "keys in ascending order";

  // A completed upload is written at once, one second after the last write.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(store->RecordUpload(a[0]));
  EXPECT_NE(readStatsFile(path_).find("\"uploads\": 1"), std::string::npos);

  // Nothing changed: even a forced flush writes nothing.
  fs::remove(path_);
  // The store goes by its own change numbers and does not look at the disk, so a deleted file is
  // not restored until something is counted.
  ASSERT_TRUE(store->FlushIfDue(true));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StatsStoreTest, ALoadedStoreWaitsFromLoading) {
  // The key is lower-case with spaces around it and must still match kA; the entry under the empty
  // key must disappear.
  marlix::testing::WriteWholeFile(
      path_, R"({"version": 1, "files": {" vgmt4nsha2awvor6evyxqugcnsonbwe5:3 ": {"search_hits": 4},
    "": {"uploads": 9}}})");
  auto store = open();
  const File a[] = {record(kA, 3)};
  // "uploads" is absent from the entry and stays at 0.
  EXPECT_EQ(store->ForFile(a[0]), (FileStats{4, 0}));
  // The count goes from 4 to 5 in memory, but no time has passed since loading, so no write is
  // due.
  ASSERT_TRUE(store->RecordSearch(id(1), a));
  EXPECT_NE(readStatsFile(path_).find("vgmt4"), std::string::npos) << "not yet rewritten";
  clock_.Advance(seconds(5));
  ASSERT_TRUE(store->FlushIfDue(false));
  const std::string text = readStatsFile(path_);
  EXPECT_NE(text.find("\"" + kA + ":3\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"search_hits\": 5"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"\""), std::string::npos) << "the empty key was dropped";
}

TEST_F(StatsStoreTest, UnreadableFilesAreSetAsideAndAnEmptyStoreReplacesThem) {
  struct Case {
    std::string content;
    std::string error;
  };
  // A missing version reads as 0, and -1 does not fit an unsigned counter.
  const Case cases[] = {
      {R"({"version": 2, "files": {}})", "unsupported shared stats version 2"},
      {R"({"files": {}})", "unsupported shared stats version 0"},
      {"not json", "decode shared stats: "},
      {R"({"version": 1, "files": {"K:1": {"search_hits": -1}}})", "decode shared stats: "},
      {R"({"version": 1, "files": []})", "decode shared stats: "},
  };
  for (const Case& c : cases) {
    marlix::testing::WriteWholeFile(path_, c.content);
    // A new sink for each case, so that the count of one warning below belongs to this case alone.
    auto sink = std::make_shared<CaptureLogSink>();
    auto s = StatsStore::OpenStatsStore(path_, {.clock = &clock_, .logger = Logger(sink)});
    ASSERT_TRUE(s) << c.content;
    EXPECT_EQ((*s)->ForFile(record(kA, 3)), (FileStats{0, 0}));
    EXPECT_FALSE(fs::exists(path_)) << c.content;
    auto warned = marlix::testing::LogRecords(
        *sink, "unreadable shared-file statistics moved aside; starting with empty counters");
    ASSERT_EQ(warned.size(), 1u) << c.content;
    EXPECT_TRUE(warned[0].value("error", "").starts_with(c.error)) << warned[0].dump();
    const fs::path copy = warned[0].value("moved_to", "");
    EXPECT_EQ(marlix::testing::ReadWholeFile(copy), c.content);
    // The clock stands still between cases and the copy's name ends in the time, so the next copy
    // would get the same name.
    fs::remove(copy);
  }
  // The engine's fallback starts empty on the same path and replaces the file.
  auto store = StatsStore::NewEmptyStatsStore(path_, {&clock_});
  const File a[] = {record(kA, 3)};
  ASSERT_TRUE(store->RecordSearch(id(1), a));
  EXPECT_NE(readStatsFile(path_).find("\"version\": 1"), std::string::npos);

  auto empty = StatsStore::OpenStatsStore("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "shared stats path is empty");
  // A folder where the file should be is neither missing nor too large, so opening fails instead
  // of starting empty.
  fs::create_directories(dir_ / "folder-in-place");
  auto unreadable = StatsStore::OpenStatsStore(dir_ / "folder-in-place");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("read shared stats: "));
}

TEST_F(StatsStoreTest, AFailedWriteKeepsTheCountsAndIsTriedAgain) {
  std::atomic<int> attempts{0};
  StatsStoreOptions options{&clock_};
  options.rename_for_tests = [&](const fs::path& from, const fs::path& to) -> Result<> {
    ++attempts;
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Fail(Error::FromErrno(ec.value()));
    return {};
  };
  auto opened = StatsStore::OpenStatsStore(path_, options);
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = std::move(*opened);
  // From here on the counter holds only the attempts of the upload's write.
  attempts = 0;
  // A folder with something in it where the file belongs cannot be replaced.
  fs::create_directories(path_ / "blocker");
  auto r = store->RecordUpload(record(kA, 3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("replace shared stats: ")) << r.error().message();
  EXPECT_EQ(attempts.load(), kStatsReplaceAttempts) << "every attempt was made";
  // The upload is counted before the write and is not taken back when the write fails.
  EXPECT_EQ(store->ForFile(record(kA, 3)), (FileStats{0, 1}));

  fs::remove_all(path_);
  // The failed write left the time of the last write at zero, so even an unforced flush goes
  // through without advancing the clock.
  ASSERT_TRUE(store->FlushIfDue(false)) << "still dirty and never written, so due";
  EXPECT_NE(readStatsFile(path_).find("\"uploads\": 1"), std::string::npos);
}

// Holds one write at its rename through two promises: `entered` tells the test that the write got
// there, and `released` lets it go on.
TEST_F(StatsStoreTest, CountingAndReadingGoOnWhileTheFileIsWritten) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  StatsStoreOptions options{&clock_};
  // A plain bool is enough, because writes run one at a time under the store's write lock.
  bool first = true;
  options.rename_for_tests = [&](const fs::path& from, const fs::path& to) -> Result<> {
    if (std::exchange(first, false)) {
      entered.set_value();
      released.wait();
    }
    fs::rename(from, to);
    return {};
  };
  auto opened = StatsStore::OpenStatsStore(path_, options);
  ASSERT_TRUE(opened);
  StatsStore& store = **opened;
  const File a[] = {record(kA, 3)};

  // Runs on its own thread because the call does not return until the test releases the rename.
  auto upload = std::async(std::launch::async, [&] { return store.RecordUpload(a[0]); });
  if (!marlix::testing::ReadyWithin(entered.get_future()))
    marlix::testing::AbortOnHang("the upload's write");
  // The upload's write is held at its rename: the counters are neither locked nor lost.
  auto others = std::async(std::launch::async, [&] {
    // Finds the write lock taken, so it counts the hit and returns without writing.
    EXPECT_TRUE(store.RecordSearch(id(1), a));
    return store.ForFile(a[0]);
  });
  // The wait is bounded, so a store that kept its counters locked would fail the check below
  // rather than hang here.
  const std::future_status status = others.wait_for(marlix::testing::kHangGuard);
  // Must come before the assertion: leaving the test early would destroy the futures from
  // std::async, which wait for their threads, and the upload would still be held.
  release.set_value();
  ASSERT_EQ(status, std::future_status::ready) << "waited for the write";
  EXPECT_EQ(others.get(), (FileStats{1, 1}));
  ASSERT_TRUE(upload.get());
  EXPECT_NE(readStatsFile(path_).find("\"search_hits\": 0"), std::string::npos)
      << "the write took the counters as they were before the search";

  // The search counted during the write is still to be written.
  ASSERT_TRUE(store.FlushIfDue(true));
  EXPECT_NE(readStatsFile(path_).find("\"search_hits\": 1"), std::string::npos);
}

TEST_F(StatsStoreTest, RememberedQueryIDsStayBounded) {
  auto store = open();
  const File a[] = {record(kA, 3)};
  constexpr std::uint32_t kQueries = 6000;
  // The clock does not move, so no ID leaves by age; the bound of 4096 is the only thing that
  // forgets.
  for (std::uint32_t i = 0; i < kQueries; ++i) ASSERT_TRUE(store->RecordSearch(id(i), a));
  EXPECT_EQ(store->ForFile(a[0]).SearchHits, kQueries);
  // The newest is always remembered.
  ASSERT_TRUE(store->RecordSearch(id(kQueries - 1), a));
  EXPECT_EQ(store->ForFile(a[0]).SearchHits, kQueries);
  // At most 4097 IDs are remembered, so sending all 6000 again counts most of them again.
  std::uint64_t again = 0;
  // Measures the growth of the counter call by call, so `again` is the number of IDs that were
  // taken as new.
  for (std::uint32_t i = 0; i < kQueries; ++i) {
    const std::uint64_t before = store->ForFile(a[0]).SearchHits;
    ASSERT_TRUE(store->RecordSearch(id(i), a));
    again += store->ForFile(a[0]).SearchHits - before;
  }
  // 6000 - 4097 = 1903 is the least that must count again, whichever IDs the store chose to
  // forget.
  EXPECT_GE(again, kQueries - 4097);
}

// Fresh IDs flooding in within the window: past the bound the oldest are forgotten first,
// and the recent ones are still known.
TEST_F(StatsStoreTest, AFloodOfQueryIDsForgetsTheOldestFirst) {
  auto store = open();
  const File a[] = {record(kA, 3)};
  // IDs 0 to 4097 are 4098 in all, just enough to push out one. Pruning runs before each insert,
  // so 4097 may be held, and adding the last forgets ID 0.
  const auto last = static_cast<std::uint32_t>(kMaxSeenQueries + 1);
  for (std::uint32_t n = 0; n <= last; ++n) ASSERT_TRUE(store->RecordSearch(id(n), a));
  const std::uint64_t counted = store->ForFile(a[0]).SearchHits;
  ASSERT_EQ(counted, kMaxSeenQueries + 2);
  // The recent IDs go first, while ID 0 is the one known to be gone; none of them may raise the
  // count.
  for (std::uint32_t recent : {last, last - 1, last - 100}) {
    ASSERT_TRUE(store->RecordSearch(id(recent), a));
    EXPECT_EQ(store->ForFile(a[0]).SearchHits, counted) << "ID " << recent;
  }
  // ID 0 was the oldest and has been forgotten, so it counts as a new query although its window
  // has not passed.
  ASSERT_TRUE(store->RecordSearch(id(0), a));
  EXPECT_EQ(store->ForFile(a[0]).SearchHits, counted + 1);
}

}  // namespace
}  // namespace marlix::sharing
