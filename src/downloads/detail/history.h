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
#include "downloads/manager.h"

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

// The path trimmed and cleaned lexically ("" becomes ".").
std::string cleanPath(std::string_view path);

}  // namespace marlix::downloads::detail
