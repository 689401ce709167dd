/*
 * Checks how resume states, part files and pause or cancel markers are written, matched, recovered
 * and removed, using real files in a temporary folder. The fixture supplies a hand-driven clock
 * and a priority map that the settings read from and write to, so times and priorities are under
 * the test's control. Most tests write through one StateFiles, change the files behind its back,
 * then load or recover and compare both the result and the folder contents. Failures are provoked
 * through the rename hook or by putting a non-empty folder where a file is expected. Since calls
 * to settings() name the same folders, two objects built from them see the same files.
 */
#include "downloads/detail/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"
#include "downloads/detail/history.h"
#include "downloads/downloads_testing.h"
#include "downloads/manager.h"

namespace marlix::downloads::detail {
namespace {

namespace fs = std::filesystem;
using testing::FolderNames;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

// The size 1048577 used below is two of these chunks plus one byte, so it needs three chunks and
// the last one holds a single byte.
constexpr std::int64_t kChunk = 524288;

// The address is both the primary and the listed one, the form a cleaned source has, so it can be
// compared unchanged after a load. The angle brackets in the name make the JSON writer escape
// something.
Job jobOf(const std::string& sha1, std::int64_t size,
          const std::string& endpoint = "8.8.8.8:6346") {
  Source s;
  s.Endpoint = endpoint;
  s.Endpoints = {endpoint};
  return Job{"song <1>.mp3", size, sha1, {s}};
}

// The odd 120 nanoseconds force a fraction into written times, so the exact-text tests also cover
// how it is printed. The hooks capture this fixture, so a StateFiles built from its settings must
// not outlive it.
class StateFilesTest : public ::testing::Test {
 protected:
  StateFilesTest()
      : clock_(Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 4}} +
               std::chrono::hours(5) + std::chrono::nanoseconds(120)) {}

  // Names the folders without creating them; the first write does that. Each call builds a new
  // value, which a test may change without affecting the others.
  StateSettings settings() {
    StateSettings s;
    s.downloads_dir = dir_.path() / "downloads";
    s.state_dir = dir_.path() / "data" / "download-state";
    s.chunk_size = kChunk;
    s.max_file_size = 8589934592;
    s.clock = &clock_;
    // A key that is not in the map counts as normal priority, and a normal priority is not written
    // to the state.
    s.priority_of = [this](const std::string& key) {
      auto it = priorities_.find(key);
      return it == priorities_.end() ? bandwidth::Priority::kNormal : it->second;
    };
    // Recovery reports a priority it read from a state through this hook, so priorities_ shows
    // afterwards what was found.
    s.recovered_priority = [this](const std::string& key, bandwidth::Priority p) {
      priorities_[key] = p;
    };
    s.retry_pause = std::chrono::milliseconds(1);
    return s;
  }

  testing::TempDir dir_;
  FakeClock clock_;
  std::map<std::string, bandwidth::Priority> priorities_;
};

TEST_F(StateFilesTest, FreshStateHasExactBytes) {
  StateFiles files(settings());
  // Creating a state also writes it: the file compared below exists without a call to
  // persistState. The sequence 0 means none, and its key is left out.
  auto state = files.loadOrCreateStateWithSequence(jobOf(kSHA1, 1048577), 0);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->CompletedChunks.size(), 3u);
  // The time prints 120 nanoseconds as .00000012, with the trailing zero dropped. Neither
  // queue_sequence nor priority appears, as both have their default values.
  const std::string want = R"({
  "version": 1,
  "job": {
    "name": "song \u003c1\u003e.mp3",
    "size": 1048577,
    "sha1": "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
    "sources": [
      {
        "endpoint": "8.8.8.8:6346",
        "endpoints": [
          "8.8.8.8:6346"
        ],
        "index": 0,
        "servent_id": [
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0
        ]
      }
    ]
  },
  "chunk_size": 524288,
  "completed_chunks": [
    false,
    false,
    false
  ],
  "chunk_sources": [
    "",
    "",
    ""
  ],
  "chunk_sha256": [
    "",
    "",
    ""
  ],
  "shareable_chunks": [
    false,
    false,
    false
  ],
  "created_at": "2026-03-04T05:00:00.00000012Z",
  "updated_at": "2026-03-04T05:00:00.00000012Z"
})";
  EXPECT_EQ(ReadWholeFile(files.statePath(kSHA1)), want);
  // Read back, the record is what was written.
  auto back = files.readResumeState(ContentID{AsciiToLower(kSHA1), 1048577});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *state);
  // The size is part of the identity: the same hash with one byte less is refused, while the
  // lower-case hash above was accepted.
  EXPECT_EQ(files.readResumeState(ContentID{kSHA1, 1048576}).error().message(),
            "download state does not match requested content identity");

  // With a sequence and a stored priority both appear.
  priorities_[ContentID{kSHA1b, 10}.String()] = bandwidth::Priority::kHigh;
  ASSERT_TRUE(files.loadOrCreateStateWithSequence(jobOf(kSHA1b, 10), 4));
  const std::string text = ReadWholeFile(files.statePath(kSHA1b));
  // The line breaks and indentation in the searched text pin the order as well: the priority
  // follows directly after the sequence.
  EXPECT_NE(text.find("\n  \"queue_sequence\": 4,\n  \"priority\": \"high\",\n"), std::string::npos)
      << text;
}

TEST_F(StateFilesTest, LoaderResumesOnlyAMatchingState) {
  StateFiles files(settings());
  auto first = files.loadOrCreateStateWithSequence(jobOf(kSHA1, 1048577, "1.1.1.1:1"), 5);
  ASSERT_TRUE(first);
  // Mark, hash and shareable flag are set together, because a chunk without a hash would lose its
  // shareable flag when the state is loaded.
  first->CompletedChunks[1] = true;
  first->ChunkSHA256[1] = std::string(64, 'a');
  first->ShareableChunks[1] = true;
  ASSERT_TRUE(files.persistState(*first));
  WriteWholeFile(files.partPath(kSHA1), "part");

  Job again = jobOf(kSHA1, 1048577, "2.2.2.2:2");
  again.Name = "renamed.mp3";
  auto resumed = files.loadOrCreateStateWithSequence(again, 9);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->CompletedChunks, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(resumed->job.Name, "renamed.mp3");
  ASSERT_EQ(resumed->job.Sources.size(), 2u);
  EXPECT_EQ(resumed->job.Sources[0].Endpoint, "1.1.1.1:1");
  EXPECT_EQ(resumed->job.Sources[1].Endpoint, "2.2.2.2:2");
  EXPECT_EQ(resumed->QueueSequence, 5u);
  EXPECT_TRUE(fs::exists(files.partPath(kSHA1)));

  // Another chunk size: a fresh state, and the part file goes too.
  StateSettings other = settings();
  other.chunk_size = 65536;
  StateFiles small(other);
  auto fresh = small.loadOrCreateStateWithSequence(jobOf(kSHA1, 1048577), 0);
  ASSERT_TRUE(fresh);
  // 16 chunks of 65536 bytes cover 1048576 bytes, and the one byte left over needs a 17th.
  EXPECT_EQ(fresh->CompletedChunks.size(), 17u);
  // The stored 5 is not carried over; a replaced state takes the sequence passed to the call.
  EXPECT_EQ(fresh->QueueSequence, 0u);
  EXPECT_FALSE(fs::exists(files.partPath(kSHA1)));

  // Undecodable text is replaced as well.
  WriteWholeFile(files.statePath(kSHA1c), "{not json");
  auto replaced = files.loadOrCreateStateWithSequence(jobOf(kSHA1c, 5), 2);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->QueueSequence, 2u);
}

// A state edited by hand or damaged may name any address; resumed, its sources obey the
// same address rule as the job's own.
TEST_F(StateFilesTest, ResumedSourcesFromTheFileObeyTheAddressRule) {
  // Builds sources in the raw form a file may hold, with primary and list set independently and
  // nothing trimmed or checked.
  auto source = [](std::string endpoint, std::vector<std::string> more = {}) {
    Source s;
    s.Endpoint = std::move(endpoint);
    s.Endpoints = std::move(more);
    return s;
  };
  const std::vector<Source> edited = {
      source("127.0.0.1:22"),
      source("10.0.0.1:1"),
      source("not an address"),
      source(" "),
      source("9.9.9.9:6346", {"9.9.9.9:6346", "192.168.1.1:6346"}),
      source("[::1]:80"),
  };
  struct Case {
    bool allow_private;
    std::vector<std::vector<std::string>> endpoints;  // of each resumed source, in order
  };
  // With the rule on, one edited source survives without its private alternative, followed by the
  // job's own. With it off, just the blank entry is dropped, and text that is no address stays.
  const Case cases[] = {
      {false, {{"9.9.9.9:6346"}, {"2.2.2.2:2"}}},
      {true,
       {{"127.0.0.1:22"},
        {"10.0.0.1:1"},
        {"not an address"},
        {"9.9.9.9:6346", "192.168.1.1:6346"},
        {"[::1]:80"},
        {"2.2.2.2:2"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.allow_private);
    // Starts each case from nothing; otherwise the second would resume the sources that the first
    // left on disk.
    fs::remove_all(dir_.path());
    StateSettings s = settings();
    s.allow_private = tc.allow_private;
    StateFiles files(s);
    auto first = files.loadOrCreateStateWithSequence(jobOf(kSHA1, 1048577, "2.2.2.2:2"), 1);
    ASSERT_TRUE(first) << first.error().message();
    // Puts the edited list into the file the way a hand edit would, past the checks a queued job
    // goes through.
    first->job.Sources = edited;
    ASSERT_TRUE(files.persistState(*first));

    auto resumed = files.loadOrCreateStateWithSequence(jobOf(kSHA1, 1048577, "2.2.2.2:2"), 1);
    ASSERT_TRUE(resumed) << resumed.error().message();
    std::vector<std::vector<std::string>> got;
    // Compares all addresses of a source, not just the primary, so a private alternative left
    // behind would be noticed.
    for (const Source& r : resumed->job.Sources) got.push_back(sourceEndpointCandidates(r));
    EXPECT_EQ(got, tc.endpoints);
    // What the next start reads is the same.
    EXPECT_EQ(files.readResumeState(ContentID{kSHA1, 1048577})->job.Sources, resumed->job.Sources);
  }
}

// Recovery at start reads a state's SHA-1 trimmed and in any letter case; the download it
// queues resumes from that state, its chunks and part file kept, rather than replacing it.
TEST_F(StateFilesTest, AStateWhoseSHA1IsSpelledOtherwiseResumes) {
  for (const std::string& spelling : std::vector<std::string>{
           AsciiToLower(kSHA1), " " + kSHA1 + " ", "abcdefghijklmNOPQRSTUVWXYZ234567"}) {
    SCOPED_TRACE(spelling);
    fs::remove_all(dir_.path());
    StateFiles files(settings());
    auto first = files.loadOrCreateStateWithSequence(jobOf(kSHA1, 1048577), 1);
    ASSERT_TRUE(first) << first.error().message();
    first->CompletedChunks[1] = true;
    first->ChunkSHA256[1] = std::string(64, 'a');
    first->ShareableChunks[1] = true;
    // Changes the spelling inside the record, while the part file written below is still found
    // under the canonical hash.
    first->job.SHA1 = spelling;
    ASSERT_TRUE(files.persistState(*first));
    WriteWholeFile(files.partPath(kSHA1), "part");

    auto recovered = files.recoverJobs();
    ASSERT_TRUE(recovered) << recovered.error().message();
    ASSERT_EQ(recovered->jobs.size(), 1u);
    // The recovered job goes back through the loader, as it does when a start queues it. Comparing
    // the hash as raw text would see a different download here and replace the state, losing the
    // mark and the part file.
    auto resumed = files.loadOrCreateStateWithSequence(recovered->jobs[0], 1);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(resumed->CompletedChunks, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(resumed->job.SHA1, kSHA1);
    EXPECT_TRUE(fs::exists(files.partPath(kSHA1)));
    // The canonical spelling has also been written back to disk.
    EXPECT_EQ(files.readResumeState(ContentID{kSHA1, 1048577})->job.SHA1, kSHA1);
  }
}

TEST_F(StateFilesTest, IntegrityRepair) {
  ResumeState s;
  s.CompletedChunks = {true, true, false};
  // Two hashes cannot be assigned reliably to three chunks, so the whole list is replaced by
  // blanks and with it all shareable flags fall. The chunk sources have the right length and are
  // left as they are.
  s.ChunkSHA256 = {"aa", "  "};  // short: all emptied
  s.ShareableChunks = {true, true, true};
  s.ChunkSources = {"x", "y", "z"};
  normalizeResumeIntegrity(s);
  EXPECT_EQ(s.ChunkSHA256, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(s.ShareableChunks, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(s.ChunkSources, (std::vector<std::string>{"x", "y", "z"}));
  // With the right length the chunks are judged one by one. Chunk 0 is complete and has a hash, so
  // it stays shareable; chunk 1 has a blank hash; chunk 2 has a hash but is not complete.
  s.ChunkSHA256 = {"aa", "  ", "cc"};
  s.ShareableChunks = {true, true, true};
  normalizeResumeIntegrity(s);
  EXPECT_EQ(s.ShareableChunks, (std::vector<bool>{true, false, false}));
}

TEST_F(StateFilesTest, FailedReplaceKeepsTheOldStateAndNoTemporaryFile) {
  StateSettings s = settings();
  int attempts = 0;
  bool fail = false;
  // Works normally until fail is set, so the first state really reaches the disk. From then on it
  // counts the calls and reports a busy file.
  s.rename = [&](const fs::path& from, const fs::path& to) -> Result<> {
    if (fail) {
      ++attempts;
      return Fail(Error::FromErrno(EBUSY));
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno));
    return {};
  };
  StateFiles files(s);
  auto state = files.loadOrCreateStateWithSequence(jobOf(kSHA1, 100), 1);
  ASSERT_TRUE(state);
  const std::string before = ReadWholeFile(files.statePath(kSHA1));
  fail = true;
  state->CompletedChunks[0] = true;
  auto r = files.persistState(*state);
  ASSERT_FALSE(r);
  // A busy rename is tried eight times before the error is returned; the one-millisecond pause in
  // the settings keeps this short.
  EXPECT_EQ(attempts, 8);
  EXPECT_TRUE(r.error().message().starts_with("replace download state: ")) << r.error().message();
  // The new content goes to a temporary file first, so a failed rename leaves the old state byte
  // for byte, and the temporary file is removed too.
  EXPECT_EQ(ReadWholeFile(files.statePath(kSHA1)), before);
  EXPECT_EQ(FolderNames(s.state_dir), std::vector<std::string>{kSHA1 + ".json"});
}

TEST_F(StateFilesTest, IntentsHoldTheirExactContent) {
  StateFiles files(settings());
  ASSERT_TRUE(files.persistPauseIntent(ContentID{kSHA1, 12}));
  EXPECT_EQ(ReadWholeFile(files.pauseIntentPath(kSHA1)), kSHA1 + ":12\n");
  // The marker was written for the capital spelling, yet the lower-case one finds it.
  EXPECT_TRUE(files.hasPauseIntent(AsciiToLower(kSHA1)));
  ASSERT_TRUE(files.persistCancelIntent(ContentID{kSHA1, 12}));
  EXPECT_EQ(ReadWholeFile(files.cancelIntentPath(kSHA1)),
            R"({"version":1,"content_id":")" + kSHA1 +
                R"(:12","created_at":"2026-03-04T05:00:00.00000012Z"})" + "\n");
  // A size of 0 is refused, as such an identity cannot name a download.
  EXPECT_EQ(files.persistPauseIntent(ContentID{kSHA1, 0}).error().message(),
            "content identity size must be positive");
  ASSERT_TRUE(files.clearPauseIntent(kSHA1));
  ASSERT_TRUE(files.clearPauseIntent(kSHA1));  // a missing file is fine
  EXPECT_FALSE(files.hasPauseIntent(kSHA1));
  // Clearing the pause marker leaves the cancel marker alone; each is its own file.
  EXPECT_EQ(FolderNames(settings().state_dir), std::vector<std::string>{kSHA1 + ".cancel"});
}

TEST_F(StateFilesTest, PendingCancelIntentsGoFirst) {
  StateFiles files(settings());
  // Both downloads are fully present, state and part file, so an empty list afterwards means that
  // the cancels were applied and not that there was nothing to recover.
  for (const std::string& sha1 : {kSHA1, kSHA1b}) {
    ASSERT_TRUE(files.loadOrCreateStateWithSequence(jobOf(sha1, 100), 0));
    WriteWholeFile(files.partPath(sha1), "x");
  }
  // This download has both markers. The cancel wins, and the pause marker goes with the state, the
  // part file and finally the cancel marker.
  ASSERT_TRUE(files.persistPauseIntent(ContentID{kSHA1, 100}));
  ASSERT_TRUE(files.persistCancelIntent(ContentID{kSHA1, 100}));
  // The same suffix in capitals counts; a name that is no SHA-1 is left alone.
  WriteWholeFile(settings().state_dir / (AsciiToLower(kSHA1b) + ".CANCEL"), "");
  WriteWholeFile(settings().state_dir / "notes.cancel", "");
  auto recovered = files.recoverJobs();
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_TRUE(recovered->jobs.empty());
  // The second download's marker was an empty file, so the name alone decides. The file
  // notes.cancel remains because its name holds no hash.
  EXPECT_EQ(FolderNames(settings().state_dir), std::vector<std::string>{"notes.cancel"});
  EXPECT_TRUE(FolderNames(settings().downloads_dir).empty());

  // A part file that cannot be removed stops recovery and keeps the intent.
  ASSERT_TRUE(files.persistCancelIntent(ContentID{kSHA1c, 100}));
  // A folder with something in it cannot be removed like a plain file, which makes the removal
  // fail on purpose.
  fs::create_directories(files.partPath(kSHA1c) / "busy");
  auto stopped = files.recoverJobs();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("apply cancel intent partial " + kSHA1c + ": "))
      << stopped.error().message();
  // With the marker still there, the next start tries the cancel again instead of bringing the
  // download back.
  EXPECT_TRUE(fs::exists(files.cancelIntentPath(kSHA1c)));
}

TEST_F(StateFilesTest, LeftoversOfInterruptedReplacesAreRemovedAndNothingElse) {
  // The temporary name of every kind of replace in the state folder, as the writers make
  // them; a crash before the rename leaves such a file behind.
  std::vector<std::string> temps;
  StateSettings s = settings();
  // Records the temporary names the writers really use before renaming, so the test does not
  // repeat their pattern and follows it if it changes.
  s.rename = [&](const fs::path& from, const fs::path& to) -> Result<> {
    temps.push_back(from.filename().string());
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Fail(Error::FromErrno("rename", ec.value()));
    return {};
  };
  StateFiles files(s);
  // A state folder that does not exist yet is no error: the result is an empty list.
  EXPECT_EQ(files.removeStaleTemporaries().value().size(), 0u) << "no folder yet";
  ASSERT_TRUE(files.loadOrCreateStateWithSequence(jobOf(kSHA1, 100), 0));
  ASSERT_TRUE(files.persistPauseIntent(ContentID{kSHA1, 100}));
  ASSERT_TRUE(files.persistCancelIntent(ContentID{kSHA1b, 100}));
  ASSERT_TRUE(persistCompletedHistory(s.state_dir, {}, false, {.rename = s.rename}));
  // State, pause marker, cancel marker and history were written with one rename each. A different
  // count would mean that a writer bypassed the hook and its temporary name went untested.
  ASSERT_EQ(temps.size(), 4u);
  for (const std::string& name : temps) WriteWholeFile(s.state_dir / name, "left behind");
  // Not what these writers name their temporaries: kept.
  const std::vector<std::string> foreign = {".download-state-x.tmp", ".download-state-1.tmp.bak",
                                            "notes.tmp", ".download-cancel-.tmp"};
  for (const std::string& name : foreign) WriteWholeFile(s.state_dir / name, "not ours");
  // Taken after both groups are in place, so it holds the finished files, the leftovers and the
  // foreign names.
  const std::vector<std::string> kept = FolderNames(s.state_dir);

  auto removed = files.removeStaleTemporaries();
  ASSERT_TRUE(removed) << removed.error().message();
  std::vector<std::string> removed_names;
  for (const fs::path& p : *removed) removed_names.push_back(p.filename().string());
  // The order of removal is not fixed, so both lists are sorted before comparing. The binary
  // search below also needs temps sorted.
  std::sort(removed_names.begin(), removed_names.end());
  std::sort(temps.begin(), temps.end());
  EXPECT_EQ(removed_names, temps);
  std::vector<std::string> want_left;
  // Taking the leftovers out keeps the order of the folder listing, so the rest can be compared
  // directly with a new listing.
  for (const std::string& name : kept)
    if (!std::binary_search(temps.begin(), temps.end(), name)) want_left.push_back(name);
  EXPECT_EQ(FolderNames(s.state_dir), want_left);
}

TEST_F(StateFilesTest, DiscardKeepsIntentsUntilBothFilesAreGone) {
  StateFiles files(settings());
  ASSERT_TRUE(files.persistPauseIntent(ContentID{kSHA1, 100}));
  ASSERT_TRUE(files.persistCancelIntent(ContentID{kSHA1, 100}));
  // A non-empty folder at the state's path makes its removal fail, while the part file next to it
  // can be removed.
  fs::create_directories(files.statePath(kSHA1) / "busy");
  WriteWholeFile(files.partPath(kSHA1), "x");
  auto r = files.discardDurableFiles(ContentID{kSHA1, 100});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("remove state: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(files.partPath(kSHA1)));
  // The markers outlast the failure, so the request is not forgotten while the state is still on
  // disk.
  EXPECT_TRUE(fs::exists(files.pauseIntentPath(kSHA1)));
  EXPECT_TRUE(fs::exists(files.cancelIntentPath(kSHA1)));
  fs::remove_all(files.statePath(kSHA1));
  // The part file is already gone by now, which does not count as an error, so the call can simply
  // be repeated. This time the markers go as well.
  ASSERT_TRUE(files.discardDurableFiles(ContentID{kSHA1, 100}));
  EXPECT_TRUE(FolderNames(settings().state_dir).empty());
}

TEST_F(StateFilesTest, RecoveryOrderAndRenumbering) {
  StateFiles files(settings());
  const std::string shas[] = {kSHA1c, kSHA1b, kSHA1};
  // Two states share sequence 3 and the same creation time, as the clock has not moved. kSHA1
  // comes first although it was written last, so the tie does not follow the order of writing.
  const std::uint64_t sequences[] = {7, 3, 3};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(files.loadOrCreateStateWithSequence(jobOf(shas[i], 100), sequences[i]));
  }
  const std::string before = ReadWholeFile(files.statePath(kSHA1c));
  // Moves the time on, so that a state written again with a new time would differ from the text
  // saved above.
  clock_.Advance(std::chrono::seconds(1));
  auto stored = files.recoverJobs();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->jobs.size(), 3u);
  EXPECT_EQ(stored->jobs[0].SHA1, kSHA1);
  EXPECT_EQ(stored->jobs[1].SHA1, kSHA1b);
  EXPECT_EQ(stored->jobs[2].SHA1, kSHA1c);
  EXPECT_EQ(stored->highest_sequence, 7u);
  EXPECT_EQ(ReadWholeFile(files.statePath(kSHA1c)), before);  // nothing written

  // One state without a sequence: all are numbered again by creation time.
  StateFiles fresh(settings());
  fs::remove_all(settings().state_dir);
  // The states are created one second apart in the order kSHA1b, kSHA1c, kSHA1, and the last gets
  // no sequence. The shared 9 of the other two is discarded, and the three become 1, 2 and 3.
  for (const std::string& sha1 : {kSHA1b, kSHA1c, kSHA1}) {
    ASSERT_TRUE(fresh.loadOrCreateStateWithSequence(jobOf(sha1, 100), sha1 == kSHA1 ? 0 : 9));
    clock_.Advance(std::chrono::seconds(1));
  }
  auto renumbered = fresh.recoverJobs();
  ASSERT_TRUE(renumbered);
  EXPECT_EQ(renumbered->highest_sequence, 3u);
  ASSERT_EQ(renumbered->jobs.size(), 3u);
  EXPECT_EQ(renumbered->jobs[0].SHA1, kSHA1b);
  EXPECT_EQ(renumbered->jobs[2].SHA1, kSHA1);
  // The new numbers are on disk too, so the next start finds a complete numbering and has no need
  // to repeat this.
  EXPECT_EQ(fresh.readResumeState(ContentID{kSHA1, 100})->QueueSequence, 3u);
  EXPECT_EQ(fresh.readResumeState(ContentID{kSHA1b, 100})->QueueSequence, 1u);
}

TEST_F(StateFilesTest, RecoverySkipsBadStatesAndReadsPriorities) {
  StateFiles files(settings());
  ASSERT_TRUE(files.loadOrCreateStateWithSequence(jobOf(kSHA1, 100), 1));
  ASSERT_TRUE(files.loadOrCreateStateWithSequence(jobOf(kSHA1b, 100), 2));
  // Loading accepts this private address without complaint; it is recovery that applies the
  // address rule and leaves the job out.
  ASSERT_TRUE(files.loadOrCreateStateWithSequence(jobOf(kSHA1c, 100, "10.0.0.1:1"), 3));
  // Replaces the first match in the file. The text has to be present: a failed search would make
  // replace throw.
  auto edit = [&](const std::string& sha1, std::string_view from, std::string_view to) {
    std::string text = ReadWholeFile(files.statePath(sha1));
    text.replace(text.find(from), from.size(), to);
    WriteWholeFile(files.statePath(sha1), text);
  };
  // The priority is read trimmed and in any letter case, so this counts as high. The unknown word
  // in the next edit is ignored, and its download is still recovered.
  edit(kSHA1, "\"queue_sequence\": 1,", "\"queue_sequence\": 1,\n  \"priority\": \" HIGH \",");
  edit(kSHA1b, "\"queue_sequence\": 2,", "\"queue_sequence\": 2,\n  \"priority\": \"urgent\",");
  // The history and the temporary file share the folder with the states but must not be read as
  // downloads.
  WriteWholeFile(settings().state_dir / "_completed-history.json", R"({"version":1,"items":[]})");
  WriteWholeFile(settings().state_dir / ".download-state-123.tmp", "{");
  WriteWholeFile(settings().state_dir / "broken.json", "{");
  auto recovered = files.recoverJobs();
  ASSERT_TRUE(recovered);
  ASSERT_EQ(recovered->jobs.size(), 2u);  // the private-only source is not recovered
  // Checked before the lookup below, because the index operator would itself add a missing key.
  EXPECT_EQ(priorities_.size(), 1u);
  EXPECT_EQ(priorities_[(ContentID{kSHA1, 100}.String())], bandwidth::Priority::kHigh);
  // Skipped files are left in place: recovery removes neither the unreadable file nor the state
  // without a usable source.
  EXPECT_TRUE(fs::exists(settings().state_dir / "broken.json"));
  EXPECT_TRUE(fs::exists(files.statePath(kSHA1c)));
}

TEST_F(StateFilesTest, DiscardSHA1ArtifactsTakesAnyWrittenForm) {
  StateFiles files(settings());
  ASSERT_TRUE(files.loadOrCreateStateWithSequence(jobOf(kSHA1, 100), 1));
  WriteWholeFile(files.partPath(kSHA1), "x");
  ASSERT_TRUE(files.persistPauseIntent(ContentID{kSHA1, 100}));
  const std::string downloads = settings().downloads_dir.string();
  const std::string state = settings().state_dir.string();
  // The URN prefix and the lower-case letters are both accepted, and the state, the part file and
  // the pause marker go together.
  ASSERT_TRUE(DiscardSHA1Artifacts(downloads, state, "urn:sha1:" + AsciiToLower(kSHA1)));
  EXPECT_TRUE(FolderNames(settings().state_dir).empty());
  EXPECT_TRUE(FolderNames(settings().downloads_dir).empty());
  // Nothing is left to remove, and that is a success, so the call may be repeated.
  EXPECT_TRUE(DiscardSHA1Artifacts(downloads, state, kSHA1));
  // A folder name of blanks counts as empty. With both blank, the downloads folder is reported, so
  // it is checked first.
  EXPECT_EQ(DiscardSHA1Artifacts(" ", " ", kSHA1).error().message(),
            "downloads directory is empty");
  EXPECT_EQ(DiscardSHA1Artifacts(downloads, "", kSHA1).error().message(),
            "download state directory is empty");
  EXPECT_EQ(DiscardSHA1Artifacts(downloads, state, "x").error().message(),
            "SHA-1 must be a 32-character Base32 value");
}

}  // namespace
}  // namespace marlix::downloads::detail
