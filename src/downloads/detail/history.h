// The completed-download history file "_completed-history.json" in the state folder: the
// newest downloads first, at most kCompletedHistoryLimit items.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "downloads/manager.h"
#include "downloads/records.h"

namespace marlix::downloads::detail {

inline constexpr std::string_view kHistoryFileName = "_completed-history.json";
// Temporary files of a history replace are "<kHistoryTempPrefix><random digits>.tmp".
inline constexpr std::string_view kHistoryTempPrefix = ".completed-history-";

// "completed download history was invalid and has been quarantined".
const Error& errHistoryQuarantined();

// Reads the history (missing: empty). An undecodable file, another version or one over its
// size cap is moved to "<path>.corrupt-<Unix ns>" with a WARN record on `logger` naming the
// copy, and reported as errHistoryQuarantined. Items that fail their checks are dropped.
Result<std::vector<CompletedItem>> loadCompletedHistory(const std::filesystem::path& state_dir,
                                                        const Clock& clock,
                                                        const Logger& logger = {});

// Indented by two spaces with a final line feed; `null_items` writes "items": null.
std::string encodeCompletedHistory(const std::vector<CompletedItem>& items, bool null_items);

struct HistoryWriteOptions {
  Duration retry_pause = std::chrono::milliseconds(10);
  std::function<Result<>(const std::filesystem::path&, const std::filesystem::path&)> rename;
};
Result<> persistCompletedHistory(const std::filesystem::path& state_dir,
                                 const std::vector<CompletedItem>& items, bool null_items,
                                 const HistoryWriteOptions& options = {});

// The item for a download completed at `now`: "<identity text>@<Unix ns>" as its ID.
Result<CompletedItem> makeCompletedItem(const Job& job, std::string_view final_path, Time now);

// The manager's history part: the completed downloads, newest first, with their file, and
// the counters of finished, failed and downloaded bytes.
//
// Thread-safety: every method is safe from any thread. mu_ guards the list and the counters
// and is held for in-memory work only; write_mu_ (taken before mu_) keeps the file writes in
// order, each writing a copy of the list taken after the change before it. The part calls
// into no other part: it is last in the manager's lock order (downloads/manager.h).
class History {
 public:
  History(std::filesystem::path state_dir, const Clock& clock)
      : state_dir_(std::move(state_dir)), clock_(clock) {}

  // The list loaded at start, before anything else runs.
  void Load(std::vector<CompletedItem> items) EXCLUDES(mu_);
  // Records a completed download at the front and writes the file; the item stays in
  // memory when the write fails.
  Result<> Record(const Job& job, std::string_view final_path) EXCLUDES(mu_, write_mu_);
  // Removes the item with that exact ID (trimmed); false when none has it. The item stays
  // removed when the write fails (the error is returned).
  Result<bool> Remove(std::string_view id) EXCLUDES(mu_, write_mu_);
  // Empties the list; how many items it held.
  Result<int> Clear() EXCLUDES(mu_, write_mu_);

  void CountCompleted() EXCLUDES(mu_);
  void CountFailed() EXCLUDES(mu_);
  void AddBytes(std::uint64_t n) EXCLUDES(mu_);
  // Copies the list and the counters into the snapshot.
  void Fill(Snapshot& snap) const EXCLUDES(mu_);

 private:
  Result<> write(bool cleared) EXCLUDES(mu_, write_mu_);

  const std::filesystem::path state_dir_;
  const Clock& clock_;
  Mutex write_mu_;
  mutable Mutex mu_ ACQUIRED_AFTER(write_mu_);
  std::vector<CompletedItem> items_ GUARDED_BY(mu_);
  std::uint64_t completed_ GUARDED_BY(mu_) = 0;
  std::uint64_t failed_ GUARDED_BY(mu_) = 0;
  std::uint64_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace marlix::downloads::detail
