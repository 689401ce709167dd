// Internals of the search-log import: the decoding of one log line and the merge of the
// lines into entries, shared by the import, its tests and the fuzz target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "downloads/job.h"

namespace marlix::core::detail {

// The part of one log record the import reads; other keys are ignored.
struct legacySearchResultLine {
  std::string Message;  // "msg"
  std::string Name;     // "name"
  std::int64_t Size = 0;
  std::string SHA1;
  std::string ContentID;  // "content_id"; optional
  std::vector<std::string> Endpoints;
};

// Decodes one line as a JSON object. Nothing when the line is not one, or a known key holds
// a value of another type (a missing key or null leaves the field empty).
std::optional<legacySearchResultLine> decodeLegacySearchResultLine(std::string_view line);

// Entries collected so far, keyed by the canonical content ID text "SHA1:SIZE"; each job's
// sources carry only an endpoint.
using LegacyEntries = std::map<std::string, downloads::Job>;

// Merges one log line into `entries`. Only a "search result" record with a positive size, a
// valid SHA-1, at least one endpoint and a "content_id" (when present) that agrees counts;
// returns whether the line did. Its new endpoints (trimmed, compared ignoring case) are
// appended up to the job's source limit, and a non-blank name replaces the entry's.
bool mergeLegacySearchResultLine(std::string_view line, LegacyEntries& entries);

// Reads one file line by line into `entries`. A file that cannot be opened, or is not a
// regular file, is skipped; a read error is returned.
Result<> collectLegacySearchResults(const std::filesystem::path& path, LegacyEntries& entries);

}  // namespace marlix::core::detail
