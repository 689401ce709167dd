// What can still be used of a download's resume state that cannot be read as a whole: a
// file cut short, holding garbage or values of the wrong type, or too large to read.
//
// Whatever of the JSON text parses before the damage is taken field by field, each field
// on its own; a field that is missing or of the wrong type is simply not known. Recorded
// chunks count only when their bytes in the part file still have the SHA-256 the state
// recorded: a chunk that cannot be checked is fetched again.
//
// Thread-safety: pure functions, plus reads of the part file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/detail/state_files.h"
#include "downloads/job.h"

namespace marlix::downloads::detail {

// What a damaged state still tells, each part only when it could be read.
struct SalvagedState {
  std::optional<Job> job;  // with whatever sources could be read (may be none)
  std::int64_t chunk_size = 0;
  std::vector<bool> completed;
  std::vector<std::string> chunk_sources;
  std::vector<std::string> chunk_sha256;
  std::vector<bool> shareable;
  std::uint64_t queue_sequence = 0;
  std::string priority;
  std::vector<DroppedSource> dropped;
};

// Reads what it can of `text` (JSON, possibly cut short). `sha1` is the download's, from
// the file name: a job of another SHA-1 is not taken.
SalvagedState salvageResumeState(std::string_view text, std::string_view sha1);

// A resume state for `job` (normalised, chunk size `chunk_size`) that keeps the salvaged
// chunks whose bytes in `part` (which must have the job's size) still match their recorded
// SHA-256; every other chunk is missing.
ResumeState rebuildResumeState(const Job& job, std::int64_t chunk_size,
                               const SalvagedState& salvaged, const std::filesystem::path& part);

}  // namespace marlix::downloads::detail
