#include "downloads/detail/prefix_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace marlix::downloads::detail
