#include "downloads/detail/prefix_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "downloads/detail/content_peer_testing.h"

namespace marlix::downloads::detail {
namespace {

TEST(PrefixHasherTest, ChunksInAnyOrderGiveTheWholeFilesHash) {
  marlix::testing::TempDir dir;
  const std::string data = marlix::testing::PatternContent(5 * 1000 + 7);
  const auto path = dir / "part";
  ASSERT_TRUE(WriteFileAtomic(path, AsBytes(data), {}));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Chunk 1 was on disk before; the others come in a scrambled order.
  PrefixHasher hasher(fd, static_cast<std::int64_t>(data.size()), 1000,
                      {false, true, false, false, false, false});
  for (int chunk : {2, 0, 5, 4, 3}) {
    hasher.MarkWritten(chunk);
    hasher.Advance();
  }
  auto got = hasher.Finish();
  ::close(fd);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->sha1, marlix::testing::Base32SHA1(data));
  EXPECT_EQ(got->size, static_cast<std::int64_t>(data.size()));
}

// Chunks handed over with their bytes: one that continues the prefix is hashed from
// memory, the others are read back once the prefix reaches them. The part file holds only
// what `on_disk` says, so a chunk hashed from memory need not be read at all, and one
// hashed from disk that is not there would fail the digest. A buffer shorter or longer than
// the chunk is not taken for it.
TEST(PrefixHasherTest, ChunksHandedOverWithTheirBytesGiveTheWholeFilesHash) {
  struct Case {
    const char* name;
    std::vector<int> order;          // chunks as they arrive
    std::vector<bool> on_disk;       // chunks in the part file
    std::vector<std::size_t> given;  // bytes handed over per arrival (npos: the chunk's)
  };
  constexpr std::size_t kAll = std::string::npos;
  const Case cases[] = {
      {"in order, all from memory",
       {0, 1, 2, 3, 4, 5},
       {false, false, false, false, false, false},
       {kAll, kAll, kAll, kAll, kAll, kAll}},
      {"out of order, the early ones read back",
       {2, 0, 5, 4, 1, 3},
       {false, false, true, false, true, true},
       {kAll, kAll, kAll, kAll, kAll, kAll}},
      {"a short buffer is read back instead",
       {0, 1, 2, 3, 4, 5},
       {false, true, false, false, false, false},
       {kAll, 999, kAll, kAll, kAll, kAll}},
      {"a long buffer is read back instead",
       {0, 1, 2, 3, 4, 5},
       {false, false, false, false, true, false},
       {kAll, kAll, kAll, kAll, 1007, kAll}},
  };
  const std::string data = marlix::testing::PatternContent(5 * 1000 + 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    marlix::testing::TempDir dir;
    const auto path = dir / "part";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto chunk = [&](int i) {
      const std::size_t start = static_cast<std::size_t>(i) * 1000;
      return ByteView(AsBytes(data))
          .subspan(start, std::min<std::size_t>(1000, data.size() - start));
    };
    for (int i = 0; i < 6; ++i) {
      if (!c.on_disk[i]) continue;
      const ByteView b = chunk(i);
      ASSERT_EQ(::pwrite(fd, b.data(), b.size(), i * 1000), static_cast<ssize_t>(b.size()));
    }
    PrefixHasher hasher(fd, static_cast<std::int64_t>(data.size()), 1000,
                        std::vector<bool>(6, false));
    for (std::size_t k = 0; k < c.order.size(); ++k) {
      const int i = c.order[k];
      // A buffer longer than the chunk is the next chunk's bytes run on.
      const std::size_t start = static_cast<std::size_t>(i) * 1000;
      const std::size_t n = c.given[k] == kAll ? chunk(i).size() : c.given[k];
      hasher.MarkWritten(i,
                         ByteView(AsBytes(data)).subspan(start, std::min(n, data.size() - start)));
      hasher.Advance();
    }
    auto got = hasher.Finish();
    ::close(fd);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->sha1, marlix::testing::Base32SHA1(data));
    EXPECT_EQ(got->size, static_cast<std::int64_t>(data.size()));
  }
}

TEST(PrefixHasherTest, FinishReadsWhatWasNeverMarkedAndStartsOverAfterAFailedRead) {
  marlix::testing::TempDir dir;
  const std::string data = marlix::testing::PatternContent(3000);
  const auto path = dir / "part";
  ASSERT_TRUE(WriteFileAtomic(path, AsBytes(data.substr(0, 1500)), {}));
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  PrefixHasher hasher(fd, 3000, 1000, {false, false, false});
  hasher.MarkWritten(0);
  hasher.MarkWritten(1);
  hasher.Advance();  // chunk 1 ends past the end of the file: the read fails
  ASSERT_EQ(::pwrite(fd, data.data() + 1500, 1500, 1500), 1500);
  auto got = hasher.Finish();
  ::close(fd);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->sha1, marlix::testing::Base32SHA1(data));
  EXPECT_EQ(got->size, 3000);
}

// A writer whose chunk continues a run of chunks that are written but not yet hashed (on
// disk only, here since the download resumed) does not leave its chunk to be read back: it
// hashes the run, then its own bytes. The part file holds zeros where the handed chunks go,
// so only their bytes in memory give the right digest.
TEST(PrefixHasherTest, AChunkAfterWrittenChunksIsHashedFromMemoryInOrder) {
  const std::string data = marlix::testing::PatternContent(4 * 1000);
  auto chunk = [&](int i) { return ByteView(AsBytes(data)).subspan(i * 1000, 1000); };
  marlix::testing::TempDir dir;
  const auto path = dir / "part";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4000), 0);
  ASSERT_EQ(::pwrite(fd, data.data(), 2000, 0), 2000);
  PrefixHasher hasher(fd, 4000, 1000, {true, true, false, false});
  for (int i : {2, 3}) {
    hasher.MarkWritten(i, chunk(i));
    hasher.Advance();
  }
  auto got = hasher.Finish();
  ::close(fd);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->sha1, marlix::testing::Base32SHA1(data));
}

}  // namespace
}  // namespace marlix::downloads::detail
