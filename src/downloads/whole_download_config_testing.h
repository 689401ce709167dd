// The download manager's settings in the whole-download tests, shared by the test and the
// child process it kills (the manager that resumes must see the chunk layout the child
// recorded), and by the download benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "downloads/manager.h"

namespace marlix::downloads {

inline constexpr std::int64_t kWholeDownloadChunk = 524288;  // the core's chunk size

inline Config WholeDownloadConfig(std::string downloads_dir, std::string state_dir) {
  Config c;
  c.DownloadsDir = std::move(downloads_dir);
  c.StateDir = std::move(state_dir);
  c.ChunkSize = kWholeDownloadChunk;
  c.RequestTimeout = std::chrono::seconds(20);
  c.SourceFailureLimit = 3;
  c.QueueCapacity = 32;
  c.MaximumFileSize = std::int64_t{1} << 33;
  c.NetworkMode = "dual";
  c.allow_private = true;  // the peers are on loopback
  return c;
}

}  // namespace marlix::downloads
