// The owned-file index: which contents the node already holds in its downloads folder.
// For every regular file there it keeps a fingerprint (path, size, modification time,
// whole-file SHA-1) and, from those, the paths holding each content identity. A completed
// download is recorded at once (Remember); a worker re-walks the folder at start and every
// kOwnedIndexRefreshPeriod (Run) and hashes again only the files whose size or modification
// time changed. The index lives in "owned-downloads.json".
//
// Thread-safety: every operation is safe from any thread. One reader-writer lock guards the
// fingerprints; it is held for writing while a change is stored and the file written, and
// never while the folder is walked or files are hashed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "downloads/content_id.h"

namespace marlix::downloads {

inline constexpr std::string_view kOwnedIndexFileName = "owned-downloads.json";
inline constexpr std::chrono::seconds kOwnedIndexRefreshPeriod{30};
// An index file above this is not read (the index starts empty and the next write
// replaces it): it would describe millions of files.
inline constexpr std::size_t kMaxOwnedIndexBytes = std::size_t{256} << 20;

// The whole-file SHA-1 of one file (32 upper-case Base32 characters) and the number of
// bytes hashed.
struct OwnedFileHash {
  std::string SHA1;
  std::int64_t Size = 0;
};

struct OwnedIndexOptions {
  // Times the refreshes of Run; the system clock when unset. Must outlive the index.
  const Clock* clock = nullptr;
  // Hashes one file; reads it whole through SHA-1 when unset.
  std::function<Result<OwnedFileHash>(const std::filesystem::path&)> hash_file;
  // Where an unreadable file set aside at opening is reported.
  Logger logger{};
};

// One file of the index, as the file lists it.
struct OwnedFingerprint {
  std::string Path;  // cleaned lexically
  std::int64_t Size = 0;
  std::int64_t ModNano = 0;  // modification time in Unix nanoseconds when fingerprinted
  std::string SHA1;          // 32 upper-case Base32 characters

  friend bool operator==(const OwnedFingerprint&, const OwnedFingerprint&) = default;
};

class OwnedIndex {
 public:
  // Use OpenOwnedIndex.
  OwnedIndex(std::filesystem::path downloads_dir, std::filesystem::path path,
             OwnedIndexOptions options);

  // Records a completed download: the file at `path` (a regular file of exactly the
  // identity's size) holds that content. The identity is trusted: the download has just
  // verified it, so the file is not read. Writes the index; a failed write keeps the
  // fingerprint in memory.
  Result<> Remember(std::string_view path, const ContentID& id);

  // Re-walks the downloads folder (created when missing; subfolders included, links not
  // followed, part files and empty files skipped), keeps the fingerprints of unchanged
  // files, hashes new and changed ones, drops those of files that are gone, and writes the
  // index. Fails when the folder itself cannot be read, leaving the index as it was.
  Result<> Refresh();

  // Refreshes at once and then every kOwnedIndexRefreshPeriod until `ctx` is done; a
  // failed refresh is tried again at the next tick. Returns when `ctx` is done.
  Result<> Run(const Context& ctx);

  // Whether a recorded file still holds the content: its current size and modification
  // time match its fingerprint, whose SHA-1 is the identity's. Reads no file content.
  bool Contains(const ContentID& id) const;

  // Contains, and on a miss a walk of the folder that hashes the files of the identity's
  // size (recording each) until one holds the content.
  bool ContainsOrScan(const ContentID& id);

 private:
  using FileMap = std::unordered_map<std::string, OwnedFingerprint>;

  void rebuildByIDLocked() REQUIRES(mu_);
  Result<> persistLocked() REQUIRES(mu_);

  const std::filesystem::path downloads_dir_;
  const std::filesystem::path path_;
  const Clock* clock_;
  std::function<Result<OwnedFileHash>(const std::filesystem::path&)> hash_file_;

  mutable SharedMutex mu_;
  // Keyed by the cleaned path: paths on this file system differ by letter case.
  FileMap files_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::vector<std::string>> by_id_ GUARDED_BY(mu_);

  friend Result<std::unique_ptr<OwnedIndex>> OpenOwnedIndex(std::string_view, std::string_view,
                                                            OwnedIndexOptions);
};

// Opens the index of `downloads_dir` kept in the file at `path` (both trimmed). A missing
// file gives an empty index. An undecodable file, one of another version or one over its
// size cap is moved to "<path>.corrupt-<Unix ns>" (a WARN record names the copy) and the
// index starts empty; the next refresh hashes the downloads folder again. Records with an
// empty path, a size of 0 or a malformed SHA-1 are dropped.
Result<std::unique_ptr<OwnedIndex>> OpenOwnedIndex(std::string_view downloads_dir,
                                                   std::string_view path,
                                                   OwnedIndexOptions options = {});

}  // namespace marlix::downloads
