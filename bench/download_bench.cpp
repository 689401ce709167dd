// A whole download of 1 GiB from 4 loopback sources through the download manager (queue,
// scheduler, range client, part file and resume state with the chunks recorded as they
// land, the whole-file SHA-1 and the publication), against raw loopback TCP measured in the same
// run (one connection carrying the same bytes). Reports MB/s of both, their ratio, and the CPU
// seconds the process spent per GiB downloaded (the peers' sending included, as the raw
// reference's sender is).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <list>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/temp_dir_testing.h"
#include "downloads/manager.h"
#include "downloads/whole_download_config_testing.h"
#include "loopback_reference.h"
#include "range_peer.h"

namespace marlix::downloads {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kFileSize = std::int64_t{1} << 30;
constexpr std::int64_t kChunk = kWholeDownloadChunk;  // the core's chunk size
constexpr int kSources = 4;
constexpr double kGiB = 1024.0 * 1024 * 1024;

double secondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// The file: one pattern block, each chunk stamped with its number so that no two chunks
// are alike.
class File {
 public:
  File() : block_(kChunk) {
    for (std::size_t i = 0; i < block_.size(); ++i)
      block_[i] = static_cast<std::uint8_t>(i * 31 + 7);
    Sha1Hasher h;
    Bytes chunk;
    for (std::int64_t start = 0; start < kFileSize; start += kChunk) {
      fill(start, kChunk, chunk);
      h.Update(chunk);
    }
    sha1_ = EncodeBase32(h.Final());
  }
  // Bytes start .. start+n-1 (within one chunk) into `out`.
  void fill(std::int64_t start, std::int64_t n, Bytes& out) const {
    const std::int64_t index = start / kChunk;
    const std::int64_t offset = start % kChunk;
    out.assign(block_.begin() + offset, block_.begin() + offset + n);
    for (int b = 0; b < 8; ++b) {
      const std::int64_t at = index * kChunk + b - start;
      if (at >= 0 && at < n) out[at] = static_cast<std::uint8_t>(index >> (8 * b));
    }
  }
  const std::string& sha1() const { return sha1_; }

 private:
  Bytes block_;
  std::string sha1_;
};

// Raw TCP: one connection carrying the same bytes in chunk-sized writes. Returns MB/s.
double rawLoopback(const File& file, double* cpu) {
  Bytes chunk;
  const bench::RawTransfer raw =
      bench::RawLoopback(kFileSize, kChunk, 256 * 1024, [&](std::int64_t offset) {
        file.fill(offset, kChunk, chunk);
        return ByteView(chunk);
      });
  *cpu = raw.cpu_seconds;
  return raw.mbps;
}

// One whole download through a fresh manager. Returns MB/s, 0 on a failure.
double download(const File& file, double* cpu, double* transfer_secs, std::string* error) {
  testing::TempDir dir;
  std::list<bench::RangePeer> peers;
  Job job{"large.bin", kFileSize, file.sha1(), {}};
  for (int i = 0; i < kSources; ++i) {
    Source s;
    s.Endpoint = peers
                     .emplace_back(kFileSize,
                                   [&](std::int64_t first, std::int64_t n, Bytes& scratch) {
                                     file.fill(first, n, scratch);
                                     return ByteView(scratch);
                                   })
                     .Endpoint();
    job.Sources.push_back(s);
  }
  Config cfg = WholeDownloadConfig((dir.path() / "downloads").string(),
                                   (dir.path() / "data" / "download-state").string());
  auto manager = Manager::New(cfg, Logger());
  if (!manager) {
    *error = manager.error().message();
    return 0;
  }
  auto [ctx, cancel] = WithCancel(Context());
  std::thread loop([&, ctx = ctx] { (void)(*manager)->Run(ctx); });
  const double cpu0 = bench::CpuSeconds();
  const auto t0 = SteadyClock::now();
  double secs = 0;
  if (auto queued = (*manager)->Enqueue(job); !queued) {
    *error = queued.error().message();
  } else {
    for (;;) {
      auto e = (*manager)->Events().Pop(Context());
      if (!e) break;
      if (e->Type == "progress" && e->Completed == kFileSize) *transfer_secs = secondsSince(t0);
      if (e->Type == "completed") {
        secs = secondsSince(t0);
        break;
      }
      if (e->Type == "failed") {
        *error = e->Error;
        break;
      }
    }
  }
  *cpu = bench::CpuSeconds() - cpu0;
  cancel();
  loop.join();
  return secs > 0 ? static_cast<double>(kFileSize) / secs / 1e6 : 0;
}

void BM_Download1GiBFromFourSources(benchmark::State& state) {
  const File file;
  double raw = 0, got = 0, raw_cpu = 0, cpu = 0, transfer = 0;
  for (auto _ : state) {
    double c1 = 0, c2 = 0, t = 0;
    const double r = rawLoopback(file, &c1);
    std::string error;
    const double d = download(file, &c2, &t, &error);
    if (r == 0 || d == 0) {
      state.SkipWithError(error.empty() ? "raw transfer failed" : error.c_str());
      return;
    }
    raw += r;
    got += d;
    raw_cpu += c1;
    if (t > 0) transfer += static_cast<double>(kFileSize) / t / 1e6;
    cpu += c2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_MBps"] = raw / n;
  state.counters["download_MBps"] = got / n;
  state.counters["ratio"] = got / raw;
  // Until the last chunk was recorded, before the whole-file check and the publication.
  state.counters["transfer_MBps"] = transfer / n;
  state.counters["cpu_s_per_GiB"] = cpu / n / (static_cast<double>(kFileSize) / kGiB);
  state.counters["raw_cpu_s_per_GiB"] = raw_cpu / n / (static_cast<double>(kFileSize) / kGiB);
}
BENCHMARK(BM_Download1GiBFromFourSources)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::downloads
