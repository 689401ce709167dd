// A download's resume state damaged on disk (cut short, garbage, empty, wrong types, too
// large to read) is moved aside with a WARN record, and the download is rebuilt with the
// chunks of its part file that can still be checked, at start and when it is queued.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir_testing.h"
#include "downloads/detail/chunk_schedule.h"
#include "downloads/detail/content_peer_testing.h"
#include "downloads/detail/state_files.h"
#include "downloads/downloads_testing.h"
#include "downloads/manager.h"
#include "downloads/whole_download_config_testing.h"

namespace marlix::downloads::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDamageChunk = 65536;
// 327780 bytes: chunks 0 to 4 are full and chunk 5 holds the last 100 bytes.
constexpr std::int64_t kDamageSize = 5 * kDamageChunk + 100;  // 6 chunks
// Chunks 4 and 5 stay unrecorded although the part file holds their bytes too, so a rebuild that
// counted unrecorded data would show up as extra chunks.
const std::set<int> kRecorded = {0, 1, 2, 3};

// Hash and size are the same for any name, so a job called known.mp3 still identifies the same
// content.
Job damagedJob(std::string name = "song.mp3") {
  Source s;
  s.Endpoint = "8.8.8.8:6346";
  return Job{std::move(name), kDamageSize, downloads::kSHA1, {s}};
}

// The clock stands still throughout, which makes the name of the moved copy predictable. The
// settings hold a pointer to clock_ and share log_, so a StateFiles built from them must not
// outlive the fixture.
class StateDamageTest : public ::testing::Test {
 protected:
  StateDamageTest() : clock_(Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 4}}) {}

  StateSettings settings(const fs::path& root) {
    StateSettings s;
    s.downloads_dir = root / "downloads";
    s.state_dir = root / "data" / "download-state";
    s.chunk_size = kDamageChunk;
    s.max_file_size = std::int64_t{1} << 32;
    s.clock = &clock_;
    s.logger = Logger(log_);
    s.retry_pause = std::chrono::milliseconds(1);
    return s;
  }
  StateSettings settings() { return settings(dir_.path()); }

  // A download with chunks kRecorded on disk and recorded with their SHA-256s; returns its
  // state file's text.
  std::string prepare(const StateFiles& files) {
    auto state = files.loadOrCreateStateWithSequence(damagedJob(), 3);
    EXPECT_TRUE(state) << state.error().message();
    for (int c : kRecorded) {
      // Both ends of the range are inclusive, hence the + 1 in the length below: chunk 0 runs from
      // 0 to 65535.
      const ByteRange r = chunkBounds(c, kDamageChunk, kDamageSize);
      state->CompletedChunks[c] = true;
      state->ChunkSources[c] = "endpoint:8.8.8.8:6346|0";
      // The hash is taken from the same bytes that go into the part file, so checking a recorded
      // chunk against that file succeeds.
      state->ChunkSHA256[c] =
          EncodeHex(Sha256(AsBytes(std::string_view(data_).substr(r.Start, r.End - r.Start + 1))));
      state->ShareableChunks[c] = true;
    }
    EXPECT_TRUE(files.persistState(*state));
    EXPECT_TRUE(WriteFileAtomic(files.partPath(downloads::kSHA1), AsBytes(data_), {}));
    auto text = ReadFileText(files.statePath(downloads::kSHA1), 1 << 24);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }

  // Picks records by their message, so other log lines do not disturb the count. Whole lines are
  // returned because the callers look for the copy's name and the outcome in them.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const std::string& line : log_->Lines()) {
      if (line.find("damaged download state moved aside") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The suffix is the clock's tick count at the moment of the move, so this finds the copy as long
  // as clock_ has not been advanced since.
  fs::path copyPath(const StateFiles& files) {
    fs::path p = files.statePath(downloads::kSHA1);
    p += fmt::format(".corrupt-{}", clock_.Now().time_since_epoch().count());
    return p;
  }
  // Reads the state from disk instead of using a returned object, so it shows what the next start
  // would find. A state that cannot be read fails the test and gives an empty set.
  std::set<int> completeChunks(const StateFiles& files) {
    std::set<int> out;
    auto state = files.readResumeState(ContentIDOf(damagedJob()));
    EXPECT_TRUE(state) << state.error().message();
    if (!state) return out;
    for (std::size_t i = 0; i < state->CompletedChunks.size(); ++i)
      if (state->CompletedChunks[i]) out.insert(static_cast<int>(i));
    return out;
  }

  testing::TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<CaptureLogSink> log_ = std::make_shared<CaptureLogSink>();
  const std::string data_ = marlix::testing::PatternContent(kDamageSize);
};

// The rows below fill this by position, so a new or moved field changes the meaning of all of
// them.
struct Damage {
  std::string_view name;
  std::function<std::string(const std::string&)> damage;  // from the state's text
  bool catalog_knows;                                     // KnownJob answers with the job
  bool oversized = false;                                 // read with a limit below the file's size
  bool restored;                                          // the download is queued again
  std::set<int> chunks_kept;                              // of kRecorded, the ones still counted
};

// The search starts at the key's opening quote. Each round skips a closing quote and stops at the
// next opening one, so three rounds reach the first, second and third hash. The cut keeps that
// quote and nine digits, leaving two whole hashes, which is why chunks 0 and 1 are expected back.
std::string cutInsideThirdHash(const std::string& text) {
  std::size_t at = text.find("\"chunk_sha256\"");
  for (int i = 0; i < 3; ++i) at = text.find('"', text.find('"', at + 1) + 1);
  return text.substr(0, at + 10);
}

// One StateFiles writes a good state, its text is damaged on disk, and a second one recovers from
// it as a new start would. A chunk is kept when both its completion mark and its hash can still be
// read and its bytes match.
TEST_F(StateDamageTest, EveryDamageIsMovedAsideLoggedAndWhatCanBeCheckedIsKept) {
  const Damage cases[] = {
      {"cut short inside the chunk hashes", cutInsideThirdHash, false, false, true, {0, 1}},
      {"garbage",
       [](const std::string&) { return std::string("\x01\xfe garbage {[", 12); },
       true,
       false,
       true,
       {}},
      {"empty", [](const std::string&) { return std::string(); }, true, false, true, {}},
      {"wrong types (version as text)",
       [](const std::string& t) {
         std::string s = t;
         // The 12 characters replaced are the whole version entry, so the text remains well-formed
         // JSON with one wrong type.
         s.replace(s.find("\"version\": 1"), 12, "\"version\": \"1\"");
         return s;
       },
       false,
       false,
       true,
       {0, 1, 2, 3}},
      {"wrong types (chunk map not a list)",
       [](const std::string& t) {
         std::string s = t;
         const std::size_t at = s.find("\"completed_chunks\"");
         // Removes the whole list of completion marks, up to its closing bracket. The hashes are
         // still there, but without marks no chunk counts.
         s.replace(at, s.find(']', at) - at + 1, "\"completed_chunks\": 7");
         return s;
       },
       false,
       false,
       true,
       {}},
      {"a chunk map that does not fit the file",
       [](const std::string& t) {
         std::string s = t;
         // 21 is the length of the text searched for, so the insertion lands right after the
         // bracket. The marks shift from four true and two false to five true and two false,
         // leaving chunk 4 marked without a hash.
         const std::size_t at = s.find("\"completed_chunks\": [") + 21;
         s.insert(at, "true, ");
         return s;
       },
       // The hashes still vouch for the chunks they were recorded for; the extra mark
       // has none and counts for nothing.
       false,
       false,
       true,
       {0, 1, 2, 3}},
      {"too large to read",
       [](const std::string& t) { return t + std::string(8192, ' '); },
       false,
       true,
       true,
       {0, 1, 2, 3}},
      {"garbage, and nothing else knows the download",
       [](const std::string&) { return std::string("not json"); },
       false,
       false,
       false,
       {}},
  };
  int n = 0;
  for (const Damage& tc : cases) {
    SCOPED_TRACE(tc.name);
    log_->Clear();
    // The clock does not move, so all cases would give their copies the same name; separate
    // folders keep them apart.
    StateSettings s = settings(dir_.path() / fmt::format("case{}", ++n));
    // Garbage and empty text no longer tell the hash and size, so this answer is what lets those
    // downloads return. It holds no chunk hashes, hence their empty sets.
    if (tc.catalog_knows) s.known_job = [](const std::string&) { return damagedJob("known.mp3"); };
    const std::string text = prepare(StateFiles(s));
    const std::string damaged = tc.damage(text);
    ASSERT_TRUE(WriteFileAtomic(StateFiles(s).statePath(downloads::kSHA1), AsBytes(damaged), {}));
    // One byte below the file's size is enough to refuse it. The padding is 8192 spaces, so the
    // rebuilt state, written without them, fits the same limit when it is read back.
    if (tc.oversized) s.max_state_bytes = damaged.size() - 1;

    StateFiles files(s);
    auto recovered = files.recoverJobs();
    ASSERT_TRUE(recovered) << recovered.error().message();
    ASSERT_EQ(recovered->jobs.size(), tc.restored ? 1u : 0u);

    // One record names the copy, which holds the damaged bytes; the part file stays.
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    const fs::path copy = copyPath(files);
    EXPECT_NE(lines[0].find(copy.filename().string()), std::string::npos) << lines[0];
    EXPECT_EQ(*ReadFileText(copy, 1 << 24), damaged);
    EXPECT_TRUE(fs::exists(files.partPath(downloads::kSHA1)));
    if (!tc.restored) {
      EXPECT_NE(lines[0].find("not restored"), std::string::npos) << lines[0];
      // With nobody to name the download, no new state is written: just the copy and the part file
      // remain.
      EXPECT_FALSE(fs::exists(files.statePath(downloads::kSHA1)));
      continue;
    }
    EXPECT_NE(lines[0].find("queued again"), std::string::npos) << lines[0];
    EXPECT_EQ(recovered->jobs[0].SHA1, downloads::kSHA1);
    EXPECT_EQ(recovered->jobs[0].Size, kDamageSize);
    EXPECT_EQ(completeChunks(files), tc.chunks_kept);
  }
}

TEST_F(StateDamageTest, AQueuedDownloadWhoseStateIsDamagedKeepsItsCheckableChunks) {
  StateSettings s = settings();
  const std::string text = prepare(StateFiles(s));
  StateFiles files(s);
  // The cut takes 40 characters off the end, after the chunk lists, so all four recorded chunks
  // can still be checked. No recovery runs here; the loader itself meets the damage.
  ASSERT_TRUE(WriteFileAtomic(files.statePath(downloads::kSHA1),
                              AsBytes(text.substr(0, text.size() - 40)), {}));
  auto state = files.loadOrCreateStateWithSequence(damagedJob(), 9);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(completeChunks(files), kRecorded);
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(fs::exists(copyPath(files)));
  EXPECT_TRUE(fs::exists(files.partPath(downloads::kSHA1)));
}

TEST_F(StateDamageTest, TheNodeStartsWithTheDownloadQueuedAgain) {
  const std::string text = prepare(StateFiles(settings()));
  ASSERT_TRUE(WriteFileAtomic(StateFiles(settings()).statePath(downloads::kSHA1),
                              AsBytes(std::string("{\"version\": [")), {}));
  // These are the same folders that settings() names, so the manager finds the files prepared
  // above. The chunk size has to agree as well.
  Config c = WholeDownloadConfig((dir_.path() / "downloads").string(),
                                 (dir_.path() / "data" / "download-state").string());
  c.ChunkSize = kDamageChunk;
  c.clock = &clock_;
  // The damaged text breaks off before any hash or size, so the job must come from here. Other
  // hashes get no answer.
  c.KnownJob = [](const std::string& sha1) -> std::optional<Job> {
    if (sha1 != downloads::kSHA1) return std::nullopt;
    return damagedJob();
  };
  auto m = Manager::New(std::move(c), Logger(log_));
  ASSERT_TRUE(m) << m.error().message();
  const Snapshot snap = (*m)->TakeSnapshot();
  ASSERT_EQ(snap.Queue.size(), 1u);
  EXPECT_EQ(snap.Queue[0].SHA1, downloads::kSHA1);
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(fs::exists(copyPath((*m)->files())));
}

}  // namespace
}  // namespace marlix::downloads::detail
