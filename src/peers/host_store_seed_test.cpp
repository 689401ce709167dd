/*
 * Runs the seed reader against real files in temporary folders and compares the returned lines or
 * the error text. The cases cover creation of a missing file, cleaning of lines, the length limit
 * and unusable paths. The last test passes the lines on to OpenStore, which is where a bad address
 * is refused.
 */
#include "peers/host_store_seed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "peers/host_store.h"
#include "peers/host_store_testing.h"

namespace marlix::peers {
namespace {

namespace fs = std::filesystem;

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using Lines = std::vector<std::string>;

TEST(ReadSeedFile, MissingFileIsCreatedWithTheTemplate) {
  TempDir dir;
  const fs::path path = dir / "a" / "b" / "bootstrap-peers.txt";
  auto seeds = ReadSeedFile(path);
  ASSERT_TRUE(seeds) << seeds.error().message();
  EXPECT_TRUE(seeds->empty());
  EXPECT_EQ(readFile(path),
            "# One Gnutella ultrapeer address per line, for example 203.0.113.10:6346\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // A new folder gets 0755 less the process's umask: 0755 under 022, 0700 under 077. umask()
  // returns the old mask only while setting a new one, so the lambda sets 0 and puts the old value
  // straight back.
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());

  // The template reads back as no seeds.
  auto again = ReadSeedFile(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(ReadSeedFile, LinesAreCleanedAndCommentsSkipped) {
  struct Case {
    std::string_view name, content;
    Lines want;
  };
  const Case cases[] = {
      {"plain", "1.2.3.4:6346\n5.6.7.8:6346\n", {"1.2.3.4:6346", "5.6.7.8:6346"}},
      {"no final line feed", "1.2.3.4:6346\n5.6.7.8:6346", {"1.2.3.4:6346", "5.6.7.8:6346"}},
      {"carriage returns", "1.2.3.4:6346\r\n5.6.7.8:6346\r\n", {"1.2.3.4:6346", "5.6.7.8:6346"}},
      {"blanks around", "  EXAMPLE.org:6346 \t\n", {"EXAMPLE.org:6346"}},
      {"comments and empty lines", "# one\n\n   \n  # indented comment\nx:1\n#x:2\n", {"x:1"}},
      {"byte-order mark on any line",
       "\xEF\xBB\xBF"
       "a:1\n\xEF\xBB\xBF b:2\n\xEF\xBB\xBF#c:3\n",
       {"a:1", "b:2"}},
      {"a mark inside a line stays", "a\xEF\xBB\xBF:1\n", {"a\xEF\xBB\xBF:1"}},
      {"not checked here", "not an address\n", {"not an address"}},
      {"empty file", "", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    writeFile(dir / "seeds.txt", c.content);
    auto seeds = ReadSeedFile(dir / "seeds.txt");
    ASSERT_TRUE(seeds) << c.name << ": " << seeds.error().message();
    EXPECT_EQ(*seeds, c.want) << c.name;
  }
}

TEST(ReadSeedFile, LongLines) {
  TempDir dir;
  const std::string longest(kMaxSeedLineBytes, 'a');
  // With its carriage return the long line fills the buffer to 65537 bytes, the most the read loop
  // holds, and it passes once the return is removed.
  writeFile(dir / "ok.txt", "x:1\r\n" + longest + "\r\ny:2\n");
  auto ok = ReadSeedFile(dir / "ok.txt");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (Lines{"x:1", longest, "y:2"}));

  // The endings reach different checks. With a line feed the line is 65537 bytes and finishLine
  // refuses it. With CR LF it is 65538, and with no ending "y:2" joins it for 65540, both over
  // what the read loop will hold.
  for (std::string_view end : {"\n", "", "\r\n"}) {
    writeFile(dir / "long.txt", "x:1\n# fine\n" + longest + "b" + std::string(end) + "y:2\n");
    auto seeds = ReadSeedFile(dir / "long.txt");
    ASSERT_FALSE(seeds);
    EXPECT_EQ(seeds.error().message(), "read peer seed file: line 3 is longer than 65536 bytes");
  }
}

TEST(ReadSeedFile, PathErrors) {
  auto blank = ReadSeedFile(" \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "peer seed file path is empty");

  TempDir dir;
  writeFile(dir / "file", "x");
  // A path below a regular file fails with ENOTDIR, not ENOENT, so the reader reports it and does
  // not try to create the file.
  auto under_file = ReadSeedFile(dir / "file" / "seeds.txt");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().message().starts_with("open peer seed file: "))
      << under_file.error().message();

  fs::create_directories(dir / "folder.txt");
  // Opening a folder read-only succeeds; it is the read that fails, hence the other prefix.
  auto folder = ReadSeedFile(dir / "folder.txt");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("read peer seed file: "))
      << folder.error().message();
}

// The path the core takes at start-up: the seed file's lines go to OpenStore, and a bad
// line stops the start naming that line.
TEST(ReadSeedFile, BadLineFailsTheStoreOpen) {
  TempDir dir;
  writeFile(dir / "bootstrap-peers.txt", "# mine\n8.8.8.8:6346\r\n  peer.example:6346\n1.2.3.4\n");
  auto seeds = ReadSeedFile(dir / "bootstrap-peers.txt");
  ASSERT_TRUE(seeds);
  auto store = OpenStore(dir / "peers.json", *seeds);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(),
            "invalid bootstrap peer \"1.2.3.4\": address 1.2.3.4: missing port in address");
  // Seeds are checked before the first write, so a refused start leaves no store file behind.
  EXPECT_FALSE(fs::exists(dir / "peers.json"));

  writeFile(dir / "bootstrap-peers.txt", "8.8.8.8:6346\r\n  Peer.Example:6346\n");
  seeds = ReadSeedFile(dir / "bootstrap-peers.txt");
  ASSERT_TRUE(seeds);
  auto good = OpenStore(dir / "peers.json", *seeds);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ((*good)->Count(), 2);
  // One seed is a numeric address and the other a name, which is the one counted under DNS.
  EXPECT_EQ((*good)->Stats().DNS, 1);
}

}  // namespace
}  // namespace marlix::peers
