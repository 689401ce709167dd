// A scratch tree of shared folders for the library's tests: files with chosen content and
// modification times, and a library on a cache file beside them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp_dir_testing.h"
#include "sharing/library.h"

namespace marlix::sharing::testing {

namespace fs = std::filesystem;

// 2026-01-01T00:00:00Z plus `seconds` and `nanos`.
inline Time At(std::int64_t seconds, std::int64_t nanos = 0) {
  return Time{std::chrono::seconds(1767225600 + seconds) + std::chrono::nanoseconds(nanos)};
}

inline void SetModified(const fs::path& p, Time t) {
  const auto ns = t.time_since_epoch().count();
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                             {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline std::vector<std::string> Names(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files) out.push_back(f.Name);
  return out;
}

class LibraryFixture : public ::testing::Test {
 protected:
  // Writes `content` at `rel` under the scratch folder (parents made) with time `t`.
  fs::path Put(std::string_view rel, std::string_view content, Time t = At(0)) {
    const fs::path p = dir_ / rel;
    marlix::testing::WriteWholeFile(p, content);
    SetModified(p, t);
    return p;
  }

  fs::path Dir(std::string_view rel) {
    fs::create_directories(dir_ / rel);
    return dir_ / rel;
  }

  std::unique_ptr<Library> Open(const std::vector<std::string>& folders,
                                LibraryOptions options = {}) {
    if (options.hash_threads == 0) options.hash_threads = 3;
    auto lib = Library::NewLibrary(CachePath(), folders, options);
    EXPECT_TRUE(lib);
    return std::move(*lib);
  }

  // Opens a library on `folders` and scans it once.
  std::unique_ptr<Library> Scanned(const std::vector<std::string>& folders,
                                   LibraryOptions options = {}) {
    auto lib = Open(folders, options);
    auto r = lib->Rescan();
    EXPECT_TRUE(r) << r.error().message();
    return lib;
  }

  fs::path CachePath() const { return dir_ / "data" / "shared-library-cache.json"; }
  std::string S(std::string_view rel) const { return (dir_ / rel).string(); }

  marlix::testing::TempDir dir_;
};

}  // namespace marlix::sharing::testing
