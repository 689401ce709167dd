// The download records the manager and the wanted store publish: a queued download, a
// finished one, the manager's status, what happened to a download and a wish waiting for a
// source, all plain values (thread-safety: as any value), and the error that names a job
// refused for want of a usable source. A reader of them need not include the manager. With
// them, the face of the wanted store that the core hands the desktop (WantedList), so the
// desktop works through the wishes without including the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "downloads/content_id.h"

namespace marlix::downloads {

struct QueueItem {
  std::string ContentID;
  std::string SHA1;
  std::string Name;
  int Position = 0;
  bool Active = false;
  bool Paused = false;
  std::int64_t Completed = 0;
  std::int64_t Size = 0;
  int Sources = 0;
  int ActiveSources = 0;
  double LiveBps = 0;
  std::string Priority;
};

struct CompletedItem {
  std::string ID;
  std::string ContentID;
  std::string SHA1;
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;
  Time CompletedAt;

  friend bool operator==(const CompletedItem&, const CompletedItem&) = default;
};

struct Snapshot {
  int Queued = 0;
  int Paused = 0;
  bool Active = false;
  int ActiveDownloads = 0;
  std::vector<QueueItem> Queue;
  std::vector<CompletedItem> CompletedFiles;
  std::uint64_t CompletedJobs = 0;
  std::uint64_t FailedJobs = 0;
  std::uint64_t DownloadedBytes = 0;
};

// "download has no usable direct public sources": Enqueue's refusal of a job that keeps no
// usable source once its sources are cleaned. Callers test for it with Error::Is.
const Error& ErrNoUsableSources();

struct Event {
  std::string Type;  // "queued", "recovered", "started", "progress", "paused", "failed",
                     // "completed", "canceled"
  std::string SHA1;
  std::string Name;
  int QueuePosition = 0;
  std::int64_t Completed = 0;
  std::int64_t Size = 0;
  std::string Path;
  std::string Error;
};

// One wish.
struct WantedSHA {
  std::string SHA1;       // normal form
  std::string Name;       // trimmed; empty when unknown
  std::int64_t Size = 0;  // exact size; 0 when unknown
  Time AddedAt;           // when the wish was created
  Time LastAttempt;       // kZeroTime before the first attempt
  Time NextAttempt;       // when it is next due; kZeroTime means due now
  std::uint64_t Attempts = 0;
  std::string LastError;  // why the last attempt led to no download, trimmed

  friend bool operator==(const WantedSHA&, const WantedSHA&) = default;
};

// A wish and whether the call created it.
struct WantedAddition {
  WantedSHA Wanted;
  bool Created = false;
};

// A wish and whether the call changed it.
struct WantedBackfill {
  WantedSHA Wanted;
  bool Changed = false;
};

// What the desktop's resolver does with the wishes; WantedStore (downloads/wanted_store.h)
// is the one implementation and documents each operation. The core owns the store and
// hands this out; it outlives every call.
// Thread-safety: as WantedStore, every operation is safe from any thread.
class WantedList {
 public:
  virtual Result<WantedAddition> AddDownloadInput(const DownloadInput& input, Time at) = 0;
  virtual Result<WantedAddition> AddAutomaticAttempted(const DownloadInput& input, Time attempted,
                                                       Time next, std::string_view error_text) = 0;
  virtual Result<WantedBackfill> BackfillMetadata(std::string_view sha1, std::string_view name,
                                                  std::int64_t size) = 0;
  virtual Result<bool> Cancel(std::string_view sha1) = 0;
  virtual Result<bool> Remove(std::string_view sha1) = 0;
  virtual Result<> Reactivate(std::string_view sha1) = 0;
  virtual std::optional<WantedSHA> Lookup(std::string_view sha1) const = 0;
  virtual bool Contains(std::string_view sha1) const = 0;
  virtual bool IsCanceled(std::string_view sha1) const = 0;
  virtual Result<> RecordAttempt(std::string_view sha1, Time attempted, Time next,
                                 std::string_view error_text) = 0;
  virtual std::vector<WantedSHA> Due(Time at) const = 0;
  virtual std::vector<WantedSHA> Snapshot() const = 0;

 protected:
  ~WantedList() = default;
};

}  // namespace marlix::downloads
