// The download records the manager and the wanted store publish: a queued download, a
// finished one, the manager's status and a wish waiting for a source. Plain values
// (thread-safety: as any value), so a reader of the status need not include the manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"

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

}  // namespace marlix::downloads
