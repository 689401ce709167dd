/*
 * Drives the owned-file index against a real temporary folder, a fake clock and a hash function
 * that counts its calls. A test writes files, calls the index, then checks the answers of
 * Contains, the JSON text on disk and the hash counts, which tell a reused fingerprint from a file
 * read again. Indexes opened within one test share the same two paths, so a second one starts from
 * what the first wrote. The folder, clock and counters are new for each test.
 */
#include "downloads/owned_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"

namespace marlix::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SHA-1 gives 20 bytes, or 160 bits, which Base32 writes as 160 / 5 = 32 characters, the length
// the index requires.
std::string sha1Of(std::string_view text) { return EncodeBase32(Sha1(AsBytes(text))); }

// Moves a file's modification time, as an editor saving it would.
void touch(const fs::path& p, std::chrono::seconds ahead) {
  // The step is counted from the file's own time, so a shift of whole seconds shows even on a
  // coarse file system; size and content stay as they were.
  fs::last_write_time(p, fs::last_write_time(p) + ahead);
}

// The hash function given to an index points back to the fixture, so an index must not hash after
// the fixture is gone; the tests keep theirs in local variables.
class OwnedIndexTest : public ::testing::Test {
 protected:
  // May be called again within a test to read the index file afresh. A failed opening is recorded
  // as a test failure and gives a null pointer.
  std::unique_ptr<OwnedIndex> open() {
    OwnedIndexOptions options;
    options.clock = &clock_;
    options.logger = Logger(sink_);
    options.hash_file = [this](const fs::path& p) -> Result<OwnedFileHash> {
      ++hashes_;
      // Counted by bare file name, so files of one name in two subfolders would share a count.
      ++hashed_[p.filename().string()];
      const std::string text = testing::ReadWholeFile(p);
      return OwnedFileHash{sha1Of(text), static_cast<std::int64_t>(text.size())};
    };
    auto index = OpenOwnedIndex(downloads().string(), path().string(), options);
    EXPECT_TRUE(index) << index.error().message();
    return index ? std::move(*index) : nullptr;
  }

  fs::path downloads() const { return dir_ / "downloads"; }
  fs::path path() const { return dir_ / "data" / "owned-downloads.json"; }

  testing::TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<CaptureLogSink> sink_ = std::make_shared<CaptureLogSink>();
  // Atomic because the Run test reads it while the worker thread may be hashing.
  std::atomic<int> hashes_{0};
  // Has no lock, so a test may read it only while no other thread hashes.
  std::map<std::string, int> hashed_;
};

TEST_F(OwnedIndexTest, OpeningChecksItsArgumentsAndSetsBadFilesAside) {
  // Both arguments are trimmed first, so blanks alone count as empty.
  EXPECT_EQ(OpenOwnedIndex(" ", "x").error().message(), "owned downloads directory is empty");
  EXPECT_EQ(OpenOwnedIndex("d", "\t").error().message(), "owned index path is empty");

  const ContentID id{sha1Of("hello"), 5};
  // In turn: another version, text that is not JSON, an empty file, and a record whose path is a
  // number. Each of these condemns the whole file, unlike the bad records further down, which are
  // dropped one by one.
  for (const std::string text :
       {R"({"version":2,"files":[]})", "not json", "", R"({"version":1,"files":[{"path":7}]})"}) {
    SCOPED_TRACE(text);
    testing::WriteWholeFile(path(), text);
    // Without this the count of one warning below would fail from the second round on.
    sink_->Clear();
    auto index = open();
    // Set aside with a record, never written over unseen; the next write starts afresh.
    const fs::path copy =
        fmt::format("{}.corrupt-{}", path().string(), clock_.Now().time_since_epoch().count());
    EXPECT_FALSE(fs::exists(path()));
    // The copy's name can be worked out here because it ends in the fake clock's time, which this
    // test does not advance.
    EXPECT_EQ(testing::ReadWholeFile(copy), text);
    auto warned = testing::LogRecords(
        *sink_,
        "unreadable completed-download index moved aside; hashing the downloads folder "
        "again");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].value("moved_to", ""), copy.string());
    // With the clock standing still the next round uses the same copy name; removing the copy
    // makes sure that round reads its own.
    fs::remove(copy);
    testing::WriteWholeFile(downloads() / "a.txt", "hello");
    ASSERT_TRUE(index->Remember((downloads() / "a.txt").string(), id));
    EXPECT_NE(testing::ReadWholeFile(path()).find("\"version\": 1"), std::string::npos);
  }

  // Records that cannot be fingerprints are dropped; a lower-case SHA-1 is kept upper-cased.
  testing::WriteWholeFile(path(), R"({"version":1,"files":[
    {"path":"","size":5,"mod_nano":1,"sha1":")" +
                                      id.SHA1 + R"("},
    {"path":"/x/zero","size":0,"mod_nano":1,"sha1":")" +
                                      id.SHA1 + R"("},
    {"path":"/x/short","size":5,"mod_nano":1,"sha1":")" +
                                      id.SHA1.substr(1) + R"("},
    {"path":"/x//./kept","size":5,"mod_nano":1,"sha1":")" +
                                      AsciiToLower(id.SHA1) + R"("}]})");
  auto index = open();
  testing::WriteWholeFile(downloads() / "b.txt", "hello");
  // Remember writes the whole index, which shows what opening kept. It does not walk the folder,
  // so the record of /x/kept survives although the test made no such file.
  ASSERT_TRUE(index->Remember((downloads() / "b.txt").string(), id));
  const std::string text = testing::ReadWholeFile(path());
  EXPECT_NE(text.find("\"path\": \"/x/kept\""), std::string::npos) << text;
  EXPECT_EQ(text.find("zero"), std::string::npos);
  EXPECT_EQ(text.find("short"), std::string::npos);
  EXPECT_EQ(text.find(AsciiToLower(id.SHA1)), std::string::npos);
}

TEST_F(OwnedIndexTest, RememberRecordsTheFileAndWritesTheExactDocument) {
  auto index = open();
  const fs::path file = downloads() / "Song.mp3";
  testing::WriteWholeFile(file, "hello");
  // Lower case on purpose: Remember and Contains must accept it, while the document below lists
  // the upper-case form.
  const ContentID id{AsciiToLower(sha1Of("hello")), 5};
  // The file has 5 bytes and the identity claims 6. A folder, tried next, is not a regular file
  // and gets the same message.
  EXPECT_EQ(index->Remember(file.string(), {id.SHA1, 6}).error().message(),
            "completed download path does not match content size");
  EXPECT_EQ(index->Remember(downloads().string(), id).error().message(),
            "completed download path does not match content size");
  EXPECT_FALSE(index->Remember((downloads() / "missing").string(), id));
  EXPECT_FALSE(index->Remember(file.string(), {"bad", 5}));
  // None of the four refused calls may have written the index.
  EXPECT_FALSE(fs::exists(path()));

  // The blanks are trimmed and "/./" is cleaned away, so the document lists the plain path.
  ASSERT_TRUE(index->Remember("  " + downloads().string() + "/./Song.mp3 ", id));
  EXPECT_EQ(hashes_, 0) << "the identity is trusted, not computed again";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Seconds and nanoseconds joined into one count: 12 s and 5 ns give 12000000005.
  const std::int64_t mod = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  // Compares the whole text, so a change in key order, indentation or the final newline fails
  // here.
  EXPECT_EQ(testing::ReadWholeFile(path()), fmt::format(R"({{
  "version": 1,
  "files": [
    {{
      "path": "{}",
      "size": 5,
      "mod_nano": {},
      "sha1": "{}"
    }}
  ]
}}
)",
                                                        file.string(), mod, sha1Of("hello")));
  EXPECT_TRUE(index->Contains(id));
  // The SHA-1 matches but the size does not: both belong to the identity.
  EXPECT_FALSE(index->Contains({id.SHA1, 4}));

  // Changed after it was fingerprinted: no longer held until a refresh looks at it again.
  touch(file, 10s);
  EXPECT_FALSE(index->Contains(id));
  // The new time makes Refresh hash the file again; its content is the same, so the identity is
  // held once more.
  ASSERT_TRUE(index->Refresh());
  EXPECT_TRUE(index->Contains(id));
}

TEST_F(OwnedIndexTest, RefreshHashesOnlyNewAndChangedFiles) {
  testing::WriteWholeFile(downloads() / "a.bin", "alpha");
  testing::WriteWholeFile(downloads() / "sub" / "deeper" / "b.bin", "bravo");
  testing::WriteWholeFile(downloads() / "copy-of-a.bin", "alpha");
  testing::WriteWholeFile(downloads() / "empty.bin", "");
  testing::WriteWholeFile(downloads() / (".marlix-" + sha1Of("x") + ".part"), "partial");
  testing::WriteWholeFile(downloads() / (".MARLIX-" + sha1Of("y") + ".PART"), "partial");
  testing::WriteWholeFile(downloads() / ("marlix-" + sha1Of("z") + ".part"), "not a part file");
  fs::create_symlink(downloads() / "a.bin", downloads() / "link.bin");
  testing::WriteWholeFile(dir_ / "outside.bin", "outside");
  // This link leads to the folder above downloads, so a walk that followed it would find
  // outside.bin and come back into downloads.
  fs::create_directory_symlink(dir_.path(), downloads() / "link-to-outside");

  auto index = open();
  ASSERT_TRUE(index->Refresh());
  // Comparing the whole map also proves what was not hashed: the empty file, both part files in
  // either letter case, and whatever the links lead to. The name without the leading dot is an
  // ordinary file.
  EXPECT_EQ(hashed_, (std::map<std::string, int>{{"a.bin", 1},
                                                 {"b.bin", 1},
                                                 {"copy-of-a.bin", 1},
                                                 {"marlix-" + sha1Of("z") + ".part", 1}}));
  const ContentID alpha{sha1Of("alpha"), 5};
  EXPECT_TRUE(index->Contains(alpha));
  EXPECT_TRUE(index->Contains({sha1Of("bravo"), 5}));
  EXPECT_FALSE(index->Contains({sha1Of("outside"), 7}));

  // Unchanged files cost no hashing, also for an index opened again from its file.
  hashes_ = 0;
  ASSERT_TRUE(index->Refresh());
  ASSERT_TRUE(open()->Refresh());
  EXPECT_EQ(hashes_, 0);

  touch(downloads() / "a.bin", 5s);
  fs::remove(downloads() / "sub" / "deeper" / "b.bin");
  ASSERT_TRUE(index->Refresh());
  EXPECT_EQ(hashes_, 1);
  // The per-name counts were not reset: one hash from the first refresh and one after the touch
  // make 2.
  EXPECT_EQ(hashed_["a.bin"], 2);
  EXPECT_FALSE(index->Contains({sha1Of("bravo"), 5}));
  EXPECT_EQ(testing::ReadWholeFile(path()).find("b.bin"), std::string::npos);

  // Two files with one content both hold it.
  fs::remove(downloads() / "a.bin");
  // No refresh has run since a.bin was removed, so its stale record is still listed; Contains has
  // to go on to copy-of-a.bin.
  EXPECT_TRUE(index->Contains(alpha));
}

// Plain byte order would give A, C, a, b. The file must list A, a, b, C: letters compare without
// case, and names equal that way have the upper-case one first.
TEST_F(OwnedIndexTest, FileListsPathsWithoutRegardToLetterCase) {
  testing::WriteWholeFile(downloads() / "b.bin", "1");
  testing::WriteWholeFile(downloads() / "A.bin", "2");
  testing::WriteWholeFile(downloads() / "a.bin", "3");
  testing::WriteWholeFile(downloads() / "C.bin", "4");
  auto index = open();
  ASSERT_TRUE(index->Refresh());
  const std::string text = testing::ReadWholeFile(path());
  const auto at = [&](std::string_view name) { return text.find(fmt::format("/{}\"", name)); };
  EXPECT_LT(at("A.bin"), at("a.bin"));
  EXPECT_LT(at("a.bin"), at("b.bin"));
  EXPECT_LT(at("b.bin"), at("C.bin"));
}

TEST_F(OwnedIndexTest, ContainsOrScanHashesFilesOfTheSizeUntilOneMatches) {
  testing::WriteWholeFile(downloads() / "one.bin", "11111");
  testing::WriteWholeFile(downloads() / "two.bin", "22222");
  testing::WriteWholeFile(downloads() / "long.bin", "333333");
  auto index = open();
  EXPECT_TRUE(index->ContainsOrScan({sha1Of("11111"), 5}));
  // The walk has to meet one.bin before two.bin, which has the same size, and stop there.
  EXPECT_EQ(hashed_, (std::map<std::string, int>{{"one.bin", 1}}));
  EXPECT_TRUE(index->Contains({sha1Of("11111"), 5}));
  EXPECT_NE(testing::ReadWholeFile(path()).find("one.bin"), std::string::npos);

  EXPECT_FALSE(index->ContainsOrScan({sha1Of("44444"), 5}));
  // Its 6 bytes rule it out by size alone, even in a search that finds nothing.
  EXPECT_EQ(hashed_.count("long.bin"), 0u);
  EXPECT_FALSE(index->ContainsOrScan({"bad", 5}));
}

TEST_F(OwnedIndexTest, AFailedRefreshLeavesTheIndexAsItWas) {
  testing::WriteWholeFile(downloads() / "a.bin", "alpha");
  auto index = open();
  ASSERT_TRUE(index->Refresh());
  const std::string before = testing::ReadWholeFile(path());
  fs::remove_all(downloads());
  // Removing the folder would not be enough, since Refresh creates a missing one. A plain file in
  // its place makes the walk fail.
  testing::WriteWholeFile(downloads(), "a file where the folder was");
  EXPECT_FALSE(index->Refresh());
  EXPECT_EQ(testing::ReadWholeFile(path()), before);
}

TEST_F(OwnedIndexTest, RunRefreshesAtOnceAndEveryPeriodUntilCanceled) {
  auto index = open();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { EXPECT_TRUE(index->Run(ctx)); });
  // The index file appears even for an empty folder, which shows that the first refresh came
  // without any clock step.
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(path()); }));
  // The clock may move only once the worker is waiting; advanced earlier, it would shift the
  // deadline checked below.
  ASSERT_TRUE(testing::Eventually([&] { return clock_.TimedWaiters() == 1; }));
  const SteadyTime next = clock_.SteadyNow() + kOwnedIndexRefreshPeriod;
  EXPECT_EQ(clock_.NextWaitDeadline(), next);

  testing::WriteWholeFile(downloads() / "new.bin", "new");
  clock_.Advance(kOwnedIndexRefreshPeriod - 1s);
  // A second short of the period the runner still waits for its end, and hashed nothing.
  EXPECT_EQ(clock_.TimedWaiters(), 1u);
  EXPECT_EQ(clock_.NextWaitDeadline(), next);
  EXPECT_EQ(hashes_, 0);
  clock_.Advance(1s);
  EXPECT_TRUE(testing::Eventually([&] { return hashes_ == 1; }));

  cancel();
  // Run must return success when canceled, which the runner thread checks before it ends.
  runner.join();
}

}  // namespace
}  // namespace marlix::downloads
