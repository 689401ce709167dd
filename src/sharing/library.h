// The shared library: the files this node offers to the network. Every regular file under
// the shared folders (the downloads folder and the user's folders), each with its
// whole-file SHA-1, size, modification time and audio metadata, found by a full scan
// (Rescan) or inserted one at a time when a download completes (AddKnownFile).
//
// A scan walks the folders without following links, hashes new and changed files on a
// pool of threads (one per core) and reuses the SHA-1 and metadata of a file whose size
// and nanosecond modification time match its entry in the hash cache,
// shared-library-cache.json, so unchanged files are never read again. Every file handed
// out by a match or a look-up is checked against the disk first (fileStillCurrent): a file
// that changed or vanished since the scan is never offered or served.
//
// Paths are compared ignoring letter case (the rule is shared with clients on systems whose
// file names ignore case), so on Linux of two files whose paths differ only in case the
// scan lists the first one met and hides the other.
//
// Thread-safety: every method is safe from any thread. One reader/writer lock guards the
// folder list and the installed state; the state (list, look-up maps, search index) is
// immutable once installed and replaced whole, so readers take it under the lock and read
// it after releasing it. Scans and AddKnownFile hold the lock only to copy the folders and
// to install; walking, hashing, metadata, building the new state and the cache file happen
// outside it, so matches and look-ups go on against the previous list during a long scan.
// Scans are not serialised against each other or against AddKnownFile: the last one to
// install wins. AddKnownFile calls are serialised by their own mutex, taken before the lock;
// one that finds another state installed while it built its own builds again from that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "gnutella/message.h"
#include "gnutella/qrp_hash.h"
#include "sharing/metadata.h"
#include "sharing/records.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::sharing {

// At most this many files are listed; a scan stops walking there.
inline constexpr std::size_t kMaxSharedFiles = 200000;
// Shared files are 1 byte to 4 GiB - 1 (the query-hit record holds 32 bits of size).
inline constexpr std::int64_t kMaxSharedFileSize = 4294967295;
// A match passes over at most this many candidates that changed or vanished since the scan
// (each costs a file-system query): without a bound one query from the network could make
// the node query the file system for every listed file.
inline constexpr std::size_t kMaxMatchChecks = 256;

struct LibraryOptions {
  // Threads hashing new and changed files during a scan; 0 for one per core the process
  // may run on (its CPU affinity mask).
  int hash_threads = 0;
  // Stamps the end of each scan; SystemClock() when null.
  const Clock* clock = nullptr;
  // Tests lower the file cap so they need not make 200,000 files.
  std::size_t max_files_for_tests = kMaxSharedFiles;
  // Where a cache file set aside as unreadable is reported.
  Logger logger{};
};

struct LibrarySnapshot {
  std::vector<File> files;
  std::int64_t bytes = 0;  // of the whole list
  Time rescanned{};        // end of the last scan; unset before the first
};

struct LibrarySummary {
  std::size_t files = 0;
  std::int64_t bytes = 0;
  Time rescanned{};
  std::vector<FolderSummary> folders;  // of the last scan
};

struct LibraryTotals {
  std::size_t files = 0;
  std::int64_t bytes = 0;
  Time rescanned{};
  std::size_t folders = 0;  // in the current folder list
};

// A folder page's size when none is asked for, and the most one page holds.
inline constexpr int kDefaultFolderPageLimit = 250;
inline constexpr int kMaxFolderPageLimit = 1000;

struct FolderPageResult {
  std::vector<File> files;
  int total = 0;  // still-current files of the folder
  std::int64_t bytes = 0;
};

// AddKnownFile's record, installed, with the failure to save the cache if there was one.
struct AddedFile {
  File file;
  std::optional<Error> cache_error;
};

namespace detail {
struct LibraryState;
}

class Library {
 public:
  // A library on `cache_path` with the folders normalised as SetFolders does; the list is
  // empty until the first Rescan. Fails with "sharing cache path is empty".
  static Result<std::unique_ptr<Library>> NewLibrary(std::filesystem::path cache_path,
                                                     std::span<const std::string> folders,
                                                     LibraryOptions options = {});
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Replaces the folder list: each text trimmed (empty ones skipped), made absolute and
  // cleaned; later spellings equal ignoring case dropped; sorted in byte order. Does not
  // scan.
  void SetFolders(std::span<const std::string> folders);
  std::vector<std::string> Folders() const;

  // Rebuilds the list from the folders and installs it, then saves the cache. The only
  // error is the failure to save the cache; the new list is installed even then.
  Result<> Rescan();

  // Inserts a file that has just been downloaded under `root` (or replaces the listed
  // file of that path, keeping its position and index) without hashing it: the caller
  // vouches for the SHA-1. Fails with "invalid completed shared file", "completed file is
  // outside automatic shared root", "completed shared file changed" (not a regular file of
  // that size), "shared-file limit reached" or a file-system error, changing nothing.
  Result<AddedFile> AddKnownFile(std::string_view root, std::string_view path,
                                 std::string_view sha1, std::int64_t size);

  // The files matching a query's routing keys, at most `limit`, in list order, each still
  // current: with WhatsNew the newest files whatever the words; otherwise a file whose
  // SHA-1 URN is among the URNs, or whose name and metadata values, lower-cased, contain
  // every word. No words and no URN match nothing. Stops after kMaxMatchChecks candidates
  // were passed over.
  std::vector<File> MatchRouting(const gnutella::QueryRouting& keys, int limit) const;
  // MatchRouting of a QUERY message's payload; nothing for another type, a limit below 1
  // or a payload that does not parse.
  std::vector<File> Match(const gnutella::Message& message, int limit) const;

  // The first still-current file with this SHA-1 (trimmed, any case), in list order.
  std::optional<File> LookupSHA1(std::string_view sha1) const;
  // Whether a listed copy of this content (SHA-1 trimmed, any case, and size) is still
  // current.
  bool HasCurrentCopy(std::string_view sha1, std::int64_t size) const;
  // The file with this index, if it is still current.
  std::optional<File> LookupIndex(std::uint32_t index) const;

  // Route-table tokens of every listed file, in list order: its name, "urn:sha1:" and its
  // SHA-1 in lower case, and its Artist, Album and Title values. Not re-checked.
  std::vector<std::string> QRPTokens() const;

  // The first `count` files (all of them when negative or at least the number of files),
  // not re-checked.
  LibrarySnapshot SnapshotLimit(int count) const;
  LibrarySnapshot Snapshot() const { return SnapshotLimit(-1); }
  LibrarySummary Summary() const;
  LibraryTotals Totals() const;
  // One page of a folder's still-current files: `limit` 0 or less means
  // kDefaultFolderPageLimit, above kMaxFolderPageLimit that limit; a negative offset counts as 0.
  // The folder is matched cleaned and ignoring case against each file's root.
  FolderPageResult FolderPage(std::string_view folder, int offset, int limit) const;

 private:
  Library(std::filesystem::path cache_path, LibraryOptions options);

  std::shared_ptr<const detail::LibraryState> state() const;

  const std::filesystem::path cache_path_;
  const LibraryOptions options_;
  Mutex add_mu_;  // serialises AddKnownFile; taken before mu_
  mutable SharedMutex mu_;
  std::vector<std::string> folders_ GUARDED_BY(mu_);
  std::shared_ptr<const detail::LibraryState> state_ GUARDED_BY(mu_);  // never null
};

// True when `f`'s path (following links) is a regular file of exactly its size and
// modification time. One file-system query, no lock; any error is false.
bool fileStillCurrent(const File& f);

// True when the text, trimmed and upper-cased, is 32 characters of A-Z and 2-7.
bool validSHA1(std::string_view sha1);

// True for the part files of downloads in progress: the name, trimmed and lower-cased,
// begins ".marlix-" and ends ".part".
bool isInternalPartialFileName(std::string_view name);

// The SHA-1 of the whole file at `path` as 32 upper-case Base32 characters.
Result<std::string> hashFileSHA1(const std::filesystem::path& path);

}  // namespace marlix::sharing
