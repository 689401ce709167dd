/*
 * Checks the runtime control inbox at three levels: decoding one command, one pass over a folder
 * of command files, and the polling worker that announces a session and runs such passes. Command
 * files are written as JSON into a temporary directory, and the results are read back from three
 * places: the FakeDownloads queue, the files left in the inbox, processed and rejected folders,
 * and the captured log records. Time comes from a FakeClock, so a poll happens when a test
 * advances it. The worker tests wait until the timer stands at its next deadline before they look
 * at anything the worker has touched.
 */
#include "core/detail/runtime_control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"

namespace marlix::core::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marlix::testing::Eventually;
using marlix::testing::LogRecords;
using marlix::testing::TempDir;

// A session ID in the form the decoder yields: 32 hex digits in lower case. The decoding cases
// feed it with blanks and upper case and expect exactly this text back.
constexpr std::string_view kSession = "0123456789abcdef0123456789abcdef";
// Well formed but different from kSession, so a command carrying it passes decoding and is refused
// only when the sessions are compared.
constexpr std::string_view kOtherSession = "ffffffffffffffffffffffffffffffff";
// 32 characters of the base32 alphabet (A-Z, 2-7) at 5 bits each, which gives the 160 bits of a
// SHA-1.
const std::string kSHA1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// The content ID as text is the hash, a colon and the size in bytes. It matches JobOf(kSHA1, 1000,
// ...), the job the catalogs here are filled with.
const std::string kContent = kSHA1 + ":1000";

// The arguments go into the JSON as they are, without escaping, so they must hold no quotes or
// backslashes. The doubled braces are fmt's escape for a single one.
std::string Command(std::string_view action, std::string_view content = kContent,
                    std::string_view session = kSession) {
  return fmt::format(R"({{"version":2,"session_id":"{}","action":"{}","content_id":"{}"}})",
                     session, action, content);
}

void WriteText(const fs::path& p, std::string_view text) {
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read at once. Existing text is replaced.
  std::ofstream(p, std::ios::binary) << text;
}

// With the error code given, a folder that is missing or cannot be opened yields an empty set
// instead of an exception. Entries are named, not opened, so FIFOs and links are listed too.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The download side as the inbox sees it: a catalog of jobs, the queue it fills, and the
// refusals a download manager gives.
class FakeDownloads final : public RuntimeControlDownloads {
 public:
  // Matches on the whole content ID, hash and size, and returns a copy of the job.
  std::optional<downloads::Job> Lookup(const downloads::ContentID& id) override {
    for (const downloads::Job& j : catalog)
      if (downloads::ContentIDOf(j).Equal(id)) return j;
    return std::nullopt;
  }
  // Compares the hash alone, so the same hash with another size is refused too. The result is the
  // 1-based place in the queue: the first job gets 1, which is the position the log is expected to
  // show.
  Result<int> Enqueue(const downloads::Job& job) override {
    for (const downloads::Job& q : queued)
      if (q.SHA1 == job.SHA1) return Fail("content is already queued or downloading");
    queued.push_back(job);
    return static_cast<int>(queued.size());
  }
  bool Cancel(const downloads::ContentID& id) override {
    const auto before = queued.size();
    // Erasing shrinks the queue only if something matched, so comparing the sizes tells whether
    // there was anything to cancel.
    std::erase_if(queued,
                  [&](const downloads::Job& j) { return downloads::ContentIDOf(j).Equal(id); });
    return queued.size() != before;
  }

  // No lock guards these vectors. Tests fill them before a pass or worker starts and read them
  // after it has ended.
  std::vector<downloads::Job> catalog;
  std::vector<downloads::Job> queued;
};

downloads::Job JobOf(std::string sha1, std::int64_t size, std::string name) {
  downloads::Job j;
  j.SHA1 = std::move(sha1);
  j.Size = size;
  j.Name = std::move(name);
  // One empty source, which is why the log record of a queued job is expected to count one source.
  j.Sources.push_back(downloads::Source{});
  return j;
}

// Accepted inputs must all decode to the same normalized command, whatever their blanks and letter
// case. Refused ones are compared with the exact message or its fixed start.
TEST(RuntimeControlCommand, DecodesOnlyOneCheckedObjectOfTheFourKeys) {
  // Pads a valid command with blanks inside the object up to `size` bytes.
  auto padded = [](std::size_t size) {
    // The blanks go right after the opening brace, where JSON allows them, so only the length
    // changes. `size` must not be below the command's own length, or the unsigned subtraction
    // wraps.
    std::string c = Command("queue");
    c.insert(1, std::string(size - c.size(), ' '));
    return c;
  };
  struct Case {
    std::string input;
    std::string error;  // empty: accepted; else the message or, ending in ": ", its start
  };
  // The pair 4096 and 4097 pins the size limit as inclusive. Inputs with several defects pin the
  // order of the checks: {"version":1} also lacks a session yet is refused for its version, and
  // the command without a session also lacks a content ID yet is refused for its session. Cutting
  // at 30 characters ends the text inside the session string, after "012".
  const Case kCases[] = {
      {padded(4096), ""},
      {padded(4097), "runtime control command exceeds 4 KiB"},
      {R"({"Version":2,"SESSION_ID":" 0123456789ABCDEF0123456789ABCDEF ","Action":" Queue ",)"
       R"("Content_ID":" abcdefghijklmnopqrstuvwxyz234567:1000 "})"
       "\n\t ",
       ""},
      {Command("queue").insert(1, R"("extra":1,)"), "decode command: unknown field \"extra\""},
      {Command("queue") + Command("cancel"), "runtime control command contains trailing JSON"},
      {Command("queue") + " x", "decode trailing command data: "},
      {Command("queue").substr(0, 30), "decode command: "},
      {"", "decode command: "},
      {"[1]", "decode command: want a JSON object"},
      {R"({"version":"2"})", "decode command: version: want an integer"},
      {R"({"version":1})", "unsupported runtime control version 1"},
      {R"({"version":2,"action":"queue"})", "invalid or missing runtime control session id"},
      {Command("queue", kContent, "0123456789abcdef0123456789abcdeg"),
       "invalid or missing runtime control session id"},
      {Command("pause"), "unsupported runtime control action \"pause\""},
      {Command("cancel", kSHA1 + ":0"), "invalid runtime content identity: "},
      {Command("cancel", "urn:sha1:" + kContent), "invalid runtime content identity: "},
  };
  for (const Case& c : kCases) {
    // Cut short so that the inputs padded to 4 KiB do not fill the failure output.
    SCOPED_TRACE(c.input.substr(0, 120));
    auto r = DecodeRuntimeControlCommand(AsBytes(c.input));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->SessionID, kSession);
      EXPECT_EQ(r->ContentID.String(), kContent);
      EXPECT_EQ(r->Action, "queue");
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

class RuntimeControlInboxTest : public ::testing::Test {
 protected:
  // A pass is run here without the worker, which otherwise makes these folders as its first step.
  void SetUp() override {
    for (auto d : {kRuntimeControlInbox, kRuntimeControlProcessed, kRuntimeControlRejected})
      fs::create_directories(dir_ / d);
    downloads_.catalog.push_back(JobOf(kSHA1, 1000, "song.mp3"));
  }
  fs::path Inbox() const { return dir_ / kRuntimeControlInbox; }
  fs::path Processed() const { return dir_ / kRuntimeControlProcessed; }
  fs::path Rejected() const { return dir_ / kRuntimeControlRejected; }
  void Drop(std::string_view name, std::string_view text) { WriteText(Inbox() / name, text); }
  // Runs one pass on the calling thread with kSession as the active session, so its effects are
  // complete on return.
  Result<> Process() { return inbox_.Process(kSession); }
  // The errors of the rejection warnings, by file name.
  std::map<std::string, std::string> Rejections() const {
    // Keyed by file name, so a later rejection of the same name replaces an earlier one.
    std::map<std::string, std::string> out;
    for (const auto& r : LogRecords(*sink_, "runtime control command rejected"))
      out[r["file"].get<std::string>()] = r["error"].get<std::string>();
    return out;
  }

  TempDir dir_;
  FakeDownloads downloads_;
  std::shared_ptr<CaptureLogSink> sink_ = std::make_shared<CaptureLogSink>();
  FakeClock clock_;
  // Declared last because its initializer uses the members above, and members are initialized in
  // order of declaration. It is also destroyed before them.
  RuntimeControlInbox inbox_{dir_.path(), downloads_, Logger(sink_), clock_};
};

// "b.json" is written first, so handling files in order of creation would fail the test. The
// extension counts in any letter case. readme.txt holds a valid command and sub.json has a
// matching name, so the first stays for its name and the second for being a directory.
TEST_F(RuntimeControlInboxTest, HandlesCommandFilesInByteOrderAndLeavesOtherEntries) {
  const std::string second = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  downloads_.catalog.push_back(JobOf(second, 5, "b"));
  Drop("b.json", Command("queue", second + ":5"));
  Drop("a.JSON", Command("queue"));
  Drop("readme.txt", Command("queue"));
  fs::create_directory(Inbox() / "sub.json");

  ASSERT_TRUE(Process());
  // Stops the test here if a job is missing, since the next lines index into the queue.
  ASSERT_EQ(downloads_.queued.size(), 2u);
  EXPECT_EQ(downloads_.queued[0].SHA1, kSHA1);  // "a.JSON" < "b.json"
  EXPECT_EQ(downloads_.queued[1].SHA1, second);
  EXPECT_EQ(Names(Inbox()), (std::set<std::string>{"readme.txt", "sub.json"}));
  EXPECT_EQ(Names(Processed()), (std::set<std::string>{"a.JSON", "b.json"}));
  auto queued = LogRecords(*sink_, "runtime control queued download");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]["content_id"], kContent);
  EXPECT_EQ(queued[0]["name"], "song.mp3");
  EXPECT_EQ(queued[0]["position"], 1);
  EXPECT_EQ(queued[0]["sources"], 1);

  // Cancelling what was queued, then again when nothing is left.
  Drop("c.json", Command("cancel"));
  // c.json is handled first and removes the only job with this content, so d.json finds nothing
  // and is rejected. The job queued from b.json stays.
  Drop("d.json", Command("cancel"));
  ASSERT_TRUE(Process());
  EXPECT_EQ(downloads_.queued.size(), 1u);
  EXPECT_EQ(LogRecords(*sink_, "runtime control canceled download").size(), 1u);
  EXPECT_TRUE(Names(Processed()).contains("c.json"));
  EXPECT_EQ(Rejections()["d.json"], "queued or active content " + kContent + " was not found");
}

TEST_F(RuntimeControlInboxTest, RefusedCommandsGoToRejectedWithTheirReason) {
  // The content is already queued, so duplicate.json passes the catalog lookup and fails in
  // Enqueue, whose message ends up behind "queue content <id>: ".
  downloads_.queued.push_back(JobOf(kSHA1, 1000, "song.mp3"));
  // A well-formed ID that is not in the catalog, so the command gets as far as the lookup.
  const std::string unknown = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC:7";
  Drop("old-session.json", Command("queue", kContent, kOtherSession));
  Drop("uncatalogued.json", Command("queue", unknown));
  Drop("duplicate.json", Command("queue"));
  Drop("big.json", std::string(4097, ' '));
  ASSERT_TRUE(Process());

  EXPECT_EQ(Names(Rejected()), (std::set<std::string>{"old-session.json", "uncatalogued.json",
                                                      "duplicate.json", "big.json"}));
  EXPECT_TRUE(Names(Inbox()).empty());
  const auto why = Rejections();
  // The message names the session the command carried, not the active one.
  EXPECT_EQ(why.at("old-session.json"), fmt::format("runtime control session {} does not match "
                                                    "active session",
                                                    kOtherSession));
  EXPECT_EQ(why.at("uncatalogued.json"),
            "content " + unknown + " is not present in the durable catalog");
  EXPECT_EQ(why.at("duplicate.json"),
            "queue content " + kContent + ": content is already queued or downloading");
  EXPECT_EQ(why.at("big.json"), "runtime control command exceeds 4 KiB");
  // The active session is what lets a process command the core: it never reaches the log.
  for (const std::string& line : sink_->Lines())
    EXPECT_EQ(line.find(kSession), std::string::npos) << line;
}

TEST_F(RuntimeControlInboxTest, AFifoOrALinkIsRefusedWithoutWaitingOrFollowing) {
  ASSERT_EQ(::mkfifo((Inbox() / "fifo.json").c_str(), 0600), 0);  // no writer will come
  const fs::path outside = dir_ / "outside.json";
  // Holds a valid command for the active session: had the link been followed, the job would show
  // up in the queue.
  WriteText(outside, Command("queue"));
  fs::create_symlink(outside, Inbox() / "link.json");

  auto done = std::async(std::launch::async, [&] { return Process(); });
  ASSERT_TRUE(marlix::testing::ReadyWithin(done)) << "the worker waits on a FIFO";
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(downloads_.queued.empty());
  EXPECT_EQ(Names(Rejected()), (std::set<std::string>{"fifo.json", "link.json"}));
  EXPECT_NE(Rejections()["fifo.json"].find("not a regular file"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(Rejected() / "link.json"));  // the link moved, not its target
  EXPECT_TRUE(fs::is_regular_file(outside));
}

TEST_F(RuntimeControlInboxTest, ASecondArchivedFileOfOneNameKeepsTheFirst) {
  WriteText(Processed() / "cmd.json", "earlier");
  Drop("cmd.json", Command("queue"));
  ASSERT_TRUE(Process());
  // The archive adds the clock's tick count to a name already taken. The fake clock has not moved
  // since the pass, so the same name can be computed here.
  const std::string stamped = fmt::format("cmd.json-{}", clock_.Now().time_since_epoch().count());
  EXPECT_EQ(Names(Processed()), (std::set<std::string>{"cmd.json", stamped}));
  std::ifstream earlier(Processed() / "cmd.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier");
}

TEST_F(RuntimeControlInboxTest, AProcessedCommandThatCannotBeArchivedIsDeletedNotRunTwice) {
  fs::remove_all(Processed());
  // A regular file in the folder's place makes a move to a path below it fail, whatever the
  // permissions of the user running the test.
  WriteText(Processed(), "a file where the folder belongs");
  Drop("cmd.json", Command("queue"));
  ASSERT_TRUE(Process());
  // The first pass has run the command and deleted its file, so this one finds nothing to do.
  ASSERT_TRUE(Process());
  EXPECT_EQ(downloads_.queued.size(), 1u);
  EXPECT_TRUE(Names(Inbox()).empty());
  EXPECT_EQ(LogRecords(*sink_, "runtime control processed command could not be archived").size(),
            1u);
}

nlohmann::json ReadJson(const fs::path& p) {
  std::ifstream in(p);
  // With exceptions turned off, missing or malformed text gives a discarded value. It is not an
  // object, so the caller's is_object() check fails instead of the parse throwing.
  return nlohmann::json::parse(in, nullptr, false);
}

// The worker on a timer of a fake clock, under a coordinator of its own.
struct WorkerRun {
  explicit WorkerRun(const fs::path& data_dir, Logger logger = Logger())
      : downloads(std::make_shared<FakeDownloads>()) {
    // The catalog is filled before the worker starts, because the worker may read it from then on.
    downloads->catalog.push_back(JobOf(kSHA1, 1000, "song.mp3"));
    started = StartTimedWorker(workers, timer,
                               RuntimeControlWorker(data_dir, downloads, std::move(logger), clock));
  }
  // Stops the worker before the members it works with are destroyed. The result is dropped because
  // the worker may already have ended or been shut down by the test.
  ~WorkerRun() { (void)workers.Shutdown(marlix::testing::kHangGuard); }

  // True once the timer waits for the next poll, `polls` polls after the start: every step
  // before it has returned.
  bool WaitsForPoll(int polls) {
    // The clock moves only by Advance, so the deadline identifies the poll: WaitsForPoll(1)
    // expects t0 + 250 ms, WaitsForPoll(2) expects t0 + 500 ms.
    return Eventually([&] { return clock.NextWaitDeadline() == t0 + polls * 250ms; });
  }

  FakeClock clock;
  // Taken in member initialization, before the constructor body starts the worker, so it is the
  // base of the poll deadlines.
  const SteadyTime t0 = clock.SteadyNow();
  std::shared_ptr<Timer> timer = std::make_shared<Timer>(clock);
  shutdown::Coordinator workers{Context::Background()};
  std::shared_ptr<FakeDownloads> downloads;
  Result<> started;
};

TEST(RuntimeControlWorker, AnnouncesItsSessionPollsOnTheClockAndRemovesOnlyItsOwnFileOnExit) {
  TempDir dir;
  const fs::path session_file = dir / kRuntimeControlSessionFile;
  auto sink = std::make_shared<CaptureLogSink>();

  // Both rounds share the directory. The first expects the worker to delete its own session file;
  // the second overwrites that file with another session and expects it to survive.
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    WorkerRun run(dir.path(), Logger(sink));
    ASSERT_TRUE(run.started);
    // The session file is written before the worker first waits, so it can be read from here on.
    ASSERT_TRUE(run.WaitsForPoll(1));
    ASSERT_TRUE(fs::exists(session_file));
    const nlohmann::json session = ReadJson(session_file);
    ASSERT_TRUE(session.is_object());
    EXPECT_EQ(session["version"], 2);
    EXPECT_EQ(session["pid"], ::getpid());
    const std::string id = session["session_id"];
    EXPECT_TRUE(ValidRuntimeControlSessionID(id));
    EXPECT_EQ(id, AsciiToLower(id));
    EXPECT_EQ((fs::status(session_file).permissions() & fs::perms::others_write), fs::perms::none);

    // A command for this run, its session written in upper case, waits for the next poll.
    ASSERT_TRUE(WriteFileAtomic(dir / kRuntimeControlInbox / "q.json",
                                AsBytes(Command("queue", kContent, AsciiToUpper(id)))));
    // The deadline is still the first one, so dropping a file has not woken the worker.
    ASSERT_TRUE(run.WaitsForPoll(1));
    EXPECT_TRUE(fs::exists(dir / kRuntimeControlInbox / "q.json"));
    run.clock.Advance(250ms);
    // A deadline at 500 ms means the poll due at 250 ms has returned, so the archive can be
    // checked without a race.
    ASSERT_TRUE(run.WaitsForPoll(2));
    EXPECT_TRUE(fs::exists(dir / kRuntimeControlProcessed / "q.json"));
    // An empty inbox: the next poll only looks.
    run.clock.Advance(250ms);
    ASSERT_TRUE(run.WaitsForPoll(3));

    if (replaced) WriteText(session_file, R"({"version":2,"session_id":"another run"})");
    // The queue and the session file are read after this, when the worker has ended.
    ASSERT_TRUE(run.workers.Shutdown(marlix::testing::kHangGuard));
    EXPECT_FALSE(run.workers.TakeError().has_value());
    EXPECT_EQ(run.downloads->queued.size(), 1u);
    EXPECT_EQ(fs::exists(session_file), replaced);
    // Otherwise the next round would find this file and its check for an archived q.json would
    // prove nothing.
    fs::remove(dir / kRuntimeControlProcessed / "q.json");
  }
}

// The worker ends by itself in both halves, so the tests wait for the active count to reach 0
// rather than call Shutdown.
TEST(RuntimeControlWorker, AnInboxThatCannotBeListedEndsTheWorker) {
  TempDir dir;
  const fs::path session_file = dir / kRuntimeControlSessionFile;
  {
    // The inner block ends this run before the folders are changed for the next one.
    WorkerRun run(dir.path());
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.WaitsForPoll(1));
    ASSERT_TRUE(fs::exists(session_file));
    fs::remove_all(dir / kRuntimeControlInbox);
    WriteText(dir / kRuntimeControlInbox, "not a folder");
    run.clock.Advance(250ms);
    ASSERT_TRUE(Eventually([&] { return run.workers.Active() == 0; }));
    auto err = run.workers.TakeError();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->message().starts_with("worker runtime-control: read runtime control inbox: "))
        << err->message();
    // The session file is removed on the way out of a failed worker too.
    EXPECT_FALSE(fs::exists(session_file));
  }

  // A folder that cannot be made ends it at its first step, before any session is announced.
  fs::remove(dir / kRuntimeControlInbox);
  fs::remove_all(dir / kRuntimeControlProcessed);
  WriteText(dir / kRuntimeControlProcessed, "not a folder");
  WorkerRun run(dir.path());
  ASSERT_TRUE(run.started);
  // There is no WaitsForPoll before this, since the worker fails before it reaches the timer.
  ASSERT_TRUE(Eventually([&] { return run.workers.Active() == 0; }));
  auto err = run.workers.TakeError();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(
      err->message().starts_with("worker runtime-control: create runtime control directory " +
                                 (dir / kRuntimeControlProcessed).string() + ": "))
      << err->message();
  EXPECT_FALSE(fs::exists(session_file));
}

}  // namespace
}  // namespace marlix::core::detail
