// The wanted store: contents the user wants but for which no usable source is known yet
// (a SHA-1 or magnet link asked for, a result whose sources could not be used, a download
// whose sources all failed), searched for by the desktop side's resolver until a source
// turns up, and the set of SHA-1s the user canceled, which an automatic addition never
// revives. Every change is written to "wanted-downloads.json" before the operation
// returns; when that write fails the change is undone (an attempt counted for an existing
// wish excepted), so memory and file agree.
//
// Every operation takes a SHA-1 in any form NormalizeSHA1 accepts and keys the store by
// its normal form. The store keeps no timer: every time it stores comes from its caller,
// or is the current time where a zero time is given.
//
// Thread-safety: every operation is safe from any thread. One reader-writer lock guards
// the store; changing operations hold it for writing through their file write. No other
// lock is taken and no callback is called.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "downloads/content_id.h"
#include "downloads/records.h"

namespace marlix::downloads {

inline constexpr std::string_view kWantedFileName = "wanted-downloads.json";
// A wanted file above this is moved aside like an undecodable one.
inline constexpr std::size_t kMaxWantedBytes = std::size_t{64} << 20;

struct WantedStoreOptions {
  // The current time for zero time arguments, loading and the ".corrupt-" suffix; the
  // system clock when unset. Must outlive the store.
  const Clock* clock = nullptr;
  // Pause unit between the attempts to replace the file (attempt n waits n units).
  Duration retry_pause = std::chrono::milliseconds(10);
  // Stands in for rename(2) when set; lets tests make the replace fail.
  std::function<Result<>(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // Where an unreadable file set aside at opening is reported.
  Logger logger{};
};

class WantedStore final : public WantedList {
 public:
  // Use OpenWantedStore.
  WantedStore(std::filesystem::path path, WantedStoreOptions options);

  // The user's wish: adds it, or updates the stored one (a new non-empty name replaces
  // the stored name; a size fills in an unknown one, while another exact size than the
  // stored one is refused), and clears a canceled mark.
  Result<WantedAddition> AddDownloadInput(const DownloadInput& input, Time at) override;
  Result<WantedAddition> Add(std::string_view sha1, Time at);

  // A wish the system makes by itself (a failed download): a canceled SHA-1 is left alone
  // (a record holding only the SHA-1, not created, no error), and an existing wish only
  // gets what it does not know yet.
  Result<WantedAddition> AddAutomaticDownloadInput(const DownloadInput& input, Time at);
  Result<WantedAddition> AddAutomatic(std::string_view sha1, Time at);
  // AddAutomaticDownloadInput at `attempted` and RecordAttempt of the resulting wish in one
  // write: a resolver pass never sees the wish without its attempt, so it neither searches
  // for it at once nor counts a second attempt. A canceled SHA-1 is left alone as there.
  // When the write fails, a created wish goes and an existing one keeps only the attempt.
  Result<WantedAddition> AddAutomaticAttempted(const DownloadInput& input, Time attempted,
                                               Time next, std::string_view error_text) override;

  // Fills in a name or size learned later where the stored one is unknown. No wish: an
  // empty record, not changed.
  Result<WantedBackfill> BackfillMetadata(std::string_view sha1, std::string_view name,
                                          std::int64_t size) override;

  // Removes the wish and marks the SHA-1 canceled; the file is written even when nothing
  // changed. True when a wish existed or the SHA-1 was not canceled before.
  Result<bool> Cancel(std::string_view sha1) override;
  // Removes the wish, leaving a canceled mark as it is. False for no wish (nothing written).
  Result<bool> Remove(std::string_view sha1) override;
  // Clears the canceled mark.
  Result<> Reactivate(std::string_view sha1) override;

  std::optional<WantedSHA> Lookup(std::string_view sha1) const override;
  bool Contains(std::string_view sha1) const override;
  bool IsCanceled(std::string_view sha1) const override;

  // Counts one attempt of an existing wish (none: nothing happens) and sets when the next
  // is due. Unlike the other changes, a failed write keeps the attempt in memory.
  Result<> RecordAttempt(std::string_view sha1, Time attempted, Time next,
                         std::string_view error_text) override;

  // The wishes due at `at` (zero: now): next attempt unset or not after it; earliest next
  // attempt first, then earliest added.
  std::vector<WantedSHA> Due(Time at) const override;
  // The canceled SHA-1s in ascending order.
  std::vector<std::string> CanceledSnapshot() const;
  // Every wish, oldest first (same instant: by SHA-1).
  std::vector<WantedSHA> Snapshot() const override;

 private:
  struct Attempt {
    Time next;
    std::string_view error_text;
  };
  // `attempt`, when given, is counted at `at` in the same write.
  Result<WantedAddition> add(const DownloadInput& input, Time at, bool automatic,
                             const Attempt* attempt = nullptr);
  Result<> persistLocked() REQUIRES(mu_);
  Time nowUTC() const { return clock_->Now(); }

  const std::filesystem::path path_;
  const Clock* clock_;
  WantedStoreOptions options_;

  mutable SharedMutex mu_;
  std::map<std::string, WantedSHA> by_id_ GUARDED_BY(mu_);
  std::set<std::string> canceled_ GUARDED_BY(mu_);

  friend Result<std::unique_ptr<WantedStore>> OpenWantedStore(std::string_view, WantedStoreOptions);
};

// Opens the store at `path` (trimmed). A missing file gives an empty store (no file is
// created); an undecodable one, one of a version other than 1 and 2, or one over
// kMaxWantedBytes is moved to "<path>.corrupt-<Unix ns>" (a WARN record names the copy) and
// the store starts empty. Nothing is written back.
Result<std::unique_ptr<WantedStore>> OpenWantedStore(std::string_view path,
                                                     WantedStoreOptions options = {});

}  // namespace marlix::downloads
