/*
 * Checks the wanted store from outside, through its public operations and the bytes of its JSON
 * file. Tests open a store on a path in a temporary folder, change it, then compare what it
 * returns with the file or with a second store opened on the same path. Time comes from a fake
 * clock and file replacement goes through a rename hook, so the fixture can fix timestamps, count
 * and keep the written documents, and refuse writes on demand. Baselines such as the write count
 * are taken just before the step they judge, so the order of statements within a test matters.
 */
#include "downloads/wanted_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/temp_dir_testing.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "downloads/downloads_testing.h"

namespace marlix::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> shas(const std::vector<WantedSHA>& list) {
  std::vector<std::string> out;
  for (const WantedSHA& w : list) out.push_back(w.SHA1);
  return out;
}

// The rename hook captures the fixture and the store keeps a pointer to clock_, so a store must
// not outlive the test that opened it.
class WantedStoreTest : public ::testing::Test {
 protected:
  // Starts at 2026-03-04T05:00:00Z, the instant the expected document spells out. No test advances
  // the clock, so repeated Now() calls give equal times and later instants are passed in as
  // arguments.
  WantedStoreTest() : clock_(Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 4}} + 5h) {}

  // Builds a new store on the same path with each call, so a second call within a test reads back
  // what the first store wrote.
  std::unique_ptr<WantedStore> open() {
    WantedStoreOptions options;
    options.clock = &clock_;
    // With a zero unit the retries after a refused rename run without waiting.
    options.retry_pause = 0ms;
    options.rename = [this](const fs::path& from, const fs::path& to) -> Result<> {
      // Returns before the counter, so writes_ and written_ leave out refused replacements.
      if (fail_renames_) return Fail("rename refused by the test");
      ++writes_;
      // The new document has to be read before the rename, since afterwards nothing is left under
      // the source name.
      written_.push_back(testing::ReadWholeFile(from));
      std::error_code ec;
      fs::rename(from, to, ec);
      if (ec) return Fail(ec.message());
      return {};
    };
    auto store = OpenWantedStore(path().string(), options);
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  fs::path path() const { return dir_ / "data" / "wanted-downloads.json"; }

  testing::TempDir dir_;
  FakeClock clock_;
  bool fail_renames_ = false;
  int writes_ = 0;
  std::vector<std::string> written_;  // every document the store wrote, in order
};

// The attempts a written document holds for a SHA-1; nullopt when it has no such wish.
std::optional<std::uint64_t> writtenAttempts(const std::string& document, std::string_view sha1) {
  // value() returns a copy, which the loop keeps alive after the parsed document is gone. An
  // absent "attempts" counts as 0, so a wish never attempted stays distinct from a missing one.
  for (const auto& item : nlohmann::json::parse(document).value("items", nlohmann::json::array()))
    if (item.value("sha1", "") == sha1) return item.value("attempts", std::uint64_t{0});
  return std::nullopt;
}

TEST_F(WantedStoreTest, ReadsVersionsOneAndTwo) {
  // The path is trimmed before it is checked, so a single space counts as empty.
  EXPECT_EQ(OpenWantedStore(" ").error().message(), "wanted download path is empty");
  EXPECT_TRUE(open()->Snapshot().empty());
  // Opening must not create the parent folder either, not just leave the file out.
  EXPECT_FALSE(fs::exists(dir_ / "data"));

  // Version 1 has no canceled set: a "canceled" key there is ignored.
  testing::WriteWholeFile(path(),
                          R"({"version":1,"items":[{"sha1":"urn:sha1:)" + AsciiToLower(kSHA1) +
                              R"(","name":"  a  ","size":-5}],"canceled":[")" + kSHA1 + R"("]})");
  // One item covers the clean-up on loading: the lower-case URN is found under its normal form,
  // the name is trimmed, size -5 becomes 0 (unknown), and the missing times become the clock's
  // current time.
  auto v1 = open();
  auto item = v1->Lookup(kSHA1);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "a");
  EXPECT_EQ(item->Size, 0);
  EXPECT_EQ(item->AddedAt, clock_.Now());
  EXPECT_EQ(item->NextAttempt, clock_.Now());
  EXPECT_FALSE(v1->IsCanceled(kSHA1));

  // Version 2: a SHA-1 both wished and canceled is canceled only; an item without a next
  // attempt is due from when it was added; items and marks that are not SHA-1s are skipped;
  // a later item of one SHA-1 replaces an earlier one.
  testing::WriteWholeFile(path(), R"({"version":2,"unknown":true,"items":[
      {"sha1":")" + kSHA1 +
                                      R"("},
      {"sha1":")" + kSHA1b +
                                      R"(","name":"first"},
      {"sha1":")" + kSHA1b +
                                      R"(","name":"second","added_at":"2025-01-02T03:04:05+01:00",
       "last_attempt":"2025-01-03T00:00:00Z","attempts":4,"last_error":"no hits"},
      {"sha1":"nope"}, null],
    "canceled":[")" + AsciiToLower(kSHA1) +
                                      R"(", "junk", null]})");
  auto v2 = open();
  EXPECT_EQ(shas(v2->Snapshot()), std::vector<std::string>{kSHA1b});
  EXPECT_EQ(v2->CanceledSnapshot(), std::vector<std::string>{kSHA1});
  item = v2->Lookup(AsciiToLower(kSHA1b));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "second");
  // The offset is converted to UTC: 03:04:05+01:00 is 02:04:05Z.
  EXPECT_EQ(FormatRFC3339(item->AddedAt), "2025-01-02T02:04:05Z");
  // The item has a later last_attempt, yet the missing next attempt is taken from added_at.
  EXPECT_EQ(item->NextAttempt, item->AddedAt);
  EXPECT_EQ(item->Attempts, 4u);
  EXPECT_EQ(item->LastError, "no hits");
  EXPECT_EQ(writes_, 0) << "opening writes nothing back";
}

TEST_F(WantedStoreTest, BadAndUnknownVersionFilesAreMovedAside) {
  // Besides broken JSON, the texts cover an unsupported version, a missing one, a field of the
  // wrong type and an unreadable time. The version 1 text shows that "canceled" must still have
  // the right type there, although its entries are ignored.
  for (const std::string& text : std::vector<std::string>{
           R"({"version":3,"items":[]})", "not json", R"({"version":2,"items":[{"size":"big"}]})",
           R"({"version":2,"items":[{"sha1":")" + kSHA1 + R"(","added_at":"soon"}]})",
           R"({"version":1,"canceled":5})", R"({"items":[]})", "null"}) {
    testing::WriteWholeFile(path(), text);
    auto store = open();
    EXPECT_TRUE(store->Snapshot().empty()) << text;
    // The clock stands still, so each round produces the same name; the copy is removed at the end
    // of the round to leave the folder empty for the next.
    const std::string aside =
        fmt::format("wanted-downloads.json.corrupt-{}", clock_.Now().time_since_epoch().count());
    // The copy being the only entry also proves that the original name is free again.
    EXPECT_EQ(testing::FolderNames(path().parent_path()), std::vector<std::string>{aside}) << text;
    EXPECT_EQ(testing::ReadWholeFile(path().parent_path() / aside), text);
    fs::remove(path().parent_path() / aside);
  }
}

TEST_F(WantedStoreTest, WritesTheExactDocument) {
  auto store = open();
  // Cancelling and reactivating leaves the store empty but forces a write, which shows that
  // "items" is written even when empty while "canceled" is left out.
  ASSERT_TRUE(store->Cancel(kSHA1b));
  ASSERT_TRUE(store->Reactivate(kSHA1b));
  EXPECT_EQ(testing::ReadWholeFile(path()), "{\n  \"version\": 2,\n  \"items\": []\n}\n");

  // The zero time stands for the clock's time, hence added_at 05:00:00Z below; the name is stored
  // trimmed.
  ASSERT_TRUE(store->AddDownloadInput({kSHA1c, " Name <1> ", 42}, kZeroTime));
  // Added second and with a later time, yet listed first in the file: items are written in SHA-1
  // order, not by age as Snapshot returns them.
  ASSERT_TRUE(store->Add("urn:sha1:" + AsciiToLower(kSHA1), clock_.Now() + 1500ms));
  ASSERT_TRUE(
      store->RecordAttempt(kSHA1c, clock_.Now() + 1min, clock_.Now() + 6min, " timed out "));
  ASSERT_TRUE(store->Cancel(kSHA1b));
  EXPECT_EQ(testing::ReadWholeFile(path()), R"({
  "version": 2,
  "items": [
    {
      "sha1": "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
      "added_at": "2026-03-04T05:00:01.5Z",
      "last_attempt": "0001-01-01T00:00:00Z",
      "next_attempt": "2026-03-04T05:00:01.5Z",
      "attempts": 0
    },
    {
      "sha1": "CBCDEFGHIJKLMNOPQRSTUVWXYZ234567",
      "name": "Name \u003c1\u003e",
      "size": 42,
      "added_at": "2026-03-04T05:00:00Z",
      "last_attempt": "2026-03-04T05:01:00Z",
      "next_attempt": "2026-03-04T05:06:00Z",
      "attempts": 1,
      "last_error": "timed out"
    }
  ],
  "canceled": [
    "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567"
  ]
}
)");
  // Read back as written.
  auto again = open();
  EXPECT_EQ(again->Snapshot(), store->Snapshot());
  EXPECT_EQ(again->CanceledSnapshot(), store->CanceledSnapshot());
}

TEST_F(WantedStoreTest, OneExactSizePerSHA1) {
  auto store = open();
  auto added = store->AddDownloadInput({kSHA1, "", 100}, kZeroTime);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->Created);
  // Baseline for the check below that neither the refused additions nor the repeated one writes
  // the file.
  const int writes = writes_;

  auto other = store->AddDownloadInput({kSHA1, "new name", 200}, kZeroTime);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "this SHA-1 is already being resolved with a different exact size");
  // An automatic addition is refused for a conflicting size just as the user's is, with the same
  // message.
  EXPECT_EQ(store->AddAutomaticDownloadInput({kSHA1, "", 200}, kZeroTime).error().message(),
            other.error().message());
  EXPECT_EQ(store->Lookup(kSHA1)->Size, 100);
  EXPECT_EQ(store->Lookup(kSHA1)->Name, "") << "a refused addition changes nothing";

  // Size 0 (unknown) leaves the size; adding again with nothing new writes nothing.
  auto same = store->Add("urn:sha1:" + AsciiToLower(kSHA1), kZeroTime);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Created);
  EXPECT_EQ(same->Wanted.Size, 100);
  EXPECT_EQ(writes_, writes);

  EXPECT_EQ(store->AddDownloadInput({kSHA1b, "", -1}, kZeroTime).error().message(),
            "wanted download size cannot be negative");
  EXPECT_EQ(store->Add("nope", kZeroTime).error().message(),
            "SHA-1 must be a 32-character Base32 value");

  // An unknown size is filled in later, by an addition or a backfill (which never refuses).
  ASSERT_TRUE(store->Add(kSHA1b, kZeroTime));
  ASSERT_TRUE(store->Add(kSHA1c, kZeroTime));
  EXPECT_EQ(store->AddAutomaticDownloadInput({kSHA1b, "", 7}, kZeroTime)->Wanted.Size, 7);
  auto filled = store->BackfillMetadata(kSHA1c, " c.bin ", 9);
  ASSERT_TRUE(filled);
  EXPECT_TRUE(filled->Changed);
  EXPECT_EQ(filled->Wanted.Name, "c.bin");
  EXPECT_EQ(filled->Wanted.Size, 9);
  // Both values are already known, so the conflicting size 10 is ignored rather than reported as
  // an error.
  filled = store->BackfillMetadata(kSHA1c, "other", 10);
  ASSERT_TRUE(filled);
  EXPECT_FALSE(filled->Changed);
  EXPECT_EQ(filled->Wanted.Size, 9);
  // Replacing the last character gives a well-formed SHA-1 that has no wish, which is a success
  // without a change, not an error.
  EXPECT_FALSE(store->BackfillMetadata(kSHA1b.substr(0, 31) + "A", "x", 1)->Changed);
}

TEST_F(WantedStoreTest, CancelMarksAndAutomaticAdditions) {
  auto store = open();
  // A SHA-1 with no wish and no mark: canceled (true); again: false, but written again.
  EXPECT_TRUE(store->Cancel(kSHA1).value());
  const int writes = writes_;
  EXPECT_FALSE(store->Cancel(kSHA1).value());
  EXPECT_EQ(writes_, writes + 1);

  // The system never revives a canceled SHA-1.
  auto automatic = store->AddAutomatic(kSHA1, kZeroTime);
  ASSERT_TRUE(automatic);
  EXPECT_FALSE(automatic->Created);
  // The expected answer for a canceled SHA-1: all fields but SHA1 keep their defaults, so the
  // comparison also catches a leaked name, size or time.
  WantedSHA only_sha1;
  only_sha1.SHA1 = kSHA1;
  EXPECT_EQ(automatic->Wanted, only_sha1);
  EXPECT_FALSE(store->Contains(kSHA1));
  EXPECT_EQ(writes_, writes + 1);

  // The user does: the mark goes and the wish is created.
  auto user = store->AddDownloadInput({kSHA1, "mine", 0}, kZeroTime);
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->Created);
  EXPECT_FALSE(store->IsCanceled(kSHA1));

  // An automatic addition keeps a known name; the user's replaces it.
  EXPECT_EQ(store->AddAutomaticDownloadInput({kSHA1, "theirs", 0}, kZeroTime)->Wanted.Name, "mine");
  EXPECT_EQ(store->AddDownloadInput({kSHA1, "renamed", 0}, kZeroTime)->Wanted.Name, "renamed");

  // Remove leaves marks alone and writes nothing for an unknown SHA-1.
  ASSERT_TRUE(store->Cancel(kSHA1b));
  ASSERT_TRUE(store->Add(kSHA1c, kZeroTime));
  const int before_remove = writes_;
  EXPECT_FALSE(store->Remove(kSHA1b).value());
  EXPECT_EQ(writes_, before_remove);
  EXPECT_TRUE(store->IsCanceled(kSHA1b));
  EXPECT_TRUE(store->Remove(kSHA1c).value());
  EXPECT_FALSE(store->Contains(kSHA1c));

  // Cancelling a wish removes it; Reactivate clears the mark without making a wish.
  EXPECT_TRUE(store->Cancel(kSHA1).value());
  EXPECT_FALSE(store->Contains(kSHA1));
  ASSERT_TRUE(store->Reactivate(kSHA1));
  EXPECT_FALSE(store->IsCanceled(kSHA1));
  EXPECT_FALSE(store->Contains(kSHA1));
  // Only the mark of kSHA1b remains, so Reactivate cleared no other one.
  EXPECT_EQ(store->CanceledSnapshot(), std::vector<std::string>{kSHA1b});
}

TEST_F(WantedStoreTest, DueAndSnapshotOrders) {
  auto store = open();
  const Time t0 = clock_.Now();
  ASSERT_TRUE(store->Add(kSHA1c, t0));
  ASSERT_TRUE(store->Add(kSHA1, t0 + 1s));
  ASSERT_TRUE(store->Add(kSHA1b, t0));
  // kSHA1b and kSHA1c share t0, so the SHA-1 decides between them even though kSHA1c was added
  // first; kSHA1 is a second younger.
  EXPECT_EQ(shas(store->Snapshot()), (std::vector<std::string>{kSHA1b, kSHA1c, kSHA1}));
  // A new wish is first due at its added time, so kSHA1 at t0 + 1s is not yet due at t0.
  EXPECT_EQ(shas(store->Due(t0)), (std::vector<std::string>{kSHA1b, kSHA1c}));

  ASSERT_TRUE(store->RecordAttempt(kSHA1b, t0, t0 + 1min, "none"));
  // A zero next attempt leaves the wish due at once, unlike kSHA1b, which now waits a minute.
  ASSERT_TRUE(store->RecordAttempt(kSHA1c, t0, kZeroTime, ""));
  ASSERT_TRUE(store->RecordAttempt(kSHA1c.substr(0, 31) + "A", t0, t0, ""));  // no wish: nothing
  EXPECT_EQ(store->Lookup(kSHA1b)->Attempts, 1u);
  EXPECT_EQ(shas(store->Due(kZeroTime)), (std::vector<std::string>{kSHA1c}));
  // All are due by now, so the next attempt sets the order: kSHA1c at once, kSHA1 at t0 + 1s,
  // kSHA1b at t0 + 1min.
  EXPECT_EQ(shas(store->Due(t0 + 2min)), (std::vector<std::string>{kSHA1c, kSHA1, kSHA1b}));
}

// Every change but RecordAttempt is undone when its write fails, so memory and file agree.
TEST_F(WantedStoreTest, AFailedWriteRollsTheChangeBack) {
  auto store = open();
  ASSERT_TRUE(store->AddDownloadInput({kSHA1, "a", 0}, kZeroTime));
  ASSERT_TRUE(store->Cancel(kSHA1b));
  // Taken while writes still succeed; the cases below are compared with this one state of file and
  // memory.
  const std::string file = testing::ReadWholeFile(path());
  const auto snapshot = store->Snapshot();
  const auto canceled = store->CanceledSnapshot();

  fail_renames_ = true;
  struct Case {
    std::string what;
    std::function<bool()> call;  // true when the call failed
  };
  // The cases share one store and run in turn, so a change that was not undone would also spoil
  // the later ones. "cancel again" alters nothing in memory but still fails, because Cancel writes
  // regardless.
  const Case cases[] = {
      {"new wish", [&] { return !store->Add(kSHA1c, kZeroTime); }},
      {"user's wish on a mark", [&] { return !store->Add(kSHA1b, kZeroTime); }},
      {"new name",
       [&] {
         return !store->AddDownloadInput({kSHA1, "b", 0}, kZeroTime);
       }},
      {"automatic size",
       [&] {
         return !store->AddAutomaticDownloadInput({kSHA1, "", 5}, kZeroTime);
       }},
      {"new automatic wish", [&] { return !store->AddAutomatic(kSHA1c, kZeroTime); }},
      {"backfill", [&] { return !store->BackfillMetadata(kSHA1, "", 5); }},
      {"cancel a wish", [&] { return !store->Cancel(kSHA1); }},
      {"cancel again", [&] { return !store->Cancel(kSHA1b); }},
      {"remove", [&] { return !store->Remove(kSHA1); }},
      {"reactivate", [&] { return !store->Reactivate(kSHA1b); }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(store->Snapshot(), snapshot) << c.what;
    EXPECT_EQ(store->CanceledSnapshot(), canceled) << c.what;
    EXPECT_EQ(testing::ReadWholeFile(path()), file) << c.what;
  }
  auto failed = store->Remove(kSHA1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("replace wanted downloads: "))
      << failed.error().message();
  // A failed replacement must also leave no temporary file beside the real one.
  EXPECT_EQ(testing::FolderNames(path().parent_path()),
            std::vector<std::string>{"wanted-downloads.json"});

  // RecordAttempt keeps the attempt in memory and reports the write's error.
  EXPECT_FALSE(store->RecordAttempt(kSHA1, clock_.Now(), clock_.Now() + 5min, "x"));
  EXPECT_EQ(store->Lookup(kSHA1)->Attempts, 1u);
  fail_renames_ = false;
  // The next successful write carries the attempt that was so far only in memory, as the reopened
  // store then shows.
  ASSERT_TRUE(store->BackfillMetadata(kSHA1, "", 5));
  EXPECT_EQ(open()->Lookup(kSHA1)->Attempts, 1u);
}

// A failed download's wish is written together with its first attempt: a resolver pass
// that read the wish between the two would take it as never attempted, search for it at
// once and leave it with two attempts.
TEST_F(WantedStoreTest, AFailedDownloadWishesWithItsAttemptInOneWrite) {
  const std::string canceled_sha1 = "DBCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto store = open();
  const Time t0 = clock_.Now();
  ASSERT_TRUE(store->AddDownloadInput({kSHA1b, "b", 0}, t0));
  ASSERT_TRUE(store->AddDownloadInput({kSHA1c, "c", 9}, t0));
  // Gives kSHA1c one earlier attempt and makes it due at t0, so the case below must count to 2 and
  // move the next attempt on.
  ASSERT_TRUE(store->RecordAttempt(kSHA1c, t0, t0, "earlier"));
  ASSERT_TRUE(store->Cancel(canceled_sha1));

  // An hour after the setup, so that AddedAt tells a wish created now (t) from one that existed
  // before (t0).
  const Time t = t0 + 1h;
  struct Case {
    std::string what;
    DownloadInput input;
    bool created;
    std::uint64_t attempts;  // 0: no wish
    std::string name;
    std::int64_t size;
  };
  const Case cases[] = {
      {"new wish", {AsciiToLower(kSHA1), "a.bin", 100}, true, 1, "a.bin", 100},
      {"existing wish learns its size", {kSHA1b, "other", 7}, false, 1, "b", 7},
      {"existing wish attempted before", {kSHA1c, "", 0}, false, 2, "c", 9},
      {"canceled SHA-1", {canceled_sha1, "d", 1}, false, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case passes its SHA-1 in lower case, while results and written documents hold the
    // normal form.
    const std::string sha1 = NormalizeSHA1(c.input.SHA1).value();
    // Drops the writes of the setup or the previous case, so the count below belongs to this call
    // alone.
    written_.clear();
    auto added = store->AddAutomaticAttempted(c.input, t, t + 5min, " connection refused ");
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->Created, c.created);
    WantedSHA only_sha1;
    only_sha1.SHA1 = sha1;
    // For the canceled SHA-1 there is no wish to look up, so the answer must be the record holding
    // only the SHA-1.
    EXPECT_EQ(added->Wanted, store->Lookup(sha1).value_or(only_sha1));
    if (c.attempts == 0) {
      EXPECT_FALSE(store->Contains(sha1));
      EXPECT_TRUE(written_.empty());
      continue;
    }
    // Looks at each written document, not just the last, so a wish saved first without its attempt
    // would be noticed even if a second write added it.
    for (const std::string& document : written_)
      EXPECT_EQ(writtenAttempts(document, sha1), c.attempts);
    EXPECT_EQ(written_.size(), 1u);
    const WantedSHA wish = store->Lookup(sha1).value();
    EXPECT_EQ(wish.Attempts, c.attempts);
    EXPECT_EQ(wish.Name, c.name);
    EXPECT_EQ(wish.Size, c.size);
    EXPECT_EQ(wish.LastAttempt, t);
    EXPECT_EQ(wish.NextAttempt, t + 5min);
    EXPECT_EQ(wish.LastError, "connection refused");
    EXPECT_EQ(wish.AddedAt, c.created ? t : t0);
  }
  // The three wishes now wait until t + 5min, including kSHA1c, which was due since t0.
  EXPECT_TRUE(store->Due(t).empty());
  EXPECT_EQ(open()->Snapshot(), store->Snapshot());

  // A failed write takes a created wish away whole; an existing wish loses what it learned
  // but keeps the attempt, as RecordAttempt does, so it is not due again at once.
  ASSERT_TRUE(store->Remove(kSHA1));
  // A fresh SHA-1 with unknown size and no attempts, so the size that is undone and the attempt
  // that is kept can be told apart.
  const std::string existing = kSHA1b.substr(0, 31) + "A";
  ASSERT_TRUE(store->AddDownloadInput({existing, "e", 0}, t0));
  const std::string file = testing::ReadWholeFile(path());
  fail_renames_ = true;
  EXPECT_FALSE(store->AddAutomaticAttempted({kSHA1, "a.bin", 100}, t, t + 5min, "x"));
  EXPECT_FALSE(store->Contains(kSHA1));
  EXPECT_FALSE(store->AddAutomaticAttempted({existing, "", 5}, t, t + 5min, "x"));
  const WantedSHA kept = store->Lookup(existing).value();
  EXPECT_EQ(kept.Size, 0);
  EXPECT_EQ(kept.Attempts, 1u);
  EXPECT_EQ(kept.NextAttempt, t + 5min);
  // The file does not have the kept attempt, so here memory is ahead of it until a later write
  // succeeds.
  EXPECT_EQ(testing::ReadWholeFile(path()), file);
}

}  // namespace
}  // namespace marlix::downloads
