/*
 * Tests scans of shared folders, the digest cache, single-file additions and the search index
 * against real files in a scratch tree. The scan tests write files with fixed contents and times,
 * open a library through Open or Scanned, and compare its snapshot, summary, lookups or cache file
 * with values worked out by hand. Several plant or edit the cache with digests that do not belong
 * to the files, so that a result shows whether a file was hashed or its entry was used. The last
 * tests call the index, path key and name helpers directly and need no library.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "sharing/detail/library_state.h"
#include "sharing/library.h"
#include "sharing/library_testing.h"
#include "sharing/metadata_testing.h"

namespace marlix::sharing {
namespace {

using namespace sharing::testing;
using marlix::testing::ReadWholeFile;
using marlix::testing::WriteWholeFile;
using ::testing::ElementsAre;

// What a file holding the three bytes abc must be listed with: 32 characters of 5 bits each make
// the 160 bits of a SHA-1.
constexpr std::string_view kAbcSHA1 = "VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5";
// For the six bytes of hello and its newline; leaving out the newline in a test would change both
// size and digest.
constexpr std::string_view kHelloSHA1 = "6VZNHFX25EQGMKDRJ6ZM4AHXF2KPEJMP";

using ScanTest = LibraryFixture;

// Order is by time, then name, then path. Of the four files at second 20, the two with 5 extra
// nanoseconds go first, and a/sub/song.mp3 precedes b/Song.mp3 because their names tie and the
// paths decide.
TEST_F(ScanTest, ListsFilesNewestFirstWithDigestsAndIndexes) {
  Put("a/old.txt", "abc", At(10));
  Put("a/new.txt", "hello\n", At(30));
  Put("a/b.mp3", "x1", At(20));
  Put("a/A.mp3", "x2", At(20));
  Put("b/Song.mp3", "x3", At(20, 5));
  Put("a/sub/song.mp3", "x4", At(20, 5));
  auto lib = Scanned({S("a"), S("b")});

  const auto snap = lib->Snapshot();
  // Equal times: lower-cased names first, then paths for names equal ignoring case.
  EXPECT_EQ(Names(snap.files), (std::vector<std::string>{"new.txt", "song.mp3", "Song.mp3", "A.mp3",
                                                         "b.mp3", "old.txt"}));
  EXPECT_EQ(snap.files[1].Path, S("a/sub/song.mp3"));
  // A scan numbers files from 1 in list order, so position 0 has index 1.
  for (std::size_t i = 0; i < snap.files.size(); ++i) EXPECT_EQ(snap.files[i].Index, i + 1);
  EXPECT_EQ(snap.files[0].SHA1, kHelloSHA1);
  EXPECT_EQ(snap.files[5].SHA1, kAbcSHA1);
  EXPECT_EQ(snap.files[5].Root, S("a"));
  EXPECT_EQ(snap.files[5].Size, 3);
  EXPECT_EQ(snap.files[5].Modified, At(10));
  // old.txt has 3 bytes, new.txt 6 and the four others 2 each, 17 in all; folder a below holds 15
  // of them and b the other 2.
  EXPECT_EQ(snap.bytes, 3 + 6 + 2 * 4);
  EXPECT_FALSE(IsZero(snap.rescanned));

  const auto summary = lib->Summary();
  EXPECT_THAT(summary.folders,
              ElementsAre(FolderSummary{S("a"), 5, 15}, FolderSummary{S("b"), 1, 2}));
  EXPECT_EQ(*hashFileSHA1(S("a/old.txt")), kAbcSHA1);
}

TEST_F(ScanTest, FoldersAreNormalisedDeduplicatedAndSorted) {
  // Seven entries shrink to three: the trailing slash goes, music equals Music ignoring case and
  // the first spelling stays, blank entries are dropped, and Music/../a/./ resolves to a. Z sorts
  // before a because the order is by bytes (0x5A before 0x61). None of the folders is created, so
  // opening a library must not need them.
  auto lib = Open({S("Music") + "/", S("music"), "", "  ", S("Z"), S("a"), S("Music/../a/./")});
  EXPECT_EQ(lib->Folders(), (std::vector<std::string>{S("Music"), S("Z"), S("a")}));

  // Relative folders are made absolute against the working directory.
  lib->SetFolders(std::vector<std::string>{"relative/dir"});
  EXPECT_EQ(lib->Folders(),
            (std::vector<std::string>{(fs::current_path() / "relative/dir").string()}));
  // SetFolders replaces the whole list, and the total follows without a scan.
  EXPECT_EQ(lib->Totals().folders, 1u);

  // A cache path of blanks counts as empty.
  auto missing = Library::NewLibrary(" ", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sharing cache path is empty");
}

TEST_F(ScanTest, MissingFoldersAndNestedFolders) {
  Put("Music/top.mp3", "t");
  Put("Music/Rock/deep.mp3", "d");
  // Folders are walked in sorted order, so Music comes before Music/Rock and claims deep.mp3 too;
  // the nested folder then reports no files and nothing is listed twice. A missing folder and a
  // plain file given as a folder count as empty, and the scan still succeeds.
  auto lib = Scanned({S("Music/Rock"), S("Music"), S("absent"), Put("plain-file", "p").string()});
  const auto snap = lib->Snapshot();
  ASSERT_EQ(snap.files.size(), 2u);
  for (const File& f : snap.files)
    EXPECT_EQ(f.Root, S("Music")) << f.Name;  // the first folder in order
  EXPECT_THAT(lib->Summary().folders,
              ElementsAre(FolderSummary{S("Music"), 2, 2}, FolderSummary{S("Music/Rock"), 0, 0},
                          FolderSummary{S("absent"), 0, 0}, FolderSummary{S("plain-file"), 0, 0}));
}

// A leading dot hides a folder met during the walk, but neither a file nor the shared folder
// itself: .dotfile is listed and .shared is walked, while .hidden and sub/.also-hidden are
// skipped.
TEST_F(ScanTest, DotNamesPartFilesAndFileKinds) {
  Put(".shared/visible.txt", "v");
  Put(".shared/.dotfile", "d");
  Put(".shared/.hidden/inside.txt", "h");
  Put(".shared/sub/.also-hidden/x.txt", "h");
  // Names with both the .marlix- prefix and the .part ending are left out, ignoring case;
  // movie.part below lacks the prefix and is listed.
  Put(".shared/.marlix-ABCDEFGHIJKLMNOPQRSTUVWXYZ234567.part", "p");
  Put(".shared/.MARLIX-abc.PART", "p");
  Put(".shared/movie.part", "m");
  // Files of no bytes are not listed.
  Put(".shared/empty.txt", "");
  // A FIFO is no regular file, and opening one for reading would normally block until a writer
  // came.
  ASSERT_EQ(::mkfifo((dir_ / ".shared/fifo").c_str(), 0600), 0);
  // Links are never followed: not to a file, not to a folder inside or outside.
  Put("outside/secret.txt", "s");
  fs::create_symlink(dir_ / "outside/secret.txt", dir_ / ".shared/link-to-file");
  fs::create_symlink(dir_ / "outside", dir_ / ".shared/link-to-dir");
  fs::create_symlink(dir_ / ".shared/sub", dir_ / ".shared/link-inside");
  // A shared folder that is itself a link is not followed either; it stays in the summary with no
  // files.
  fs::create_symlink(dir_ / "outside", dir_ / "linked-share");

  auto lib = Scanned({S(".shared"), S("linked-share")});
  std::vector<std::string> names = Names(lib->Snapshot().files);
  // Sorted here so that the check concerns which files are listed, not their order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".dotfile", "movie.part", "visible.txt"}));
  EXPECT_EQ(lib->Summary().folders[1], (FolderSummary{S("linked-share"), 0, 0}));
}

// The largest size listed is 4294967295 bytes (2^32 - 1); one byte more leaves the file out.
TEST_F(ScanTest, SizeLimits) {
  // Sparse files: their size is what counts, and the largest is never read (see below).
  const fs::path too_big = Put("big/too-big.bin", "");
  fs::resize_file(too_big, 4294967296);
  const fs::path largest = Put("big/largest.bin", "");
  fs::resize_file(largest, 4294967295);
  // Must come after the resize, which changes the modification time; the cache entry is used only
  // if it matches this time.
  SetModified(largest, At(5));
  // A cache entry for the largest file spares hashing 4 GiB of zeros.
  Put("data/shared-library-cache.json", R"({"version": 1, "entries": [{"path": ")" +
                                            largest.string() +
                                            R"(", "size": 4294967295, "modified_unix": )" +
                                            std::to_string(At(5).time_since_epoch().count()) +
                                            R"(, "sha1": "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"}]})");
  auto lib = Scanned({S("big")});
  const auto snap = lib->Snapshot();
  ASSERT_EQ(snap.files.size(), 1u);
  EXPECT_EQ(snap.files[0].Name, "largest.bin");
  // This digest stands in the cache entry alone, which shows that the file was not hashed.
  EXPECT_EQ(snap.files[0].SHA1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
}

TEST_F(ScanTest, PathsDifferingOnlyInCaseListTheFirstMet) {
  // Paths are compared ignoring case: on Linux the second of these is not shared.
  Put("share/Song.mp3", "upper");
  Put("share/song.mp3", "lower");
  // S (0x53) sorts before s (0x73), so Song.mp3 is met first and song.mp3 then counts as the same
  // path. The test needs a file system that tells case apart.
  auto lib = Scanned({S("share")});
  EXPECT_EQ(Names(lib->Snapshot().files), (std::vector<std::string>{"Song.mp3"}));
}

TEST_F(ScanTest, TheFileCapStopsTheWalkInWalkOrder) {
  Put("a/z.txt", "1", At(1));
  Put("a/m/deep.txt", "2", At(2));
  Put("a/b.txt", "3", At(3));
  Put("b/first.txt", "4", At(4));
  LibraryOptions options;
  // The cap ends the walk itself, before the list is sorted by time, so which files are kept
  // depends on path order and not on age.
  options.max_files_for_tests = 3;
  auto lib = Scanned({S("b"), S("a")}, options);
  // Folders in byte order, entries depth-first in name order: a/b.txt, a/m/deep.txt, a/z.txt
  // are listed and the newest file, in b, is not reached.
  EXPECT_EQ(Names(lib->Snapshot().files), (std::vector<std::string>{"b.txt", "deep.txt", "z.txt"}));
}

// A cached digest is used only if size and time match the file and the digest itself is valid.
// Three files each break one of these conditions and must show their real digest; same.txt breaks
// none and must show the fake one.
TEST_F(ScanTest, CachedDigestsSpareHashingUnchangedFiles) {
  const fs::path same = Put("s/same.txt", "abc", At(1, 123456789));
  const fs::path resized = Put("s/resized.txt", "abc", At(2));
  const fs::path short_sha = Put("s/short-sha.txt", "abc", At(3));
  const fs::path touched = Put("s/touched.txt", "abc", At(4));
  auto lib = Scanned({S("s")});
  ASSERT_EQ(lib->Snapshot().files.size(), 4u);

  // The cache holds every file in list order with its time in nanoseconds.
  const auto doc = nlohmann::json::parse(ReadWholeFile(CachePath()));
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["entries"].size(), 4u);
  // Newest first puts same.txt, at second 1, last of the four.
  EXPECT_EQ(doc["entries"][3]["path"], same.string());
  EXPECT_EQ(doc["entries"][3]["modified_unix"], At(1, 123456789).time_since_epoch().count());
  // A file without fields gets no metadata key at all, not an empty list.
  EXPECT_FALSE(doc["entries"][3].contains("metadata"));

  // Put digests in the cache that no file has: a file read again would show its real one.
  const std::string fake = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  nlohmann::json edited = doc;
  for (auto& e : edited["entries"]) {
    e["sha1"] = fake;
    if (e["path"] == resized.string()) e["size"] = 4;
    // 31 characters, one short of a valid digest.
    if (e["path"] == short_sha.string()) e["sha1"] = fake.substr(1);
  }
  WriteWholeFile(CachePath(), edited.dump());
  // Moving the time by one nanosecond is enough to make the entry stale.
  SetModified(touched, At(4, 1));

  // The same library is scanned again, so the fake digest can only show up if each scan reads the
  // cache file anew.
  ASSERT_TRUE(lib->Rescan());
  std::map<std::string, std::string> sha;
  for (const File& f : lib->Snapshot().files) sha[f.Name] = f.SHA1;
  EXPECT_EQ(sha["same.txt"], fake);
  EXPECT_EQ(sha["resized.txt"], kAbcSHA1);
  EXPECT_EQ(sha["short-sha.txt"], kAbcSHA1);
  EXPECT_EQ(sha["touched.txt"], kAbcSHA1);
}

TEST_F(ScanTest, AnUnusableCacheIsIgnoredAndReplaced) {
  Put("s/a.txt", "abc");
  const std::string cases[] = {
      R"({"version": 2, "entries": []})",
      R"({"entries": []})",
      "not json",
      R"({"version": 1, "entries": [{"path": 5}]})",
      R"({"version": 1, "entries": {}})",
  };
  // The texts fail in different ways: another version, no version, no JSON, a path that is no
  // string, and entries that is no array. Each must lead to a scan that hashes the file and writes
  // a fresh cache with one entry, not to an error from Rescan, which Scanned would report.
  for (const std::string& content : cases) {
    fs::create_directories(CachePath().parent_path());
    WriteWholeFile(CachePath(), content);
    auto lib = Scanned({S("s")});
    EXPECT_EQ(lib->Snapshot().files.at(0).SHA1, kAbcSHA1) << content;
    const auto doc = nlohmann::json::parse(ReadWholeFile(CachePath()));
    EXPECT_EQ(doc["version"], 1) << content;
    EXPECT_EQ(doc["entries"].size(), 1u) << content;
  }
  // Also when the scan finds nothing at all.
  WriteWholeFile(CachePath(), "not json");
  // An empty list must still overwrite the bad content. The text is compared whole, which also
  // fixes the indentation and the final newline.
  auto empty = Scanned({S("nothing-here")});
  EXPECT_EQ(ReadWholeFile(CachePath()), "{\n  \"version\": 1,\n  \"entries\": []\n}\n");
}

TEST_F(ScanTest, CacheReaderToleratesWhatADecoderWould) {
  const fs::path a = Put("s/a.txt", "abc", At(1));
  const std::string ns = std::to_string(At(1).time_since_epoch().count());
  fs::create_directories(CachePath().parent_path());
  // Unknown keys with any value, nulls and a valid but lower-case digest.
  WriteWholeFile(
      CachePath(),
      R"({"note": {"deep": [1, {"x": null}]}, "version": 1, "entries": [null,
      {"path": ")" +
          a.string() + R"(", "extra": [[]], "size": 3, "modified_unix": )" + ns +
          R"(, "sha1": " aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab ", "metadata": [null, {"name": "Genre",
      "value": "Test", "other": true}]}]})");
  // The null entry is skipped, unknown keys are passed over, and the digest is trimmed and
  // upper-cased. Size and time match the file, so the cached digest stands instead of the real one
  // of abc.
  auto lib = Scanned({S("s")});
  const File f = lib->Snapshot().files.at(0);
  EXPECT_EQ(f.SHA1, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB");
  // The null field reads as an empty one, which is dropped as a read file's would be.
  EXPECT_THAT(f.Metadata, ElementsAre(MetadataField{"Genre", "Test"}));
}

TEST_F(ScanTest, CachedFieldsAreHeldToTheFieldRules) {
  const fs::path a = Put("s/a.txt", "abc", At(1));
  const std::string ns = std::to_string(At(1).time_since_epoch().count());
  // As an edited or damaged cache may hold them: names equal ignoring case (which would
  // give an answer's XML two attributes of one name), padding, blanks, a value over 512
  // bytes and more than 32 fields.
  nlohmann::json fields =
      nlohmann::json::array({{{"name", "Artist"}, {"value", "One"}},
                             {{"name", "ARTIST"}, {"value", "Two"}},
                             {{"name", " Title "}, {"value", "  Padded  "}},
                             {{"name", "  "}, {"value", "blank name"}},
                             {{"name", "Genre"}, {"value", ""}},
                             {{"name", "Album"}, {"value", std::string(513, 'v')}}});
  // Two of the six fields above survive, Artist and Title, so the cap of 32 leaves room for 30 of
  // these: Extra 0 to Extra 29.
  for (int i = 0; i < 40; ++i)
    fields.push_back({{"name", "Extra " + std::to_string(i)}, {"value", "x"}});
  const nlohmann::json cache = {{"version", 1},
                                {"entries",
                                 {{{"path", a.string()},
                                   {"size", 3},
                                   {"modified_unix", At(1).time_since_epoch().count()},
                                   {"sha1", kAbcSHA1},
                                   {"metadata", fields}}}}};
  fs::create_directories(CachePath().parent_path());
  WriteWholeFile(CachePath(), cache.dump());

  auto lib = Scanned({S("s")});
  const File f = lib->Snapshot().files.at(0);
  ASSERT_EQ(f.Metadata.size(), kMaxMetadataFields);
  // The first of several equal names wins, so Artist keeps One and ARTIST is dropped.
  EXPECT_EQ(f.Metadata[0], (MetadataField{"Artist", "One"}));
  EXPECT_EQ(f.Metadata[1], (MetadataField{"Title", "Padded"}));
  EXPECT_EQ(f.Metadata[2], (MetadataField{"Extra 0", "x"}));
  EXPECT_EQ(f.Metadata.back(), (MetadataField{"Extra 29", "x"}));
  // The cache is written again in that form.
  const auto written = nlohmann::json::parse(ReadWholeFile(CachePath()));
  // Of the 46 fields planted, 32 are saved back, trimmed, so the next scan starts from a list that
  // already meets the rules.
  EXPECT_EQ(written["entries"][0]["metadata"].size(), kMaxMetadataFields);
  EXPECT_EQ(written["entries"][0]["metadata"][1]["name"], "Title");
}

// For a type the extractor examines, an entry without fields does not settle the matter: the
// file's headers are read again while its digest is still reused. A .txt file has nothing to
// extract and stays without fields.
TEST_F(ScanTest, CachedFilesOfExaminedTypesWithoutFieldsAreReadForMetadataAgain) {
  // 8000 samples and 16000 bytes a second give 8 kHz and 16000 * 8 / 1000 = 128 kbps; the 16000
  // data bytes last one second.
  const Bytes wav =
      Wav({RiffChunk("fmt ", WavFmt(8000, 16000)), RiffChunk("data", Bytes(16000, 0))});
  const fs::path song = Put("s/song.wav", std::string(wav.begin(), wav.end()), At(1));
  Put("s/plain.txt", "abc", At(2));
  const std::string ns1 = std::to_string(At(1).time_since_epoch().count());
  const std::string ns2 = std::to_string(At(2).time_since_epoch().count());
  const std::string fake = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  fs::create_directories(CachePath().parent_path());
  // Sizes and times must match the files on disk, or the entries would not apply and the digest
  // check below would fail.
  WriteWholeFile(CachePath(), R"({"version": 1, "entries": [{"path": ")" + song.string() +
                                  R"(", "size": )" + std::to_string(wav.size()) +
                                  R"(, "modified_unix": )" + ns1 + R"(, "sha1": ")" + fake +
                                  R"("}, {"path": ")" + S("s/plain.txt") +
                                  R"(", "size": 3, "modified_unix": )" + ns2 + R"(, "sha1": ")" +
                                  fake + R"("}]})");
  auto lib = Scanned({S("s")});
  const auto files = lib->Snapshot().files;
  // plain.txt is the newer file, so the song is at position 1.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].SHA1, fake);  // the digest still comes from the cache
  EXPECT_THAT(files[1].Metadata, ElementsAre(MetadataField{"Bitrate", "128 kbps"},
                                             MetadataField{"Sample rate", "8 kHz"},
                                             MetadataField{"Duration", "0:01"}));
  EXPECT_TRUE(files[0].Metadata.empty());
}

// Lookups by index and by digest compare the file on disk with what the scan saw, so a changed
// file stops being served at once, although no scan has run since.
TEST_F(ScanTest, AChangedFileIsNoLongerCurrentUntilTheNextScan) {
  const fs::path p = Put("s/a.txt", "abc", At(1));
  auto lib = Scanned({S("s")});
  File f = lib->Snapshot().files.at(0);
  EXPECT_TRUE(fileStillCurrent(f));
  ASSERT_TRUE(lib->LookupIndex(1));

  // Only the time moves, by one nanosecond; content and size stay the same.
  SetModified(p, At(1, 1));
  EXPECT_FALSE(fileStillCurrent(f));
  EXPECT_FALSE(lib->LookupIndex(1));
  EXPECT_FALSE(lib->LookupSHA1(f.SHA1));

  WriteWholeFile(p, "hello\n");
  // The size went from 3 to 6 bytes, so the old cache entry cannot match and the file is hashed
  // again.
  ASSERT_TRUE(lib->Rescan());
  auto again = lib->LookupIndex(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SHA1, kHelloSHA1);

  File gone = *again;
  fs::remove(p);
  EXPECT_FALSE(fileStillCurrent(gone));
  // A default File, which names no file, is not current either.
  EXPECT_FALSE(fileStillCurrent(File{}));
}

TEST_F(ScanTest, AddKnownFileInsertsAndReplaces) {
  for (int i = 0; i < 7; ++i) Put("dl/f" + std::to_string(i) + ".txt", "abc", At(i));
  auto lib = Scanned({S("dl")});
  ASSERT_EQ(lib->Snapshot().files.size(), 7u);

  // Older than the seven scanned files, so sorting by time would put it last.
  const fs::path fresh = Put("dl/new.txt", "hello\n", At(-100));
  // The digest is given in lower case with blanks around it and must be stored trimmed and in
  // upper case.
  auto added = lib->AddKnownFile(S("dl"), fresh.string(), " 6vznhfx25eqgmkdrj6zm4ahxf2kpejmp ", 6);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_FALSE(added->cache_error);
  // A new file takes the next free index, 8 after the seven scanned, although it goes to position
  // 0. From here on an index no longer equals the position plus 1.
  EXPECT_EQ(added->file.Index, 8u);
  EXPECT_EQ(added->file.SHA1, kHelloSHA1);
  EXPECT_EQ(added->file.Root, S("dl"));
  auto files = lib->Snapshot().files;
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files[0].Name, "new.txt");  // at the front, whatever its time
  // Seven files of 3 bytes and one of 6 make 27.
  EXPECT_EQ(lib->Summary().folders.at(0), (FolderSummary{S("dl"), 8, 27}));
  EXPECT_EQ(lib->LookupIndex(8)->Name, "new.txt");
  EXPECT_FALSE(IsZero(lib->Snapshot().rescanned));

  // A listed path keeps its place and index.
  const std::uint32_t index = files[3].Index;
  const fs::path listed = files[3].Path;
  WriteWholeFile(listed, "hello\n");
  auto replaced = lib->AddKnownFile(S("dl"), listed.string(), std::string(kHelloSHA1), 6);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->file.Index, index);
  files = lib->Snapshot().files;
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files[3].Path, listed);
  EXPECT_EQ(files[3].SHA1, kHelloSHA1);
  // Two files have this digest by now; the lookup gives the first in the list.
  EXPECT_EQ(lib->LookupSHA1(kHelloSHA1)->Name, "new.txt");

  // The cache follows.
  const auto doc = nlohmann::json::parse(ReadWholeFile(CachePath()));
  EXPECT_EQ(doc["entries"].size(), 8u);
  // Cache entries keep list order, so the added file comes first.
  EXPECT_EQ(doc["entries"][0]["path"], fresh.string());
}

TEST_F(ScanTest, AddKnownFileRefusals) {
  const fs::path file = Put("dl/file.txt", "abc");
  Put("other/elsewhere.txt", "abc");
  Put("dlx/sibling.txt", "abc");
  LibraryOptions options;
  // The scan lists one file, so the cap is already reached before the first call below.
  options.max_files_for_tests = 1;
  auto lib = Scanned({S("dl")}, options);
  const std::string sha(kAbcSHA1);
  struct Case {
    std::string root, path, sha1;
    std::int64_t size;
    std::string error;
  };
  // Comparing paths as plain text would let dlx/sibling.txt pass as lying under dl, and
  // dl/../other/elsewhere.txt too unless it is resolved first; both must be refused. A folder in
  // place of a file counts as changed.
  const Case cases[] = {
      {S("dl"), S("other/elsewhere.txt"), sha, 3,
       "completed file is outside automatic shared root"},
      {S("dl"), S("dlx/sibling.txt"), sha, 3, "completed file is outside automatic shared root"},
      {S("dl"), S("dl/../other/elsewhere.txt"), sha, 3,
       "completed file is outside automatic shared root"},
      {S("dl"), file.string(), sha, 4, "completed shared file changed"},
      {S("dl"), S("dl"), sha, 3, "completed shared file changed"},
      {S("dl"), file.string(), sha, 0, "invalid completed shared file"},
      {S("dl"), file.string(), sha, 4294967296, "invalid completed shared file"},
      {S("dl"), file.string(), sha.substr(1), 3, "invalid completed shared file"},
      {S("dl"), file.string(), "1" + sha.substr(1), 3, "invalid completed shared file"},
      {" ", file.string(), sha, 3, "invalid completed shared file"},
      {S("dl"), "", sha, 3, "invalid completed shared file"},
  };
  // Valid sizes are 1 to 4294967295, and that range is checked before the file is compared: 0 and
  // 4294967296 also differ from the real size of 3, yet they give the invalid error, while 4 gives
  // the changed one.
  for (const Case& c : cases) {
    auto r = lib->AddKnownFile(c.root, c.path, c.sha1, c.size);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error) << c.path << " " << c.size;
  }
  // A missing file keeps its own error code, so a caller can tell it from a changed one.
  auto missing = lib->AddKnownFile(S("dl"), S("dl/missing.txt"), sha, 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotExist)) << missing.error().message();

  // At the cap a new file is refused and nothing changes; the listed one can be replaced.
  const fs::path second = Put("dl/second.txt", "abc");
  auto full = lib->AddKnownFile(S("dl"), second.string(), sha, 3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "shared-file limit reached");
  EXPECT_EQ(Names(lib->Snapshot().files), (std::vector<std::string>{"file.txt"}));
  // Replacing adds no entry, so the cap does not stand in its way.
  EXPECT_TRUE(lib->AddKnownFile(S("dl"), file.string(), sha, 3));
}

TEST_F(ScanTest, ACacheThatCannotBeSavedStillInstallsTheList) {
  Put("s/a.txt", "abc");
  fs::create_directories(CachePath());  // a folder where the file belongs
  // Open instead of Scanned, because Scanned expects the scan to succeed.
  auto lib = Open({S("s")});
  auto r = lib->Rescan();
  // Rescan reports the failed save as its own error, yet the new list is already in use; a caller
  // must not take the error to mean that the old list still stands.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("write shared library cache: "))
      << r.error().message();
  EXPECT_EQ(lib->Snapshot().files.size(), 1u);

  auto added = lib->AddKnownFile(S("s"), Put("s/b.txt", "abc").string(), std::string(kAbcSHA1), 3);
  ASSERT_TRUE(added);
  // AddKnownFile succeeds in the same situation and hands the save error over beside the file, so
  // a caller has to look at both.
  EXPECT_TRUE(added->cache_error);
  EXPECT_EQ(lib->Snapshot().files.size(), 2u);
}

TEST(SearchIndexTest, IncrementalUpdatesEqualAFreshBuild) {
  auto file = [](std::string name, std::vector<MetadataField> m = {}) {
    File f;
    f.Name = std::move(name);
    f.Metadata = std::move(m);
    return f;
  };
  std::vector<File> files = {file("Alpha.MP3", {{"Artist", "ÉDITH"}}), file("beta"),
                             file("Gamma", {{"A", "x"}, {"B", "Y"}})};
  detail::SearchIndex index = detail::buildSearchIndex(files);
  // An entry is the lower-cased name followed by the field values, joined by blanks; field names
  // such as Artist are not part of it. Lower-casing reaches beyond ASCII, as É shows.
  EXPECT_EQ(index.entry(0), "alpha.mp3 édith");
  EXPECT_EQ(index.entry(2), "gamma x y");

  files.insert(files.begin(), file("New One"));
  // The list already contains the new file while the index still describes the old one. The last
  // argument is true for an insertion at the position and false for a replacement.
  index = detail::updateSearchIndexForKnownFile(files, index, 0, true);
  EXPECT_EQ(index.text, detail::buildSearchIndex(files).text);
  // The starts are compared as well, since equal text could still be divided into entries at
  // different places.
  EXPECT_EQ(index.starts, detail::buildSearchIndex(files).starts);

  // Position 2 is beta after the insertion. The new entry, "replaced t", is longer, so the start
  // of the gamma entry behind it must move.
  files[2] = file("Replaced", {{"Title", "T"}});
  index = detail::updateSearchIndexForKnownFile(files, index, 2, false);
  EXPECT_EQ(index.text, detail::buildSearchIndex(files).text);
  EXPECT_EQ(index.starts, detail::buildSearchIndex(files).starts);

  // Shapes that do not fit are built anew.
  for (std::int64_t pos : {-1, 9}) {
    // The index is empty although there are four files, and the positions lie before and past the
    // list, so none of them may be used to reach into it.
    auto rebuilt = detail::updateSearchIndexForKnownFile(files, detail::SearchIndex{}, pos, false);
    EXPECT_EQ(rebuilt.text, detail::buildSearchIndex(files).text);
  }
  // No files give an empty index, even though the old one has four entries.
  EXPECT_EQ(detail::updateSearchIndexForKnownFile({}, index, 0, true).size(), 0u);
}

TEST(PathKeyTest, CaseIsIgnoredButForeignBytesStayApart) {
  EXPECT_EQ(detail::pathKey("/Music/ÄBC.mp3"), "/music/äbc.mp3");
  // X ends the hex escape because it is no hex digit; a letter from A to F in its place would be
  // read as part of the escape.
  EXPECT_EQ(detail::pathKey("/A/\xFF\xFEX"), "/a/\xFF\xFEx");
  // If invalid bytes were all turned into one replacement character, these two paths would share a
  // key and one of the files would be left out as a duplicate.
  EXPECT_NE(detail::pathKey("/a/\xFF"), detail::pathKey("/a/\xFE"));
}

TEST(SHA1FormTest, ValidSHA1AndPartFileNames) {
  EXPECT_TRUE(validSHA1("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
  EXPECT_TRUE(validSHA1(" abcdefghijklmnopqrstuvwxyz234567 "));
  EXPECT_FALSE(validSHA1("ABCDEFGHIJKLMNOPQRSTUVWXYZ23456"));
  // The length is right, but 1 is not among the accepted characters, A to Z and 2 to 7.
  EXPECT_FALSE(validSHA1("ABCDEFGHIJKLMNOPQRSTUVWXYZ234561"));
  // 33 characters, one too many, and 8 is not accepted either.
  EXPECT_FALSE(validSHA1("ABCDEFGHIJKLMNOPQRSTUVWXYZ2345678"));
  EXPECT_TRUE(isInternalPartialFileName(".marlix-ABC.part"));
  EXPECT_TRUE(isInternalPartialFileName(" .Marlix-x.PART "));
  // Both ends of the name count: the leading dot is required, and nothing but blanks may follow
  // .part.
  EXPECT_FALSE(isInternalPartialFileName("marlix-ABC.part"));
  EXPECT_FALSE(isInternalPartialFileName(".marlix-ABC.part.bak"));
}

}  // namespace
}  // namespace marlix::sharing
