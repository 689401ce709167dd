/*
 * Exercises the parts of the upload server that need no connection: the ranges of its settings and
 * the loading, saving and setting aside of its two state files. Each test gets a new server on a
 * library of its own, without per-file counters, and no upload runs, so no session is live. The
 * state tests write a JSON file by hand, give its path to the server and judge the outcome by the
 * view, the error text or the bytes left on disk. The path has to be set first, because that call
 * loads the file and switches saving on.
 */
#include "sharing/upload_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"
#include "sharing/library_testing.h"

namespace marlix::sharing {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

class UploadServerStateTest : public LibraryFixture {
 protected:
  void SetUp() override {
    lib_ = Open({});
    // The null counters are allowed. The result is checked before it is dereferenced, and a failed
    // check ends the set-up there.
    auto server = UploadServer::New(lib_.get(), nullptr);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
  }
  fs::path Data(std::string_view name) { return dir_ / "data" / name; }

  // Declared before the server, so it is destroyed after it: the server keeps a plain pointer to
  // the library.
  std::unique_ptr<Library> lib_;
  std::unique_ptr<UploadServer> server_;
};

TEST_F(UploadServerStateTest, SettingsRanges) {
  EXPECT_TRUE(server_->SetMaxConcurrent(0));
  EXPECT_TRUE(server_->SetMaxConcurrent(256));
  // These lie one step outside the bounds accepted above.
  for (int bad : {-1, 257}) {
    auto r = server_->SetMaxConcurrent(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "maximum concurrent uploads must be between 0 (unlimited) and 256");
  }
  EXPECT_EQ(server_->UploadSpeedLimitKiB(), 0);
  EXPECT_TRUE(server_->SetUploadSpeedLimitKiB(64));
  EXPECT_EQ(server_->UploadSpeedLimitKiB(), 64);
  // 5 lies below 10, the lowest limit other than 0. A refused value must leave the earlier 64 in
  // force.
  EXPECT_FALSE(server_->SetUploadSpeedLimitKiB(5));
  EXPECT_EQ(server_->UploadSpeedLimitKiB(), 64);
}

TEST_F(UploadServerStateTest, HistoryLoadKeepsCompletedNewestFirst) {
  // Entries 50 and 51 are not completed and must be dropped. Entry 41 stands after 7 in the file
  // but completed a day later, so the view has to list it first.
  marlix::testing::WriteWholeFile(Data("completed-uploads.json"), R"json({"version":1,"items":[
    {"id":7,"name":"a","sha1":"A","size":1,"client":"Foo/1.0 (x)","status":"completed",
     "peer":"1.2.3.4","priority":"high","completed_at":"2026-01-01T00:00:01Z",
     "updated_at":"2026-01-01T00:00:00Z","ranges":[{"start":0,"end":0}]},
    {"id":41,"name":"b","status":"completed","completed_at":"2026-01-02T00:00:00Z"},
    {"id":50,"name":"c","status":"active"},
    {"id":51,"name":"d","status":"interrupted"}]
})json");
  ASSERT_TRUE(server_->SetHistoryPath(Data("completed-uploads.json"), Logger()));
  const UploadStats view = server_->Snapshot();
  ASSERT_EQ(view.Sessions.size(), 2u);
  EXPECT_EQ(view.Sessions[0].ID, 41u);
  const UploadSession& a = view.Sessions[1];
  EXPECT_EQ(a.ID, 7u);
  // Loading cuts the client text at its version and blanks the peer, priority and ranges, although
  // the file holds values for them.
  EXPECT_EQ(a.Client, "Foo");
  EXPECT_EQ(a.Peer, "");
  EXPECT_EQ(a.Priority, "");
  EXPECT_TRUE(a.Ranges.empty());
  // The file has the update one second before the completion; the loaded entry must show the same
  // time for both.
  EXPECT_EQ(a.UpdatedAt, a.CompletedAt);
}

TEST_F(UploadServerStateTest, BadHistoryIsMovedAsideAndSavingGoesOn) {
  // The first text is not JSON at all; the second is well formed but has a version the server does
  // not accept.
  for (std::string_view bad :
       {std::string_view("{not json"), std::string_view(R"({"version":2,"items":null})")}) {
    const fs::path p = Data("completed-uploads.json");
    // Clears the copy set aside in the previous round, which would otherwise be counted below. On
    // the first round there is nothing to remove, which is no error.
    fs::remove_all(dir_ / "data");
    marlix::testing::WriteWholeFile(p, bad);
    auto sink = std::make_shared<CaptureLogSink>();
    ASSERT_TRUE(server_->SetHistoryPath(p, Logger(sink)));
    EXPECT_FALSE(fs::exists(p));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) {
      if (e.path().filename().string().starts_with("completed-uploads.json.corrupt-")) {
        ++aside;
        EXPECT_EQ(marlix::testing::ReadWholeFile(e.path()), bad);
      }
    }
    EXPECT_EQ(aside, 1);
    ASSERT_EQ(sink->Lines().size(), 1u);
  }
}

TEST_F(UploadServerStateTest, ClearAndRemove) {
  const fs::path p = Data("completed-uploads.json");
  marlix::testing::WriteWholeFile(p, R"json({"version":1,"items":[
    {"id":1,"status":"completed","completed_at":"2026-01-01T00:00:03Z"},
    {"id":2,"status":"completed","completed_at":"2026-01-01T00:00:02Z"},
    {"id":3,"status":"completed","completed_at":"2026-01-01T00:00:01Z"}]})json");
  ASSERT_TRUE(server_->SetHistoryPath(p, Logger()));
  const std::string before = marlix::testing::ReadWholeFile(p);

  const std::uint64_t zero[] = {0};
  EXPECT_EQ(*server_->RemoveCompletedHistory(zero), 0u);
  const std::uint64_t absent[] = {99};
  EXPECT_EQ(*server_->RemoveCompletedHistory(absent), 0u);
  EXPECT_EQ(marlix::testing::ReadWholeFile(p), before);  // nothing written

  // The 0 beside a real ID is ignored, so the count is 1 and the neighbours keep their order.
  const std::uint64_t two[] = {2, 0};
  EXPECT_EQ(*server_->RemoveCompletedHistory(two), 1u);
  auto doc = nlohmann::json::parse(marlix::testing::ReadWholeFile(p));
  ASSERT_EQ(doc["items"].size(), 2u);
  EXPECT_EQ(doc["items"][0]["id"], 1);
  EXPECT_EQ(doc["items"][1]["id"], 3);
  EXPECT_FALSE(doc["items"][0].contains("peer"));

  EXPECT_EQ(*server_->ClearCompletedHistory(), 2u);
  // An emptied history is written with null for the items, not with an empty array.
  EXPECT_EQ(marlix::testing::ReadWholeFile(p), "{\n  \"version\": 1,\n  \"items\": null\n}\n");
  // With the file gone, even a write of identical text would show.
  fs::remove(p);
  EXPECT_EQ(*server_->ClearCompletedHistory(), 0u);
  EXPECT_FALSE(fs::exists(p));  // clearing an empty history writes nothing
}

TEST_F(UploadServerStateTest, PriorityFileRules) {
  const fs::path p = Data("upload-priorities.json");
  // A blank key and an unknown priority beside a usable entry do not make the whole load fail.
  marlix::testing::WriteWholeFile(
      p, R"json({"version":1,"items":{"A:1":"normal"," ":"high","B:2":"urgent"}})json");
  ASSERT_TRUE(server_->SetPriorityPath(p));
  // With no live session nothing is stored, whatever the text.
  auto r = server_->SetUploadPriority("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 10, "high");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upload is no longer active");
  // The unknown word is reported although no session is live, so the text is checked before the
  // session is looked up.
  r = server_->SetUploadPriority("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 10, "urgent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown transfer priority \"urgent\"");
  r = server_->SetUploadPriority(" ", 10, "high");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upload file identity is invalid");

  // A file that cannot be read is set aside with a record of why, and saving goes on.
  struct Bad {
    std::string content;
    std::string error;
  };
  const Bad kBad[] = {
      {R"json({"version":2,"items":{}})json", "unsupported upload priority version 2"},
      {"[", "decode upload priorities: "},
      {"", "decode upload priorities: empty file"},
  };
  for (const Bad& b : kBad) {
    fs::remove_all(dir_ / "data");
    marlix::testing::WriteWholeFile(p, b.content);
    auto sink = std::make_shared<CaptureLogSink>();
    ASSERT_TRUE(server_->SetPriorityPath(p, Logger(sink))) << b.content;
    EXPECT_FALSE(fs::exists(p)) << b.content;
    auto warned = marlix::testing::LogRecords(
        *sink, "unreadable upload priorities moved aside; every upload at normal priority");
    ASSERT_EQ(warned.size(), 1u) << b.content;
    // Compared as a prefix, because the decoder's own words may follow the fixed part.
    EXPECT_TRUE(warned[0].value("error", "").starts_with(b.error)) << warned[0].dump();
    const fs::path copy = warned[0].value("moved_to", "");
    EXPECT_TRUE(copy.filename().string().starts_with("upload-priorities.json.corrupt-"));
    EXPECT_EQ(marlix::testing::ReadWholeFile(copy), b.content);
  }
  EXPECT_FALSE(server_->SetPriorityPath(" "));
}

}  // namespace
}  // namespace marlix::sharing
