/*
 * Checks how a shown search result becomes a download job, and how the page's download operations
 * act on the core, the wanted list, the completed history and the desktop. The first tests call
 * the parser directly; the rest go through the operations by name, mostly with JSON arguments,
 * against an app with a scripted core. Tests steer that core by changing the shared script, under
 * its lock where they touch its data. Effects on wishes are read back from the store's file, not
 * from the app. The app is built for each fixture test but started only where a test asks for it,
 * so behaviour before startup is covered too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/desktop_app.h"
#include "app/desktop_app_testing.h"
#include "app/download_actions.h"
#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "downloads/wanted_store.h"
#include "observability/gui_transport_telemetry.h"

namespace marlix::app {
namespace {

using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds each of the 32 base32 characters once, which is also the length of a SHA-1 in base32: 160
// bits at 5 bits a character.
constexpr std::string_view kShownSHA = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const std::string kShownID = std::string(kShownSHA) + ":100";

downloads::QueueItem itemOf(std::string id) {
  downloads::QueueItem item;
  item.ContentID = std::move(id);
  return item;
}

// The input mixes forms that must be tolerated: a padded lower-case ID, a blank name, a size of 0,
// an empty SHA-1, an unknown key and blank endpoints. The job's size of 100 therefore comes from
// the content ID.
TEST(VisibleResultJob, BuildsTheJobFromTheShownResult) {
  auto built = VisibleResultJob(R"({"content_id":" abcdefghijklmnopqrstuvwxyz234567:100 ",
      "name":"  ", "size":0, "sha1":"", "unknown":[1],
      "endpoints":["1.2.3.4:6346", " ", "5.6.7.8:6346"],
      "source_details":[{"endpoint":" 1.2.3.4:6346 ","index":7,"nickname":" nick ",
                         "id":"00112233445566778899aabbccddeeff"},
                        {"endpoint":"","index":1},
                        {"endpoint":"9.9.9.9:1","id":"0011"}]})");
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->content_id, kShownID);
  const downloads::Job& job = built->job;
  EXPECT_EQ(job.Name, kShownSHA);  // a blank name falls back to the SHA-1
  EXPECT_EQ(job.Size, 100);
  EXPECT_EQ(job.SHA1, kShownSHA);
  // Of three details one has no endpoint, and of three plain endpoints one is blank, so 2 + 2
  // sources remain.
  ASSERT_EQ(job.Sources.size(), 4u);  // details first, then the plain endpoints, repeats kept
  EXPECT_EQ(job.Sources[0].Endpoint, "1.2.3.4:6346");
  EXPECT_EQ(job.Sources[0].Index, 7u);
  EXPECT_EQ(job.Sources[0].Nickname, "nick");
  // The hex text starts with 00 11, so the byte at index 1 is 0x11.
  EXPECT_EQ(job.Sources[0].ServentID[1], 0x11);
  EXPECT_EQ(job.Sources[1].Endpoint, "9.9.9.9:1");
  EXPECT_EQ(job.Sources[1].ServentID, downloads::ServentIDBytes{});  // not 16 bytes
  EXPECT_EQ(job.Sources[2].Endpoint, "1.2.3.4:6346");
  EXPECT_EQ(job.Sources[3].Endpoint, "5.6.7.8:6346");
}

// Each case breaks one thing, from text that is not JSON to fields that contradict the content ID.
// Only the start of a message is compared, which leaves the JSON library's own wording out of the
// test.
TEST(VisibleResultJob, Refusals) {
  const std::string id = R"("content_id":")" + kShownID + R"(")";
  struct Case {
    std::string json;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {"", "decode visible search result: "},
      {"{bad", "decode visible search result: "},
      {R"({"size":"big"})", "decode visible search result: size: "},
      {R"({"source_details":[{"index":-1}]})", "decode visible search result: index: "},
      {R"({"content_id":"nope"})", "content identity must be SHA1:SIZE"},
      {"{" + id + R"(,"sha1":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"})",
       "visible result SHA-1 does not match content identity " + kShownID},
      {"{" + id + R"(,"size":101})",
       "visible result size does not match content identity " + kShownID},
  };
  for (const auto& c : cases) {
    auto built = VisibleResultJob(c.json);
    ASSERT_FALSE(built) << c.json;
    EXPECT_THAT(built.error().message(), StartsWith(c.error)) << c.json;
  }
  // Matching SHA-1 in another case and a size of 0 pass.
  EXPECT_TRUE(
      VisibleResultJob("{" + id + R"(,"sha1":")" + AsciiToLower(kShownSHA) + R"(","size":0})"));
}

// Leaves the app unstarted after `SetUp`, so a test chooses between the state before startup and
// the running core by calling `start()`.
class DownloadsTest : public DesktopAppTest {
 protected:
  void SetUp() override {
    app_ = make();
    ASSERT_TRUE(app_);
  }
  void TearDown() override {
    // Shuts down only what was started. `app_` may also be null here, because `TearDown` still
    // runs after a failed assertion in `SetUp`.
    if (app_ && started_) app_->Shutdown(shellContext());
  }
  void start() {
    app_->Startup(shellContext());
    started_ = true;
  }
  // Opens the file anew on each call, so a check sees what the app has written to disk and not a
  // copy held in memory.
  std::unique_ptr<downloads::WantedStore> store() {
    auto s = downloads::OpenWantedStore((data() / "wanted-downloads.json").string());
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // The doubled braces are literal braces to the formatter. `extra` lands just before the closing
  // one, so it must be empty or begin with a comma.
  static std::string shown(std::string_view extra) {
    return fmt::format(R"(marlix-result:{{"content_id":"{}","name":"song.mp3"{}}})", kShownID,
                       extra);
  }

  std::unique_ptr<DesktopApp> app_;
  bool started_ = false;
};

TEST_F(DownloadsTest, CoreActionsNeedTheRunningCore) {
  for (auto op : {"QueueDownload", "CancelDownload", "PauseDownload", "ResumeDownload"}) {
    auto r = call(*app_, op, {kShownID});
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().message(), "core is starting") << op;
  }
  EXPECT_EQ(call(*app_, "RemoveAllIncompleteDownloads", nlohmann::json::array()).error().message(),
            "core is starting");
  // The histories and the detail are asked in any state.
  EXPECT_EQ(call(*app_, "ClearCompletedDownloads", nlohmann::json::array()).value(), "4");
  // The braces build `[[1,2]]`, one argument that is itself a list, which matches the arity of 1.
  // The numbers come from `int` and are stored as signed, so they also take the handler's path for
  // signed values.
  EXPECT_EQ(call(*app_, "RemoveCompletedUploads", {{1, 2}}).value(), "2");
  // The match is exact, so it also shows that the refused operations above left no call in the
  // script's record.
  EXPECT_THAT(script_->takeCalls(),
              ElementsAre("ClearCompletedDownloads ", "RemoveCompletedUploads 1,2"));
}

TEST_F(DownloadsTest, QueueingAShownResult) {
  start();
  auto queued = call(*app_, "QueueDownload", {shown(R"(,"endpoints":["1.2.3.4:6346"])")});
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(*queued, R"({"position":1})");
  {
    MutexLock lock(script_->mu);
    ASSERT_EQ(script_->jobs.size(), 1u);
    EXPECT_EQ(script_->jobs[0].Name, "song.mp3");
    // Empties the scripted queue, since the next request is for the same content.
    script_->snapshot.Downloads.Queue.clear();
  }

  // No usable source: the download manager's refusal, however wrapped, puts the file on the
  // wanted list with the shown name and the identity's size.
  auto wished = call(*app_, "QueueDownload", {shown("")});
  ASSERT_TRUE(wished) << wished.error().message();
  EXPECT_EQ(*wished, R"({"position":0,"finding_sources":true})");
  auto wish = store()->Lookup(kShownSHA);
  ASSERT_TRUE(wish);
  EXPECT_EQ(wish->Name, "song.mp3");
  EXPECT_EQ(wish->Size, 100);
  // The resolver was woken and looks for it.
  EXPECT_TRUE(Eventually([&] { return store()->Lookup(kShownSHA)->Attempts == 1; }));

  // Another refusal with the same words is not the download manager's: returned as it is.
  script_->queue_interactive = [](const downloads::Job&) -> Result<int> {
    // A plain error with the same text does not carry the download manager's error identity, so no
    // wish may come of it.
    return Fail("download has no usable direct public sources");
  };
  auto other = call(*app_, "QueueDownload", {shown("")});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "download has no usable direct public sources");
  // The prefix alone leaves an empty text to decode, which is refused before anything is queued.
  auto bad = call(*app_, "QueueDownload", {"marlix-result:"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("decode visible search result: "));
}

TEST_F(DownloadsTest, QueueingAContentIDClearsTheCancelledMark) {
  start();
  // Leaves the cancelled mark that queueing has to clear.
  ASSERT_TRUE(app_->CancelWantedSHA1(kShownSHA));
  {
    MutexLock lock(script_->mu);
    core::InteractiveSearchResult r;
    r.ContentID = kShownID;
    r.Size = 100;
    script_->known.push_back(r);
  }
  // The ID is padded and in lower case on purpose. Queueing trims it but passes its case on, as
  // the recorded call shows, while the mark is cleared under the parsed form and is therefore
  // checked with the upper-case hash.
  auto queued = call(*app_, "QueueDownload", {" " + AsciiToLower(kShownSHA) + ":100 "});
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(*queued, R"({"position":1})");
  EXPECT_FALSE(store()->IsCanceled(kShownSHA));
  EXPECT_THAT(script_->takeCalls(),
              ElementsAre("QueueContent " + AsciiToLower(kShownSHA) + ":100"));
  // This ID is well formed, so the refusal comes from the core; "nonsense" below already fails to
  // parse.
  auto unknown = call(*app_, "QueueDownload", {"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB:5"});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("is not available in the durable catalog"));
  EXPECT_FALSE(call(*app_, "QueueDownload", {"nonsense"}));
}

TEST_F(DownloadsTest, CancellingADownloadCancelsItsWish) {
  start();
  ASSERT_TRUE(app_->RequestSHA1Download(kShownSHA));
  // Refused by the core: the wish stays.
  auto refused = call(*app_, "CancelDownload", {kShownID});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "download " + kShownID + " is not queued or active");
  EXPECT_TRUE(store()->Contains(kShownSHA));
  {
    MutexLock lock(script_->mu);
    // Once the content stands in the scripted queue, the core accepts the same cancel it refused
    // before.
    script_->snapshot.Downloads.Queue.push_back(itemOf(kShownID));
  }
  ASSERT_TRUE(call(*app_, "CancelDownload", {kShownID}));
  // The two checks differ: the wish has left the list, yet a mark stays behind that records the
  // cancel.
  EXPECT_FALSE(store()->Contains(kShownSHA));
  EXPECT_TRUE(store()->IsCanceled(kShownSHA));
}

TEST_F(DownloadsTest, RemoveAllIncompleteDownloads) {
  start();
  // With nothing to remove the answer is a count of 0, not an error.
  EXPECT_EQ(call(*app_, "RemoveAllIncompleteDownloads", nlohmann::json::array()).value(), "0");
  const std::string other = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB:7";
  const std::string third = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC:9";
  {
    MutexLock lock(script_->mu);
    for (const auto& id : {kShownID, other, third})
      script_->snapshot.Downloads.Queue.push_back(itemOf(id));
  }
  // This hash is on the wanted list and not in the queue, so it is reached by the second loop
  // alone.
  ASSERT_TRUE(app_->RequestSHA1Download("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"));
  script_->cancel_content = [&](std::string_view id) -> Result<> {
    if (id == kShownID) return {};
    return Fail("refused");
  };
  auto r = app_->RemoveAllIncompleteDownloads();
  ASSERT_FALSE(r);
  // The failures appear in queue order, one to a line, each behind its own ID. The entry that was
  // cancelled is not mentioned.
  EXPECT_EQ(r.error().message(), other + ": refused\n" + third + ": refused");
  // The wish is gone even though two queue entries failed before it, which shows that the run does
  // not stop at a failure.
  EXPECT_FALSE(store()->Contains("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"));
  EXPECT_TRUE(store()->IsCanceled("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"));
}

// Open and Show in folder reach only the file of a download the history lists, by its ID:
// no other ID, no path, no incomplete download and no file that has gone.
TEST_F(DownloadsTest, CompletedFilesOpenOnlyByTheirHistoryID) {
  // The history is still empty, but the missing desktop is checked first and decides the error.
  EXPECT_EQ(call(*app_, "OpenCompletedDownload", {"7"}).error().message(),
            "GUI desktop context is unavailable");  // no window yet
  start();
  const auto folder = tmp_ / "root" / "downloads";
  std::filesystem::create_directories(folder);
  const auto song = folder / "song.mp3";
  std::ofstream(song) << "x";
  {
    MutexLock lock(script_->mu);
    script_->snapshot.Downloads.Queue.push_back(itemOf(kShownID));
    // Both entries are in the history, but only the file of "7" was created; "8" stands for a file
    // that was deleted later.
    for (auto [id, path] : {std::pair{"7", song}, std::pair{"8", folder / "gone.mp3"}}) {
      downloads::CompletedItem c;
      c.ID = id;
      c.Path = path.string();
      script_->snapshot.Downloads.CompletedFiles.push_back(c);
    }
  }
  ASSERT_TRUE(call(*app_, "OpenCompletedDownload", {" 7 "}));
  ASSERT_TRUE(call(*app_, "ShowCompletedDownloadInFolder", {"7"}));

  struct Refusal {
    std::string id;
    std::string error;
  };
  const Refusal refusals[] = {
      {"9", R"(no completed download "9")"},
      {kShownID, R"(no completed download ")" + kShownID + R"(")"},  // still downloading
      {song.string(), R"(no completed download ")" + song.string() + R"(")"},
      {"", "completed download history ID is empty"},
      {"8", (folder / "gone.mp3").string() + ": the file is no longer there"},
  };
  // Both operations find their file in the same way, so they must refuse the same IDs with the
  // same words.
  for (const char* op : {"OpenCompletedDownload", "ShowCompletedDownloadInFolder"}) {
    for (const Refusal& r : refusals) {
      auto refused = call(*app_, op, {r.id});
      ASSERT_FALSE(refused) << op << " " << r.id;
      EXPECT_EQ(refused.error().message(), r.error) << op;
    }
  }
  MutexLock lock(desktop_->mu);
  // The exact match also proves that none of the ten refused calls, five for each operation,
  // reached the desktop.
  EXPECT_THAT(desktop_->files, ElementsAre(song.string()));
  EXPECT_THAT(desktop_->folders, ElementsAre(folder.string()));
}

TEST_F(DownloadsTest, DownloadDetailsAndTheirTelemetry) {
  // Recording has to be on before the first call for the totals below to hold. The app is never
  // started here, because details can be asked in any state.
  app_->TransportTelemetry().Start();
  EXPECT_FALSE(call(*app_, "GetDownloadDetails", {kShownID}));
  downloads::Detail d;
  d.ContentID = kShownID;
  d.Name = "a";
  {
    MutexLock lock(script_->mu);
    script_->detail = d;
  }
  auto empty = call(*app_, "GetDownloadDetails", {kShownID});
  ASSERT_TRUE(empty);
  // Compared as raw text, which fixes the order of the fields and shows that zeros and empty lists
  // are written out and not left out.
  EXPECT_EQ(*empty, R"({"content_id":")" + kShownID +
                        R"(","name":"a","size":0,"chunk_size":0,"completed":0,)"
                        R"("total_speed_bps":0,"active_sources":0,"known_sources":0,)"
                        R"("sources":[],"pieces":[]})");
  downloads::SourceDetail source;
  source.Key = "k";
  source.Endpoint = "1.2.3.4:1";
  source.Vendor = " lime";
  source.Active = true;
  d.Sources.push_back(source);
  downloads::PieceDetail piece;
  piece.End = 9;
  piece.Status = "missing";
  d.Pieces.push_back(piece);
  {
    MutexLock lock(script_->mu);
    script_->detail = d;
  }
  auto full = call(*app_, "GetDownloadDetails", {kShownID});
  ASSERT_TRUE(full);
  // Parsing and dumping again sorts the keys by name, so the checks below cover the values but not
  // the order in which they were written.
  auto j = nlohmann::json::parse(*full);
  EXPECT_EQ(
      j["sources"][0].dump(),
      R"({"active":true,"client":"LimeWire","endpoint":"1.2.3.4:1","id":"","index":0,"key":"k"})");
  EXPECT_EQ(j["pieces"][0].dump(), R"({"end":9,"index":0,"start":0,"status":"missing"})");
  auto snap = app_->TransportTelemetry().Stop();
  const auto& route = snap.Routes[observability::kRouteGetDownloadDetails];
  // Three calls split into the one that failed before a detail was set and the two that were
  // answered.
  EXPECT_EQ(route.Calls, 3u);
  EXPECT_EQ(route.Errors, 1u);
  EXPECT_EQ(route.Responses, 2u);
  // The failed call counts its request as well: the ID has 32 + 4 = 36 characters, so three calls
  // make 108 bytes.
  EXPECT_EQ(route.RequestBytes, 3 * kShownID.size());
  EXPECT_EQ(route.ResponseBytes, empty->size() + full->size());
}

}  // namespace
}  // namespace marlix::app
