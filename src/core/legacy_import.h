// Import of earlier search results from the log folder into an empty content catalog.
//
// Unattended searches log one "search result" record per result group (name, size, SHA-1,
// content ID, endpoints). When the node starts with an empty catalog, those records, read
// back from every log-like file under the log folder, refill it, so content seen in earlier
// runs can still be queued by its content ID alone.
//
// The files were written by other runs and may have been changed by anyone: every line and
// file is bounded, a line that does not decode is skipped, and no path is ever formed from
// what the files hold.
//
// Thread-safety: the functions keep no state; the catalog locks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace marlix::downloads {
class Catalog;
}

namespace marlix::core {

// A file is read only when its size is 1 .. kMaxLegacyLogFileBytes, and never beyond that
// many bytes should it grow meanwhile.
inline constexpr std::int64_t kMaxLegacyLogFileBytes = std::int64_t{64} << 20;
// Lines are read through a buffer of this size; a longer line is skipped.
inline constexpr std::size_t kLegacyLogLineBufferBytes = std::size_t{64} << 10;

// Collects the "search result" records of every file under `log_dir` (trimmed) whose
// lower-cased name ends ".log", ".jsonl" or ".txt", merged per content identity, and hands
// them to the catalog in one RememberMany. Returns the number of catalog changes.
//
// Does nothing, returning 0, without a catalog, when the catalog already holds an entry,
// when the folder text is blank or the folder does not exist. Only regular files are read
// (links and special files are passed over); files and lines that cannot be read or decoded
// are skipped. A folder that cannot be listed, a read error or the catalog's write error
// fails the import, and then nothing is written.
Result<int> importLegacySearchLogs(downloads::Catalog* catalog, std::string_view log_dir);

// The import as construction runs it, right after opening an empty catalog: a failure is
// only logged (WARN "historical search log import skipped" with "error"), and a positive
// count is logged as INFO "historical search results imported into durable content catalog"
// with "entries". Never fails.
void importLegacySearchLogsAtStart(downloads::Catalog* catalog, std::string_view log_dir,
                                   const Logger& logger);

}  // namespace marlix::core
