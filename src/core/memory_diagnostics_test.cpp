/*
 * Drops request files into a temporary data folder, runs the request processor on them and checks
 * what it leaves there: an answer in JSON, a folder of profiles for each capture, and no request
 * file. The decoder, the statistics file and the profile writer are also called directly. The
 * fixture shares one data folder and one telemetry object among the calls of a test, so a later
 * request sees what an earlier one left. Times are passed in where a name or a timestamp is
 * compared, which makes the expected text exact.
 */
#include "core/detail/memory_diagnostics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/compress.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/temp_dir_testing.h"

namespace marlix::core::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marlix::testing::TempDir;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// The token and the action go into the JSON text unescaped, so a case can pass a JSON escape such
// as backslash-t through them. The doubled braces are fmt's way to print a single one.
std::string Request(std::string_view token = kToken, std::string_view action = "",
                    int version = 1) {
  return fmt::format(R"({{"version":{},"token":"{}","transport_telemetry":"{}"}})", version, token,
                     action);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MemoryProfileRequest, ChecksSizeJsonVersionTokenAndActionInThatOrder) {
  struct Case {
    std::string input;
    std::string error;  // empty: accepted; ending in ": ", the message's start
    std::string action = "";
  };
  // Several rows break more than one rule, and the error expected shows which check comes first:
  // the row with version "1" has no token either, yet the version is reported. The size limit is
  // tried on both sides: 4097 bytes are refused, while a valid request padded with spaces to
  // exactly 4096 is accepted. The bad tokens are one of 31 characters and one of 32 that ends in a
  // non-hexadecimal "g". Key names match in any letter case, and unknown keys are ignored.
  const Case kCases[] = {
      {"", "memory profile request size is invalid"},
      {std::string(4097, ' '), "memory profile request size is invalid"},
      {Request().append(4096 - Request().size(), ' '), ""},
      {"{", "decode memory profile request: "},
      {R"({"version":"1"})", "decode memory profile request: version: want an integer"},
      {Request(kToken, "", 2), "unsupported memory profile request version 2"},
      {Request(kToken.substr(1)), "invalid memory profile request token"},
      {Request(std::string(kToken.substr(1)) + "g"), "invalid memory profile request token"},
      {Request("  0123456789ABCDEF0123456789ABCDEF\\t"), ""},  // JSON's escape of a tab
      {R"({"VERSION":1,"Token":"0123456789abcdef0123456789abcdef","other":[1]})", ""},
      {Request(kToken, " Stop "), "", "stop"},
      {Request(kToken, "START"), "", "start"},
      {Request(kToken, "pause"), "unsupported GUI transport telemetry action \"pause\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input.substr(0, 100));
    auto r = DecodeRuntimeMemoryProfileRequest(AsBytes(c.input));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // Every accepted row gives the same token, since surrounding white space is trimmed and
      // upper-case digits are lowered before it is returned.
      EXPECT_EQ(r->Token, kToken);
      EXPECT_EQ(r->Action, c.action);
    } else {
      ASSERT_FALSE(r);
      // The rest of such a message comes from the JSON parser, so only the part before it is
      // compared.
      if (c.error.ends_with(": "))
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      else
        EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

class MemoryDiagnosticsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  MemoryDiagnosticsPaths paths_ = MemoryDiagnosticsPathsOf(dir_.path());
  // The stream is a temporary that closes at the end of its statement, so the whole request is on
  // disk before Process reads it.
  void Drop(std::string_view text) {
    fs::create_directories(paths_.request.parent_path());
    std::ofstream(paths_.request, std::ios::binary) << text;
  }
  Result<> Process(Time now) {
    return ProcessRuntimeMemoryProfileRequest(dir_.path(), now, telemetry_);
  }
  nlohmann::json Answer() const { return nlohmann::json::parse(ReadAll(paths_.result)); }
  // Directory iteration has no fixed order, hence the sort. The names are timestamps of fixed
  // width, so sorting them as text also puts them in order of time, oldest first.
  std::vector<std::string> Captures() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(paths_.captures))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Lives as long as the test, so telemetry started by one request is still running when the next
  // one arrives.
  observability::GUITransportTelemetry telemetry_;
};

TEST_F(MemoryDiagnosticsTest, StatisticsFileIsCompactOrderedAndNotWorldWritable) {
  const Time now = Time{} + 1700000000123ms;
  ASSERT_TRUE(WriteRuntimeMemoryDiagnostics(dir_.path(), now));
  const std::string text = ReadAll(paths_.stats);
  ASSERT_TRUE(text.ends_with("}\n"));
  // Not one space in the whole text: the writer puts none after colons or commas.
  EXPECT_EQ(text.find(' '), std::string::npos);
  const auto doc = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // items() iterates in key order; the text itself shows the written order.
  EXPECT_TRUE(text.starts_with(R"({"observed_unix_ms":1700000000123,"heap_alloc_bytes":)"));
  EXPECT_TRUE(text.find(R"("gc_cpu_fraction":0,"threads":)") != std::string::npos);
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_GE(doc["threads"].get<int>(), 1);
  EXPECT_GT(doc["sys_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(
      fs::status(paths_.stats).permissions() & (fs::perms::others_write | fs::perms::group_write),
      fs::perms::none);
  EXPECT_TRUE(WriteRuntimeMemoryDiagnostics("", now));  // no data folder: nothing to do
}

TEST_F(MemoryDiagnosticsTest, NoRequestWritesNothingAndABadOneIsAnsweredAndDeleted) {
  ASSERT_TRUE(Process(SystemClock().Now()));
  EXPECT_FALSE(fs::exists(paths_.result));

  // An empty file is a request of invalid size, unlike the missing file above, which is no request
  // at all.
  Drop("");
  auto r = Process(Time{} + 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "memory profile capture failed: memory profile request size is invalid");
  // A refused request is deleted too, or the next look at the folder would answer it again.
  EXPECT_FALSE(fs::exists(paths_.request));
  const auto result = Answer();
  // The size check fails before a token is decoded, so the answer has none to repeat.
  EXPECT_EQ(result["token"], "");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["observed_unix_ms"], 5000);
  EXPECT_EQ(result["error"], "memory profile request size is invalid");
  EXPECT_FALSE(result.contains("capture_dir"));
  EXPECT_FALSE(fs::exists(paths_.captures));

  // A FIFO with no writer is refused at once, not waited on.
  ASSERT_EQ(::mkfifo(paths_.request.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so the call runs on its own
  // thread and the test limits how long it waits. The mkfifo above also needs the path to be free,
  // which the deletion of the empty request ensures.
  auto fifo = std::async(std::launch::async, [&] { return Process(SystemClock().Now()); });
  ASSERT_TRUE(marlix::testing::ReadyWithin(fifo));
  EXPECT_FALSE(fifo.get());
  EXPECT_FALSE(fs::exists(paths_.request));
  EXPECT_NE(Answer()["error"].get<std::string>().find("not a regular file"), std::string::npos);
}

TEST_F(MemoryDiagnosticsTest, SevenCapturesLeaveTheNewestSixOfReadableProfiles) {
  const Time base = Time{} + 1741944413s;  // 2025-03-14T09:26:53Z
  for (int i = 0; i < 7; ++i) {
    // The tokens differ in their last digit only, which later shows whose answer is in the result
    // file.
    Drop(Request(fmt::format("0123456789ABCDEF0123456789ABCDE{}", i)));
    // Captures one nanosecond apart still need different folder names. They run from 123456 ns for
    // the first to 123462 ns for the seventh.
    auto r = Process(base + std::chrono::nanoseconds(123456 + i));
    ASSERT_TRUE(r) << r.error().message();
  }
  const auto captures = Captures();
  ASSERT_EQ(captures.size(), 6u);
  // The capture at 123456 ns is gone, so the oldest one left is the second, at 123457 ns.
  EXPECT_EQ(captures.front(), "capture-20250314T092653.000123457Z");
  EXPECT_EQ(captures.back(), "capture-20250314T092653.000123462Z");

  const auto result = Answer();
  // The answer is the one to the seventh request (i = 6), with its token in lower case.
  EXPECT_EQ(result["token"], "0123456789abcdef0123456789abcde6");
  EXPECT_EQ(result["success"], true);
  EXPECT_FALSE(result.contains("error"));
  EXPECT_FALSE(result.contains("gui_transport"));
  EXPECT_EQ(result["pid"], ::getpid());
  EXPECT_FALSE(result["executable"].get<std::string>().empty());
  const fs::path dir = result["capture_dir"].get<std::string>();
  EXPECT_EQ(dir, paths_.captures / captures.back());
  EXPECT_EQ(result["heap_profile"], (dir / "heap.pprof").string());
  EXPECT_EQ(result["allocs_profile"], (dir / "allocs.pprof").string());
  EXPECT_EQ(result["threads_text"], (dir / "threads.txt").string());
  EXPECT_TRUE(ReadAll(paths_.result).ends_with("}\n"));

  for (const char* name : {"heap.pprof", "allocs.pprof"}) {
    const fs::path p = dir / name;
    // The gzip tool checks the file independently of the project's own Inflate, which reads it
    // next. It has to be on the path of the machine that runs the test.
    EXPECT_EQ(std::system(fmt::format("gzip -t '{}'", p.string()).c_str()), 0) << name;
    const std::string packed = ReadAll(p);
    auto proto = Inflate(AsBytes(packed), InflateFormat::kGzip, 1 << 20);
    ASSERT_TRUE(proto) << name;
    // The string table names the sample types.
    EXPECT_NE(AsText(*proto).find("inuse_space"), std::string_view::npos) << name;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::others_write, fs::perms::none);
  }
  const std::string threads = ReadAll(dir / "threads.txt");
  EXPECT_TRUE(threads.starts_with("threads profile: total ")) << threads;
  EXPECT_NE(threads.find("\n1 @ "), std::string::npos) << threads;
}

TEST_F(MemoryDiagnosticsTest, StartThenStopCollectsTheTelemetryInBetween) {
  Drop(Request(kToken, "start"));
  ASSERT_TRUE(Process(SystemClock().Now()));
  auto started = Answer();
  EXPECT_EQ(started["gui_transport"]["enabled"], true);
  EXPECT_EQ(started["gui_transport"]["routes"].size(), 8u);
  EXPECT_EQ(started["gui_transport"]["routes"][2]["calls"], 0);

  // Recorded between the two requests on the route at index 2, so the answer to the stop must show
  // one call there where the first answer showed none.
  telemetry_.RecordCall(2, 0);
  Drop(Request(kToken, " Stop "));
  ASSERT_TRUE(Process(SystemClock().Now()));
  const auto stopped = Answer()["gui_transport"];
  // The stop request reports what was collected, with the telemetry already marked as off.
  EXPECT_EQ(stopped["enabled"], false);
  EXPECT_EQ(stopped["routes"][2]["name"], "get_status");
  EXPECT_EQ(stopped["routes"][2]["calls"], 1);
  EXPECT_FALSE(telemetry_.Enabled());

  // A capture that fails leaves the telemetry as it was and says why.
  fs::remove_all(paths_.captures);
  // A regular file now has the name of the captures folder, so the folder cannot be created and
  // the request fails after it was decoded. That is why the answer below does carry the token.
  std::ofstream(paths_.captures) << "a file where the captures belong";
  Drop(Request(kToken, "start"));
  auto r = Process(SystemClock().Now());
  ASSERT_FALSE(r);
  EXPECT_FALSE(telemetry_.Enabled());
  const auto failed = Answer();
  EXPECT_EQ(failed["token"], kToken);
  EXPECT_FALSE(failed.contains("gui_transport"));
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("create memory profile root: "))
      << failed["error"];
}

TEST(RuntimeProfile, AnUnknownProfileIsRefusedByName) {
  TempDir dir;
  auto r = WriteRuntimeProfile(dir / "x", "goroutine", SystemClock().Now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "runtime profile \"goroutine\" is unavailable");
  // The name is refused before the output file is created, so no empty profile is left behind.
  EXPECT_FALSE(fs::exists(dir / "x"));
}

}  // namespace
}  // namespace marlix::core::detail
