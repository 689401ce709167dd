/*
 * Decides, from plain records and a passed-in `now`, which pending chunk a source should fetch,
 * which of its addresses to use, and how long to wait. findAssignment collects the idle sources,
 * asks sourceCanServeChunk about each, and ranks the able ones; allEligibleTried repeats the same
 * test to tell exhausted chunks from waiting ones. A source is identified by its position in the
 * vector, so those positions must stay stable while a TriedSets refers to them. Arguments are
 * never modified: merged or counted results go back by value.
 */
#include "downloads/detail/chunk_schedule.h"

#include <algorithm>

#include "base/text.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_files.h"

namespace marlix::downloads::detail {
namespace {

constexpr Duration kBackoffBase = std::chrono::seconds(15);
constexpr Duration kBackoffCap = std::chrono::seconds(300);
constexpr int kBackoffDoublings = 6;

std::string endpointKey(std::string_view endpoint) { return AsciiToLower(TrimSpace(endpoint)); }

// The zero time point means "none", so a real time must never equal it.
bool isSet(SteadyTime t) { return t != SteadyTime{}; }

bool triedBy(const TriedSets& tried, int chunk, int source) {
  auto it = tried.find(chunk);
  return it != tried.end() && it->second.contains(source);
}

// Whether `candidate` should replace `best` as the source for a chunk.
bool betterCandidate(const SourceState& candidate, const SourceState& best) {
  // An unsampled source goes first so that its speed gets measured. Speeds are compared only
  // between two sampled sources.
  if (candidate.sampled != best.sampled) return !candidate.sampled;
  if (candidate.sampled && candidate.bps != best.bps) return candidate.bps > best.bps;
  if (candidate.source.MeshGood != best.source.MeshGood) return candidate.source.MeshGood;
  if (candidate.source.SpeedKbps != best.source.SpeedKbps)
    return candidate.source.SpeedKbps > best.source.SpeedKbps;
  // A full tie keeps the current best, which leaves the choice to scan order.
  return false;
}

}  // namespace

ByteRange chunkBounds(int index, std::int64_t chunk_size, std::int64_t size) {
  const std::int64_t start = static_cast<std::int64_t>(index) * chunk_size;
  // The last chunk is cut at the file's end: with chunks of 524288 bytes and a size of 1000000,
  // chunk 1 is 524288 to 999999. An index past the end gives End below Start, which
  // sourceCanServeChunk rejects.
  return {start, std::min(start + chunk_size - 1, size - 1)};
}

std::vector<EndpointState> endpointStatesForSource(const netmode::Mode& mode,
                                                   const Source& source) {
  std::vector<EndpointState> out;
  std::set<std::string> seen;
  for (const std::string& candidate : sourceEndpointCandidates(source)) {
    if (!mode.AllowsFamily(netmode::FamilyOfEndpoint(candidate))) continue;
    // Only the key is trimmed and lower-cased; the stored endpoint keeps its own spelling.
    if (!seen.insert(endpointKey(candidate)).second) continue;
    EndpointState e;
    e.endpoint = candidate;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<EndpointState> mergeEndpointStates(const std::vector<EndpointState>& known,
                                               const std::vector<EndpointState>& incoming) {
  // Starting from the known list keeps its order, failure counts and cooling times.
  std::vector<EndpointState> out = known;
  for (const EndpointState& in : incoming) {
    const std::string key = endpointKey(in.endpoint);
    if (key.empty()) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const EndpointState& e) { return endpointKey(e.endpoint) == key; });
    if (it == out.end()) {
      out.push_back(in);
    } else if (in.sampled) {
      // An unsampled entry's bps is no measurement, so it is replaced rather than compared.
      it->bps = it->sampled ? std::max(it->bps, in.bps) : in.bps;
      it->sampled = true;
    }
  }
  return out;
}

bool sourceReady(SteadyTime now, const SourceState& state) {
  if (state.available_at > now) return false;
  if (state.endpoints.empty()) return true;
  return std::any_of(state.endpoints.begin(), state.endpoints.end(),
                     [&](const EndpointState& e) { return e.available_at <= now; });
}

SteadyTime sourceWakeTime(SteadyTime now, const SourceState& state) {
  if (state.available_at > now) return state.available_at;
  SteadyTime earliest{};
  for (const EndpointState& e : state.endpoints) {
    // One usable address makes the whole source ready, whatever cooling times were gathered before
    // it.
    if (e.available_at <= now) return SteadyTime{};
    if (!isSet(earliest) || e.available_at < earliest) earliest = e.available_at;
  }
  return earliest;
}

int selectEndpointIndex(const SourceState& state, SteadyTime now) {
  int best = -1;
  for (int i = 0; i < std::ssize(state.endpoints); ++i) {
    const EndpointState& e = state.endpoints[i];
    if (e.available_at > now) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const EndpointState& b = state.endpoints[best];
    // There is no branch for the reverse case, so a sampled address never displaces an unsampled
    // one.
    if (b.sampled && !e.sampled) {
      best = i;
    } else if (b.sampled == e.sampled && e.bps > b.bps) {
      best = i;
    } else if (b.sampled == e.sampled && e.bps == b.bps &&
               EqualFold(e.endpoint, state.source.Endpoint) &&
               !EqualFold(b.endpoint, state.source.Endpoint)) {
      best = i;
    }
  }
  return best;
}

bool sourceCanServeChunk(int chunk, std::int64_t chunk_size, std::int64_t size, SteadyTime now,
                         const SourceState& state) {
  if (!sourceReady(now, state)) return false;
  // A partial source whose ranges are not known yet is given the chance to answer.
  if (!state.partial || !state.availability_known) return true;
  // Stale ranges stop restricting the source, since it may have gained data meanwhile. Without an
  // update time the ranges never go stale.
  if (isSet(state.availability_updated) &&
      now - state.availability_updated >= kAvailabilityFreshness)
    return true;
  const ByteRange want = chunkBounds(chunk, chunk_size, size);
  if (want.Start < 0 || want.End < want.Start) return false;
  // One range must cover the whole chunk; two adjoining ranges are not joined.
  return std::any_of(
      state.available_ranges.begin(), state.available_ranges.end(),
      [&](const ByteRange& r) { return r.Start <= want.Start && r.End >= want.End; });
}

int parallelLimit(int sources, std::int64_t size, int pending, int configured) {
  if (sources < 1 || pending < 1) return 0;
  constexpr std::int64_t kMiB = 1 << 20;
  int base = configured;
  if (base == 0) {
    if (size < 256 * kMiB) {
      base = 3;
    } else if (size < 1024 * kMiB) {
      base = 4;
    } else if (size < 4096 * kMiB) {
      base = 6;
    } else if (size < 8192 * kMiB) {
      base = 8;
    } else {
      base = 10;
    }
  }
  return std::min({sources, base, pending, kMaxParallelFetches});
}

Assignment findAssignment(const std::vector<int>& pending, const std::vector<SourceState>& sources,
                          const TriedSets& tried, int cursor, std::int64_t chunk_size,
                          SteadyTime now, std::int64_t size) {
  const int n = static_cast<int>(sources.size());
  if (n == 0) return {};
  // Sources that could take any chunk at all, in scan order; most chunks are then decided
  // by the first of them, and a loop with every source busy or held scans nothing.
  std::vector<int> idle;
  for (int j = 0; j < n; ++j) {
    // Adding n keeps the position in range for a negative cursor too: with n = 3 and cursor -1 the
    // scan runs 2, 0, 1.
    const int s = ((cursor % n) + n + j) % n;
    if (!sources[s].busy && sourceReady(now, sources[s])) idle.push_back(s);
  }
  if (idle.empty()) return {};
  for (int p = 0; p < std::ssize(pending); ++p) {
    const int chunk = pending[p];
    int best = -1;
    for (int s : idle) {
      if (triedBy(tried, chunk, s)) continue;
      if (!sourceCanServeChunk(chunk, chunk_size, size, now, sources[s])) continue;
      if (best < 0 || betterCandidate(sources[s], sources[best])) best = s;
    }
    // The result holds the position in `pending`, not the chunk number.
    if (best >= 0) return {p, best};
  }
  return {};
}

bool allEligibleTried(int chunk, const std::vector<SourceState>& sources, const TriedSets& tried,
                      SteadyTime now, std::int64_t chunk_size, std::int64_t size) {
  bool any = false;
  for (int s = 0; s < std::ssize(sources); ++s) {
    if (sources[s].busy || !sourceCanServeChunk(chunk, chunk_size, size, now, sources[s])) continue;
    any = true;
    if (!triedBy(tried, chunk, s)) return false;
  }
  // With no idle source able to serve the chunk the answer is false, so the chunk waits for one
  // instead of counting as exhausted.
  return any;
}

Duration backoffFor(int n) {
  if (n < 1) n = 1;
  // Clamping n bounds the shift at 1 << 5, so a long run of failures cannot overflow: n = 6 gives
  // 15 s * 32 = 480 s, which the cap cuts to 300 s.
  const Duration d = kBackoffBase * (1 << (std::min(n, kBackoffDoublings) - 1));
  return std::min(d, kBackoffCap);
}

int countShareableChunks(const ResumeState& state) {
  const std::size_t n = state.CompletedChunks.size();
  if (state.ChunkSources.size() != n || state.ChunkSHA256.size() != n ||
      state.ShareableChunks.size() != n) {
    // The lists are indexed together below, so unequal lengths are first normalised on a copy. The
    // recursion ends only if normalizeResumeIntegrity leaves all four equally long.
    ResumeState copy = state;
    normalizeResumeIntegrity(copy);
    return countShareableChunks(copy);
  }
  int count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (state.CompletedChunks[i] && state.ShareableChunks[i] &&
        !TrimSpace(state.ChunkSHA256[i]).empty())
      ++count;
  }
  return count;
}

std::int64_t completedBytes(const ResumeState& state) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < state.CompletedChunks.size(); ++i) {
    if (!state.CompletedChunks[i]) continue;
    const ByteRange r = chunkBounds(static_cast<int>(i), state.ChunkSize, state.job.Size);
    // Summing real bounds counts a short last chunk correctly, which multiplying the chunk count
    // by ChunkSize would not.
    total += r.End - r.Start + 1;
  }
  return total;
}

}  // namespace marlix::downloads::detail
