// The live state of one running download, guarded by the manager's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/clock.h"
#include "downloads/job.h"

namespace marlix::downloads::detail {

struct SourceSpeedSample {
  double Bps = 0;
  SteadyTime UpdatedAt;
};

struct SourceRuntimeState {
  std::string Status;  // "idle", "downloading" or "retrying"
  std::string Endpoint;
  Time RetryAt;  // set only while retrying
};

struct ActiveDownload {
  Job job;
  std::function<void()> cancel;
  std::string action;  // "", "pause" or "cancel"
  std::int64_t completed = 0;
  std::map<int, std::string> in_flight;  // chunk index -> source identity
  std::map<std::string, SourceSpeedSample> source_speed;
  std::map<std::string, bool> source_partial;
  std::map<std::string, SourceRuntimeState> source_runtime;
  int shareable = 0;
  std::uint64_t sequence = 0;  // launch number
};

}  // namespace marlix::downloads::detail
