// Hashing a shared folder of 1 GiB in 64 files, as the first scan of a new library does,
// against what the machine can do: OpenSSL's SHA-1 on one core times the hashing threads
// (page cache warm), and a plain parallel read of the same files (page cache cold, each
// file evicted with posix_fadvise before every pass, so no root is needed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "base/crypto.h"
#include "base/temp_dir_testing.h"
#include "sharing/detail/file_hash.h"
#include "sharing/library.h"

namespace marlix::sharing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 64;
constexpr std::size_t kFileBytes = 16 << 20;  // 64 x 16 MiB = 1 GiB

struct Folder {
  marlix::testing::TempDir scratch;  // removed at exit
  fs::path shared;
  fs::path cache;
  std::vector<fs::path> files;
  std::int64_t bytes = 0;

  Folder() {
    shared = scratch / "shared";
    cache = scratch / "data" / "shared-library-cache.json";
    fs::create_directories(shared);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(kFileBytes / 8);
    for (int i = 0; i < kFiles; ++i) {
      for (auto& w : block) w = rng();
      const fs::path p = shared / ("file-" + std::to_string(i) + ".bin");
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, block.data(), kFileBytes) != static_cast<ssize_t>(kFileBytes) ||
          ::fsync(fd) != 0)
        std::abort();
      ::close(fd);
      files.push_back(p);
      bytes += static_cast<std::int64_t>(kFileBytes);
    }
  }

  // Drops the files' pages from the page cache (they are clean: written and flushed).
  void Evict() const {
    for (const fs::path& p : files) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

int hashThreads() { return std::min(AllowedCpuCount(), 64); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// OpenSSL SHA-1 on one core over a buffer the size of one hashing read, in bytes/s.
double sha1OneCore() {
  std::vector<std::uint8_t> buf(detail::kHashReadBytes, 0x5A);
  Sha1Hasher h;
  std::size_t total = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(500)) {
    for (int i = 0; i < 64; ++i) h.Update(buf);
    total += 64 * buf.size();
  }
  benchmark::DoNotOptimize(h.Final());
  return static_cast<double>(total) / seconds(Clock::now() - start);
}

// Every file read once, `threads` at a time, with the hashing's read size and no digest.
double plainParallelRead(const Folder& f, int threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> read_bytes{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<std::uint8_t> buf(detail::kHashReadBytes);
      for (std::size_t i; (i = next.fetch_add(1)) < f.files.size();) {
        const int fd = ::open(f.files[i].c_str(), O_RDONLY | O_CLOEXEC);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) read_bytes += n;
        ::close(fd);
      }
    });
  }
  for (auto& t : pool) t.join();
  return static_cast<double>(read_bytes.load()) / seconds(Clock::now() - start);
}

// One pass: a library without a cache hashes every file on `threads` threads.
Clock::duration scanOnce(const Folder& f, bool cold, int threads) {
  fs::remove(f.cache);
  if (cold) f.Evict();
  const std::vector<std::string> folders = {f.shared.string()};
  LibraryOptions options;
  options.hash_threads = threads;
  auto lib = Library::NewLibrary(f.cache, folders, options);
  const auto start = Clock::now();
  auto r = (*lib)->Rescan();
  const auto took = Clock::now() - start;
  if (!r || (*lib)->Totals().files != static_cast<std::size_t>(kFiles)) std::abort();
  return took;
}

// Argument: the hashing threads, 0 for one per core. One thread shows the cost of the scan
// around OpenSSL itself even on a machine busy with other work, which the all-core figure
// cannot.
void BM_HashSharedFolderWarm(benchmark::State& state) {
  const Folder& f = folder();
  const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : hashThreads();
  (void)scanOnce(f, false, threads);  // fills the page cache
  const double reference = sha1OneCore() * threads;
  Clock::duration total{};
  for (auto _ : state) {
    const auto took = scanOnce(f, false, threads);
    total += took;
    state.SetIterationTime(seconds(took));
  }
  const double rate =
      static_cast<double>(f.bytes) * static_cast<double>(state.iterations()) / seconds(total);
  state.counters["GBps"] = rate / 1e9;
  state.counters["ref_GBps"] = reference / 1e9;  // one core's SHA-1 x threads
  state.counters["threads"] = threads;
  state.counters["ratio"] = rate / reference;
}
BENCHMARK(BM_HashSharedFolderWarm)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_HashSharedFolderCold(benchmark::State& state) {
  const Folder& f = folder();
  f.Evict();
  const double reference = plainParallelRead(f, hashThreads());
  Clock::duration total{};
  for (auto _ : state) {
    const auto took = scanOnce(f, true, hashThreads());
    total += took;
    state.SetIterationTime(seconds(took));
  }
  const double rate =
      static_cast<double>(f.bytes) * static_cast<double>(state.iterations()) / seconds(total);
  state.counters["GBps"] = rate / 1e9;
  state.counters["ref_GBps"] = reference / 1e9;  // plain reads of the evicted files
  state.counters["threads"] = hashThreads();
  state.counters["ratio"] = rate / reference;
}
BENCHMARK(BM_HashSharedFolderCold)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::sharing
