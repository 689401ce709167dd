// Writing the resume state of a large download: 8 GiB in 512 KiB chunks is 16,384 chunks,
// each with its completion flag, source key and SHA-256. The state is rewritten after every
// completed chunk, so its cost is set against one plain write of the same bytes followed by
// fsync (the least any durable write of that file can cost), measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/temp_dir_testing.h"
#include "downloads/detail/state_files.h"

namespace marlix::downloads::detail {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kChunk = 524288;
constexpr std::int64_t kSize = std::int64_t{8} << 30;

ResumeState largeState() {
  ResumeState s;
  s.Version = 1;
  Source src;
  src.Endpoint = "8.8.8.8:6346";
  src.Endpoints = {"8.8.8.8:6346"};
  s.job = Job{"large.iso", kSize, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", {src}};
  s.ChunkSize = kChunk;
  const auto n = static_cast<std::size_t>(chunkCount(kSize, kChunk));
  s.CompletedChunks.assign(n, true);
  s.ChunkSources.assign(n, "servent:000102030405060708090a0b0c0d0e0f");
  s.ChunkSHA256.assign(n, std::string(64, 'a'));
  s.ShareableChunks.assign(n, true);
  s.QueueSequence = 1;
  return s;
}

void BM_ResumeState8GiB(benchmark::State& state) {
  testing::TempDir dir;
  StateSettings settings;
  settings.downloads_dir = dir.path() / "downloads";
  settings.state_dir = dir.path() / "state";
  settings.chunk_size = kChunk;
  settings.max_file_size = kSize;
  StateFiles files(settings);
  ResumeState s = largeState();
  const std::string bytes = encodeResumeState(s);
  double persist_seconds = 0, plain_seconds = 0;
  const auto plain_path = dir.path() / "plain.json";
  for (auto _ : state) {
    auto t = SteadyClock::now();
    if (!files.persistState(s)) state.SkipWithError("persist failed");
    persist_seconds += std::chrono::duration<double>(SteadyClock::now() - t).count();

    t = SteadyClock::now();
    const int fd = ::open(plain_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    plain_seconds += std::chrono::duration<double>(SteadyClock::now() - t).count();
  }
  state.counters["chunks"] = static_cast<double>(s.CompletedChunks.size());
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  state.counters["persist_ms"] = persist_seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["plain_fsync_ms"] = plain_seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["vs_plain_fsync"] = persist_seconds / plain_seconds;
}
BENCHMARK(BM_ResumeState8GiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::downloads::detail
