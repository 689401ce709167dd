// The content catalog's record and its file: the reader of "content-catalog.json" and the
// incremental writer that copies unchanged job bytes from the file the last write left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "downloads/catalog.h"
#include "downloads/job.h"

namespace marlix::downloads::detail {

// Encoded jobs kept between writes (the encodings of a write that failed) at most this
// many bytes in all; a longer encoding is never kept.
inline constexpr std::size_t kCatalogJobCacheBytes = 4u << 20;
// The output buffer: flushed whenever it holds this much.
inline constexpr std::size_t kCatalogWriteBuffer = 65536;
// Reused job bytes are read from the old file in windows of this size, so a write that
// copies thousands of small jobs costs a few large reads instead of one read per job.
inline constexpr std::size_t kCatalogReuseWindow = 262144;

struct CatalogEntry {
  Job job;
  Time first_seen;
  Time last_seen;
  // 1 or more; raised whenever the job changes.
  std::uint64_t job_revision = 1;
  // Where the JSON of revision persist_revision lies in the file on disk; a length of 0
  // means nowhere. Valid only while persist_revision equals job_revision.
  std::uint64_t persist_revision = 0;
  std::int64_t persist_offset = 0;
  std::int64_t persist_length = 0;
};

// Keyed by the identity's text "SHA1:SIZE" (upper-case SHA-1). Ordered: the file lists
// entries in key order, and every size of one SHA-1 is one run of keys.
using CatalogEntries = std::map<std::string, CatalogEntry, std::less<>>;

// Where a write put one entry's job.
struct CatalogPersistRange {
  CatalogEntry* entry = nullptr;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::uint64_t revision = 0;
};

// What identifies the file a write left: the reuse source must be that very file.
struct CatalogFileStamp {
  std::int64_t size = 0;  // 0: nothing known
  std::int64_t mod_nano = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const CatalogFileStamp&, const CatalogFileStamp&) = default;
};

// The stamp of the file at `path` (following no link).
Result<CatalogFileStamp> statCatalogFile(const std::filesystem::path& path);

// The old file, open for reading, that reused job bytes are copied from.
class CatalogReuseSource {
 public:
  // The file at `path` when it still has exactly `expected`; nothing otherwise (or when
  // nothing is known, or on any error).
  static std::optional<CatalogReuseSource> Open(const std::filesystem::path& path,
                                                const CatalogFileStamp& expected,
                                                std::vector<char>& window);
  CatalogReuseSource(CatalogReuseSource&& other) noexcept;
  CatalogReuseSource& operator=(CatalogReuseSource&&) = delete;
  ~CatalogReuseSource();

  std::int64_t size() const { return size_; }
  // Appends `length` bytes from `offset` of the file to `out`.
  Result<> CopyRange(std::string& out, std::int64_t offset, std::int64_t length);

 private:
  CatalogReuseSource(int fd, std::int64_t size, std::vector<char>& window);

  int fd_;
  std::int64_t size_;
  std::vector<char>* window_;
  std::int64_t window_start_ = 0;
  std::size_t window_len_ = 0;
};

// Writes the document; keeps its buffers and the encoded-job cache between writes.
class CatalogWriter {
 public:
  // Writes every entry in key order to `out`, copying the job bytes of entries whose
  // persisted range is valid from `reuse` and encoding the others, and records in
  // `ranges` where each job went. Returns the number of bytes written.
  Result<std::int64_t> Write(Writer& out, CatalogEntries& entries, CatalogReuseSource* reuse,
                             std::vector<CatalogPersistRange>& ranges);
  // Forgets the cached encoding of one key (its job changed).
  void Forget(std::string_view key);
  // Forgets every cached encoding (after a write that committed).
  void DropCache();

 private:
  Result<> flushIfFull(Writer& out, std::string_view step);
  Result<> flush(Writer& out, std::string_view step);
  Result<std::string_view> encodedJob(const std::string& key, const Job& job);

  std::string buf_;
  std::int64_t written_ = 0;
  std::map<std::string, std::string, std::less<>> cache_;
  std::size_t cache_bytes_ = 0;
  std::string scratch_;  // an encoding too large for the cache
};

struct CatalogFileEntry {
  Job job;
  Time first_seen;
  Time last_seen;
};

// Reads a catalog document: an object whose "version" is 1 and whose "entries" is a list
// (or null) of objects {"job", "first_seen", "last_seen"}; white space and key order are
// free and unknown keys are ignored. Any other shape, a value of the wrong type or a time
// that is not RFC 3339 fails. Jobs are returned as read, not normalised.
Result<std::vector<CatalogFileEntry>> decodeCatalogFile(std::string_view text);

struct CatalogState {
  std::filesystem::path path;
  std::int64_t max_file_size = 0;
  const Clock* clock = nullptr;
  CatalogOptions options;

  mutable SharedMutex mu;
  CatalogEntries entries GUARDED_BY(mu);
  bool dirty GUARDED_BY(mu) = false;  // merged changes no write has carried yet
  // The write's machinery, held for writing.
  CatalogWriter writer GUARDED_BY(mu);
  CatalogFileStamp stamp GUARDED_BY(mu);  // of the file after the last committed write
  std::vector<char> reuse_window GUARDED_BY(mu);
  std::vector<CatalogPersistRange> ranges GUARDED_BY(mu);
};

}  // namespace marlix::downloads::detail
