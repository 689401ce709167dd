// Request paths of the range client and the readers of what a source says about itself in
// its reply headers: alternate locations, available ranges, Content-Range, the content URN
// and remote queueing. Each reader takes outside input: it drops what it cannot read and
// caps what it keeps.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "downloads/byte_range.h"
#include "net/alt_locations.h"

namespace marlix::downloads::detail {

using net::kDefaultGnutellaPort;
// Most range items read from the X-Available-Ranges values of one reply; the rest are
// ignored, so a hostile header costs bounded memory however long it is.
inline constexpr std::size_t kMaxAvailableRangeItems = 65536;

// "/uri-res/N2R?urn:sha1:" and the SHA-1 trimmed and upper-cased.
std::string urnPath(std::string_view sha1);
// "/get/<index>/<name percent-encoded as one path segment>/".
std::string legacyPath(std::uint32_t index, std::string_view name);

// The alternate-location reader (net/alt_locations.h), under the names this module's code
// uses.
inline std::vector<std::string> parseAlternateLocations(const std::vector<std::string>& values,
                                                        bool allow_private, int limit) {
  return net::ParseAlternateLocations(values, allow_private, limit);
}
inline std::string normalizeAlternateEndpoint(std::string_view item) {
  return net::NormalizeAlternateEndpoint(item);
}
// First then second, trimmed, blanks and repeats (ignoring case) dropped, at most `limit`.
std::vector<std::string> mergeEndpointStrings(const std::vector<std::string>& first,
                                              const std::vector<std::string>& second, int limit);

// The ranges of "bytes a-b, c-d" values inside a file of `size` bytes, sorted and merged
// (touching ranges join).
std::vector<ByteRange> parseAvailableRanges(const std::vector<std::string>& values,
                                            std::int64_t size);

struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
};
// "bytes first-last/total" (or "bytes=..."). Errors: "missing Content-Range header",
// "invalid Content-Range <quoted header>".
Result<ContentRange> parseContentRange(std::string_view header);
// The last byte of a reply that starts where asked, ends no later than asked and names the
// file's size; else "Content-Range <quoted> is not a valid subset of requested s-e/size".
Result<std::int64_t> validateContentRangeSubset(std::string_view header, std::int64_t start,
                                                std::int64_t end, std::int64_t size);

// Whether any URN of the value ("urn:sha1:X" or "urn:bitprint:X.TIGER") names the SHA-1.
bool headerContainsSHA1(std::string_view value, std::string_view sha1);

struct QueueHint {
  Duration delay;
  std::string position;  // "" when the source named none
};
// How long to wait before asking a busy or queueing source again, from the first
// X-Queued and Retry-After values ("" when absent): pollMin, else Retry-After, each limited
// to 1 s .. 30 s, else 5 s.
QueueHint remoteQueueDelay(std::string_view x_queued, std::string_view retry_after);

}  // namespace marlix::downloads::detail
