// The content catalog at the size a long-running node reaches: 50,000 contents with three
// sources each.
//
// Inserts: 10,000 new contents merged into the 50,000, against the least an insert can
// cost, measured in the same run: normalising the same jobs and putting copies into an
// ordered map.
//
// Writes: one changed job written to the 50,000-entry file, against one sequential copy of
// that file (read in 64 KiB blocks, written to a new file), with and without the flush to
// disk every durable replacement needs; the full write of a freshly opened catalog, which
// encodes every job, for comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/temp_dir_testing.h"
#include "downloads/catalog.h"
#include "downloads/detail/sources.h"

namespace marlix::downloads {
namespace {

using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kStored = 50000;
constexpr int kInserted = 10000;
constexpr std::int64_t kMaxSize = std::int64_t{64} << 30;

double secondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

Job jobNumber(int i) {
  const std::string seed = std::to_string(i);
  Job job;
  job.SHA1 = EncodeBase32(Sha1(AsBytes(seed)));
  job.Size = 3'000'000 + i * 7;
  job.Name = fmt::format("Artist {} - Title number {} (live).mp3", i % 977, i);
  for (int k = 0; k < 3; ++k) {
    Source s;
    s.Endpoint =
        fmt::format("{}.{}.{}.{}:{}", 11 + k * 20, i / 250 % 250 + 1, i % 250 + 1, k + 1, 6346 + k);
    s.Index = static_cast<std::uint32_t>(i + k);
    for (std::size_t b = 0; b < s.ServentID.size(); ++b)
      s.ServentID[b] = static_cast<std::uint8_t>((i * 31 + k * 7 + static_cast<int>(b)) & 0xFF);
    s.SpeedKbps = static_cast<std::uint32_t>(100 * (k + 1));
    s.Vendor = k == 0 ? "LIME" : "MRLX";
    s.MeshGood = k == 1;
    job.Sources.push_back(std::move(s));
  }
  return job;
}

std::vector<Job> jobs(int from, int count) {
  std::vector<Job> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = from; i < from + count; ++i) out.push_back(jobNumber(i));
  return out;
}

std::unique_ptr<Catalog> openCatalog(const fs::path& path) {
  auto catalog = OpenCatalog(path.string(), kMaxSize);
  if (!catalog) std::abort();
  return std::move(*catalog);
}

void BM_CatalogInsert10kInto50k(benchmark::State& state) {
  testing::TempDir dir;
  const std::vector<Job> stored = jobs(0, kStored);
  const std::vector<Job> inserted = jobs(kStored, kInserted);
  double insert_seconds = 0, reference_seconds = 0;
  for (auto _ : state) {
    auto catalog = openCatalog(dir / "content-catalog.json");
    if (catalog->RememberManyTransient(stored) != kStored) state.SkipWithError("setup failed");
    auto t = SteadyClock::now();
    const int changes = catalog->RememberManyTransient(inserted);
    insert_seconds += secondsSince(t);
    if (changes != kInserted) state.SkipWithError("insert failed");

    std::map<std::string, Job> plain;
    t = SteadyClock::now();
    for (const Job& j : inserted) {
      auto normal = detail::normalizeJob(j, kMaxSize, false);
      if (normal) plain.emplace(ContentIDOf(*normal).String(), std::move(*normal));
    }
    reference_seconds += secondsSince(t);
    benchmark::DoNotOptimize(plain);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["insert_ms"] = insert_seconds * 1e3 / n;
  state.counters["normalise_and_map_ms"] = reference_seconds * 1e3 / n;
  state.counters["vs_normalise_and_map"] = insert_seconds / reference_seconds;
}
BENCHMARK(BM_CatalogInsert10kInto50k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Copies `from` to `to` in 64 KiB blocks, optionally flushing the copy to disk.
void copyFile(const fs::path& from, const fs::path& to, bool sync) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) break;
  }
  if (sync) ::fsync(out);
  ::close(in);
  ::close(out);
}

void BM_CatalogWriteOneChangeOf50k(benchmark::State& state) {
  testing::TempDir dir;
  const fs::path path = dir / "content-catalog.json";
  auto catalog = openCatalog(path);
  std::vector<Job> stored = jobs(0, kStored);
  auto t = SteadyClock::now();
  if (!catalog->RememberMany(stored)) state.SkipWithError("first write failed");
  const double first_write = secondsSince(t);
  {
    auto reopened = openCatalog(path);
    t = SteadyClock::now();
    if (!reopened->RememberMany({jobNumber(kStored)})) state.SkipWithError("full write failed");
  }
  const double full_write = secondsSince(t);
  benchmark::DoNotOptimize(first_write);

  double change_seconds = 0, copy_seconds = 0, copy_sync_seconds = 0;
  int round = 0;
  for (auto _ : state) {
    // A new source for one content in the middle of the file.
    Job changed = stored[kStored / 2];
    Source s;
    s.Endpoint = fmt::format("99.1.{}.{}:6346", round / 250 % 250 + 1, round % 250 + 1);
    changed.Sources.push_back(s);
    ++round;
    t = SteadyClock::now();
    auto written = catalog->RememberMany({changed});
    change_seconds += secondsSince(t);
    if (!written || *written != 1) state.SkipWithError("change write failed");

    t = SteadyClock::now();
    copyFile(path, dir / "copy.json", /*sync=*/false);
    copy_seconds += secondsSince(t);
    t = SteadyClock::now();
    copyFile(path, dir / "copy-synced.json", /*sync=*/true);
    copy_sync_seconds += secondsSince(t);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["file_mb"] = static_cast<double>(fs::file_size(path)) / 1e6;
  state.counters["change_ms"] = change_seconds * 1e3 / n;
  state.counters["copy_ms"] = copy_seconds * 1e3 / n;
  state.counters["copy_fsync_ms"] = copy_sync_seconds * 1e3 / n;
  state.counters["full_write_ms"] = full_write * 1e3;
  state.counters["change_vs_copy"] = change_seconds / copy_seconds;
  state.counters["change_vs_copy_fsync"] = change_seconds / copy_sync_seconds;
  state.counters["full_vs_copy_fsync"] = full_write / (copy_sync_seconds / n);
}
BENCHMARK(BM_CatalogWriteOneChangeOf50k)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace marlix::downloads
