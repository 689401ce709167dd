/*
 * Drives a Manager from outside, through its public calls, its snapshots and the files it leaves
 * in the state folder. Each test builds its settings with the fixture's config(), usually opens a
 * manager with open(), and compares either error texts or the rows of TakeSnapshot(). Time comes
 * from a FakeClock that moves only when a test advances it, so speeds and history times can be
 * compared exactly. Several tests first write state or history files through the detail helpers
 * and open the manager afterwards, so that it has to load them. Others open a second manager on
 * the same folder to check what was saved.
 */
#include "downloads/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/temp_dir_testing.h"
#include "base/text.h"
#include "downloads/detail/history.h"
#include "downloads/detail/state_files.h"

namespace marlix::downloads {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

// Replaces only the first of 32 base32 characters, so the text keeps its length. An index from 0
// to 25 stays within A to Z and gives a distinct hash: 0 gives "ABC...", 7 gives "HBC...". A
// larger index would leave the base32 alphabet.
std::string sha1Of(int i) {
  std::string s = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  s[0] = static_cast<char>('A' + i);
  return s;
}

// Content is identified by hash and size together, so the same index with another size is
// different content. The index also sets the file name and the last part of the endpoint: index 1
// gives file1.bin from 8.8.8.2.
Job jobOf(int i, std::int64_t size = 1000) {
  Source s;
  s.Endpoint = fmt::format("8.8.8.{}:6346", i + 1);
  return Job{fmt::format("file{}.bin", i), size, sha1Of(i), {s}};
}

// The managers opened by the tests are locals of the test body, so they are destroyed before the
// folder and the clock they point to.
class ManagerTest : public ::testing::Test {
 protected:
  // A configuration that passes every check, for tests to alter one field at a time. The returned
  // value holds a pointer to clock_, so it must not outlive the fixture.
  Config config() {
    Config c;
    c.DownloadsDir = (dir_.path() / "downloads").string();
    c.StateDir = (dir_.path() / "data" / "download-state").string();
    c.ChunkSize = 65536;
    c.RequestTimeout = seconds(20);
    c.SourceFailureLimit = 3;
    c.QueueCapacity = 32;
    c.MaximumFileSize = 8589934592;
    // Blanks and a capital letter are accepted here; ConfigChecksInOrder expects the manager to
    // report this as "dual".
    c.NetworkMode = " Dual ";
    c.clock = &clock_;
    return c;
  }
  // A refused configuration is recorded as a test failure and gives null, so callers check the
  // pointer before using it.
  std::unique_ptr<Manager> open(Config c) {
    auto m = Manager::New(std::move(c), Logger());
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  fs::path historyPath() {
    return dir_.path() / "data" / "download-state" / "_completed-history.json";
  }

  testing::TempDir dir_;
  FakeClock clock_;
};

TEST_F(ManagerTest, ConfigChecksInOrder) {
  // Most numeric rows sit one step outside a limit: 65535 is one below 64 KiB (65536), 8388609 one
  // above 8 MiB, and 68719476737 one above 64 GiB. Moving a limit therefore breaks its row.
  struct Case {
    std::function<void(Config&)> edit;
    std::string want;
  } cases[] = {
      {[](Config& c) {
         // Two fields are wrong at once, and the folder's message must win: that fixes the order
         // of the checks. It also shows that a blank name counts as empty.
         c.DownloadsDir = " ";
         c.ChunkSize = 1;
       },
       "downloads directory is empty"},
      {[](Config& c) { c.StateDir = ""; }, "download state directory is empty"},
      {[](Config& c) { c.ChunkSize = 65535; },
       "download chunk size must be between 64 KiB and 8 MiB"},
      {[](Config& c) { c.ChunkSize = 8388609; },
       "download chunk size must be between 64 KiB and 8 MiB"},
      {[](Config& c) { c.ParallelSources = 65; },
       "parallel sources must be 0 (automatic) or between 1 and 64"},
      {[](Config& c) { c.ParallelSources = -1; },
       "parallel sources must be 0 (automatic) or between 1 and 64"},
      {[](Config& c) { c.MaxConcurrentDownloads = 129; },
       "maximum concurrent downloads must be between 0 (unlimited) and 128"},
      {[](Config& c) { c.RequestTimeout = {}; },
       "download request timeout must be positive and at most 5m"},
      {[](Config& c) { c.RequestTimeout = std::chrono::minutes(5) + Duration(1); },
       "download request timeout must be positive and at most 5m"},
      {[](Config& c) { c.SourceFailureLimit = 11; },
       "source failure limit must be between 1 and 10"},
      {[](Config& c) { c.QueueCapacity = 0; }, "download queue capacity must be between 1 and 128"},
      {[](Config& c) { c.MaximumFileSize = 68719476737; },
       "maximum download size must be positive and at most 64 GiB"},
      {[](Config& c) { c.NetworkMode = "ipx"; }, "network mode must be ipv4, ipv6 or dual"},
  };
  for (const Case& c : cases) {
    // Starts again from valid settings, so that a row's fault does not carry over into the next
    // one.
    Config cfg = config();
    c.edit(cfg);
    auto m = Manager::New(cfg, Logger());
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().message(), c.want);
  }
  auto m = open(config());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->config().NetworkMode, "dual");
}

// Covers the limits that can change while running, the event queue when nobody reads it, and the
// figures kept for a download only between beginActive and endActive.
TEST_F(ManagerTest, SettingsEventsAndLiveState) {
  auto m = open(config());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SetMaxConcurrentDownloads(-1).error().message(),
            "maximum concurrent downloads must be between 0 (unlimited) and 128");
  EXPECT_FALSE(m->SetMaxConcurrentDownloads(129));
  // Zero means unlimited and is a valid value, unlike -1 and 129 on either side of the range.
  EXPECT_TRUE(m->SetMaxConcurrentDownloads(0));
  // A wake-up must be waiting once a new limit has been accepted.
  EXPECT_TRUE(m->wake().TryPop());
  // 5 falls in the gap between 0 (unlimited) and the smallest real limit of 10.
  EXPECT_EQ(m->SetDownloadSpeedLimitKiB(5).error().message(),
            "bandwidth limit must be 0 (unlimited) or between 10 and 1048576 KiB/s");
  EXPECT_TRUE(m->SetDownloadSpeedLimitKiB(100));
  EXPECT_EQ(m->DownloadSpeedLimitKiB(), 100);

  // Nothing reads while these are sent, so emit must return even when the queue is full.
  for (int i = 0; i < 300; ++i) {
    Event e;
    e.Type = "progress";
    e.Completed = i;
    m->emit(std::move(e));
  }
  // Serves both as the next expected value and as the count. Reading 0 to 255 in order shows that
  // the earliest 256 events are kept and the last 44 dropped.
  int got = 0;
  while (auto e = m->Events().TryPop()) EXPECT_EQ(e->Completed, got++);
  EXPECT_EQ(got, 256);

  const Job job = jobOf(1);
  const ContentID id = ContentIDOf(job);
  m->updateSourceSpeed(id, "k", 1000, seconds(1));  // not active: nothing
  m->beginActive(job, [] {});
  m->updateSourceSpeed(id, "k", 1000, seconds(1));
  // No bytes, no elapsed time and a blank source key are each ignored, so the speed stays at 1000
  // bytes per second.
  m->updateSourceSpeed(id, "k", 0, seconds(1));
  m->updateSourceSpeed(id, "k", 10, Duration::zero());
  m->updateSourceSpeed(id, " ", 10, seconds(1));
  EXPECT_DOUBLE_EQ(m->TakeSnapshot().Queue[0].LiveBps, 1000);
  // A second sample from the same source is blended with the first, not put in its place: 550 +
  // 900 = 1450.
  m->updateSourceSpeed(id, "k", 2000, seconds(1));
  EXPECT_DOUBLE_EQ(m->TakeSnapshot().Queue[0].LiveBps, 0.55 * 1000 + 0.45 * 2000);
  m->updateActiveProgress(id, 5000);
  EXPECT_EQ(m->TakeSnapshot().Queue[0].Completed, 1000);  // clamped to the size
  // Completed bytes alone do not make a partial file shareable; the count of shareable chunks
  // does.
  EXPECT_FALSE(m->hasShareablePartial(id));
  m->updateActiveShareable(id, 2);
  EXPECT_TRUE(m->hasShareablePartial(id));
  EXPECT_EQ(m->downloadPriority(id), bandwidth::Priority::kNormal);
  m->endActive(id);
  // Progress that arrives after the end must not bring the row back.
  m->updateActiveProgress(id, 1);
  EXPECT_TRUE(m->TakeSnapshot().Queue.empty());
}

// Checks how a snapshot merges running downloads with those found on disk: running first, then
// queued, then paused. The state files are written before the manager opens, by a separate
// StateFiles set up with the same folders, chunk size and clock.
TEST_F(ManagerTest, SnapshotRowsAndPositions) {
  Config cfg = config();
  {
    detail::StateSettings s;
    s.downloads_dir = cfg.DownloadsDir;
    s.state_dir = cfg.StateDir;
    s.chunk_size = cfg.ChunkSize;
    s.max_file_size = cfg.MaximumFileSize;
    s.clock = &clock_;
    detail::StateFiles files(s);
    for (int i = 0; i < 4; ++i) {
      // Sequence numbers 1 to 4 set the queue order. With 65536-byte chunks, 100000 bytes make two
      // chunks, of 65536 and 34464.
      auto state = files.loadOrCreateStateWithSequence(jobOf(i, 100000), i + 1);
      ASSERT_TRUE(state);
      if (i == 3) {
        state->CompletedChunks[1] = true;  // the short last chunk: 100000 - 65536 bytes
        ASSERT_TRUE(files.persistState(*state));
        ASSERT_TRUE(files.persistPauseIntent(ContentIDOf(state->job)));
      }
    }
  }
  auto m = open(cfg);
  ASSERT_TRUE(m);
  const Job a = jobOf(7), b = jobOf(8);
  // b starts before a although its index is higher, so launch order can be told apart from order
  // by name or hash.
  m->beginActive(b, [] {});
  m->beginActive(a, [] {});
  const ContentID ida = ContentIDOf(a), idb = ContentIDOf(b);
  // Three chunks are in flight but from two sources only, and ActiveSources counts the sources: 2.
  m->setActiveInFlight(ida, 0, "s1", true);
  m->setActiveInFlight(ida, 1, "s2", true);
  m->setActiveInFlight(ida, 2, "s1", true);
  m->updateSourceSpeed(idb, "old", 500, seconds(1));
  clock_.Advance(seconds(9));
  m->updateSourceSpeed(idb, "new", 100, seconds(1));

  Snapshot snap = m->TakeSnapshot();
  // Two running, three queued and one paused.
  ASSERT_EQ(snap.Queue.size(), 6u);
  std::vector<int> positions;
  for (const QueueItem& row : snap.Queue) positions.push_back(row.Position);
  // The paused row has position 0, as it is not waiting for a turn; the others are numbered from 1
  // without gaps.
  EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(snap.Queue[0].SHA1, idb.SHA1);  // launch order
  EXPECT_EQ(snap.Queue[1].ActiveSources, 2);
  EXPECT_DOUBLE_EQ(snap.Queue[0].LiveBps, 100);  // the 9 s old sample no longer counts
  EXPECT_EQ(snap.Queue[2].ContentID, sha1Of(0) + ":100000");
  EXPECT_EQ(snap.Queue[2].Priority, "normal");
  EXPECT_TRUE(snap.Queue[5].Paused);
  // Only the short last chunk is done, so 34464 bytes count and not a full 65536.
  EXPECT_EQ(snap.Queue[5].Completed, 100000 - 65536);
  EXPECT_EQ(snap.Queued, 3);
  EXPECT_EQ(snap.Paused, 1);
  EXPECT_EQ(snap.ActiveDownloads, 2);
  EXPECT_TRUE(snap.Active);
}

// Follows history entries through recording, removal, reopening and clearing.
TEST_F(ManagerTest, CompletedHistoryLimitsAndFile) {
  auto m = open(config());
  ASSERT_TRUE(m);
  for (int i = 0; i < 3; ++i) {
    // The job is the same each time, so moving the clock gives each entry its own time. The
    // entries must also get separate IDs, not replace one another.
    clock_.Advance(seconds(1));
    ASSERT_TRUE(m->recordCompletedHistory(jobOf(0), "/data/downloads/./a/../file0.bin "));
  }
  Snapshot snap = m->TakeSnapshot();
  ASSERT_EQ(snap.CompletedFiles.size(), 3u);
  EXPECT_NE(snap.CompletedFiles[0].ID, snap.CompletedFiles[1].ID);
  EXPECT_EQ(snap.CompletedFiles[0].Path, "/data/downloads/file0.bin");
  // The newest entry comes first.
  EXPECT_GT(snap.CompletedFiles[0].CompletedAt, snap.CompletedFiles[1].CompletedAt);
  EXPECT_EQ(m->recordCompletedHistory(jobOf(0), "  ").error().message(),
            "completed download history requires name and path");

  EXPECT_EQ(m->RemoveCompleted(" ").error().message(), "completed download history ID is empty");
  // IDs are compared with regard to letter case, so the lowered one matches nothing. That is a
  // successful call answering false, not an error. Blanks around an ID, as in the next call, are
  // ignored.
  EXPECT_FALSE(*m->RemoveCompleted(AsciiToLower(snap.CompletedFiles[0].ID)));
  EXPECT_TRUE(*m->RemoveCompleted(" " + snap.CompletedFiles[0].ID + " "));

  // Reopened, the file gives the same history.
  auto reopened = open(config());
  EXPECT_EQ(reopened->TakeSnapshot().CompletedFiles, m->TakeSnapshot().CompletedFiles);

  // Three were recorded and one removed, so two remain. An empty list is written as null.
  EXPECT_EQ(*m->ClearCompleted(), 2);
  EXPECT_EQ(ReadWholeFile(historyPath()), "{\n  \"version\": 1,\n  \"items\": null\n}\n");
  fs::remove(historyPath());
  // Clearing an already empty history must not create the file again.
  EXPECT_EQ(*m->ClearCompleted(), 0);
  EXPECT_FALSE(fs::exists(historyPath()));
}

TEST_F(ManagerTest, HistoryKeepsTheNewest1000) {
  std::vector<CompletedItem> items;
  // Jobs repeat after every 20, so entries of the same job differ only by their time.
  for (int i = 0; i < 1200; ++i) {
    auto item = detail::makeCompletedItem(jobOf(i % 20), "/d/f", clock_.Now() + seconds(i));
    ASSERT_TRUE(item);
    items.push_back(*item);
  }
  items[1] = items[0];  // a repeated ID: the first stays
  ASSERT_TRUE(detail::persistCompletedHistory(config().StateDir, items, false));
  auto m = open(config());
  Snapshot snap = m->TakeSnapshot();
  ASSERT_EQ(snap.CompletedFiles.size(), 1000u);
  // The order of the file is kept and not sorted by time: items[0] has the earliest time and still
  // comes first.
  EXPECT_EQ(snap.CompletedFiles[0], items[0]);
  EXPECT_EQ(snap.CompletedFiles[1], items[2]);
  // With items[1] dropped as a repeat, items[0] and items[2] to items[1000] make exactly 1000.
  EXPECT_EQ(snap.CompletedFiles[999], items[1000]);
  // The new entry goes to the front and pushes out the last one, items[1000].
  ASSERT_TRUE(m->recordCompletedHistory(jobOf(1), "/d/new"));
  snap = m->TakeSnapshot();
  EXPECT_EQ(snap.CompletedFiles.size(), 1000u);
  EXPECT_EQ(snap.CompletedFiles[0].Path, "/d/new");
  EXPECT_EQ(snap.CompletedFiles[999], items[999]);  // the oldest went
}

// A history file edited by hand loads as a list that, written, loads as itself: cleaning a
// path may leave a blank at one end, which is not left for the next start to trim.
TEST_F(ManagerTest, ALoadedHistoryReadsBackAsItself) {
  // For example, "./ file0.bin" cleans to " file0.bin", which then needs a second trim. Blanks
  // inside a path belong to its names and stay, as in "/data/ a".
  struct Case {
    std::string stored;
    std::string loaded;
  } cases[] = {
      {"/data/downloads/./a/../file0.bin ", "/data/downloads/file0.bin"},
      {"./ file0.bin", "file0.bin"},
      {" file0.bin /. ", "file0.bin"},
      {"/data/ a /./", "/data/ a"},
      {"/data/downloads/ file0.bin", "/data/downloads/ file0.bin"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.stored);
    auto item = detail::makeCompletedItem(jobOf(0), "/d/f", clock_.Now());
    ASSERT_TRUE(item);
    // Set after the item is made, so that making it cannot tidy the path first.
    item->Path = tc.stored;
    ASSERT_TRUE(detail::persistCompletedHistory(config().StateDir, {*item}, false));
    auto loaded = detail::loadCompletedHistory(config().StateDir, clock_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].Path, tc.loaded);
    ASSERT_TRUE(detail::persistCompletedHistory(config().StateDir, *loaded, false));
    auto again = detail::loadCompletedHistory(config().StateDir, clock_);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *loaded);
  }
}

// An unsupported version, broken JSON and a missing version must not keep the manager from
// opening. It starts with an empty history, and the unreadable bytes stay available under another
// name.
TEST_F(ManagerTest, BadHistoryIsMovedAside) {
  fs::create_directories(config().StateDir);
  for (std::string_view bad : {R"({"version":2,"items":[]})", "{", R"({"items":[]})"}) {
    WriteWholeFile(historyPath(), bad);
    auto m = open(config());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->TakeSnapshot().CompletedFiles.empty());
    EXPECT_FALSE(fs::exists(historyPath()));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(config().StateDir)) {
      if (e.path().filename().string().starts_with("_completed-history.json.corrupt-")) {
        ++aside;
        EXPECT_EQ(ReadWholeFile(e.path()), bad);
        // Removed so that the next round counts only its own copy.
        fs::remove(e.path());
      }
    }
    EXPECT_EQ(aside, 1) << bad;
  }
}

// A partial file is offered only when the saved state marks chunks as shareable and the part file
// has its full length. The test sets up both, then takes them away one at a time.
TEST_F(ManagerTest, PartialFileOffersVerifiedChunks) {
  Config cfg = config();
  auto m = open(cfg);
  ASSERT_TRUE(m);
  const detail::StateFiles& files = m->files();
  // 262044 bytes: chunk 3 runs from 196608 to 262043.
  const Job job = jobOf(2, 4 * 65536 - 100);  // the last chunk is short
  auto state = files.loadOrCreateStateWithSequence(job, 1);
  ASSERT_TRUE(state);
  // Chunk 2 stays missing, which leaves a gap between the ranges on offer.
  for (int i : {0, 1, 3}) {
    state->CompletedChunks[i] = true;
    state->ShareableChunks[i] = true;
    // Stored with blanks and capitals; the offer must give it trimmed and in lower case.
    state->ChunkSHA256[i] = " " + std::string(64, 'A') + " ";
  }
  ASSERT_TRUE(files.persistState(*state));
  EXPECT_FALSE(m->PartialFile(job.SHA1));  // no part file yet
  WriteWholeFile(files.partPath(job.SHA1), "");
  fs::resize_file(files.partPath(job.SHA1), job.Size);
  // The hash may come as a URN and in lower case.
  auto info = m->PartialFile("urn:sha1:" + AsciiToLower(job.SHA1));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->Chunks.size(), 3u);
  EXPECT_EQ(info->Chunks[2], (PartialChunk{3, 3 * 65536, job.Size - 1, std::string(64, 'a')}));
  // Neighbouring chunks 0 and 1 join into one range, 0 to 131071; both ends are inclusive.
  EXPECT_EQ(info->Available,
            (std::vector<ByteRange>{{0, 2 * 65536 - 1}, {3 * 65536, job.Size - 1}}));
  EXPECT_EQ(info->Name, job.Name);

  fs::resize_file(files.partPath(job.SHA1), job.Size - 1);  // truncated
  EXPECT_FALSE(m->PartialFile(job.SHA1));
  fs::resize_file(files.partPath(job.SHA1), job.Size);
  // The chunks still count as completed, but that is not enough to offer them.
  for (int i : {0, 1, 3}) state->ShareableChunks[i] = false;  // from a partial source
  ASSERT_TRUE(files.persistState(*state));
  EXPECT_FALSE(m->PartialFile(job.SHA1));
  fs::remove(files.statePath(job.SHA1));
  EXPECT_FALSE(m->PartialFile(job.SHA1));
}

}  // namespace
}  // namespace marlix::downloads
