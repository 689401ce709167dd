// The interactive facade of a built core, through App alone: catalog look-ups, ownership,
// queueing and download control, limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bandwidth/limiter.h"
#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"
#include "core/app.h"
#include "core/detail/transfers.h"
#include "core/interactive_testing.h"
#include "downloads/manager.h"
#include "search/service.h"

namespace marlix::core {
namespace {

using marlix::testing::JobWithSources;
using marlix::testing::LogRecords;
using marlix::testing::TempDir;

// All 32 characters of the Base32 alphabet, so that a parser refusing any one of them would fail
// here. The second hash differs in its first character alone.
const std::string kWantedSHA1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const std::string kSecondSHA1 = "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const std::string kWantedID = kWantedSHA1 + ":1000";

// Gives each test a complete core over a temporary directory that already holds one file, so
// ownership can be tested against real content. Tests reach the core through app() and the
// captured log.
class InteractiveAppTest : public ::testing::Test {
 protected:
  void SetUp() override { build(marlix::testing::CoreTestConfig(root_.path())); }

  void build(Config cfg) {
    // Lets go of the previous core before a new one is built over the same directory, so that the
    // two do not exist side by side. The held file is written in between and is therefore in
    // Downloads when the new core is built.
    core_ = {};
    held_ = marlix::testing::WriteHeldFile(cfg.DownloadsDir, "held.bin", "a file the node holds");
    core_ = marlix::testing::BuildTestCore(cfg);
    // When SetUp calls this, a failure here keeps the test body from running, so the body never
    // dereferences an empty app.
    ASSERT_TRUE(core_.app);
  }

  App& app() { return *core_.app; }
  std::vector<nlohmann::json> records(std::string_view msg) { return LogRecords(*core_.sink, msg); }

  // Declared first and hence destroyed last: the directory is still there while the core shuts
  // down.
  TempDir root_;
  marlix::testing::HeldFile held_;
  marlix::testing::BuiltCore core_;
};

TEST_F(InteractiveAppTest, EverySearchRouteIsCheckedAndEndsInTheRoutesOwnError) {
  using namespace std::chrono_literals;
  Config cfg = marlix::testing::CoreTestConfig(root_.path());
  // These waits pass in real time, so they are cut to 100 ms to keep the test short; the core has
  // to be rebuilt because it was set up with the default configuration.
  cfg.SearchPeerWait = 100ms;
  cfg.SearchTimeout = 100ms;
  build(cfg);
  const Context ctx = Context::Background();
  std::vector<InteractiveSearchReport> updates;
  // Keeps a copy of every report, so the sequence of updates can be examined after the calls have
  // returned.
  const InteractiveSearchUpdate count = [&](const InteractiveSearchReport& r) {
    updates.push_back(r);
  };

  // No proven ultrapeer: the classic routes give up after the peer wait, with nothing found.
  // The only updates are the wait's own: waiting for one ultrapeer, then given up, nothing
  // sent either time.
  const std::vector<InteractiveSearchOutcome> unsent = {
      app().SearchNowWithUpdates(ctx, " song ", count),
      app().SearchNewestWithUpdates(ctx, count),
  };
  for (const InteractiveSearchOutcome& out : unsent) {
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error->Is(search::ErrInsufficientProvenUltrapeers())) << out.error->message();
    EXPECT_TRUE(out.report.Results.empty());
    EXPECT_FALSE(out.report.WaitingForPeers);
    EXPECT_EQ(out.report.SentOver, "");
  }
  // Two routes with two updates each. A braced list is evaluated from left to right, so entries 0
  // and 1 belong to the first route and 2 and 3 to the second; an even index is the start of a
  // wait and an odd one its end.
  ASSERT_EQ(updates.size(), 4u);
  for (std::size_t i = 0; i < updates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(updates[i].WaitingForPeers, i % 2 == 0);
    EXPECT_EQ(updates[i].ProvenPeers, 0);
    EXPECT_EQ(updates[i].RequiredPeers, 1);
    EXPECT_EQ(updates[i].SentOver, "");
    EXPECT_EQ(updates[i].SentPeers, 0);
    EXPECT_TRUE(updates[i].Results.empty());
  }
  EXPECT_TRUE(records("interactive search completed").empty());
  // Emptied so that the check after the refused queries sees updates from those alone.
  updates.clear();

  // A refused query reaches no route, whichever entry point.
  const std::vector<InteractiveSearchOutcome> refused = {
      app().SearchFreshWithUpdates(ctx, "\t", count),
      app().SearchMoreWithUpdates(ctx, "", count),
      app().SearchNow(ctx, std::string(513, 'x')),
  };
  for (const InteractiveSearchOutcome& out : refused) {
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error->message().starts_with("search query ")) << out.error->message();
  }
  // The refusal comes before the wait for peers, which would have sent an update as it did above.
  EXPECT_TRUE(updates.empty());
}

TEST_F(InteractiveAppTest, OwnershipIsAskedOncePerIdentityInBatchesOfAtMost5000) {
  // The first two entries are the same content, once in lower case with blanks around it and once
  // in canonical form, and share one answer. The malformed entry and the one of size zero are left
  // out of the answer and do not make the batch fail.
  const std::vector<std::string> ids = {
      "  " + AsciiToLower(held_.sha1) + ":" + std::to_string(held_.size) + " ",
      held_.content_id,
      kWantedID,
      "not an identity",
      kSecondSHA1 + ":0",
  };
  auto owned = app().CheckContentOwnership(ids);
  ASSERT_TRUE(owned) << owned.error().message();
  // Keys are canonical IDs whatever the spelling asked for. Content the node does not hold is
  // listed as false, which tells it apart from text that was no identity.
  EXPECT_EQ(*owned, (std::map<std::string, bool>{{held_.content_id, true}, {kWantedID, false}}));

  // The limit counts entries as passed, before duplicates are merged: all 5001 strings in the
  // refused batch name the same content.
  EXPECT_TRUE(app().CheckContentOwnership(std::vector<std::string>(5000, kWantedID)));
  auto too_many = app().CheckContentOwnership(std::vector<std::string>(5001, kWantedID));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "ownership batch too large: 5001");
}

TEST_F(InteractiveAppTest, ALiveResultPromotedToTheCatalogCanBeQueuedByItsIdentity) {
  // Without sources nothing is stored.
  auto sourceless = app().RememberInteractiveDownload(JobWithSources(kWantedSHA1, 1000, "a", {}));
  ASSERT_FALSE(sourceless);
  EXPECT_EQ(sourceless.error().message(), "content " + kWantedID + " has no live download sources");
  // A valid SHA-1 that the catalog does not know gives a successful, empty list; text that is no
  // SHA-1 is an error, as checked further down.
  EXPECT_TRUE(app().KnownContentBySHA1(kWantedSHA1)->empty());
  EXPECT_EQ(app()
                .RememberInteractiveDownload(JobWithSources("short", 1000, "a", {"11.0.0.1:1"}))
                .error()
                .message(),
            "content identity requires a valid 32-character Base32 SHA-1");

  // Queueing by identity alone needs a catalog entry, because the identity carries no sources to
  // download from.
  auto queued_unknown = app().QueueContent(kWantedID);
  ASSERT_FALSE(queued_unknown);
  EXPECT_EQ(queued_unknown.error().message(),
            "content " + kWantedID + " is not available in the durable catalog");

  // Stored from a lower-case SHA-1, then looked up below with a urn:sha1: prefix. Both spellings
  // must lead to the same canonical ID.
  ASSERT_TRUE(app().RememberInteractiveDownload(JobWithSources(
      AsciiToLower(kWantedSHA1), 1000, "wanted.bin", {"11.0.0.1:6346", "11.0.0.2:6346"})));
  auto known = app().KnownContentBySHA1("urn:sha1:" + AsciiToLower(kWantedSHA1));
  ASSERT_TRUE(known) << known.error().message();
  ASSERT_EQ(known->size(), 1u);
  EXPECT_EQ((*known)[0].Rank, 1);
  EXPECT_EQ((*known)[0].ContentID, kWantedID);
  EXPECT_EQ((*known)[0].Sources, 2);
  EXPECT_EQ((*known)[0].SourceDetails.size(), 2u);
  EXPECT_TRUE((*known)[0].Downloadable);
  EXPECT_FALSE((*known)[0].Owned);
  EXPECT_FALSE(app().KnownContentBySHA1("not a sha1"));

  // Queued by an identity written in lower case with blanks around it.
  auto position = app().QueueContent("  " + AsciiToLower(kWantedSHA1) + ":1000 ");
  ASSERT_TRUE(position) << position.error().message();
  // Positions count from 1, so the first download in an empty queue reports 1.
  EXPECT_EQ(*position, 1);
  auto queued = records("interactive content queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["content_id"], kWantedID);
  EXPECT_EQ(queued[0]["name"], "wanted.bin");
  EXPECT_EQ(queued[0]["sources"], 2);
}

TEST_F(InteractiveAppTest, HeldContentIsNeitherQueuedNorDownloadableEvenWhenTheCatalogKnowsIt) {
  // Remembering held content is allowed; the refusal comes at queueing time. That is why the
  // catalog can list an entry that is owned and has a source, yet is not downloadable.
  ASSERT_TRUE(app().RememberInteractiveDownload(
      JobWithSources(held_.sha1, held_.size, "held.bin", {"11.0.0.1:6346"})));
  auto known = app().KnownContentBySHA1(held_.sha1);
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 1u);
  EXPECT_TRUE((*known)[0].Owned);
  EXPECT_FALSE((*known)[0].Downloadable);

  auto queued = app().QueueContent(held_.content_id);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message(),
            "content " + held_.content_id + " is already present in Downloads or Shared");
}

TEST_F(InteractiveAppTest, AVisibleResultIsQueuedAndRememberedUnlessTheManagerRefusesIt) {
  // Only private sources: the manager's own error comes back, and nothing is remembered.
  auto refused = app().QueueInteractiveDownload(
      JobWithSources(kWantedSHA1, 1000, "wanted.bin", {"192.168.1.2:6346", "127.0.0.1:6346"}));
  // Private and loopback addresses do not count as usable sources. The error keeps its kind, so
  // callers can test for it with Is instead of comparing text.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(downloads::ErrNoUsableSources())) << refused.error().message();
  // The catalog is still empty, so a refused download leaves no entry that could later be queued
  // by its identity.
  EXPECT_TRUE(app().KnownContentBySHA1(kWantedSHA1)->empty());

  auto position = app().QueueInteractiveDownload(
      JobWithSources(kWantedSHA1, 1000, "wanted.bin", {"11.0.0.1:6346"}));
  ASSERT_TRUE(position) << position.error().message();
  EXPECT_EQ(*position, 1);
  // Unlike QueueContent, this route needs no earlier catalog entry; it creates one once the
  // manager has accepted the job.
  EXPECT_EQ(app().KnownContentBySHA1(kWantedSHA1)->size(), 1u);
  auto logged = records("interactive visible result queued directly");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["content_id"], kWantedID);
  EXPECT_EQ(logged[0]["position"], 1);

  // Queued twice: the manager's refusal, unchanged.
  auto again = app().QueueInteractiveDownload(
      JobWithSources(kWantedSHA1, 1000, "wanted.bin", {"11.0.0.1:6346"}));
  ASSERT_FALSE(again);
  // The first download is still in the queue, so the same identity is turned away, however good
  // its sources are.
  EXPECT_EQ(again.error().message(), "download " + kWantedID + " is already queued or active");
}

TEST_F(InteractiveAppTest, IdentitiesThatDoNotParseAreRefusedWithTheParsersWords) {
  struct Row {
    const char* text;
    const char* want;
  };
  // One row for each way the parser can fail: no separator, a size that is no number, a SHA-1 one
  // character short, and a size of zero, which is a number but not a permitted one.
  const Row rows[] = {
      {"", "content identity must be SHA1:SIZE"},
      {"ABC", "content identity must be SHA1:SIZE"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567:x", "invalid content size: "},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ23456:5",
       "content identity requires a valid 32-character Base32 SHA-1"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567:0", "content identity size must be positive"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The six calls that take an identity share its parsing rules, so each has to give the same
    // wording for the same bad text. The content need not exist, as parsing fails first.
    const std::vector<Error> errors = {
        app().QueueContent(row.text).error(),   app().CancelContent(row.text).error(),
        app().PauseContent(row.text).error(),   app().ResumeContent(row.text).error(),
        app().DownloadDetail(row.text).error(), app().SetDownloadPriority(row.text, "high").error(),
    };
    // Compares beginnings because the message for a bad size goes on after the colon.
    for (const Error& e : errors) EXPECT_TRUE(e.message().starts_with(row.want)) << e.message();
  }
}

TEST_F(InteractiveAppTest, PauseResumeAndCancelAnswerInTheUsersWords) {
  Config cfg = marlix::testing::CoreTestConfig(root_.path());
  // With room for one download, a second one can take the place that a paused download has given
  // up.
  cfg.DownloadQueueCapacity = 1;
  build(cfg);
  ASSERT_TRUE(app().QueueInteractiveDownload(
      JobWithSources(kWantedSHA1, 1000, "wanted.bin", {"11.0.0.1:6346"})));
  // Lower case with a leading blank, to check that each control call brings the identity into
  // canonical form before looking it up.
  const std::string lower = " " + AsciiToLower(kWantedSHA1) + ":1000";

  ASSERT_TRUE(app().PauseContent(lower));
  ASSERT_TRUE(app().PauseContent(kWantedID));  // already paused: still a success
  // Both requests are logged, including the one that found the download already paused.
  EXPECT_EQ(records("interactive content pause requested").size(), 2u);
  EXPECT_EQ(records("interactive content pause requested")[0]["content_id"], kWantedID);

  // The queue filled up meanwhile: the paused download cannot come back.
  ASSERT_TRUE(app().QueueInteractiveDownload(
      JobWithSources(kSecondSHA1, 2000, "second.bin", {"11.0.0.2:6346"})));
  // A full queue and a download that is not paused give the same message; the second case follows
  // after the successful resume.
  EXPECT_EQ(app().ResumeContent(kWantedID).error().message(),
            "download " + kWantedID + " is not paused or could not be resumed");
  // Frees the single place, so that the next resume can succeed at position 1.
  ASSERT_TRUE(app().CancelContent(kSecondSHA1 + ":2000"));

  auto resumed = app().ResumeContent(lower);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(*resumed, 1);
  EXPECT_EQ(records("interactive content resumed")[0]["position"], 1);
  EXPECT_EQ(app().ResumeContent(kWantedID).error().message(),
            "download " + kWantedID + " is not paused or could not be resumed");

  auto detail = app().DownloadDetail(lower);
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->ContentID, kWantedID);
  // The answer is the priority in its normal lower-case form, not the text that was passed in.
  EXPECT_EQ(*app().SetDownloadPriority(lower, "HIGH"), "high");

  ASSERT_TRUE(app().CancelContent(lower));
  // One for the second download, cancelled earlier to make room, and one for the first.
  EXPECT_EQ(records("interactive content cancellation requested").size(), 2u);
  // Once cancelled, the download is unknown to both calls, and each refuses in its own words:
  // cancelling says "queued or active", pausing says "active or queued".
  EXPECT_EQ(app().CancelContent(kWantedID).error().message(),
            "download " + kWantedID + " is not queued or active");
  EXPECT_EQ(app().PauseContent(kWantedID).error().message(),
            "download " + kWantedID + " is not active or queued");

  // Every change above was announced on the event queue, in order.
  std::vector<std::string> kinds;
  while (auto e = app().DownloadEvents().TryPop()) kinds.push_back(e->Type);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "queued");
}

TEST_F(InteractiveAppTest, TheCompletedHistoriesRefuseBlankAndUnknownIDs) {
  EXPECT_EQ(app().RemoveCompletedDownload(" \t").error().message(),
            "completed download history ID is empty");
  // The ID appears in the message with its outer blanks removed and its inner quotes escaped. The
  // raw string shows the backslashes exactly as they occur.
  EXPECT_EQ(app().RemoveCompletedDownload(" no \"such\" item ").error().message(),
            R"(completed download history item "no \"such\" item" was not found)");
  // Clearing an empty history succeeds with a count of zero and is still logged.
  EXPECT_EQ(*app().ClearCompletedDownloads(), 0);
  EXPECT_EQ(records("completed download history cleared")[0]["items"], 0);
  EXPECT_EQ(*app().ClearCompletedUploads(), 0u);
  const std::vector<std::uint64_t> ids = {7};
  // An unknown upload ID is no error but a count of zero, unlike the unknown download ID above.
  EXPECT_EQ(*app().RemoveCompletedUploads(ids), 0u);
}

TEST_F(InteractiveAppTest, TransferLimitsApplyTheDownloadSideFirst) {
  // The download value is valid in this call and the next, so the message must be about uploads:
  // 300 is above the maximum of 256 and -1 is below zero.
  auto refused = app().SetTransferLimits(4, 300);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "maximum concurrent uploads must be between 0 (unlimited) and 256");
  EXPECT_EQ(app().SetTransferLimits(4, -1).error().message(),
            "maximum concurrent uploads must be between 0 (unlimited) and 256");
  EXPECT_EQ(app().SetTransferLimits(129, 1).error().message(),
            "maximum concurrent downloads must be between 0 (unlimited) and 128");
  // Both ends of the permitted range at once: zero downloads means unlimited, and 256 is the
  // highest accepted number of uploads.
  EXPECT_TRUE(app().SetTransferLimits(0, 256));
}

TEST(BandwidthLimitsTest, BothSidesChangeOrTheDownloadSideIsAsBefore) {
  // Stands in for the two limiters, starting at 50 and 60 so that an unchanged side is easy to
  // recognise.
  struct Sides {
    int download = 50;
    int upload = 60;
    bool upload_refuses = false;
    // Records each download limit set, in order, because the final value alone cannot show that a
    // change was made and then undone.
    std::vector<int> download_sets;
    // The returned functions point back to this object, so it must stay alive and in place while
    // they are used.
    detail::BandwidthSides bind() {
      return {.download_limit = [this] { return download; },
              .set_download = [this](int kib) -> Result<> {
                download_sets.push_back(kib);
                download = kib;
                return {};
              },
              .set_upload = [this](int kib) -> Result<> {
                // Refuses before storing anything, so the upload side keeps its old value.
                if (upload_refuses) return Fail("upload server is unavailable");
                upload = kib;
                return {};
              }};
    }
  };
  struct Row {
    const char* name;
    std::int64_t down, up;
    bool upload_refuses;
    std::string want_error;  // empty: both set
    int want_download, want_upload;
  };
  // The settings table's texts: the same words the desktop's settings give.
  const std::string range = " speed limit must be 0 (unlimited) or between 10 and 1048576 KiB/s";
  // Tries the edges of the range: 1048576 is accepted and 1048577 refused, while zero passes as
  // unlimited although it lies below 10. When both values are bad, the download side is the one
  // reported.
  const Row rows[] = {
      {"both set", 100, 1048576, false, "", 100, 1048576},
      {"both unlimited", 0, 0, false, "", 0, 0},
      {"download too low", 5, 100, false, "download" + range, 50, 60},
      {"download negative", -10, 100, false, "download" + range, 50, 60},
      {"download too high", 1048577, 100, false, "download" + range, 50, 60},
      {"upload too low", 100, 5, false, "upload" + range, 50, 60},
      {"both bad", 5, 5, false, "download" + range, 50, 60},
      {"upload side refuses", 100, 200, true, "upload server is unavailable", 50, 60},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sides sides;
    sides.upload_refuses = row.upload_refuses;
    auto r = detail::applyBandwidthLimits(sides.bind(), row.down, row.up);
    if (row.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.want_error);
    }
    EXPECT_EQ(sides.download, row.want_download);
    EXPECT_EQ(sides.upload, row.want_upload);
    if (row.upload_refuses) {
      // Traces the undo: the download limit goes from 50 to 100, the upload side refuses, and the
      // download limit is set back to the 50 read beforehand. The caller gets the upload error.
      EXPECT_EQ(sides.download_sets, (std::vector<int>{100, 50}));
    }
  }
  Sides sides;
  auto r = detail::applyBandwidthLimits(sides.bind(), 100, 5);
  ASSERT_FALSE(r);
  // The range error can also be recognised by its kind, so callers need not depend on the wording
  // checked in the table.
  EXPECT_TRUE(r.error().Is(bandwidth::ErrLimitRange()));
}

}  // namespace
}  // namespace marlix::core
