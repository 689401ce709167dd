// The library's installed state and the pieces that build it: the search index, the
// look-up maps, the folder summaries, path keys and the hash cache file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "sharing/library.h"

struct stat;

namespace marlix::sharing::detail {

inline constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

// The lower-cased search text of every file, in list order, in one block of memory: a
// query scans it with one substring search per word instead of one per file. Entry i is
// text[starts[i], starts[i + 1] - 1); a NUL follows each entry, so a word (which holds no
// NUL) never matches across two of them.
struct SearchIndex {
  std::string text;
  std::vector<std::size_t> starts;  // one per entry plus the end

  std::size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
  std::string_view entry(std::size_t i) const {
    return std::string_view(text).substr(starts[i], starts[i + 1] - starts[i] - 1);
  }
};

// Immutable once installed: readers keep a reference and read it without the lock.
struct LibraryState {
  std::vector<File> files;  // list order
  SearchIndex index;        // one entry per file
  // For each SHA-1, its first position; next_same_sha1 chains the later ones in order.
  std::unordered_map<std::string, std::uint32_t> first_by_sha1;
  std::vector<std::uint32_t> next_same_sha1;
  std::unordered_map<std::uint32_t, std::uint32_t> by_index;  // Index -> position
  std::int64_t bytes = 0;
  Time rescanned{};
  std::vector<FolderSummary> folder_stats;
};

// The search text of one file: its name, then a blank and each metadata value, lower-cased.
std::string indexSearchText(const File& f);
SearchIndex buildSearchIndex(std::span<const File> files);
// The index after AddKnownFile changed the record at `position` (the front when
// `inserted`), reusing the other entries' text; built anew when the shapes do not fit.
SearchIndex updateSearchIndexForKnownFile(std::span<const File> files, const SearchIndex& old,
                                          std::int64_t position, bool inserted);

// Fills the SHA-1 chains, the index map and the byte total from `state.files`.
void buildLookups(LibraryState& state);
// One summary per folder, counting the files whose root matches it ignoring case.
std::vector<FolderSummary> summarizeFolders(std::span<const std::string> folders,
                                            std::span<const File> files);

// The key paths are compared by: lower-cased rune by rune. Bytes that are not UTF-8 are
// kept as they are, so two such names never share a key.
std::string pathKey(std::string_view path);
// A file's modification time, to the nanosecond.
Time modificationTime(const struct stat& st);

// True when `path` is absolute and already clean (no empty, "." or ".." element, no
// trailing separator), so cleaning it would change nothing.
bool isCleanAbsolutePath(std::string_view path);
// `path` made absolute against the working directory and cleaned.
Result<std::string> absoluteCleanPath(std::string_view path);

// List order: newest first; then by lower-cased name; then by path.
void sortFiles(std::vector<File>& files);

// A "metadata" array of {"name", "value"} objects, as the cache and the views write it.
void writeMetadataJson(JsonWriter& w, std::span<const MetadataField> fields);

// One entry of shared-library-cache.json.
struct CacheEntry {
  std::string path;
  std::int64_t size = 0;
  std::int64_t modified_unix_ns = 0;
  std::string sha1;
  std::vector<MetadataField> metadata;
};

inline constexpr int kCacheVersion = 1;

// The entries of the cache file; nothing when it is missing, unreadable, not a cache
// document or of another version.
// The cache's entries; nothing when it is missing or cannot be read. A file that exists but
// cannot be decoded, has another version or is over its size cap is moved aside with a WARN
// record on `logger` (the next scan hashes every file again and writes a new cache).
std::optional<std::vector<CacheEntry>> loadCache(const std::filesystem::path& path,
                                                 const Logger& logger, Time now);
// Replaces the cache file with one entry per file, in list order.
Result<> saveCache(const std::filesystem::path& path, std::span<const File> files);

}  // namespace marlix::sharing::detail
