/*
 * Checks the state-file functions against a real file system. Tests built on the fixture work in a
 * temporary folder made for that test alone, put files, links and FIFOs there, call the function
 * and compare content, mode bits and the folder's listing, which also exposes leftover temporary
 * files. Where the moment just before publication matters, a test passes its own rename hook: it
 * inspects the finished temporary file or fails a set number of times, then does the rename
 * itself. Logging is checked through a capturing sink whose records are read back as JSON.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_records_testing.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test an empty folder of its own, so a test can compare the complete listing with what
// it expects and a stray temporary file fails it.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "marlix-files-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the string's own buffer, so the template must
    // be writable and keeps its length. A failure ends SetUp here with dir_ still empty, so
    // TearDown is not handed the unexpanded template.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports a failed cleanup without throwing, so leftovers in the
    // temporary folder do not turn a passed test into a failed one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Names in the test folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting lets callers compare the result with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The limit of 1 MiB is far above what these tests write, so a size error cannot be mistaken for
  // wrong content.
  static std::string Read(const fs::path& p) { return ReadFileText(p, 1 << 20).value(); }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    // An EXPECT is needed since the ASSERT macros return without a value and do not compile in a
    // function returning unsigned. If stat fails, the zeroed struct yields mode 0, which matches
    // none of the modes expected here.
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Keeps the permission bits and drops the file type: a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FilesTest, WriteCreatesThenReplacesLeavingOnlyTheTarget) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(target, AsBytes("first\n")));
  EXPECT_EQ(Read(target), "first\n");
  EXPECT_EQ(Mode(target), 0600u);

  // Growing and then emptying the file shows that a replacement takes over whole: an overwrite in
  // place would leave the tail of the longer text behind the empty one.
  ASSERT_TRUE(WriteFileAtomic(target, AsBytes("second, longer than the first\n")));
  EXPECT_EQ(Read(target), "second, longer than the first\n");
  ASSERT_TRUE(WriteFileAtomic(target, AsBytes("")));
  EXPECT_EQ(Read(target), "");
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, StreamWriteReplacesAndAFillerErrorKeepsTheOldFile) {
  const fs::path target = dir_ / "catalog.json";
  ASSERT_TRUE(WriteFileAtomic(target, AsBytes("old\n")));
  AtomicWriteOptions options;
  options.temp_prefix = ".catalog-";
  // Set so that the exact message comparison below proves the point: an error coming from the
  // filler must arrive without this step text in front of it.
  options.step_names.write = "never used: the filler names its own steps";
  auto failed = WriteFileAtomicStream(
      target,
      [](Writer& w) -> Result<> {
        // Some bytes reach the temporary file before the failure, so the test covers discarding a
        // partly written file and not just an empty one.
        if (auto r = w.Write(AsBytes("half")); !r) return r;
        return Fail("encode entry", Error("broken"));
      },
      options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "encode entry: broken");
  EXPECT_EQ(Read(target), "old\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"catalog.json"});

  ASSERT_TRUE(WriteFileAtomicStream(
      target,
      [](Writer& w) -> Result<> {
        // Several small writes must end up in order as one file, since the filler may call Write
        // as often as it likes.
        for (std::string_view piece : {"new", " in ", "pieces\n"}) {
          if (auto r = w.Write(AsBytes(piece)); !r) return r;
        }
        return {};
      },
      options));
  EXPECT_EQ(Read(target), "new in pieces\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"catalog.json"});
}

TEST_F(FilesTest, ModeOptionAppliesBeforeTheRename) {
  const fs::path target = dir_ / "peers.json";
  AtomicWriteOptions options;
  options.mode = static_cast<fs::perms>(0644);
  // Starts at a value that cannot pass, so the test also fails if the hook is not called.
  unsigned mode_at_rename = 0;
  options.rename = [&](const fs::path& from, const fs::path& to) -> Result<> {
    // The mode is read while the new file still has its temporary name. Setting it after the
    // rename would show 0600 here, and readers could meet the target with the wrong permissions
    // for a moment.
    mode_at_rename = Mode(from);
    fs::rename(from, to);
    return {};
  };
  ASSERT_TRUE(WriteFileAtomic(target, AsBytes("x"), options));
  EXPECT_EQ(mode_at_rename, 0644u);
  EXPECT_EQ(Mode(target), 0644u);
}

TEST_F(FilesTest, TemporaryFileIsNamedFromTheBaseAndCompleteBeforeTheRename) {
  const fs::path target = dir_ / "wanted-downloads.json";
  AtomicWriteOptions options;
  fs::path seen;
  std::string content_at_rename;
  unsigned mode_at_rename = 0;
  options.rename = [&](const fs::path& from, const fs::path& to) -> Result<> {
    seen = from;
    // Reading through the path, not the writer's handle, shows that the full content is already in
    // the file when the rename is due.
    content_at_rename = Read(from);
    mode_at_rename = Mode(from);
    fs::rename(from, to);
    return {};
  };
  ASSERT_TRUE(WriteFileAtomic(target, AsBytes("{\"version\": 2}\n"), options));
  EXPECT_EQ(seen.parent_path(), dir_);
  // "<base>.<random digits>.tmp"
  const std::string name = seen.filename();
  const std::string_view prefix = "wanted-downloads.json.", suffix = ".tmp";
  // The prefix has 22 characters and the suffix 4, so the name needs at least 27. Without this
  // check an empty digit part would satisfy all_of, and a shorter name would make the substr
  // length below wrap around.
  ASSERT_GT(name.size(), prefix.size() + suffix.size()) << name;
  EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  })) << name;
  EXPECT_EQ(content_at_rename, "{\"version\": 2}\n");
  EXPECT_EQ(mode_at_rename, 0600u);
}

TEST_F(FilesTest, ReplaceOverANonEmptyFolderFailsAndLeavesNoTemporaryFile) {
  // Root ignores permission bits, so a target that rename(2) cannot replace stands in.
  const fs::path target = dir_ / "state.json";
  fs::create_directory(target);
  { std::ofstream(target / "keep") << "kept"; }
  auto r = WriteFileAtomic(target, AsBytes("new"));
  ASSERT_FALSE(r);
  // No step names are set, so the default text of the replace step has to say which step failed.
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  EXPECT_EQ(Read(target / "keep"), "kept");
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
}

// Runs the retry loop against a hook that fails a given number of times, and checks the number of
// attempts as well as the result.
TEST_F(FilesTest, RenameRetries) {
  struct Case {
    int tries, failures;
    bool want_ok;
    int want_calls;
  };
  constexpr Case kCases[] = {
      {1, 0, true, 1},                     // no failure, no retry
      {1, 1, false, 1},                    // the default makes one attempt
      {3, 2, true, 3},                     // the third attempt succeeds
      {8, 7, true, 8},  {3, 3, false, 3},  // every attempt fails
      {0, 1, false, 1},                    // fewer than one try still makes one
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "tries " << c.tries << " failures " << c.failures);
    const fs::path target = dir_ / "content-catalog.json";
    // Restores the old content with default options, because a case that succeeded before this one
    // left "new" in the same file.
    ASSERT_TRUE(WriteFileAtomic(target, AsBytes("old")));
    int calls = 0;
    AtomicWriteOptions options;
    options.rename_tries = c.tries;
    // Pauses grow with the attempt number, so eight tries with seven failures sleep 1 + 2 + ... +
    // 7 = 28 ms; the default pause would make that 280 ms.
    options.retry_pause = 1ms;
    options.rename = [&](const fs::path& from, const fs::path& to) -> Result<> {
      // Counts the call before deciding. With 3 tries and 2 failures, calls 0 and 1 fail, and the
      // third sees 2 < 2 as false and renames.
      if (calls++ < c.failures) return Fail("target is locked", ErrorCode::kPermission);
      fs::rename(from, to);
      return {};
    };
    auto r = WriteFileAtomic(target, AsBytes("new"), options);
    EXPECT_EQ(r.has_value(), c.want_ok);
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(Read(target), c.want_ok ? "new" : "old");
    if (!r) {
      // The error kind must survive the step text put in front of the cause, since callers branch
      // on the kind and not on the message.
      EXPECT_TRUE(r.error().Is(ErrorCode::kPermission));
      EXPECT_NE(r.error().message().find("target is locked"), std::string::npos);
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"content-catalog.json"});
  }
}

TEST_F(FilesTest, MissingFolderFailsWithoutCreatingAnything) {
  auto r = WriteFileAtomic(dir_ / "absent" / "state.json", AsBytes("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kNotExist));
  EXPECT_TRUE(Names().empty());
  // Joining an empty name leaves a path that ends in a separator and has no base name, so there is
  // no file to replace and nothing to name a temporary file after.
  EXPECT_FALSE(WriteFileAtomic(dir_ / "", AsBytes("x")));
}

TEST_F(FilesTest, ReadHonoursTheLimitAndReportsAMissingFile) {
  const fs::path path = dir_ / "data.bin";
  Bytes data(200000);
  // The period of 251 does not divide power-of-two block sizes, so a block read twice or skipped
  // changes the data: byte 65536 holds 25, not 0.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(WriteFileAtomic(path, data));

  EXPECT_EQ(ReadFileBytes(path, data.size()).value(), data);  // exactly the limit
  // The largest possible limit guards the arithmetic: a reader that asks for one byte more than
  // the limit would wrap to 0 here.
  EXPECT_EQ(ReadFileBytes(path, SIZE_MAX).value(), data);
  // One byte too few, nothing allowed at all, and a round block size well inside the file must all
  // give the same error, not a shortened result.
  for (std::size_t limit : {data.size() - 1, std::size_t{0}, std::size_t{65536}}) {
    auto r = ReadFileBytes(path, limit);
    ASSERT_FALSE(r) << limit;
    EXPECT_TRUE(r.error().Is(ErrFileTooLarge())) << limit;
  }

  auto missing = ReadFileBytes(dir_ / "nothing.json", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotExist));
  EXPECT_NE(missing.error().message().find("nothing.json"), std::string::npos);

  auto folder = ReadFileBytes(dir_, 100);  // a folder is there but is no file
  ASSERT_FALSE(folder);
  // Callers treat kNotExist as an empty store, so a folder in the file's place must not be
  // reported that way.
  EXPECT_FALSE(folder.error().Is(ErrorCode::kNotExist));

  ASSERT_TRUE(WriteFileAtomic(dir_ / "empty", {}));
  // An empty file holds exactly 0 bytes, so even a limit of 0 admits it.
  EXPECT_EQ(ReadFileText(dir_ / "empty", 0).value(), "");
}

// A dropped file is outside input: whatever stands under its name, the read ends at once
// and reads no more than the limit.
TEST_F(FilesTest, DroppedFileReadsOnlyARegularFileAndNeverWaits) {
  ASSERT_TRUE(WriteFileAtomic(dir_ / "plain", AsBytes("abc")));
  EXPECT_EQ(AsText(ReadDroppedFile(dir_ / "plain", 3).value()), "abc");
  EXPECT_TRUE(ReadDroppedFile(dir_ / "plain", 2).error().Is(ErrFileTooLarge()));
  EXPECT_TRUE(ReadDroppedFile(dir_ / "missing", 2).error().Is(ErrorCode::kNotExist));

  // The link leads to a readable regular file within the limit, so a failure below can only come
  // from refusing the link itself.
  fs::create_symlink(dir_ / "plain", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // no writer: a blocking open hangs
  fs::create_directory(dir_ / "folder");
  for (const char* name : {"link", "fifo", "folder"}) {
    auto r = ReadDroppedFile(dir_ / name, 100);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message().find(name), std::string::npos) << r.error().message();
  }
  EXPECT_NE(ReadDroppedFile(dir_ / "fifo", 100).error().message().find("not a regular file"),
            std::string::npos);
}

TEST_F(FilesTest, MoveAsideAppendsCorruptAndUnixNanoseconds) {
  const fs::path path = dir_ / "gui-settings.json";
  ASSERT_TRUE(WriteFileAtomic(path, AsBytes("{not json")));
  const Time now{std::chrono::nanoseconds{1767225600123456789}};
  auto aside = MoveAside(path, now);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_EQ(*aside, dir_ / "gui-settings.json.corrupt-1767225600123456789");
  EXPECT_EQ(Read(*aside), "{not json");
  EXPECT_FALSE(fs::exists(path));

  // The first move took the file away, so a repeat has nothing to rename and must say so instead
  // of returning the earlier copy's path.
  auto again = MoveAside(path, now);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorCode::kNotExist));
}

TEST_F(FilesTest, MoveAsideNeverReplacesAnEarlierCopy) {
  const fs::path path = dir_ / "content-catalog.json";
  const Time now{std::chrono::nanoseconds{1767225600000000000}};
  // Two damaged files set aside within one tick of a coarse (or fake) clock.
  ASSERT_TRUE(WriteFileAtomic(path, AsBytes("first")));
  auto first = MoveAside(path, now);
  ASSERT_TRUE(WriteFileAtomic(path, AsBytes("second")));
  auto second = MoveAside(path, now);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, dir_ / "content-catalog.json.corrupt-1767225600000000000");
  // The name ending in 000 is taken by the first copy, so the suffix goes up by one nanosecond to
  // 001 and both contents stay readable.
  EXPECT_EQ(*second, dir_ / "content-catalog.json.corrupt-1767225600000000001");
  EXPECT_EQ(Read(*first), "first");
  EXPECT_EQ(Read(*second), "second");
}

TEST_F(FilesTest, AnUnreadableFileIsSetAsideWithAWarningNamingTheCopy) {
  auto sink = std::make_shared<CaptureLogSink>();
  const Logger log(sink);
  const fs::path path = dir_ / "owned-downloads.json";
  ASSERT_TRUE(WriteFileAtomic(path, AsBytes("{\"version\":")));
  const Time now{std::chrono::nanoseconds{42}};
  const UnreadableFileNote note{.what = "owned-download index",
                                .outcome = "starting empty",
                                .lost = "the fingerprints of completed downloads"};
  auto aside = SetAsideUnreadableFile(log, path, Error("truncated"), note, now);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_EQ(*aside, dir_ / "owned-downloads.json.corrupt-42");
  EXPECT_EQ(Read(*aside), "{\"version\":");
  EXPECT_FALSE(fs::exists(path));
  auto records = testing::LogRecords(*sink);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["msg"], "unreadable owned-download index moved aside; starting empty");
  EXPECT_EQ(records[0]["path"], path.string());
  EXPECT_EQ(records[0]["moved_to"], aside->string());
  EXPECT_EQ(records[0]["lost"], "the fingerprints of completed downloads");
  EXPECT_EQ(records[0]["error"], "truncated");

  // A file that cannot be moved stays, and the failure is an error record of its own.
  sink->Clear();
  // This file is not created, which is a simple way to make the move fail.
  const fs::path gone = dir_ / "missing.json";
  auto failed = SetAsideUnreadableFile(log, gone, Error("garbage"),
                                       {.what = "x",
                                        .outcome = "starting empty",
                                        .lost = "y",
                                        .outcome_if_kept = "it is not written over"},
                                       now);
  ASSERT_FALSE(failed);
  records = testing::LogRecords(*sink);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "ERROR");
  // With the file still in place the message ends in outcome_if_kept, not in "starting empty",
  // which would describe the case where the move worked.
  EXPECT_EQ(records[0]["msg"], "unreadable x could not be moved aside; it is not written over");
  EXPECT_EQ(records[0]["lost"], "y");
  EXPECT_TRUE(records[0].contains("move_error"));
}

TEST_F(FilesTest, StaleTemporaryFilesOfOneTargetAreRemovedAndNothingElse) {
  const fs::path target = dir_ / "peers.json";
  // The name the writer really gives its temporary file, left behind as a crash would.
  std::string writer_temp;
  AtomicWriteOptions capture;
  // Records the temporary name and then completes the rename, so that name is free again and the
  // loop below has to create the file anew.
  capture.rename = [&](const fs::path& from, const fs::path& to) -> Result<> {
    writer_temp = from.filename();
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno));
    return {};
  };
  ASSERT_TRUE(WriteFileAtomic(target, AsBytes("live\n"), capture));
  ASSERT_FALSE(writer_temp.empty());

  struct Case {
    std::string name;
    bool removed;
  };
  // Names next to the accepted pattern. The number must be plain decimal from 0 to 4294967295: one
  // more is refused, and so are a leading zero, no digits, a letter among them, or text after the
  // suffix.
  const Case cases[] = {
      {writer_temp, true},
      {"peers.json.0.tmp", true},
      {"peers.json.4294967295.tmp", true},
      {"peers.json.4294967296.tmp", false},  // beyond what the writer draws
      {"peers.json.0123.tmp", false},
      {"peers.json..tmp", false},
      {"peers.json.12a.tmp", false},
      {"peers.json.12.tmp.bak", false},
      {"peers.json.12.TMP", false},
      {"peers.json.corrupt-1767225600123456789", false},
      {"peers-12.tmp", false},                 // another naming, not ours
      {"peer-quarantine.json.12.tmp", false},  // another file's temporary
      {"xpeers.json.12.tmp", false},
  };
  for (const Case& c : cases) {
    // The writer's random name may happen to equal another row, say peers.json.0.tmp. The file
    // then already exists from the first row and is not written twice.
    if (c.name == writer_temp && fs::exists(dir_ / c.name)) continue;
    ASSERT_TRUE(WriteFileAtomic(dir_ / c.name, AsBytes(c.name))) << c.name;
  }
  // A folder and a link with our pattern are not files this writer made.
  fs::create_directory(dir_ / "peers.json.77.tmp");
  // The link points to an existing regular file, so a check that follows links would wrongly count
  // it as one and remove it.
  fs::create_symlink(dir_ / "peer-quarantine.json.12.tmp", dir_ / "peers.json.78.tmp");

  auto removed = RemoveStaleTempFiles(target);
  ASSERT_TRUE(removed) << removed.error().message();
  std::vector<std::string> removed_names;
  for (const fs::path& p : *removed) {
    EXPECT_EQ(p.parent_path(), dir_);
    removed_names.push_back(p.filename());
  }
  std::sort(removed_names.begin(), removed_names.end());
  std::vector<std::string> want_removed,
      want_left = {"peers.json", "peers.json.77.tmp", "peers.json.78.tmp"};
  // The condition picks which list receives the name, so each row is expected either among the
  // removed files or among those left.
  for (const Case& c : cases) (c.removed ? want_removed : want_left).push_back(c.name);
  std::sort(want_removed.begin(), want_removed.end());
  // Drops the double entry that arises when the writer's own name equals one of the fixed rows;
  // the sweep reports that file once.
  want_removed.erase(std::unique(want_removed.begin(), want_removed.end()), want_removed.end());
  std::sort(want_left.begin(), want_left.end());
  EXPECT_EQ(removed_names, want_removed);
  EXPECT_EQ(Names(), want_left);
  EXPECT_EQ(Read(target), "live\n");

  // A writer with its own prefix sweeps its own pattern only.
  ASSERT_TRUE(WriteFileAtomic(dir_ / ".state-4711.tmp", AsBytes("left")));
  ASSERT_TRUE(WriteFileAtomic(dir_ / ".state-x.tmp", AsBytes("not ours")));
  // state.json itself does not exist here: the sweep needs the target's folder and, with a prefix
  // given, matches names by that prefix.
  auto prefixed = RemoveStaleTempFiles(dir_ / "state.json", ".state-");
  ASSERT_TRUE(prefixed) << prefixed.error().message();
  ASSERT_EQ(prefixed->size(), 1u);
  EXPECT_EQ(prefixed->at(0).filename(), ".state-4711.tmp");
  EXPECT_TRUE(fs::exists(dir_ / ".state-x.tmp"));
  fs::remove(dir_ / ".state-x.tmp");

  // Nothing left to do, and a folder that does not exist holds nothing stale.
  EXPECT_EQ(RemoveStaleTempFiles(target).value().size(), 0u);
  EXPECT_EQ(RemoveStaleTempFiles(dir_ / "missing" / "peers.json").value().size(), 0u);
  // Unlike a missing folder, a target whose last element is ".." is an error, because it names no
  // file whose temporaries could be looked for.
  EXPECT_FALSE(RemoveStaleTempFiles(dir_ / ".."));
}

// Needs no folder, since the function under test only reports on a result it is given; the /data
// paths are plain text.
TEST(LogStaleTempFileSweep, NamesWhatWentOrWhyNothingCouldGoAndIsQuietOtherwise) {
  auto sink = std::make_shared<CaptureLogSink>();
  Logger logger(sink);
  using Swept = Result<std::vector<fs::path>>;
  LogStaleTempFileSweep(logger, "peer store", "/data/peers.json", Swept(std::vector<fs::path>{}));
  EXPECT_TRUE(sink->Lines().empty());

  LogStaleTempFileSweep(
      logger, "peer store", "/data/peers.json",
      Swept(std::vector<fs::path>{"/data/peers.json.1.tmp", "/data/peers.json.22.tmp"}));
  LogStaleTempFileSweep(logger, "quarantine", "/data/peer-quarantine.json",
                        Fail("list folder /data: permission denied"));
  const std::vector<nlohmann::json> records = testing::LogRecords(*sink);
  // The sink is not cleared between the calls, so a count of two also confirms that the empty
  // sweep added nothing.
  ASSERT_EQ(records.size(), 2u);
  const nlohmann::json& removed = records[0];
  EXPECT_EQ(removed["level"], "INFO");
  EXPECT_EQ(removed["msg"], "stale peer store temporary files removed");
  EXPECT_EQ(removed["path"], "/data/peers.json");
  // The sweep result holds full paths, but the record lists base names, as the folder already
  // shows in "path".
  EXPECT_EQ(removed["files"], nlohmann::json({"peers.json.1.tmp", "peers.json.22.tmp"}));
  const nlohmann::json& failed = records[1];
  EXPECT_EQ(failed["level"], "WARN");
  EXPECT_EQ(failed["msg"], "stale quarantine temporary files could not be removed");
  EXPECT_EQ(failed["path"], "/data/peer-quarantine.json");
  EXPECT_EQ(failed["error"], "list folder /data: permission denied");
}

TEST_F(FilesTest, EnsureDirCreatesMissingParents) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  // A mode of 0700 stays exact under a umask that clears group and other bits only, so the
  // comparisons below can name one value; 0755 could come out reduced.
  ASSERT_TRUE(EnsureDir(deep, static_cast<fs::perms>(0700)));
  EXPECT_TRUE(fs::is_directory(deep));
  // The parents made on the way must get the requested mode too, not just the last folder.
  EXPECT_EQ(Mode(dir_ / "a"), 0700u);
  EXPECT_EQ(Mode(deep), 0700u);
  EXPECT_TRUE(EnsureDir(deep));               // already there
  EXPECT_TRUE(EnsureDir(dir_ / "d" / "e/"));  // trailing separator
  EXPECT_TRUE(fs::is_directory(dir_ / "d" / "e"));

  ASSERT_TRUE(WriteFileAtomic(dir_ / "file", AsBytes("x")));
  // Something other than a folder under the name is an error, both as the last element and, in the
  // next check, as a parent.
  EXPECT_FALSE(EnsureDir(dir_ / "file"));
  EXPECT_FALSE(EnsureDir(dir_ / "file" / "below"));
}

}  // namespace
}  // namespace marlix
