/*
 * Exercises the logger at three depths: the bytes of one formatted record, records gathered by a
 * capture sink, and the real file and standard output behind NewLogger. The tests that write real
 * files share a pattern: make a temporary folder, open a handle, capture standard output, log,
 * close, then read the file back and compare. Fake clocks supply the time where a test depends on
 * it. Standard output is captured around the logging calls alone, and the capture must end before
 * its text can be compared.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>

#include "base/scoped_tz_testing.h"
#include "base/timefmt.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using marlix::testing::ScopedTZ;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // The process id keeps apart test programs running at the same time; the counter keeps apart
    // folders made within one process.
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("marlix-log-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code, remove_all reports a failure instead of throwing, which a destructor
    // must not do; a folder that cannot be removed is left behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as empty text, so the caller's own checks have to notice it.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the lines without their line feeds. For "a\nb\n" start moves 0, 2, 4 and ends at the
// text's size. For "a\nb" it stops at 2 while the size is 3, so the expectation fails and the
// unfinished "b" is left out. Empty text gives no lines and passes.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "text does not end in a line feed";
  return lines;
}

// 2026-01-05T09:30:12.5071234Z
Time FixedTime() {
  using std::chrono::sys_days;
  using std::chrono::year;
  // The fraction is 507,123,400 ns, whose last two digits are zeros, so the expected text ends in
  // .5071234 and shows that trailing zeros are dropped.
  return Time{sys_days{year{2026} / 1 / 5} + 9h + 30min + 12s + 507123400ns};
}

// Values a caller may log convert implicitly; pointers and chars, which would silently
// become a bool or a number, do not.
static_assert(std::is_convertible_v<const char*, LogValue>);
static_assert(std::is_convertible_v<std::string, LogValue>);
static_assert(std::is_convertible_v<std::string_view, LogValue>);
static_assert(std::is_convertible_v<std::size_t, LogValue>);
static_assert(std::is_convertible_v<std::chrono::minutes, LogValue>);
// A floating-point duration has no implicit conversion to an integer one; it works here because
// the LogValue constructor applies duration_cast.
static_assert(std::is_convertible_v<std::chrono::duration<double>, LogValue>);
static_assert(std::is_convertible_v<std::chrono::sys_seconds, LogValue>);
static_assert(std::is_convertible_v<std::optional<Error>, LogValue>);
// Overload resolution picks the deleted pointer template, which makes the conversion ill-formed.
// Without that template the pointer would convert to bool and be logged as true.
static_assert(!std::is_convertible_v<const int*, LogValue>);
static_assert(!std::is_convertible_v<std::string*, LogValue>);
static_assert(!std::is_convertible_v<char, LogValue>);

TEST(Log, RecordFormatIsExact) {
  // A POSIX zone rule: one hour east of UTC, with summer time from the last Sunday of March to the
  // last Sunday of October. The fixed time is in January, so 09:30:12 UTC must print as
  // 10:30:12+01:00.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const Error cause("i/o timeout");
  const Error err = Error::Wrap("read header", cause);
  const std::vector<std::string> agents = {"Marlix/1.0", "<b>\n"};
  // One attribute for each kind of value and its edge cases. The largest uint64 would come out as
  // -1 if it passed through signed storage, and NaN has no JSON number form. An absent error must
  // give null, and an empty list [] rather than null.
  const LogAttr attrs[] = {
      {"peer", std::string("203.0.113.10:6346")},
      {"count", 42},
      {"delta", -7},
      {"total", std::numeric_limits<std::uint64_t>::max()},
      {"ultrapeer", true},
      {"ratio", 12.5},
      {"bad_ratio", std::nan("")},
      {"retry_in", 30s},
      {"elapsed", 1500ms},
      {"seen_at", FixedTime()},
      {"error", err},
      {"no_error", std::optional<Error>()},
      {"agents", agents},
      {"none", std::vector<std::string>{}},
      {"query", std::string_view("<tag> & \"q\"")},
  };
  // The raw literals hold the escapes as they appear in the record, so \n inside "agents" is a
  // backslash and an n. Only the final ordinary literal is a real line feed. Durations are in
  // nanoseconds: 1500ms becomes 1500000000.
  EXPECT_EQ(FormatLogRecord(FixedTime(), LogLevel::kWarn, "peer \"lost\"", attrs),
            R"({"time":"2026-01-05T10:30:12.5071234+01:00","level":"WARN","msg":"peer \"lost\"",)"
            R"("peer":"203.0.113.10:6346","count":42,"delta":-7,"total":18446744073709551615,)"
            R"("ultrapeer":true,"ratio":12.5,"bad_ratio":"!ERROR:json: unsupported value: NaN",)"
            R"("retry_in":30000000000,"elapsed":1500000000,)"
            R"("seen_at":"2026-01-05T10:30:12.5071234+01:00","error":"read header: i/o timeout",)"
            R"("no_error":null,"agents":["Marlix/1.0","<b>\n"],"none":[],)"
            R"("query":"<tag> & \"q\""})"
            "\n");
}

TEST(Log, LinesParseWithKeysInOrderAndControlBytesEscaped) {
  auto sink = std::make_shared<CaptureLogSink>();
  FakeClock clock(FixedTime());
  Logger logger(sink, clock);
  Logger copy = logger;  // copies share the sink

  // Holds a line feed, a carriage return, a byte without a short JSON escape and a backspace; the
  // message must survive escaping and parsing unchanged.
  const Error multi_line("dial 203.0.113.10:6346: refused\nsecond line\r\x01\b");
  logger.Info("peer connected", {{"peer", "203.0.113.10:6346"}, {"retry_in", 30s}});
  copy.Error("session ended", {{"error", multi_line}, {"hops", 3u}});
  logger.Warn("line\nbreak in message");

  const std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::vector<std::string>> want_keys = {
      {"time", "level", "msg", "peer", "retry_in"},
      {"time", "level", "msg", "error", "hops"},
      {"time", "level", "msg"},
  };
  const char* want_levels[] = {"INFO", "ERROR", "WARN"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find('\n'), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find('\r'), std::string::npos) << lines[i];
    // ordered_json keeps keys in the order of the text; plain json would sort them and hide a
    // wrong order.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(lines[i]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, want_keys[i]) << lines[i];
    EXPECT_EQ(j["level"], want_levels[i]);
  }
  EXPECT_EQ(nlohmann::json::parse(lines[1])["error"], multi_line.message());
  EXPECT_EQ(nlohmann::json::parse(lines[2])["msg"], "line\nbreak in message");

  // The clock is the injected one: moving it moves the record's time.
  clock.Advance(1s);
  logger.Info("later");
  // The expected text comes from the same formatter, so the check holds in whatever zone the test
  // runs; no zone is set here.
  EXPECT_EQ(nlohmann::json::parse(sink->Lines().back())["time"].get<std::string>(),
            FormatRFC3339Local(FixedTime() + 1s));
}

TEST(Log, DebugIsNeverWrittenAndDiscardLoggerIsSilent) {
  auto sink = std::make_shared<CaptureLogSink>();
  Logger logger(sink);
  EXPECT_FALSE(logger.Enabled(LogLevel::kDebug));
  EXPECT_TRUE(logger.Enabled(LogLevel::kInfo));
  logger.Debug("noisy", {{"n", 1}});
  // Log is called directly as well, since the threshold must hold there and not just in the Debug
  // shorthand.
  logger.Log(LogLevel::kDebug, "noisy too");
  EXPECT_TRUE(sink->Lines().empty());
  logger.Info("kept");
  EXPECT_EQ(sink->Lines().size(), 1u);
  sink->Clear();
  EXPECT_TRUE(sink->Lines().empty());

  for (const Logger& quiet : {Logger(), Logger::Discard()}) {
    EXPECT_FALSE(quiet.Enabled(LogLevel::kError));
    // A default logger has a null sink and a null clock, so the call has to return before using
    // either.
    quiet.Error("goes nowhere", {{"error", Error("x")}});
  }

  // Through the real file and standard output as well.
  TempDir dir;
  Result<LoggerHandle> handle = NewLogger(dir.path().string());
  ASSERT_TRUE(handle) << handle.error().message();
  ::testing::internal::CaptureStdout();
  handle->logger.Debug("debug record");
  handle->logger.Info("info record");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(handle->close());
  const std::string file = ReadFile(dir.path() / "marlix.log");
  EXPECT_EQ(file.find("debug record"), std::string::npos);
  EXPECT_NE(file.find("info record"), std::string::npos);
  EXPECT_EQ(out, file);  // the same bytes went to standard output
}

TEST(Log, NewLoggerCreatesFolderAndAppends) {
  TempDir dir;
  // None of these three folders exists yet, so NewLogger must create the missing parents too.
  const fs::path log_dir = dir.path() / "a" / "b" / "logs";
  const fs::path file = log_dir / "marlix.log";
  FakeClock clock(FixedTime());

  // A first run writes two records and closes.
  Result<LoggerHandle> first = NewLogger(log_dir.string(), clock);
  ASSERT_TRUE(first) << first.error().message();
  ::testing::internal::CaptureStdout();
  first->logger.Info("run one", {{"n", 1}});
  first->logger.Info("run one", {{"n", 2}});
  ASSERT_TRUE(first->close());
  first->logger.Info("after close");  // lost: neither file nor standard output
  // The file is read after the late record was logged. Equality alone would also hold if that
  // record had reached both places; the count of three lines at the end rules this out.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), ReadFile(file));
  Result<> again = first->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "close " + file.string() + ": file already closed");

  // umask can only be read by setting it, so the old value is put back at once. The mask belongs
  // to the whole process: a file created by another thread in between would get the wrong mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(log_dir.c_str(), &st), 0);
  // The & 0777 drops the file type bits. The kernel removes the mask's bits from the requested
  // mode: with a mask of 077, 0755 becomes 0700 and 0644 below becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // A second run (the folder now exists, given with a trailing slash) appends.
  Result<LoggerHandle> second = NewLogger(log_dir.string() + "/", clock);
  ASSERT_TRUE(second) << second.error().message();
  ::testing::internal::CaptureStdout();
  second->logger.Warn("run two");
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(second->close());

  const std::vector<std::string> lines = SplitLines(ReadFile(file));
  // Two records from the first run and one from the second; truncating on open would leave just
  // the last.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["n"], 1);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["n"], 2);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["msg"], "run two");
}

TEST(Log, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  Result<LoggerHandle> a = NewLogger(dir.path().string());
  Result<LoggerHandle> b = NewLogger(dir.path().string());  // two handles on one file
  ASSERT_TRUE(a && b);
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  const std::string padding(300, 'x');  // long records make torn writes visible
  ::testing::internal::CaptureStdout();
  {
    // Leaving this block destroys the vector, and each jthread joins in its destructor. All writes
    // are therefore done before the capture ends and the handles close.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Even thread numbers log through a and odd ones through b, four threads each, so records
      // must stay whole across handles as well as within one. The reference stays valid because
      // both handles outlive the threads.
      const Logger& logger = (t % 2 == 0 ? a : b)->logger;
      threads.emplace_back([&logger, &padding, t] {
        for (int i = 0; i < kRecords; ++i)
          logger.Info("record", {{"thread", t}, {"seq", i}, {"pad", padding}});
      });
    }
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a->close());
  ASSERT_TRUE(b->close());

  for (const std::string& text : {ReadFile(dir.path() / "marlix.log"), out}) {
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
    // The sequence number expected next from each thread. Together with the total of 8 * 200 =
    // 1600 lines, this shows that no record is missing or doubled, while records of different
    // threads may mix freely.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
      nlohmann::json j = nlohmann::json::parse(line);  // throws on a torn record
      const int t = j["thread"].get<int>();
      EXPECT_EQ(j["seq"].get<int>(), next[t]++) << "records of one thread stay in order";
    }
  }
}

TEST(Log, FailedFileWriteSkipsStandardOutput) {
  // On Linux /dev/full opens normally but fails every write with "no space left on device".
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full to make writes fail";
  TempDir dir;
  // The link takes the log file's name before NewLogger runs, so its open for appending reaches
  // the device.
  fs::create_symlink("/dev/full", dir.path() / "marlix.log");
  Result<LoggerHandle> handle = NewLogger(dir.path().string());
  ASSERT_TRUE(handle) << handle.error().message();
  ::testing::internal::CaptureStdout();
  handle->logger.Error("disk full");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The failed write is not carried over to close, which still succeeds.
  EXPECT_TRUE(handle->close());
}

TEST(Log, NewLoggerErrors) {
  TempDir dir;
  const fs::path regular = dir.path() / "plain-file";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is used.
  std::ofstream(regular) << "not a folder";
  const fs::path taken = dir.path() / "taken";
  fs::create_directories(taken / "marlix.log");  // a folder where the file should be
  const std::string r = regular.string();
  const std::string t = taken.string();

  struct Case {
    std::string dir;
    std::string want;
  };
  // A path below the regular file fails at that file, so the message names r and not the deeper
  // folder asked for. In the last case "/./" is missing from the message, which shows that the
  // folder is cleaned before the file name is joined to it.
  const Case kCases[] = {
      {"", "log directory is empty"},
      {r, "create log directory: mkdir " + r + ": not a directory"},
      {r + "/logs/deeper", "create log directory: mkdir " + r + ": not a directory"},
      {t, "open log file \"" + t + "/marlix.log\": open " + t + "/marlix.log: is a directory"},
      {t + "/./",
       "open log file \"" + t + "/marlix.log\": open " + t + "/marlix.log: is a directory"},
  };
  for (const Case& c : kCases) {
    Result<LoggerHandle> got = NewLogger(c.dir);
    ASSERT_FALSE(got) << c.dir;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace marlix
