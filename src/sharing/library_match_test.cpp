/*
 * Puts files with chosen modification times into folders on disk, scans them, and compares what
 * the library's queries, look-ups and views return with expected names, counts and bytes. The list
 * runs newest first, so those times fix the order of results and the index numbers. Several tests
 * delete or touch files after the scan: the list stays as scanned, which separates the calls that
 * re-check the disk from those that report the list as it is. The closing tests run readers
 * against concurrent installs and pin the JSON form of one file.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "base/json_writer.h"
#include "base/text.h"
#include "gnutella/query.h"
#include "gnutella/query_routing.h"
#include "sharing/library.h"
#include "sharing/library_testing.h"
#include "sharing/metadata_testing.h"

namespace marlix::sharing {
namespace {

using namespace sharing::testing;

using MatchTest = LibraryFixture;

gnutella::QueryRouting words(std::vector<std::string> w, std::vector<std::string> urns = {}) {
  gnutella::QueryRouting k;
  k.Words = std::move(w);
  k.URNs = std::move(urns);
  return k;
}

// The artist occurs only in the LIST chunk, never in a file name, so a match on it proves that
// metadata values reach the search index.
std::string wavBytes() {
  const Bytes wav =
      Wav({RiffChunk("fmt ", WavFmt(44100, 176400)),
           RiffChunk("LIST", WavInfo({{"IART", "Quiet Riot"}})), RiffChunk("data", Bytes(64, 0))});
  return std::string(wav.begin(), wav.end());
}

TEST_F(MatchTest, WordsAreSubstringsOfNamesAndMetadataValues) {
  Put("m/Glove Story.mp3", "g", At(3));
  Put("m/live.wav", wavBytes(), At(2));
  Put("m/Other.txt", "o", At(1));
  auto lib = Scanned({S("m")});

  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  // All words must occur in the text of one file. With "love" and "mp3", the longer "love" is
  // searched through the whole index and "mp3" is checked only in the entry it hits; "love" and
  // "flac" fail at that second check.
  const Case cases[] = {
      {{"love"}, {"Glove Story.mp3"}},
      {{"love", "mp3"}, {"Glove Story.mp3"}},
      {{"love", "flac"}, {}},
      {{"GLOVE"}, {"Glove Story.mp3"}},  // words are lower-cased too
      {{"kbps"}, {"live.wav"}},          // technical values are searchable
      {{"riot"}, {"live.wav"}},          // an artist stored only in the tags
      {{"e story"}, {"Glove Story.mp3"}},
      {{"o"}, {"Glove Story.mp3", "live.wav", "Other.txt"}},
      {{""}, {"Glove Story.mp3", "live.wav", "Other.txt"}},  // an empty word occurs everywhere
      {{"mp3 live"}, {}},
      {{std::string("mp3\0live", 8)}, {}},  // never across two files' texts
  };
  for (const Case& c : cases)
    EXPECT_EQ(Names(lib->MatchRouting(words(c.words), 10)), c.want)
        << ::testing::PrintToString(c.words);

  // No words and no URNs select nothing, unlike the single empty word above, which selects every
  // file.
  EXPECT_TRUE(lib->MatchRouting(words({}), 10).empty());
  EXPECT_TRUE(lib->MatchRouting(words({"o"}), 0).empty());
  EXPECT_EQ(lib->MatchRouting(words({"o"}), 2).size(), 2u);
}

TEST_F(MatchTest, URNsMatchTheirFileWhateverTheWords) {
  // Equal contents give a.txt and its copy the same SHA-1, so one URN leads to both through the
  // chain of same-digest positions. The times place them at positions 0 and 2, with b.txt between
  // them at 1.
  Put("m/a.txt", "abc", At(3));
  Put("m/b.txt", "hello\n", At(2));
  Put("n/copy of a.txt", "abc", At(1));
  auto lib = Scanned({S("m"), S("n")});
  const std::string abc = "urn:sha1:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5";

  struct Case {
    std::vector<std::string> words, urns;
    std::vector<std::string> want;
  };
  // With "b.txt" and the URN, the URN positions are 0 and 2 and the word match is 1: position 0 is
  // taken before it, 1 next, and 2 by the loop after the word search. With "txt", position 0
  // matches both ways and is counted once. The bitprint URN fails the length and prefix test
  // before any look-up.
  const Case cases[] = {
      {{}, {abc}, {"a.txt", "copy of a.txt"}},
      {{}, {"  URN:SHA1:vgmt4nsha2awvor6evyxqugcnsonbwe5 "}, {"a.txt", "copy of a.txt"}},
      {{"nothing"}, {abc}, {"a.txt", "copy of a.txt"}},
      // A URN match and word matches merge in list order, each file once.
      {{"txt"}, {abc}, {"a.txt", "b.txt", "copy of a.txt"}},
      {{"b.txt"}, {abc}, {"a.txt", "b.txt", "copy of a.txt"}},
      {{}, {"urn:sha1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}, {}},
      {{}, {"urn:bitprint:VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5"}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Names(lib->MatchRouting(words(c.words, c.urns), 10)), c.want)
        << ::testing::PrintToString(c.words) << ::testing::PrintToString(c.urns);
  // a.txt matches by URN and by word but uses one of the two places, which leaves the second for
  // b.txt.
  EXPECT_EQ(Names(lib->MatchRouting(words({"txt"}, {abc}), 2)),
            (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(MatchTest, StaleFilesArePassedOverAndWhatsNewGivesTheNewest) {
  std::vector<fs::path> paths;
  // The time falls as the number rises, so song100 is the newest and heads the list.
  for (int i = 0; i < 12; ++i)
    paths.push_back(Put("m/song" + std::to_string(100 + i) + ".mp3", "x", At(100 - i)));
  Put("m/unrelated.txt", "x", At(0));
  auto lib = Scanned({S("m")});
  // Removed after the scan, these three are still listed and indexed; only the re-check at match
  // time keeps them out.
  for (int i = 0; i < 3; ++i) fs::remove(paths[static_cast<std::size_t>(i)]);

  const auto got = lib->MatchRouting(words({"song"}), 10);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got.front().Name, "song103.mp3");
  EXPECT_EQ(got.back().Name, "song111.mp3");

  // The newest-files branch returns before the words are looked at, so a word that no file holds
  // does not empty the result.
  gnutella::QueryRouting whats_new = words({"ignored"});
  whats_new.WhatsNew = true;
  EXPECT_EQ(Names(lib->MatchRouting(whats_new, 2)),
            (std::vector<std::string>{"song103.mp3", "song104.mp3"}));
}

TEST_F(MatchTest, OneMatchReChecksABoundedNumberOfFiles) {
  // Files that vanished since the scan, newer than the one file still there.
  std::vector<fs::path> gone;
  // These files share a later time than kept.mp3 and so fill the whole allowance of failed
  // re-checks ahead of it.
  for (std::size_t i = 0; i < kMaxMatchChecks; ++i)
    gone.push_back(Put("m/gone" + std::to_string(i) + ".mp3", "x", At(1000)));
  Put("m/kept.mp3", "x", At(0));
  auto lib = Scanned({S("m")});
  for (const fs::path& p : gone) fs::remove(p);

  gnutella::QueryRouting whats_new;
  whats_new.WhatsNew = true;
  EXPECT_TRUE(lib->MatchRouting(whats_new, 10).empty());
  EXPECT_TRUE(lib->MatchRouting(words({"mp3"}), 10).empty());
  // One vanished file fewer and the kept one is reached.
  Put("m/gone0.mp3", "x", At(1000));
  // The file put back has the size and time the list recorded, so it counts as current without a
  // rescan. That leaves kMaxMatchChecks - 1 failed checks, one short of the bound, and the search
  // goes on to the last entry.
  EXPECT_EQ(Names(lib->MatchRouting(words({"mp3"}), 10)),
            (std::vector<std::string>{"gone0.mp3", "kept.mp3"}));
}

TEST_F(MatchTest, MatchReadsAQueryMessage) {
  Put("m/Glove Story.mp3", "g");
  auto lib = Scanned({S("m")});
  auto query = gnutella::NewQueryMessage("glove story", 3);
  ASSERT_TRUE(query);
  EXPECT_EQ(Names(lib->Match(*query, 10)), (std::vector<std::string>{"Glove Story.mp3"}));
  EXPECT_TRUE(lib->Match(*query, 0).empty());

  // The payload stays that of a valid query, so the empty result can come only from the message
  // type.
  gnutella::Message pong = *query;
  pong.Header.Type = gnutella::kTypePong;
  EXPECT_TRUE(lib->Match(pong, 10).empty());
  gnutella::Message broken = *query;
  broken.Payload.resize(2);
  // The length is changed along with the payload so that the header still agrees with the two
  // bytes left.
  broken.Header.Length = 2;
  EXPECT_TRUE(lib->Match(broken, 10).empty());
}

TEST_F(MatchTest, LookupsBySHA1AndIndex) {
  Put("old/song.mp3", "abc", At(1));
  const fs::path newer = Put("new/song.mp3", "abc", At(2));
  Put("new/other.txt", "hello\n", At(0));
  auto lib = Scanned({S("old"), S("new")});

  // The digest is trimmed and upper-cased before the look-up, so spaces and lower case do not
  // matter.
  auto found = lib->LookupSHA1("  vgmt4nsha2awvor6evyxqugcnsonbwe5 ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, newer.string());
  // The newer copy was edited: the older identical one serves.
  SetModified(newer, At(3));
  found = lib->LookupSHA1("VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, S("old/song.mp3"));
  EXPECT_FALSE(lib->LookupSHA1("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));

  // Indexes are list positions counted from 1: the newer song is 1, the older 2 and other.txt 3,
  // so 0 and 4 lie just outside.
  EXPECT_EQ(lib->LookupIndex(3)->Name, "other.txt");
  EXPECT_FALSE(lib->LookupIndex(0));
  EXPECT_FALSE(lib->LookupIndex(4));
  EXPECT_FALSE(lib->LookupIndex(1)) << "its time changed since the scan";
}

TEST_F(MatchTest, TokensViewsAndFolderPages) {
  const Bytes tags =
      Flac({FlacBlock(4, VorbisComments("", {"ARTIST=Band", "ALBUM=Disc", "GENRE=Jazz"}), true)});
  Put("m/tune.flac", std::string(tags.begin(), tags.end()), At(9));
  for (int i = 0; i < 6; ++i) Put("m/f" + std::to_string(i) + ".txt", "abc", At(i));
  Put("n/elsewhere.txt", "abc", At(0));
  auto lib = Scanned({S("m"), S("n")});

  const auto tokens = lib->QRPTokens();
  ASSERT_GE(tokens.size(), 4u);
  const File tune = lib->Snapshot().files.at(0);
  // A file gives its name, its URN, then its Artist, Album and Title values. GENRE gives no token,
  // so the fifth token is already the next file's name.
  EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.begin() + 4),
            (std::vector<std::string>{"tune.flac", "urn:sha1:" + AsciiToLower(tune.SHA1), "Band",
                                      "Disc"}));
  EXPECT_EQ(tokens[4], "f5.txt");

  const auto none = lib->SnapshotLimit(0);
  EXPECT_TRUE(none.files.empty());
  // The byte total covers the whole list even when no files are asked for: the FLAC file plus
  // seven text files of 3 bytes.
  EXPECT_EQ(none.bytes, static_cast<std::int64_t>(tags.size()) + 7 * 3);
  EXPECT_FALSE(IsZero(none.rescanned));
  // From here on the snapshots still count f0.txt, while the folder pages, which re-check each
  // file, leave it out.
  fs::remove(dir_ / "m/f0.txt");
  EXPECT_EQ(lib->SnapshotLimit(-1).files.size(), 8u) << "stale files included";
  EXPECT_EQ(lib->SnapshotLimit(2).files.size(), 2u);
  const auto totals = lib->Totals();
  EXPECT_EQ(totals.files, 8u);
  EXPECT_EQ(totals.folders, 2u);

  struct Case {
    std::string folder;
    int offset, limit;
    std::vector<std::string> want;
    int total;
  };
  // A limit of 0 means the default, too large a limit is cut to the maximum, and a negative offset
  // becomes 0. Folder names match after trimming, path cleaning and case folding. The total counts
  // all current files of the folder, not just the page: at offset 5 only f1.txt is left, yet the
  // total is 6.
  const Case cases[] = {
      {S("m"), 0, 0, {"tune.flac", "f5.txt", "f4.txt", "f3.txt", "f2.txt", "f1.txt"}, 6},
      {S("m") + "/", 1, 2, {"f5.txt", "f4.txt"}, 6},
      {ToUpper(S("m")), -3, 1, {"tune.flac"}, 6},
      {"  " + S("m") + "/./ ", 5, 5000, {"f1.txt"}, 6},
      {S("n"), 0, 10, {"elsewhere.txt"}, 1},
      {S("absent"), 0, 10, {}, 0},
  };
  for (const Case& c : cases) {
    const auto page = lib->FolderPage(c.folder, c.offset, c.limit);
    EXPECT_EQ(Names(page.files), c.want) << c.folder << " " << c.offset;
    EXPECT_EQ(page.total, c.total) << c.folder;
  }
  EXPECT_EQ(lib->FolderPage(S("m"), 0, 0).bytes, static_cast<std::int64_t>(tags.size()) + 5 * 3);
}

TEST_F(MatchTest, FolderPageLimits) {
  // 1100 files exceed the page maximum of 1000, so the cap shows; from offset 1050 only 50 remain.
  for (int i = 0; i < 1100; ++i) Put("m/" + std::to_string(i), "x", At(i));
  auto lib = Scanned({S("m")});
  EXPECT_EQ(lib->FolderPage(S("m"), 0, 0).files.size(), 250u);
  EXPECT_EQ(lib->FolderPage(S("m"), 0, 5000).files.size(), 1000u);
  EXPECT_EQ(lib->FolderPage(S("m"), 1050, 100).files.size(), 50u);
  EXPECT_EQ(lib->FolderPage(S("m"), 0, 1).total, 1100);
}

TEST_F(MatchTest, AFileAddedAfterTheScanIsMatched) {
  Put("dl/Old Song.mp3", "abc", At(1));
  auto lib = Scanned({S("dl")});
  const fs::path added = Put("dl/New Song.mp3", "hello\n", At(2));
  // The digest and size come from the caller, and the file is searchable by name and URN without a
  // rescan. Its later time puts it ahead of the old song.
  ASSERT_TRUE(lib->AddKnownFile(S("dl"), added.string(), "6VZNHFX25EQGMKDRJ6ZM4AHXF2KPEJMP", 6));
  EXPECT_EQ(Names(lib->MatchRouting(words({"song"}), 10)),
            (std::vector<std::string>{"New Song.mp3", "Old Song.mp3"}));
  EXPECT_EQ(Names(lib->MatchRouting(words({}, {"urn:sha1:6vznhfx25eqgmkdrj6zm4ahxf2kpejmp"}), 10)),
            (std::vector<std::string>{"New Song.mp3"}));
}

TEST_F(MatchTest, ReadersGoOnWhileScansAndInsertionsInstall) {
  for (int i = 0; i < 40; ++i)
    Put("m/track" + std::to_string(i) + ".mp3", std::to_string(i), At(i));
  auto lib = Scanned({S("m")});
  std::atomic<bool> stop{false};
  std::atomic<int> matched{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        matched += static_cast<int>(lib->MatchRouting(words({"track"}), 10).size());
        (void)lib->LookupIndex(5);
        (void)lib->QRPTokens();
        (void)lib->FolderPage(S("m"), 0, 5);
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(lib->Rescan());
    // Written after the rescan, so that AddKnownFile and not the walk brings it into the list. The
    // next round's rescan finds it on disk again and must not list it twice: 40 + 5 gives the 45
    // at the end.
    const fs::path p = Put("m/added" + std::to_string(round) + ".mp3", "abc", At(100 + round));
    ASSERT_TRUE(lib->AddKnownFile(S("m"), p.string(), "VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5", 3));
  }
  // The readers loop until this is set, so it has to come before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(matched.load(), 0);
  EXPECT_EQ(lib->Snapshot().files.size(), 45u);
}

TEST(FileJsonTest, TheViewForm) {
  File f;
  f.Index = 7;
  f.Path = "/m/a <b>.mp3";
  f.Name = "a <b>.mp3";
  f.Size = 3;
  f.SHA1 = "VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5";
  f.Modified = At(0, 120000000);
  JsonWriter w;
  WriteFileJson(w, f);
  EXPECT_EQ(w.str(),
            R"({"index":7,"path":"/m/a \u003cb\u003e.mp3","name":"a \u003cb\u003e.mp3","size":3,)"
            R"("sha1":"VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5","modified":"2026-01-01T00:00:00.12Z"})");
  f.Root = "/m";
  f.Metadata = {{"Artist", "X"}};
  f.SearchHits = 2;
  f.Uploads = 1;
  w = JsonWriter();
  WriteFileJson(w, f);
  // Once set, the root is written directly before the name.
  EXPECT_NE(w.str().find(R"("root":"/m","name")"), std::string::npos);
  EXPECT_NE(
      w.str().find(R"("metadata":[{"name":"Artist","value":"X"}],"search_hits":2,"uploads":1})"),
      std::string::npos);
}

}  // namespace
}  // namespace marlix::sharing
