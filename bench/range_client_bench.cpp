// Throughput of the download range client: one 1 GiB file fetched in 512 KiB chunks from
// a loopback peer over one pooled connection, against raw loopback TCP (the same bytes
// written in the same blocks and read in the client's read size, no HTTP) measured in the
// same run. The ratio is what HTTP framing, one request per chunk and the client's own
// work cost. The client fetches on the calling thread, as the raw reader reads: their CPU
// seconds per GiB (cpu_ratio) show the client's own work even when a loaded machine makes
// the throughputs mostly a wait for a core.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/context.h"
#include "base/temp_dir_testing.h"
#include "downloads/detail/range_fetch.h"
#include "downloads/manager.h"
#include "loopback_reference.h"
#include "range_peer.h"

namespace marlix::downloads {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kFileSize = std::int64_t{1} << 30;
constexpr std::int64_t kChunk = 512 * 1024;
constexpr std::string_view kSHA1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

Bytes pattern() {
  Bytes b(kChunk);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

double seconds(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

struct Transfer {
  double mbps = 0;             // 0 on a failure
  double reader_cpu_secs = 0;  // of the thread that read the bytes
};

// Raw TCP: the peer writes the whole file in chunk-sized writes, the reader reads it in
// the client's block size.
Transfer rawLoopback(const Bytes& chunk) {
  const auto raw = bench::RawLoopback(kFileSize, kChunk, detail::kBodyBlock,
                                      [&](std::int64_t) { return ByteView(chunk); });
  return {raw.mbps, raw.reader_cpu_seconds};
}

// The range client over one pooled connection.
Transfer rangeClient(const Bytes& chunk, Manager& manager, std::string* error) {
  // Every chunk has the same bytes: the peer serves them from the pattern itself.
  bench::RangePeer peer(
      kFileSize, [&](std::int64_t, std::int64_t n, Bytes&) { return ByteView(chunk).first(n); },
      fmt::format("X-Gnutella-Content-URN: urn:sha1:{}\r\n", kSHA1));
  Source source;
  source.Endpoint = peer.Endpoint();
  const Job job{"large.bin", kFileSize, std::string(kSHA1), {source}};
  // Only the fetches are timed: checking the bytes is the benchmark's own work.
  double secs = 0, cpu_secs = 0;
  for (std::int64_t start = 0; start < kFileSize; start += kChunk) {
    const auto t0 = SteadyClock::now();
    const double cpu0 = bench::ThreadCpuNanos();
    auto got = manager.fetchChunk(Context(), start, start + kChunk - 1, job, source);
    cpu_secs += (bench::ThreadCpuNanos() - cpu0) / 1e9;
    secs += seconds(t0);
    if (!got.ok() || !std::ranges::equal(got.result.data, chunk)) {
      *error = got.ok() ? "wrong bytes" : got.error->message();
      return {};
    }
  }
  if (peer.Accepted() != 1) {
    *error = "the connection was not reused";
    return {};
  }
  return {static_cast<double>(kFileSize) / secs / 1e6, cpu_secs};
}

void BM_RangeClient1GiB(benchmark::State& state) {
  const Bytes chunk = pattern();
  testing::TempDir dir;
  Config cfg;
  cfg.DownloadsDir = (dir.path() / "downloads").string();
  cfg.StateDir = (dir.path() / "state").string();
  cfg.ChunkSize = kChunk;
  cfg.RequestTimeout = std::chrono::seconds(20);
  cfg.SourceFailureLimit = 3;
  cfg.QueueCapacity = 8;
  cfg.MaximumFileSize = kFileSize;
  cfg.NetworkMode = "dual";
  cfg.allow_private = true;  // the peer is on loopback
  auto manager = Manager::New(cfg, Logger());
  if (!manager) {
    state.SkipWithError(manager.error().message().c_str());
    return;
  }
  double raw = 0, client = 0, raw_cpu = 0, client_cpu = 0;
  for (auto _ : state) {
    const Transfer r = rawLoopback(chunk);
    std::string error;
    const Transfer c = rangeClient(chunk, **manager, &error);
    if (r.mbps == 0 || c.mbps == 0) {
      state.SkipWithError(error.empty() ? "raw transfer failed" : error.c_str());
      return;
    }
    raw += r.mbps;
    client += c.mbps;
    raw_cpu += r.reader_cpu_secs;
    client_cpu += c.reader_cpu_secs;
  }
  const double n = static_cast<double>(state.iterations());
  const double gib = static_cast<double>(kFileSize) / static_cast<double>(std::int64_t{1} << 30);
  state.counters["raw_MBps"] = raw / n;
  state.counters["client_MBps"] = client / n;
  state.counters["ratio"] = client / raw;
  state.counters["raw_cpu_s_per_GiB"] = raw_cpu / n / gib;
  state.counters["client_cpu_s_per_GiB"] = client_cpu / n / gib;
  state.counters["cpu_ratio"] = raw_cpu > 0 ? client_cpu / raw_cpu : 0;
}
BENCHMARK(BM_RangeClient1GiB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::downloads
