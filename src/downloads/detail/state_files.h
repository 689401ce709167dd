// The durable state of each download in the state folder: the resume state
// ("<SHA1>.json"), the pause intent ("<SHA1>.pause") and the cancel intent
// ("<SHA1>.cancel"); the part file in the downloads folder; and recovery at start.
//
// Every file is replaced atomically (temporary file, flush, rename over the old file,
// folder flushed): a crash leaves the old or the new state, never none.
//
// Thread-safety: no state of its own beyond the fixed settings; the priority look-up is
// the manager's and takes the manager's lock, so no caller may hold that lock here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bandwidth/priority.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "downloads/detail/sources.h"
#include "downloads/job.h"

namespace marlix::downloads::detail {

// One download's resume state; JSON keys in field order (see WriteResumeState).
struct ResumeState {
  int Version = 0;
  Job job;
  std::int64_t ChunkSize = 0;
  std::vector<bool> CompletedChunks;
  std::vector<std::string> ChunkSources;
  std::vector<std::string> ChunkSHA256;
  std::vector<bool> ShareableChunks;
  std::uint64_t QueueSequence = 0;
  std::string Priority;
  // Sources caught serving data that does not belong to the file ("dropped_sources",
  // omitted when empty; a state without it has none).
  std::vector<DroppedSource> DroppedSources;
  Time CreatedAt;
  Time UpdatedAt;

  friend bool operator==(const ResumeState&, const ResumeState&) = default;
};

// ceil(size / chunk_size); 0 for a non-positive chunk size.
std::int64_t chunkCount(std::int64_t size, std::int64_t chunk_size);

// Indented by two spaces, no final line feed.
std::string encodeResumeState(const ResumeState& state);
// "decode resume state: <cause>" for bad JSON or wrong types.
Result<ResumeState> decodeResumeState(std::string_view bytes);
// Lists of the wrong length are replaced by empty ones; a chunk is shareable only when
// complete and its SHA-256 is not blank.
void normalizeResumeIntegrity(ResumeState& state);

// Chunks that are complete, shareable and have a SHA-256 (on a normalised copy): the ones
// the upload side may serve from the part file.
int countShareableChunks(const ResumeState& state);
// Bytes of the complete chunks.
std::int64_t completedBytes(const ResumeState& state);

// Largest state file read (a resume state of a 64 GiB file at 64 KiB chunks, with
// sources, stays far below it).
inline constexpr std::size_t kMaxStateFileBytes = 256u << 20;

struct StateSettings {
  std::filesystem::path downloads_dir;
  std::filesystem::path state_dir;
  std::int64_t chunk_size = 0;
  std::int64_t max_file_size = 0;
  bool allow_private = false;
  const Clock* clock = nullptr;
  // The stored priority of a content (identity text); normal when unset.
  std::function<bandwidth::Priority(const std::string&)> priority_of;
  // Told of each non-normal priority recovery reads, before recovery rewrites any state.
  std::function<void(const std::string&, bandwidth::Priority)> recovered_priority;
  // Pause between failed rename attempts of a resume state (attempt n sleeps n times it).
  Duration retry_pause = std::chrono::milliseconds(10);
  // Largest resume state read whole; a larger one is damaged (tests lower it).
  std::size_t max_state_bytes = kMaxStateFileBytes;
  // Where a damaged resume state is reported.
  Logger logger;
  // What else the node knows of a content (by upper-case SHA-1): the job a damaged resume
  // state is rebuilt from when the file no longer tells its name, size or sources.
  std::function<std::optional<Job>(const std::string&)> known_job;
  // Stands in for rename(2) when set (tests make the replace fail).
  std::function<Result<>(const std::filesystem::path&, const std::filesystem::path&)> rename;
};

struct RecoveredJobs {
  std::vector<Job> jobs;  // in queue order
  std::uint64_t highest_sequence = 0;
  // Upper-case SHA-1 -> the sources its state says were caught lying.
  std::map<std::string, std::vector<DroppedSource>> dropped;
};

class StateFiles {
 public:
  explicit StateFiles(StateSettings settings);

  std::filesystem::path statePath(std::string_view sha1) const;
  std::filesystem::path pauseIntentPath(std::string_view sha1) const;
  std::filesystem::path cancelIntentPath(std::string_view sha1) const;
  // ".marlix-<SHA1>.part" in the downloads folder.
  std::filesystem::path partPath(std::string_view sha1) const;

  bool hasPauseIntent(std::string_view sha1) const;
  Result<> persistPauseIntent(const ContentID& id) const;
  Result<> clearPauseIntent(std::string_view sha1) const;
  Result<> persistCancelIntent(const ContentID& id) const;
  void clearCancelIntent(std::string_view sha1) const;

  Result<ResumeState> readResumeState(const ContentID& id) const;
  Result<ResumeState> loadOrCreateStateWithSequence(const Job& job, std::uint64_t sequence) const;
  // Sets the record's priority (from the manager's table) and update time, then writes it.
  Result<> persistState(ResumeState& state) const;
  Result<> discardDurableFiles(const ContentID& id) const;
  Result<> applyPendingCancelIntents() const;
  // Removes the temporary files that interrupted replaces of the resume states, intents
  // and the completed history left in the state folder, and returns them. Call it at
  // start, before anything in this process writes there.
  Result<std::vector<std::filesystem::path>> removeStaleTemporaries() const;
  Result<RecoveredJobs> recoverJobs() const;

  const StateSettings& settings() const { return s_; }

 private:
  Time now() const;
  // A resume state of `sha1` at `path` that cannot be used as it is (`why`; `text` is what
  // could be read of it, maybe nothing): moved aside with a WARN record, and rebuilt from
  // what it still tells, the job `given` or the one the node knows, and the part file's
  // chunks that can be checked. Nothing when the download cannot be rebuilt.
  std::optional<ResumeState> recoverDamaged(const std::filesystem::path& path,
                                            const std::string& sha1, const Error& why,
                                            std::string_view text,
                                            const std::optional<Job>& given) const;
  // One file of the state folder at start: its download's state, checked and made
  // consistent (or rebuilt, when damaged), or nothing when it is not recovered.
  std::optional<ResumeState> recoverStateFile(const std::filesystem::path& path) const;
  Result<> writeIntent(const std::filesystem::path& target, std::string_view content,
                       std::string_view what, std::string_view temp_prefix) const;

  StateSettings s_;
};

// Removes a file; a missing one is success.
Result<> removeIfExists(const std::filesystem::path& path);

}  // namespace marlix::downloads::detail
