// A failed flush of a part file, wherever the run makes it: between records, at a record or at
// the end, the download must fail rather than be published from chunks that may not be on
// the disk. The flush is made to fail by this binary's own fdatasync, which passes every
// other call to the kernel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "downloads/detail/download_fixture_testing.h"

namespace {

// The file whose next flush fails, once; empty when none is to fail.
std::mutex g_failing_mu;
std::string g_failing_path;  // guarded by g_failing_mu
std::atomic<bool> g_armed{false};
std::atomic<int> g_failed{0};

bool takeFailure(int fd) {
  if (!g_armed.load()) return false;
  std::array<char, 4096> target{};
  const ssize_t n =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target.data(), target.size() - 1);
  if (n <= 0) return false;
  std::lock_guard lock(g_failing_mu);
  if (g_failing_path.empty() ||
      std::string(target.data(), static_cast<std::size_t>(n)) != g_failing_path)
    return false;
  g_failing_path.clear();
  g_armed = false;
  return true;
}

}  // namespace

extern "C" int fdatasync(int fd) {
  if (takeFailure(fd)) {
    g_failed.fetch_add(1);
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace marlix::downloads {
namespace {

using testing::kTestChunk;

class PartFileFlushTest : public testing::DownloadFixture {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    std::lock_guard lock(g_failing_mu);
    g_failing_path.clear();
    g_armed = false;
  }
  void failNextFlushOf(const std::filesystem::path& path) {
    std::lock_guard lock(g_failing_mu);
    g_failing_path = path.string();
    g_failed = 0;
    g_armed = true;
  }
};

// Larger than what the run writes before it flushes the part file between records, so the
// first flush to fail is, on any machine fast enough to fetch it within a record's interval,
// one of those; on a slower one, a record's. Either must fail the download, and no chunk it
// held may be recorded afterwards: the next flush succeeds whether or not they were written.
TEST_F(PartFileFlushTest, AFailedFlushOfThePartFileFailsTheDownloadAndRecordsNoChunkOfIt) {
  auto data = content(static_cast<std::size_t>(20 * 1024 * 1024 + kTestChunk / 2));
  marlix::testing::ContentPeer a(data), b(data);
  const Job job = jobFor(*data, {a.Endpoint(), b.Endpoint()});
  // The part file is made by the run, under this name; its folder exists by then.
  failNextFlushOf(std::filesystem::weakly_canonical(files().partPath(job.SHA1)));

  auto out = manager_->downloadOne(Context::Background(), job);
  ASSERT_EQ(g_failed.load(), 1);
  ASSERT_TRUE(out.error) << "published " << out.path;
  EXPECT_NE(out.error->message().find("sync"), std::string::npos) << out.error->message();
  EXPECT_TRUE(out.path.empty());
  EXPECT_FALSE(std::filesystem::exists(downloads() / "song.mp3"));
  // The first flush failed, so no record ever followed a good one: none lists a chunk.
  auto state = files().readResumeState(ContentIDOf(job));
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(std::count(state->CompletedChunks.begin(), state->CompletedChunks.end(), true), 0);
}

}  // namespace
}  // namespace marlix::downloads
