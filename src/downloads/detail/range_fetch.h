// What one chunk fetch from one source hands back, and the constants of the range client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fill_bytes.h"
#include "base/io.h"
#include "downloads/byte_range.h"

namespace marlix::downloads::detail {

inline constexpr std::string_view kDownloadUserAgent = "Marlix/1.0.2";
// A source that needs more replies than this to complete one range is given up on.
inline constexpr int kMaxPartialResponses = 128;
// Alternate locations offered to a source and taken from its reply.
inline constexpr int kAltLocationLimit = 10;
// Body reads ask for this much at once when no limit applies: large reads go straight
// from the socket into the chunk's memory, a few system calls per chunk.
inline constexpr std::size_t kBodyBlock = 256 * 1024;
// Live speed is reported at most this often per request (plus once at the end).
inline constexpr Duration kSpeedWindow = std::chrono::milliseconds(250);

// The body bytes of one chunk read so far, raised as they arrive (across every reply the
// chunk is assembled from), so the download's progress moves within a chunk. Bytes of a fetch
// that fails stay counted: the owner drops the counter with the fetch.
using ArrivedBytes = std::atomic<std::int64_t>;

struct ChunkFetchResult {
  // The range's bytes: exactly end - start + 1 on success; on failure empty, except after
  // the three failures of the reply sequence itself, which keep what was gathered.
  // Sized before the body is read into it, without zeros written first.
  FillBytes data;
  // The SHA-256 of `data`, on success when the caller asked for it: taken read by read, while
  // each read's bytes are still in cache.
  std::optional<Sha256Digest> sha256;
  // Busy, queueing, or (partial source) lacking the range now: ask again later.
  bool temporary = false;
  // The delay the source asked for (1 s to 30 s, 5 s by default); busy or queued only.
  Duration retry_after{};
  std::string queue_position;  // from X-Queued; "" when none
  bool used_legacy = false;    // the index-and-name path was used
  int range_requests = 0;      // successful replies the data was assembled from
  // Alternate locations the source announced: at most 10 endpoint texts, no repeats
  // (ignoring case), first seen first.
  std::vector<std::string> alt_endpoints;
  // What a partial source said it holds, sorted, merged and inside the file.
  std::vector<ByteRange> available_ranges;
  bool partial_source = false;     // the reply carried X-Available-Ranges
  bool range_unavailable = false;  // a partial source answered 503 without queueing
  Duration elapsed{};              // left 0 here; the caller times the call
};

// A fetch's result together with its error, which may come with a filled result, and the
// HTTP status of the last reply (0 when none came).
struct FetchOutcome {
  int status = 0;
  ChunkFetchResult result;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

}  // namespace marlix::downloads::detail
