// Per-content counters shown next to each shared file: how many distinct searches it
// answered and how many complete uploads of it finished. Keyed by content (SHA-1 and
// size), not by path, so they survive rescans, renames and restarts; kept in
// shared-stats.json, written at most once every 5 seconds unless a write is forced.
//
// Thread-safety: every method is safe from any thread; callers hold no lock of theirs. One
// lock guards the counters and is never held during the file write (with its retry pauses,
// about 280 ms when the file keeps refusing to be replaced), so counting and reading go on
// meanwhile. Writes are serialised by their own lock, taken before the counters' lock: a
// write that is due finds another under way and leaves its change to the next one, a
// forced write waits for it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "gnutella/message.h"
#include "sharing/library.h"

namespace marlix::sharing {

inline constexpr int kStatsVersion = 1;
// Unforced writes come at least this far apart.
inline constexpr Duration kStatsPersistInterval = std::chrono::seconds(5);
// A query ID counts once within this window; after it, a repeat counts again.
inline constexpr Duration kSeenQueryWindow = std::chrono::minutes(10);
// Query IDs remembered at most (one more right after a new one is added).
inline constexpr std::size_t kMaxSeenQueries = 4096;
// Attempts to replace the file, pausing attempt x 10 ms between them.
inline constexpr int kStatsReplaceAttempts = 8;

struct FileStats {
  std::uint64_t SearchHits = 0;
  std::uint64_t Uploads = 0;

  friend bool operator==(const FileStats&, const FileStats&) = default;
};

// The SHA-1 trimmed and upper-cased, ":" and the size: "" for a record without a SHA-1
// or with a size of 0 or less, which is never counted. Also keys upload priorities and
// sessions.
std::string sharedFileKey(const File& f);

struct StatsStoreOptions {
  const Clock* clock = nullptr;  // SystemClock() when null
  // Stands in for rename(2) when the file is replaced; lets tests hold a write under way.
  std::function<Result<>(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename_for_tests = nullptr;
  // Where a file set aside at opening is reported.
  Logger logger{};
};

class StatsStore {
 public:
  using Options = StatsStoreOptions;

  // Loads shared-stats.json at `path` (trimmed); a missing file gives an empty store whose
  // first change is written at once. A file that cannot be decoded, of another version or
  // over its size cap is moved to "<path>.corrupt-<Unix ns>" with a WARN record naming the
  // copy, and the store starts empty. Fails with "shared stats path is empty" or "read
  // shared stats: <cause>".
  static Result<std::unique_ptr<StatsStore>> OpenStatsStore(const std::filesystem::path& path,
                                                            Options options = {});
  // An empty store on `path` that does not read it: the engine's fallback when the file
  // cannot be loaded, replaced by the first write.
  static std::unique_ptr<StatsStore> NewEmptyStatsStore(const std::filesystem::path& path,
                                                        Options options = {});

  StatsStore(const StatsStore&) = delete;
  StatsStore& operator=(const StatsStore&) = delete;

  // Counts one search hit for each distinct content among `files`, once per query ID
  // within the window, then writes when due. `now` unset means the clock's time.
  Result<> RecordSearch(const gnutella::MessageID& query_id, std::span<const File> files,
                        Time now = kZeroTime);
  // Counts one completed upload and writes at once.
  Result<> RecordUpload(const File& f, Time now = kZeroTime);
  // The counters of `f`'s content; zeros without a key or an entry.
  FileStats ForFile(const File& f) const;
  // Copies of `files` with SearchHits and Uploads from the store (0 where it has none).
  std::vector<File> Apply(std::span<const File> files) const;
  // Writes the file if it changed and is due, or, with `force`, at once if it changed.
  Result<> FlushIfDue(bool force);

 private:
  StatsStore(std::filesystem::path path, Options options);
  Time now(Time given) const;
  void pruneQueriesLocked(Time now) REQUIRES(mu_);
  // Takes write_mu_, then mu_ only to copy the counters out; called without mu_.
  Result<> persistIfDue(Time now, bool force);

  const std::filesystem::path path_;
  const Clock* const clock_;
  const Options options_;
  Mutex write_mu_;  // serialises file writes; taken before mu_
  mutable Mutex mu_;
  std::map<std::string, FileStats> files_ GUARDED_BY(mu_);
  // Guarded by mu_: the query IDs remembered, and each with the time it was first seen, in
  // that order, so that the oldest are forgotten first without a pass over all of them.
  std::unordered_set<gnutella::MessageID, gnutella::SeededMessageIDHash> seen_queries_
      GUARDED_BY(mu_);
  std::deque<std::pair<Time, gnutella::MessageID>> seen_order_ GUARDED_BY(mu_);
  // Changes counted since the store was made, and how many of them the file holds: the
  // store is dirty while they differ.
  std::uint64_t changes_ GUARDED_BY(mu_) = 0;
  std::uint64_t written_changes_ GUARDED_BY(mu_) = 0;
  Time last_persist_ GUARDED_BY(mu_){};
};

}  // namespace marlix::sharing
