// A rescan of 20,000 unchanged files, which the hash cache turns into a walk with one
// status query per file, against that plain walk alone (opendir, readdir, fstatat of
// every entry, no links followed) over the same tree in the same run. The files are of a
// type without audio metadata, so nothing is opened.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir_testing.h"
#include "sharing/library.h"

namespace marlix::sharing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 200;  // 20,000 files

struct Tree {
  marlix::testing::TempDir scratch;  // removed at exit
  fs::path shared;
  fs::path cache;

  Tree() {
    shared = scratch / "shared";
    cache = scratch / "data" / "shared-library-cache.json";
    for (int d = 0; d < kFolders; ++d) {
      const fs::path dir = shared / ("Artist " + std::to_string(d)) / "Album";
      fs::create_directories(dir);
      for (int i = 0; i < kFilesPerFolder; ++i)
        std::ofstream(dir / ("Track " + std::to_string(i) + " - Some Title.pdf"))
            << "content " << d << " " << i;
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The reference: visits every entry as the scan does, and nothing else.
std::size_t plainWalk(int dirfd) {
  std::size_t files = 0;
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub =
          ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) files += plainWalk(sub);
    } else if (S_ISREG(st.st_mode)) {
      ++files;
    }
  }
  ::closedir(d);
  return files;
}

void BM_RescanUnchanged(benchmark::State& state) {
  const Tree& t = tree();
  const std::vector<std::string> folders = {t.shared.string()};
  auto lib = std::move(*Library::NewLibrary(t.cache, folders));
  if (!lib->Rescan() || lib->Totals().files != kFolders * kFilesPerFolder)
    std::abort();  // fills the cache

  Clock::duration walk{};
  constexpr int kWalks = 5;
  for (int i = 0; i < kWalks; ++i) {
    const auto start = Clock::now();
    const int fd = ::open(t.shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (plainWalk(fd) != kFolders * kFilesPerFolder) std::abort();
    walk += Clock::now() - start;
  }
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!lib->Rescan()) std::abort();
    const auto took = Clock::now() - start;
    total += took;
    state.SetIterationTime(seconds(took));
  }
  const double rescan_ms = seconds(total) * 1e3 / static_cast<double>(state.iterations());
  const double walk_ms = seconds(walk) * 1e3 / kWalks;
  state.counters["rescan_ms"] = rescan_ms;
  state.counters["walk_ms"] = walk_ms;  // the reference
  state.counters["ratio"] = rescan_ms / walk_ms;
}
BENCHMARK(BM_RescanUnchanged)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::sharing
