/*
 * Exercises the engine from outside: it hands over Gnutella messages as a connection would,
 * catches the QUERY HITs in a callback and then reads counters, views and captured log records.
 * The fixture writes two files with no word in common and opens an engine on them in a temporary
 * tree, so one word selects one file. A new engine has no endpoint provider, so a test that
 * expects answers must install one before it asks. Expectations about counters and logs build on
 * the steps before them in the same test, so the order of the steps matters.
 */
#include "sharing/engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/text.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query.h"
#include "sharing/detail/engine.h"
#include "sharing/library_testing.h"
#include "sharing/query_hit_testing.h"

namespace marlix::sharing {
namespace {

using nlohmann::json;
using testing::At;
using testing::Ep;
using testing::FindExtension;
using testing::FixedEndpoints;
using testing::ParseHit;
using testing::SetModified;

// SHA-1s (Base32) of the contents the fixture writes.
constexpr std::string_view kSunsetText = "sunset symphony";
constexpr std::string_view kDuneText = "dune song";
// A content no file has: the file still downloading.
const std::string kPartialSHA1 = std::string(31, 'Q') + "A";

class EngineTest : public testing::LibraryFixture {
 protected:
  // Both files must be on disk before Open, because the scan that New makes is what lists them.
  // "symphony" occurs in one name and "song" in the other, so a one-word query has exactly one
  // match.
  void SetUp() override {
    Put("share/sunset symphony.mp3", kSunsetText, At(20));
    Put("share/dune song.ogg", kDuneText, At(10));
    Open({S("share")});
  }

  // May be called again within a test to get a fresh engine on the same data directory: the
  // identity and the counters stay, while the providers and the notifier must be set again.
  void Open(const std::vector<std::string>& folders) {
    // The old engine goes before the new one opens, so two engines do not work on the same data
    // files at once.
    engine_.reset();
    EngineOptions options;
    options.clock = &clock_;
    options.library.hash_threads = 2;
    auto engine = Engine::New(dir_ / "data", folders, Logger(sink_, clock_), options);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
  }

  // Returns a copy taken from a full view (-1 lists every file), so its SearchHits is the count at
  // the time of the call. Call it again after a query to see a new count. A name that is not
  // listed fails the test and gives an empty File.
  File Listed(std::string_view name) {
    for (const File& f : engine_->Snapshot(-1).Items)
      if (f.Name == name) return f;
    ADD_FAILURE() << name << " not listed";
    return {};
  }

  // Hands `m` to the engine as coming from `peer` and returns what it sent.
  std::vector<gnutella::Message> Ask(const gnutella::Message& m,
                                     std::string_view peer = "11.0.0.1:6346") {
    std::vector<gnutella::Message> sent;
    // The engine starts no thread, so this callback has run by the time HandleQuery returns and
    // `sent` is complete. Returning success matters: search hits are counted only for an answer
    // that was sent.
    engine_->HandleQuery(peer, m, [&](const gnutella::Message& hit) -> Result<> {
      sent.push_back(hit);
      return {};
    });
    return sent;
  }

  static gnutella::Message Query(std::string_view text) {
    auto m = gnutella::NewQueryMessage(text, 3);
    EXPECT_TRUE(m) << text;
    return *m;
  }

  // Both families use port 6346. The IPv6 test relies on that, because there one hit names both
  // addresses with a single port.
  void SetEndpoints() {
    auto p = std::make_shared<FixedEndpoints>();
    p->v4 = Ep("11.0.0.3:6346");
    p->v6 = Ep("[2a0b:1a6::3]:6346");
    engine_->SetEndpointProvider(p);
  }

  // A file still downloading with one verified chunk of `chunk_end`.
  PartialFile Partial(std::string sha1, std::int64_t chunk_end = 99) const {
    // The size is 1000 and the one chunk covers bytes 0 to `chunk_end` inclusive, with a SHA-256
    // text that is merely not empty. Ends up to 999 therefore count as verified; 1000 lies outside
    // the file.
    return PartialFile{(dir_ / "downloads" / ".marlix-x.part").string(),
                       "still coming.bin",
                       std::move(sha1),
                       1000,
                       100,
                       {{0, 0, chunk_end, "ab12"}}};
  }

  void OfferPartial(PartialFile pf) {
    // The provider owns a copy of `pf` and knows that one SHA-1 only. Each call replaces the
    // provider set before, so a test can change what is on offer halfway.
    engine_->SetPartialFileProvider([pf](std::string_view sha1) -> std::optional<PartialFile> {
      if (sha1 == pf.SHA1) return pf;
      return std::nullopt;
    });
  }

  std::vector<json> Records(std::string_view msg) const {
    return marlix::testing::LogRecords(*sink_, msg);
  }

  // The engine keeps a pointer to this clock, so the clock must stay declared before engine_:
  // members are destroyed in reverse order, which ends the engine first.
  FakeClock clock_;
  // Every engine that Open makes logs to this one sink. Records pile up over the whole test unless
  // it is cleared, so counts of records are totals.
  std::shared_ptr<CaptureLogSink> sink_ = std::make_shared<CaptureLogSink>();
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, AnswersAMatchingQueryAndCountsIt) {
  SetEndpoints();
  const gnutella::Message q = Query("symphony");
  const auto sent = Ask(q);
  ASSERT_EQ(sent.size(), 1u);
  const auto hit = ParseHit(sent[0].Payload);
  ASSERT_EQ(hit.records.size(), 1u);
  EXPECT_EQ(hit.records[0].name, "sunset symphony.mp3");
  EXPECT_EQ(hit.ipv4, "11.0.0.3");
  EXPECT_EQ(hit.port, 6346);
  // Gnutella nodes pass a hit back along the path of its query by this ID, so the answer has to
  // carry the ID of the query unchanged.
  EXPECT_EQ(sent[0].Header.ID, q.Header.ID);
  EXPECT_EQ(Listed("sunset symphony.mp3").SearchHits, 1u);
  EXPECT_EQ(Listed("dune song.ogg").SearchHits, 0u);

  const auto logged = Records("local shared QUERY HIT sent");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["peer"], "11.0.0.1:6346");
  EXPECT_EQ(logged[0]["results"], 1);
  EXPECT_EQ(logged[0]["partial_results"], 0);
  // The log names a query by the first 4 of its ID bytes, which makes 8 hex digits.
  EXPECT_EQ(logged[0]["query_id"], EncodeHex(ByteView(q.Header.ID.data(), 4))) << logged[0].dump();
  EXPECT_EQ(logged[0]["query_hops"], q.Header.Hops);
  EXPECT_EQ(logged[0]["hit_ttl"], sent[0].Header.TTL) << "the TTL the hit left with";
}

TEST_F(EngineTest, IgnoresWhatIsNotAnAnswerableQuery) {
  // With an address set, a missing answer can only come from the message itself and not from a
  // node that has nothing to answer with.
  SetEndpoints();
  gnutella::Message ping = Query("symphony");
  ping.Header.Type = gnutella::kTypePing;
  gnutella::Message hit = Query("symphony");
  hit.Header.Type = gnutella::kTypeQueryHit;
  gnutella::Message broken = Query("symphony");
  broken.Payload = {0, 0, 's', 'y', 'm'};  // no terminator
  // The length agrees with the 5 payload bytes, so the missing terminator is the only thing wrong
  // with this message.
  broken.Header.Length = 5;
  for (const gnutella::Message& m : {ping, hit, broken, Query("nothing matches")}) {
    EXPECT_TRUE(Ask(m).empty());
  }
  // The sink has not been cleared since the engine was opened, so this also requires that a normal
  // start-up scan logs nothing.
  EXPECT_TRUE(sink_->Lines().empty());
  EXPECT_EQ(Listed("sunset symphony.mp3").SearchHits, 0u);

  // Without a send callback nothing is matched at all.
  engine_->HandleQuery("11.0.0.1:6346", Query("symphony"), nullptr);
  EXPECT_EQ(Listed("sunset symphony.mp3").SearchHits, 0u);
}

TEST_F(EngineTest, WorkOfOneQueryIsBounded) {
  SetEndpoints();
  // Every word occurs in the name, but a query of more than 16 words is not answered.
  Put("share/" + std::string("aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll mmm nnn ooo ppp "
                             "qqq.txt"),
      "many words", At(30));
  ASSERT_TRUE(engine_->Rescan());
  // These are 16 words, the most that is answered. The next query adds "qqq" as the 17th; the file
  // name holds that word too, so only the limit can explain the missing answer.
  EXPECT_EQ(Ask(Query("aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll mmm nnn ooo ppp")).size(),
            1u);
  EXPECT_TRUE(
      Ask(Query("aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll mmm nnn ooo ppp qqq")).empty());

  // Of many URNs only the first 8 are looked up.
  const std::string sunset = Listed("sunset symphony.mp3").SHA1;
  auto urns = [&](int filler) {
    // The payload is two leading bytes, the search text with its zero terminator, then the URNs
    // with 0x1C between them. The text is a lone backslash, so the match has to come from a URN.
    Bytes payload = {0x60, 0, '\\', 0};
    for (int i = 0; i < filler; ++i) {
      // 31 letters and one that varies make the 32 Base32 characters of a SHA-1, so the fillers
      // are well-formed and take up places in the lookup without matching a shared file.
      const std::string urn = "urn:sha1:" + std::string(31, 'B') + char('A' + i % 26);
      payload.insert(payload.end(), urn.begin(), urn.end());
      payload.push_back(0x1C);
    }
    const std::string urn = "urn:sha1:" + sunset;
    payload.insert(payload.end(), urn.begin(), urn.end());
    return gnutella::MakeMessage(gnutella::NewMessageID().value(), gnutella::kTypeQuery, 1, 0,
                                 std::move(payload));
  };
  // With 7 fillers the real URN is the 8th and is still looked up; with 8 it is the 9th and is
  // passed over.
  EXPECT_EQ(Ask(urns(7)).size(), 1u);
  EXPECT_TRUE(Ask(urns(8)).empty());
}

// Answering with the routing keys the other consumers of the message share gives the answer
// the engine's own parse gives, and leaves those keys as they were (the URN cap included).
TEST_F(EngineTest, SharedRoutingKeysGiveTheSameAnswers) {
  SetEndpoints();
  OfferPartial(Partial(kPartialSHA1));
  const std::string sunset = Listed("sunset symphony.mp3").SHA1;
  // Like the builder in the test above, but the search text and the last URN can be chosen.
  // `filler` must not exceed 26, because the last letter runs from A without wrapping and would
  // leave the Base32 alphabet after Z.
  auto withURNs = [&](std::string_view criteria, int filler, std::string_view last) {
    Bytes payload = {0x60, 0};
    payload.insert(payload.end(), criteria.begin(), criteria.end());
    payload.push_back(0);
    for (int i = 0; i < filler; ++i) {
      const std::string urn = "urn:sha1:" + std::string(31, 'B') + char('A' + i);
      payload.insert(payload.end(), urn.begin(), urn.end());
      payload.push_back(0x1C);
    }
    const std::string urn = "urn:sha1:" + std::string(last);
    payload.insert(payload.end(), urn.begin(), urn.end());
    return gnutella::MakeMessage(gnutella::NewMessageID().value(), gnutella::kTypeQuery, 1, 0,
                                 std::move(payload));
  };
  gnutella::Message broken = Query("symphony");
  broken.Payload = {0, 0, 's', 'y', 'm'};
  broken.Header.Length = 5;
  gnutella::Message hit = Query("symphony");
  hit.Header.Type = gnutella::kTypeQueryHit;
  const gnutella::Message cases[] = {
      Query("symphony"),
      Query("song"),
      Query("nothing matches"),
      Query("aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll mmm nnn ooo ppp qqq"),
      Query("urn:sha1:" + kPartialSHA1),
      Query("urn:sha1:" + sunset),
      withURNs("\\", 7, sunset),
      withURNs("\\", 8, sunset),
      withURNs("\\", 9, kPartialSHA1),
      withURNs("dune", 3, sunset),
      *gnutella::NewWhatsNewQueryMessage(),
      broken,
      hit,
  };
  // Guards the comparison in the loop, which two empty lists would also pass: the 13 cases must
  // yield 7 hits between them.
  std::size_t answered = 0;
  for (const gnutella::Message& m : cases) {
    SCOPED_TRACE(Quote(AsText(m.Payload)));
    const std::vector<gnutella::Message> plain = Ask(m);
    answered += plain.size();
    std::vector<gnutella::Message> shared;
    // The keys are a view into the payload of `m`, so the message must outlive them; the `cases`
    // array sees to that.
    const gnutella::LazyQueryRouting keys(m.Payload);
    (void)keys.Get();  // as when another consumer asked first
    engine_->HandleQuery("11.0.0.1:6346", m, keys, [&](const gnutella::Message& h) -> Result<> {
      shared.push_back(h);
      return {};
    });
    EXPECT_EQ(shared, plain);
    // A fresh parse shows what the keys held before the engine used them. Were the engine to cut
    // the shared URN list down to 8 in place, the cases with 8 and 9 fillers would differ here.
    // For the broken query neither side has a value and there is nothing more to compare.
    const Result<gnutella::QueryRouting> own = gnutella::ParseQueryRouting(m.Payload);
    ASSERT_EQ(keys.Get().has_value(), own.has_value());
    if (own) {
      EXPECT_EQ(*keys.Get(), *own);
    }
  }
  // Words, exact hashes, the URN cap on both sides of it and the partial file all answered.
  EXPECT_EQ(answered, 7u);
}

TEST_F(EngineTest, PartialResultsOnlyForExactSHA1Queries) {
  SetEndpoints();
  const std::string sunset = Listed("sunset symphony.mp3").SHA1;
  OfferPartial(Partial(kPartialSHA1));

  // An exact-SHA-1 query for the file still downloading gets it, index all ones.
  auto sent = Ask(Query("urn:sha1:" + kPartialSHA1));
  ASSERT_EQ(sent.size(), 1u);
  auto hit = ParseHit(sent[0].Payload);
  ASSERT_EQ(hit.records.size(), 1u);
  EXPECT_EQ(hit.records[0].index, kPartialFileIndex);
  EXPECT_EQ(hit.records[0].name, "still coming.bin");
  EXPECT_EQ(hit.records[0].size, 1000u);
  auto logged = Records("local shared QUERY HIT sent");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["partial_results"], 1);
  // Only the partial result: no search hit counted anywhere.
  EXPECT_EQ(Listed("sunset symphony.mp3").SearchHits, 0u);
  EXPECT_EQ(Listed("dune song.ogg").SearchHits, 0u);

  // Words never get a partial result, even with the URN beside them.
  EXPECT_TRUE(Ask(Query("still coming")).empty());
  {
    Bytes payload = {0x60, 0, 's', 't', 'i', 'l', 'l', 0};
    const std::string urn = "urn:sha1:" + kPartialSHA1;
    payload.insert(payload.end(), urn.begin(), urn.end());
    EXPECT_TRUE(Ask(gnutella::MakeMessage(gnutella::NewMessageID().value(), gnutella::kTypeQuery, 1,
                                          0, std::move(payload)))
                    .empty());
  }

  // Content both listed and still downloading: only the library's file.
  OfferPartial(Partial(sunset));
  sent = Ask(Query("urn:sha1:" + sunset));
  ASSERT_EQ(sent.size(), 1u);
  hit = ParseHit(sent[0].Payload);
  ASSERT_EQ(hit.records.size(), 1u);
  EXPECT_EQ(hit.records[0].name, "sunset symphony.mp3");

  // A chunk that ends one past the last byte is not verified content.
  OfferPartial(Partial(kPartialSHA1, 1000));
  // A file of 1000 bytes ends at byte 999, so a chunk that ends at 1000 fails End < Size. It is
  // the only chunk, and the file is not offered at all.
  EXPECT_TRUE(Ask(Query("urn:sha1:" + kPartialSHA1)).empty());
}

TEST_F(EngineTest, NoPartialResultWhenTheLibraryGaveTen) {
  SetEndpoints();
  // Twelve copies of one content: the library fills the ten places by itself.
  for (int i = 0; i < 12; ++i) Put("share/copy" + std::to_string(i) + ".bin", "same", At(40 + i));
  ASSERT_TRUE(engine_->Rescan());
  const std::string same = Listed("copy0.bin").SHA1;
  int asked = 0;
  // Would offer a file for whatever SHA-1 it is asked about, so only the full library result keeps
  // it out. `asked` must stay 0: the engine does not even consult the provider.
  engine_->SetPartialFileProvider([&](std::string_view) -> std::optional<PartialFile> {
    ++asked;
    return Partial(kPartialSHA1);
  });
  const auto sent = Ask(Query("urn:sha1:" + same));
  ASSERT_EQ(sent.size(), 1u);
  // 10 is kMaxQueryResults; two of the twelve copies are left out.
  EXPECT_EQ(ParseHit(sent[0].Payload).records.size(), 10u);
  EXPECT_EQ(asked, 0);
}

TEST_F(EngineTest, WhatsNewIsAnsweredButNotCounted) {
  SetEndpoints();
  auto q = gnutella::NewWhatsNewQueryMessage();
  ASSERT_TRUE(q);
  const auto sent = Ask(*q);
  ASSERT_EQ(sent.size(), 1u);
  // Both shared files are in the answer, although the query names neither, and still both counters
  // below stay at 0.
  EXPECT_EQ(ParseHit(sent[0].Payload).records.size(), 2u);
  EXPECT_EQ(Listed("sunset symphony.mp3").SearchHits, 0u);
  EXPECT_EQ(Listed("dune song.ogg").SearchHits, 0u);
}

// A node that knows no address to answer with sends nothing and counts nothing (a file's
// search hits are answers that left), and says once why; the first answer ends that spell.
TEST_F(EngineTest, WithoutAnEndpointQueriesAreNeitherAnsweredNorCounted) {
  EXPECT_TRUE(Ask(Query("symphony")).empty());
  // With neither address filled in, this is a provider that exists but knows no endpoint. The
  // query before had no provider at all; the two unanswered queries belong to one spell and give
  // one log record.
  auto none = std::make_shared<FixedEndpoints>();
  engine_->SetEndpointProvider(none);
  EXPECT_TRUE(Ask(Query("symphony")).empty());
  EXPECT_EQ(Listed("sunset symphony.mp3").SearchHits, 0u);
  auto told = Records("not answering searches");
  ASSERT_EQ(told.size(), 1u) << "said once per spell";
  EXPECT_EQ(told[0]["reason"], kNotAnsweringDescription);

  // The same query arriving over a second connection counts once.
  const gnutella::Message q = Query("song");
  SetEndpoints();
  EXPECT_EQ(Ask(q).size(), 1u);
  // The same message with the same ID, now from another peer. Both connections get their answer,
  // but the file's count stays at 1.
  EXPECT_EQ(Ask(q, "11.0.0.9:6346").size(), 1u);
  EXPECT_EQ(Listed("dune song.ogg").SearchHits, 1u);

  // Without an address again: a new spell is told again.
  engine_->SetEndpointProvider(none);
  // The answers to `q` ended the first spell, so this query begins a second one. The sink still
  // holds the first record, hence the total of 2.
  EXPECT_TRUE(Ask(Query("symphony")).empty());
  EXPECT_EQ(Records("not answering searches").size(), 2u);
}

TEST_F(EngineTest, LeafOnIPv6GetsTheIPv6Route) {
  SetEndpoints();
  const auto sent = Ask(Query("symphony"), "leaf:[2a0b:1a6::2]:51000");
  ASSERT_EQ(sent.size(), 1u);
  const auto hit = ParseHit(sent[0].Payload);
  const auto* six = FindExtension(hit, "6");
  ASSERT_NE(six, nullptr);
  // 16 bytes are a bare IPv6 address with no room for a port, so the port field of the hit has to
  // serve for both addresses.
  EXPECT_EQ(six->Data.size(), 16u);
  EXPECT_EQ(hit.ipv4, "11.0.0.3") << "the IPv4 endpoint shares the port";
  const auto logged = Records("local shared QUERY HIT sent");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["peer"], "leaf:[2a0b:1a6::2]:51000");

  // An IPv4 leaf gets no "6".
  const auto v4 = Ask(Query("symphony"), "leaf:11.0.0.2:6346");
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(FindExtension(ParseHit(v4[0].Payload), "6"), nullptr);
}

TEST_F(EngineTest, FailedSendIsOnlyLogged) {
  SetEndpoints();
  engine_->HandleQuery("11.0.0.1:6346", Query("symphony"),
                       [](const gnutella::Message&) -> Result<> { return Fail("link closed"); });
  // HandleQuery returns nothing, so a failed send shows only in what is absent: neither the "sent"
  // record nor the search hit may appear before the callback reports success.
  EXPECT_TRUE(Records("local shared QUERY HIT sent").empty());
  EXPECT_EQ(Listed("sunset symphony.mp3").SearchHits, 0u) << "no answer left";
}

TEST_F(EngineTest, HasContent) {
  const File sunset = Listed("sunset symphony.mp3");
  EXPECT_TRUE(engine_->HasContent(sunset.SHA1, sunset.Size));
  // The SHA-1 is compared without regard to letter case or surrounding spaces.
  EXPECT_TRUE(engine_->HasContent(" " + ToLower(sunset.SHA1) + " ", sunset.Size));
  EXPECT_FALSE(engine_->HasContent(sunset.SHA1, 0));
  EXPECT_FALSE(engine_->HasContent(sunset.SHA1, sunset.Size + 1));
  EXPECT_FALSE(engine_->HasContent(kPartialSHA1, sunset.Size));

  // Touched by one nanosecond: no longer the content that was hashed...
  SetModified(sunset.Path, At(20, 1));
  EXPECT_FALSE(engine_->HasContent(sunset.SHA1, sunset.Size));
  // ... unless another listed copy is unchanged.
  SetModified(sunset.Path, At(20));
  Put("share/older copy.mp3", kSunsetText, At(5));
  ASSERT_TRUE(engine_->Rescan());
  // The rescan has just listed this file with time At(20), so the touch makes its record stale
  // again and leaves the older copy as the one that matches. Another rescan here would record the
  // new time and defeat the check.
  SetModified(sunset.Path, At(20, 1));
  EXPECT_TRUE(engine_->HasContent(sunset.SHA1, sunset.Size));
}

TEST_F(EngineTest, NotifierRunsWhenTheSharedSetChanged) {
  int notified = 0;
  engine_->SetQRPNotifier([&] { ++notified; });
  ASSERT_TRUE(engine_->Rescan());
  // Nothing on disk has changed since the engine was opened. The notifier follows every rescan and
  // does not wait for a difference. Installing it did not run it either, or the count would be 2.
  EXPECT_EQ(notified, 1);
  engine_->NotifyPartialAvailability();
  EXPECT_EQ(notified, 2);

  // A completed download is shared at once.
  const auto done = Put("share/done.bin", "done", At(50));
  const File dune = Listed("dune song.ogg");
  auto sha1 = hashFileSHA1(done);
  ASSERT_TRUE(sha1);
  // "done" has 4 bytes, so a size of 4 is accepted here and 5 is refused below. No rescan comes
  // between this call and the HasContent check, so the file must be listed by the call itself.
  ASSERT_TRUE(engine_->AddCompletedDownload(S("share"), done.string(), *sha1, 4));
  EXPECT_EQ(notified, 3);
  EXPECT_TRUE(engine_->HasContent(*sha1, 4));
  // One that fails changes nothing and notifies nobody.
  EXPECT_FALSE(engine_->AddCompletedDownload(S("share"), done.string(), *sha1, 5));
  EXPECT_EQ(notified, 3);

  // A rescan that cannot save its cache still notifies, and reports the failure.
  std::filesystem::remove(CachePath());
  // A directory with an entry in it takes the place of the cache file. A file cannot be written or
  // renamed over it, so saving fails while the scan of the shared folder still works.
  std::filesystem::create_directories(CachePath() / "blocked");
  EXPECT_FALSE(engine_->Rescan());
  EXPECT_EQ(notified, 4);
  // SetFolders ends in the same rescan, so it reports the same failure to save and still notifies,
  // which makes 5.
  EXPECT_FALSE(engine_->SetFolders(std::vector<std::string>{S("share")}));
  EXPECT_EQ(notified, 5);
  (void)dune;
}

TEST_F(EngineTest, TokenSetAddsVerifiedPartialFilesOnce) {
  const std::string kListedToken(32, 'S');
  const std::vector<std::string> library = {"sunset symphony.mp3",
                                            "urn:sha1:" + ToLower(kListedToken)};
  auto list = [&](std::vector<PartialFile> files) -> PartialFileListProvider {
    return [files] { return files; };
  };
  // A null provider is allowed and leaves the library's tokens as they are.
  EXPECT_EQ(detail::qrpTokenSet(library, nullptr), library);
  // The library's own token, in another letter case, is not added again.
  EXPECT_EQ(detail::qrpTokenSet(library, list({Partial(kListedToken)})), library);
  // Of these three files one gives a token. The second has a chunk that ends past its last byte,
  // and the third is the first one again, in lower case and with spaces around it. The new token
  // comes after the library's, in lower case.
  auto tokens =
      detail::qrpTokenSet(library, list({Partial(kPartialSHA1), Partial(std::string(32, 'Z'), 1000),
                                         Partial(" " + ToLower(kPartialSHA1) + " ")}));
  std::vector<std::string> want = library;
  want.push_back("urn:sha1:" + ToLower(kPartialSHA1));
  EXPECT_EQ(tokens, want);

  // The engine's table holds them.
  engine_->SetPartialFileListProvider(list({Partial(kPartialSHA1)}));
  auto qrp = engine_->LeafQRP();
  ASSERT_TRUE(qrp);
  // One RESET and at least one PATCH.
  EXPECT_GE(qrp->size(), 2u);
  auto with = engine_->InterUPPresence(8192);
  // Takes the provider away again, so the two bitmaps can differ only by the token of the partial
  // file.
  engine_->SetPartialFileListProvider(nullptr);
  auto without = engine_->InterUPPresence(8192);
  ASSERT_TRUE(with && without);
  EXPECT_NE(*with, *without);
  EXPECT_FALSE(engine_->InterUPPresence(0));
}

TEST_F(EngineTest, SettingsAndPages) {
  for (int ok : {0, 1, 256}) EXPECT_TRUE(engine_->SetMaxConcurrentUploads(ok)) << ok;
  for (int bad : {-1, 257}) {
    auto r = engine_->SetMaxConcurrentUploads(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              "maximum concurrent uploads must be between 0 (unlimited) and 256");
  }
  ASSERT_TRUE(engine_->SetUploadSpeedLimitKiB(64));
  EXPECT_EQ(engine_->UploadSpeedLimitKiB(), 64);

  // Page arguments are corrected and not refused: offset -5 becomes 0 and limit 0 becomes 250.
  // Further down, 5000 becomes 1000, and offset 1 leaves one of the two files.
  auto page = engine_->FolderPage(S("share"), -5, 0);
  EXPECT_EQ(page.Offset, 0);
  EXPECT_EQ(page.Limit, 250);
  EXPECT_EQ(page.Total, 2);
  EXPECT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Folder, S("share"));
  page = engine_->FolderPage(S("share"), 1, 5000);
  EXPECT_EQ(page.Limit, 1000);
  EXPECT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(engine_->FolderPage(S("share"), 0, 7).Limit, 7);

  auto renamed = engine_->SetNickname("  Sharer  ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Nickname, "Sharer");
  EXPECT_EQ(engine_->Identity().Nickname, "Sharer");
  // A refused name must leave the identity in use as it was, which the next line checks.
  EXPECT_FALSE(engine_->SetNickname("<bad>"));
  EXPECT_EQ(engine_->Identity().Nickname, "Sharer");
}

TEST_F(EngineTest, ViewsAndTheirWording) {
  // Needed for the wording below: with files shared but no address to answer with, the status
  // would not be "Sharing".
  SetEndpoints();
  auto full = engine_->Snapshot(1);
  EXPECT_TRUE(full.Enabled);
  EXPECT_EQ(full.Files, 2);
  // The limit cuts only the list of items; Files above still counts both.
  EXPECT_EQ(full.Items.size(), 1u);
  EXPECT_EQ(full.Folders, std::vector<std::string>{S("share")});
  ASSERT_EQ(full.FolderSummaries.size(), 1u);
  EXPECT_EQ(full.Status, "Sharing");
  EXPECT_EQ(full.Description,
            "2 files are indexed, searchable and available through the Gnutella HTTP transfer "
            "route.");
  EXPECT_EQ(engine_->Snapshot(-1).Items.size(), 2u);
  auto summary = engine_->Summary();
  EXPECT_TRUE(summary.Enabled);
  EXPECT_EQ(summary.Files, 2);
  EXPECT_TRUE(summary.Items.empty());
  EXPECT_TRUE(summary.Folders.empty());

  JsonWriter w;
  WriteSnapshotJson(w, full);
  const json j = json::parse(w.str());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; the writer's order is checked on the text.
  EXPECT_LT(w.str().find("\"enabled\""), w.str().find("\"files\""));
  EXPECT_LT(w.str().find("\"uploads\""), w.str().find("\"last_scan\""));
  EXPECT_LT(w.str().find("\"status\""), w.str().find("\"description\""));
  EXPECT_EQ(j["identity"]["node_id"], engine_->Identity().NodeID);
  EXPECT_EQ(j["folder_summaries"][0]["files"], 2);
  EXPECT_EQ(j["answering"], true);
  // The number of top-level members in the JSON. It has to change together with the writer when a
  // member is added or removed.
  EXPECT_EQ(keys.size(), 12u);

  // One file: the same plural wording.
  std::filesystem::remove(dir_ / "share" / "dune song.ogg");
  ASSERT_TRUE(engine_->Rescan());
  EXPECT_EQ(engine_->Summary().Description,
            "1 files are indexed, searchable and available through the Gnutella HTTP transfer "
            "route.");

  std::filesystem::remove(dir_ / "share" / "sunset symphony.mp3");
  ASSERT_TRUE(engine_->Rescan());
  EXPECT_EQ(engine_->Summary().Status, "No files");
  EXPECT_EQ(engine_->Summary().Description,
            "Shared folders are configured, but no eligible files are currently indexed.");

  // With no folder at all, sharing counts as switched off. This differs from the step before,
  // where a folder was configured but had no files in it.
  ASSERT_TRUE(engine_->SetFolders({}));
  EXPECT_FALSE(engine_->Summary().Enabled);
  EXPECT_EQ(engine_->Summary().Status, "Ready");
  EXPECT_EQ(engine_->Summary().Description,
            "Choose a shared folder to advertise files to Gnutella.");
}

// Shared files are not called searchable while no answer could name an address: the view
// says why and what to do, until an address of either family is known.
TEST_F(EngineTest, TheViewSaysWhenNoSearchCanBeAnswered) {
  auto provider = std::make_shared<FixedEndpoints>();
  struct Case {
    std::string_view name;
    bool set_provider;
    std::optional<net::Endpoint> v4, v6;
    bool answering;
  };
  const Case cases[] = {
      {"no provider", false, std::nullopt, std::nullopt, false},
      {"no address known", true, std::nullopt, std::nullopt, false},
      {"an IPv4 address", true, Ep("11.0.0.3:6346"), std::nullopt, true},
      {"an IPv6 address", true, std::nullopt, Ep("[2a0b:1a6::3]:6346"), true},
      {"port 0 is no address", true, Ep("11.0.0.3:0"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, so that the first one really has no provider and none inherits
    // the provider of the case before.
    Open({S("share")});
    provider->v4 = c.v4;
    provider->v6 = c.v6;
    if (c.set_provider) engine_->SetEndpointProvider(provider);
    for (const sharing::Snapshot& s : {engine_->Snapshot(0), engine_->Summary()}) {
      EXPECT_EQ(s.Answering, c.answering);
      EXPECT_EQ(s.Status, c.answering ? "Sharing" : kStatusNotAnswering);
      if (!c.answering) {
        EXPECT_EQ(s.Description, kNotAnsweringDescription);
      }
    }
  }
  // Without files there is nothing to answer with anyway: the usual words.
  Open({});
  // This engine has no endpoint provider either, so the status shows that an empty shared set
  // takes precedence over a missing address.
  EXPECT_EQ(engine_->Summary().Status, "Ready");
}

TEST_F(EngineTest, ConstructionWarnsAboutUnreadableFilesAndGoesOn) {
  // The engine from SetUp must be gone before its files are overwritten, so that it cannot write
  // its own data over them.
  engine_.reset();
  std::filesystem::create_directories(dir_ / "data");
  for (std::string_view name : {"shared-stats.json", "upload-priorities.json"}) {
    std::ofstream(dir_ / "data" / name) << "{not json";
  }
  // Drops what the first engine logged, so the warnings collected below come from the second start
  // alone.
  sink_->Clear();
  Open({S("share")});
  std::vector<std::string> warned;
  for (const json& j : marlix::testing::LogRecords(*sink_)) {
    if (j.value("level", "") == "WARN") warned.push_back(j.value("msg", ""));
  }
  // The whole list is compared, so a further warning or another order would fail as well: the
  // counters are opened before the upload priorities.
  EXPECT_EQ(warned,
            (std::vector<std::string>{
                "unreadable shared-file statistics moved aside; starting with empty counters",
                "unreadable upload priorities moved aside; every upload at normal priority"}));
  // The counters work and replace the unreadable file.
  SetEndpoints();
  ASSERT_EQ(Ask(Query("symphony")).size(), 1u);
  EXPECT_EQ(Listed("sunset symphony.mp3").SearchHits, 1u);
  // The answered query changed the counters, so this writes them at once. The next line opens the
  // file on its own to show that it can be read again.
  ASSERT_TRUE(engine_->FlushStats());
  EXPECT_TRUE(StatsStore::OpenStatsStore(dir_ / "data" / "shared-stats.json"));

  // The identity persists across engines.
  const std::string id = engine_->Identity().NodeID;
  // Destroys the first engine and opens another on the same data directory, so an equal node ID
  // must have come from the stored identity.
  Open({S("share")});
  EXPECT_EQ(engine_->Identity().NodeID, id);
}

}  // namespace
}  // namespace marlix::sharing
