// The live state of one running download, guarded by the transfer part's lock
// (detail/transfers.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "downloads/job.h"

namespace marlix::downloads::detail {

// A speed sample older than this no longer counts in the live speed.
inline constexpr Duration kLiveSpeedWindow = std::chrono::seconds(8);

struct SourceSpeedSample {
  double Bps = 0;
  SteadyTime UpdatedAt;
};

struct SourceRuntimeState {
  std::string Status;  // "idle", "downloading" or "retrying"
  std::string Endpoint;
  Time RetryAt;  // set only while retrying
};

// New sources for a running download, offered without waiting by AddSources.
inline constexpr std::size_t kSourceUpdateCapacity = 64;
using SourceUpdates = BoundedQueue<std::vector<Source>>;

struct ActiveDownload {
  Job job;
  // Raised whenever job.Sources is replaced, so the run re-reads the list only when it
  // changed.
  std::uint64_t sources_revision = 0;
  std::shared_ptr<SourceUpdates> source_updates =
      std::make_shared<SourceUpdates>(kSourceUpdateCapacity);
  std::function<void()> cancel;
  std::string action;  // "", "pause" or "cancel"
  std::int64_t completed = 0;
  std::map<int, std::string> in_flight;  // chunk index -> source identity
  // Chunk index -> its body bytes read so far, from the start of its fetch until it is
  // recorded (written and hashed) or its fetch fails; progress adds them to `completed`.
  std::map<int, std::shared_ptr<const std::atomic<std::int64_t>>> arriving;
  std::map<std::string, SourceSpeedSample> source_speed;
  std::map<std::string, bool> source_partial;
  std::map<std::string, SourceRuntimeState> source_runtime;
  int shareable = 0;
  std::uint64_t sequence = 0;  // launch number
};

}  // namespace marlix::downloads::detail
