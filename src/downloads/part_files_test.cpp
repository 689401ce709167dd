/*
 * Checks how a finished download gets its name and place. The naming functions turn a name from
 * the network into a single folder entry within the length limits and are tested on strings alone.
 * Choosing a free name, publishing a part file under it and hashing a whole file are tested on
 * real files in a temporary folder, with publication also run from several threads that want the
 * same name.
 */
#include "downloads/detail/part_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/temp_dir_testing.h"
#include "base/text.h"

namespace marlix::downloads::detail {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

// Here n counts copies, not bytes: 83 copies of a three-byte letter make 249 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Folders go first, with either slash as separator, and then a leading drive such as "C:", while a
// colon further in becomes "_". Names that come out empty or as dots alone become "download", but
// "///" gives "_". Windows device names get a "_" in front, whatever their extension. On length,
// 216 letters and ".txt" make 220 characters; beside a 210-character extension the stem still
// keeps 16.
TEST(SafeFinalNameTest, Table) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"  song.mp3 ", "song.mp3"},
      {"", "download"},
      {"   ", "download"},
      {".", "download"},
      {"..", "download"},
      {"...", "download"},
      {"a\\b\\song.mp3", "song.mp3"},
      {"a/b/song.mp3", "song.mp3"},
      {"C:\\music\\song.mp3", "song.mp3"},
      {"C:song.mp3", "song.mp3"},
      {"\\\\server\\share\\song.mp3", "song.mp3"},
      {"dir/", "dir"},
      {"///", "_"},
      {"../../etc/passwd", "passwd"},
      {"a<b>c:d|e?f*g\"h\ti.txt", "a_b_c_d_e_f_g_h_i.txt"},
      {"x\x7f\u0085y", "x__y"},
      {"caf\u00e9\u00a0bar.mp3", "caf\u00e9\u00a0bar.mp3"},
      {"bad\xff.txt", "bad\ufffd.txt"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"Com1.log", "_Com1.log"},
      {"LPT9", "_LPT9"},
      {"COM0.txt", "COM0.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"name. ", "name"},
      {"song.mp3. . ", "song.mp3"},
      // A name from the network neither hides the file nor reads as another one.
      {".hidden", "hidden"},
      {"..  .profile", "profile"},
      {". .", "download"},
      {"invoice\u202egnp.exe", "invoicegnp.exe"},
      {"\u202e.hidden", "hidden"},
      {"a\u2066b\u2069\u200e\u200fc\u061c.txt", "abc.txt"},
      {"\ufeffzero\u200bwidth\u00ad.mp3", "zerowidth.mp3"},
      {repeat("a", 300) + ".txt", repeat("a", 216) + ".txt"},
      {repeat("a", 300) + "." + repeat("e", 209), repeat("a", 16) + "." + repeat("e", 209)},
  };
  for (const Case& c : cases) EXPECT_EQ(safeFinalName(c.name), c.want) << c.name;
}

TEST(SafeFinalNameTest, NeverLeavesTheFolderAndFitsInBytes) {
  // 216 three-byte letters pass the character rule but not Linux's 255-byte limit.
  const std::string wide = repeat("\u6f22", 300) + ".txt";
  const std::string got = safeFinalName(wide);
  EXPECT_LE(got.size(), kMaxFinalNameBytes);
  // One more letter would give 252 + 4 = 256 bytes, over the limit of 255.
  EXPECT_EQ(got, repeat("\u6f22", 83) + ".txt");  // 249 + 4 bytes
  EXPECT_TRUE(IsValidUTF8(got));
  // An extension that alone is too long is cut too, never in the middle of a letter.
  const std::string long_ext = safeFinalName("a." + repeat("\u00e9", 200));
  // The extension's 200 letters take 400 bytes, so shortening the stem could not make the name
  // fit.
  EXPECT_LE(long_ext.size(), kMaxFinalNameBytes);
  EXPECT_TRUE(long_ext.starts_with("a."));
  EXPECT_TRUE(IsValidUTF8(long_ext));
  for (std::string_view bad : {"/", "\\", "..", ".", "a/..", "..\\..", "\x00", " / "}) {
    const std::string name = safeFinalName(bad);
    // A result of "." or ".." would name a folder and a slash would lead into one, so neither may
    // come out, nor an empty name.
    EXPECT_TRUE(name != "." && name != ".." && !name.empty()) << bad;
    EXPECT_EQ(name.find('/'), std::string::npos) << bad;
  }
  // Numbering keeps the cap too.
  const std::string at_cap = repeat("b", 251) + ".txt";
  // The name fills 251 + 4 = 255 bytes already. The 7 bytes of " (9999)" have to come off the
  // stem, which shrinks to 244: 244 + 7 + 4 = 255.
  EXPECT_EQ(numberedName(at_cap, 9999).size(), kMaxFinalNameBytes);
  EXPECT_TRUE(numberedName(at_cap, 9999).ends_with(" (9999).txt"));
}

TEST(FinalPathTest, ChoosesTheFirstFreeName) {
  testing::TempDir dir;
  EXPECT_EQ(chooseFinalPath(dir.path(), "song.mp3"), dir.path() / "song.mp3");
  WriteWholeFile(dir.path() / "song.mp3", "1");
  WriteWholeFile(dir.path() / "song (2).mp3", "2");
  // Numbering starts at 2, and that is taken too.
  EXPECT_EQ(chooseFinalPath(dir.path(), "song.mp3"), dir.path() / "song (3).mp3");
  WriteWholeFile(dir.path() / "README", "x");
  // Without an extension the number goes at the end.
  EXPECT_EQ(chooseFinalPath(dir.path(), "README"), dir.path() / "README (2)");
}

TEST(FinalPathTest, ConcurrentPublicationsOfOneNameBothKeepTheirFiles) {
  testing::TempDir dir;
  constexpr int kWriters = 8;
  for (int i = 0; i < kWriters; ++i)
    WriteWholeFile(dir.path() / fmt::format(".part{}", i), std::to_string(i));
  WriteWholeFile(dir.path() / "song.mp3", "existing");
  std::vector<std::thread> threads;
  // Each thread writes its own slot and the vector never grows, so no lock is needed. The slots
  // start as failures, so one left unwritten is noticed.
  std::vector<Result<fs::path>> results(kWriters, Fail("not run"));
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          publishFinal(dir.path() / fmt::format(".part{}", i), dir.path(), "song.mp3");
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> published;
  for (int i = 0; i < kWriters; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r) << r.error().message();
    published.insert(*r);
    // Writer i must find its own digit under the path it was given; another one would mean that a
    // later publication replaced its file.
    EXPECT_EQ(ReadWholeFile(*r), std::to_string(i));
  }
  EXPECT_EQ(published.size(), static_cast<std::size_t>(kWriters));
  EXPECT_FALSE(published.contains(dir.path() / "song.mp3"));
  EXPECT_EQ(ReadWholeFile(dir.path() / "song.mp3"), "existing");
}

TEST(HashFileTest, HashesTheWholeFile) {
  testing::TempDir dir;
  WriteWholeFile(dir.path() / "empty", "");
  auto empty = hashFileBase32(dir.path() / "empty");
  ASSERT_TRUE(empty);
  // The expected texts are written out, not computed, so an error shared by the hash and the
  // encoder cannot hide.
  EXPECT_EQ(empty->sha1, "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ");
  EXPECT_EQ(empty->size, 0);
  WriteWholeFile(dir.path() / "abc", "abc");
  auto abc = hashFileBase32(dir.path() / "abc");
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->sha1, "VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5");
  EXPECT_EQ(abc->size, 3);
  // A missing file is a failure, not the hash of empty content.
  EXPECT_FALSE(hashFileBase32(dir.path() / "missing"));
}

}  // namespace
}  // namespace marlix::downloads::detail
