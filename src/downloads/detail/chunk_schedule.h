// The decisions of the multi-source chunk scheduler: which chunk goes to which source over
// which address, how long a source or address is held after a busy reply or a failure, and
// how many requests a download keeps in flight.
//
// Every function is pure over the records passed in: the scheduling loop owns them for the
// length of one run, so no lock is involved.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "downloads/byte_range.h"
#include "downloads/job.h"
#include "netmode/mode.h"

namespace marlix::downloads::detail {

// Most source states (and so workers' sources) one run keeps.
inline constexpr int kMaxSourceStates = 256;
// Most chunk requests in flight for one download.
inline constexpr int kMaxParallelFetches = 64;
// Ranges a partial source announced are trusted this long.
inline constexpr Duration kAvailabilityFreshness = std::chrono::seconds(30);
// The idle wait of the loop: never shorter, and this long when nothing is due.
inline constexpr Duration kMinIdleWait = std::chrono::milliseconds(25);
inline constexpr Duration kDefaultIdleWait = std::chrono::milliseconds(500);

// One address of a source. A zero time means "none".
struct EndpointState {
  std::string endpoint;
  int failures = 0;           // since its last success
  SteadyTime available_at{};  // cooling until then
  double bps = 0;
  bool sampled = false;
};

// The scheduler's record of one source.
struct SourceState {
  Source source;
  bool busy = false;          // a chunk of this source is in flight
  int queue_responses = 0;    // busy or queued replies since its last success
  SteadyTime available_at{};  // held until then
  bool availability_known = false;
  std::vector<ByteRange> available_ranges;
  SteadyTime availability_updated{};
  bool partial = false;
  double bps = 0;
  bool sampled = false;
  std::vector<EndpointState> endpoints;
};

// For each chunk, the source positions already tried for it.
using TriedSets = std::map<int, std::set<int>>;

// Inclusive byte bounds of chunk `index`.
ByteRange chunkBounds(int index, std::int64_t chunk_size, std::int64_t size);

// The source's candidate endpoints whose family `mode` allows, each once (ignoring case).
std::vector<EndpointState> endpointStatesForSource(const netmode::Mode& mode, const Source& source);
// The known list with the incoming addresses it lacks appended; a sampled incoming entry
// lends its speed to an unsampled known one, or raises a sampled one's to the larger.
std::vector<EndpointState> mergeEndpointStates(const std::vector<EndpointState>& known,
                                               const std::vector<EndpointState>& incoming);

// Not held, and with an address that is not cooling (or no address at all).
bool sourceReady(SteadyTime now, const SourceState& state);
// When the source could next be asked: its hold, else the earliest end of cooling when
// every address cools; zero when it is ready now or has no address.
SteadyTime sourceWakeTime(SteadyTime now, const SourceState& state);
// The address to ask: among those not cooling, unsampled before sampled, then the faster,
// then the source's primary. -1 when every address cools.
int selectEndpointIndex(const SourceState& state, SteadyTime now);
// Ready, and (for a partial source with fresh ranges) one announced range holds the chunk.
bool sourceCanServeChunk(int chunk, std::int64_t chunk_size, std::int64_t size, SteadyTime now,
                         const SourceState& state);

// Requests to keep in flight: the configured number (0: by file size), never more than the
// sources, the pending chunks or kMaxParallelFetches.
int parallelLimit(int sources, std::int64_t size, int pending, int configured);

struct Assignment {
  int pending_pos = -1;
  int source_pos = -1;
};
// The first pending chunk that an idle, able and untried source can take, with the best such
// source scanning from `cursor`: unsampled first, then the faster, then mesh-good, then the
// higher advertised speed, then scan order.
Assignment findAssignment(const std::vector<int>& pending, const std::vector<SourceState>& sources,
                          const TriedSets& tried, int cursor, std::int64_t chunk_size,
                          SteadyTime now, std::int64_t size);
// At least one idle source can serve the chunk and every such source has tried it.
bool allEligibleTried(int chunk, const std::vector<SourceState>& sources, const TriedSets& tried,
                      SteadyTime now, std::int64_t chunk_size, std::int64_t size);

// The wait after the n-th failure or busy reply in a row: 15 s doubling, at most 300 s.
Duration backoffFor(int n);

}  // namespace marlix::downloads::detail
