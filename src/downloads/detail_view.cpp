// The detail view of one download (its sources and pieces) and the multi-source probe of a
// job's sources. Both are read-only: the view reads the resume state and copies the live
// fields under the lock; the probe asks peers for small ranges and writes nothing.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "downloads/detail/active.h"
#include "downloads/detail/chunk_schedule.h"
#include "downloads/detail/range_fetch.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_files.h"
#include "downloads/detail/transfers.h"
#include "downloads/manager.h"
#include "net/endpoint.h"

namespace marlix::downloads {
namespace {

// Bytes per sample. The first phase reads 0-1023 and the second 1024-2047 and 2048-3071, which is
// why Probe asks for a file of at least three samples.
constexpr std::int64_t kProbeSample = 1024;
// Bounds one probe to ten requests: eight in the first phase and two in the second.
constexpr int kProbeSources = 8;

// An all-zero ID is shown as empty text instead of a row of zeros.
std::string serventHex(const ServentIDBytes& id) {
  if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) return "";
  return EncodeHexUpper(id);
}

// The resume state of the download `id`, checked against it and with its integrity fields
// made consistent.
Result<detail::ResumeState> readDetailState(const std::filesystem::path& path,
                                            const ContentID& id) {
  auto bytes = ReadFileText(path, detail::kMaxStateFileBytes);
  if (!bytes) {
    // A missing file gets its own message, since it means there is nothing to resume and not that
    // reading went wrong.
    if (bytes.error().Is(ErrorCode::kNotExist))
      return Fail(fmt::format("download {} has no resumable state", id.String()));
    return Fail("read download detail", bytes.error());
  }
  auto decoded = detail::decodeResumeState(*bytes);
  if (!decoded) return Fail("decode download detail", decoded.error());
  detail::ResumeState& state = *decoded;
  // The file must describe this very download before its chunks can be shown. ChunkSize is tested
  // before it reaches chunkCount, so that helper is called only with a positive size, and the list
  // length must match so that each index is a real chunk.
  if (state.Version != 1 || !EqualFold(TrimSpace(state.job.SHA1), id.SHA1) ||
      state.job.Size != id.Size || state.ChunkSize <= 0 ||
      std::ssize(state.CompletedChunks) != detail::chunkCount(id.Size, state.ChunkSize))
    return Fail("download detail state does not match requested content identity");
  // state refers into decoded, so the adjusted fields are part of what is returned.
  detail::normalizeResumeIntegrity(state);
  return decoded;
}

// What an active download adds to its stored state, copied under the manager's lock.
struct liveFields {
  // The stored list alone when the download is not active, else the stored and live lists merged.
  std::vector<Source> sources;
  std::map<int, std::string> in_flight;  // chunk -> source key
  // Derived from in_flight, to answer whether a source is busy without scanning the chunks.
  std::set<std::string> flying;          // sources with a chunk in flight
  std::map<std::string, double> fresh;   // source -> bytes/s, recent samples only
  double total_speed = 0;
  std::map<std::string, bool> partial;
  std::map<std::string, detail::SourceRuntimeState> runtime;
};

// The live maps are all looked up by the identity text placed in row.Key, so it has to be set
// first. A source missing from a map keeps the row's default for that field.
SourceDetail sourceRow(const Source& s, const liveFields& live, Time now) {
  SourceDetail row;
  row.Key = detail::sourceIdentity(s);
  row.Index = s.Index;
  row.SpeedKbps = s.SpeedKbps;
  row.Vendor = s.Vendor;
  row.Nickname = s.Nickname;
  row.MeshGood = s.MeshGood;
  row.ServentID = serventHex(s.ServentID);
  row.Endpoint = s.Endpoint;
  auto rt = live.runtime.find(row.Key);
  // An endpoint learned during the run replaces the stored one, unless it is blank.
  if (rt != live.runtime.end() && !TrimSpace(rt->second.Endpoint).empty())
    row.Endpoint = rt->second.Endpoint;
  // A chunk in flight outranks the recorded runtime status, which may still hold an earlier state.
  if (live.flying.contains(row.Key)) {
    row.Status = "downloading";
  } else if (rt != live.runtime.end()) {
    row.Status = rt->second.Status.empty() ? "idle" : rt->second.Status;
    // The recorded status is not rewritten when the wait runs out, so an expired retry is turned
    // to idle here. A retry with no time set stays "retrying".
    if (row.Status == "retrying" && !IsZero(rt->second.RetryAt) && rt->second.RetryAt <= now)
      row.Status = "idle";
  } else {
    row.Status = "idle";
  }
  if (auto f = live.fresh.find(row.Key); f != live.fresh.end()) row.LiveBps = f->second;
  row.Active = live.flying.contains(row.Key);
  if (auto p = live.partial.find(row.Key); p != live.partial.end()) row.Partial = p->second;
  return row;
}

// One row per chunk, and the completed bytes.
void addPieceRows(const detail::ResumeState& state, std::int64_t size,
                  const std::map<int, std::string>& in_flight, Detail& out) {
  for (std::size_t k = 0; k < state.CompletedChunks.size(); ++k) {
    const int index = static_cast<int>(k);
    // Bounds are inclusive, hence the + 1 in the byte count below: 0-1023 is 1024 bytes.
    const ByteRange r = detail::chunkBounds(index, state.ChunkSize, size);
    PieceDetail piece{index, r.Start, r.End, "missing", ""};
    // Completion is tested first, so a stored chunk is not shown as downloading even if it is
    // still listed in flight. Only whole stored chunks add to Completed; the bytes of arriving
    // ones are left out, unlike in Transfers::Rows.
    if (state.CompletedChunks[k]) {
      piece.Status = "complete";
      piece.SourceKey = state.ChunkSources[k];
      out.Completed += r.End - r.Start + 1;
    } else if (auto f = in_flight.find(index); f != in_flight.end()) {
      piece.Status = "downloading";
      piece.SourceKey = f->second;
    }
    out.Pieces.push_back(std::move(piece));
  }
}

// The probe's first phase: each usable source is asked for the same first sample; the
// sources whose sample matches the first one answered are returned, in their order.
template <typename Fetch>
std::vector<Source> probeSamples(const std::vector<Source>& usable, const Job& job,
                                 const Fetch& fetch, ProbeReport& report) {
  // Set by the first source that answers, not by the first in the list. If the digests come as
  // failure, A, B, A, the second and fourth sources match.
  std::optional<std::string> reference;
  std::vector<Source> matching;
  std::set<std::string> endpoints;
  std::set<std::string> hosts;
  for (const Source& s : usable) {
    ProbeSourceReport row;
    row.Endpoint = s.Endpoint;
    detail::FetchOutcome sample = fetch(0, kProbeSample - 1, job, s);
    // A failed source still gets its row with the error, but cannot reach the second phase.
    if (!sample.ok()) {
      row.Error = sample.error->message();
      report.Sources.push_back(std::move(row));
      continue;
    }
    // Counted before the comparison, so samples that turn out not to match are included in the
    // traffic.
    report.NetworkBytes += static_cast<std::int64_t>(sample.result.data.size());
    row.SampleSHA256 = EncodeHex(Sha256(sample.result.data));
    if (!reference) reference = row.SampleSHA256;
    if (row.SampleSHA256 == *reference) {
      row.IdentityMatch = true;
      matching.push_back(s);
      endpoints.insert(s.Endpoint);
      // Only the host is kept, so two ports on one address are two endpoints but one IP. An
      // endpoint that cannot be split adds no host.
      if (auto hp = net::SplitHostPort(s.Endpoint)) hosts.insert(hp->host);
    }
    report.Sources.push_back(std::move(row));
  }
  report.MatchingSources = static_cast<int>(matching.size());
  report.DistinctEndpoints = static_cast<int>(endpoints.size());
  report.DistinctIPs = static_cast<int>(hosts.size());
  return matching;
}

// The probe's second phase: the first two matching sources are each asked for a further
// sample at once. Counts in report the sources that delivered; returns why the others failed.
template <typename Fetch>
std::vector<Error> probeDistribution(const std::vector<Source>& matching, const Job& job,
                                     const Fetch& fetch, ProbeReport& report) {
  struct Distributed {
    std::string endpoint;
    std::int64_t bytes = 0;
    std::optional<Error> err;
  };
  // Room for one answer from each of the two tasks, so neither push finds the queue full and its
  // result can be ignored.
  BoundedQueue<Distributed> answers(2);
  {
    TaskGroup tasks;
    for (int t = 1; t <= 2; ++t) {
      // The caller must pass at least two matching sources; Probe checks this before the call.
      const Source source = matching[t - 1];
      // The source and t are copied because they change or end with each loop pass. The rest is
      // captured by reference and stays alive until Wait returns. fetch runs on both tasks at
      // once, so it must allow concurrent calls.
      tasks.Go([&fetch, &answers, &job, source, t] {
        SetCurrentThreadName("dl-probe");
        const std::int64_t start = t * kProbeSample;
        detail::FetchOutcome got = fetch(start, start + kProbeSample - 1, job, source);
        (void)answers.TryPush(Distributed{
            source.Endpoint, static_cast<std::int64_t>(got.result.data.size()), got.error});
      });
    }
    // Waiting has to come before the drain below, which stops at the first empty pop and would
    // miss an answer still on its way.
    tasks.Wait();
  }
  // Collects endpoints, so two sources that share one count as a single distributed source.
  std::set<std::string> distributed;
  std::vector<Error> errors;
  while (auto answer = answers.TryPop()) {
    // The endpoint is added to the error to tell the two failures apart once they are joined.
    // Bytes from a failed fetch are not counted.
    if (answer->err) {
      errors.push_back(Error::Wrap(answer->endpoint, *answer->err));
      continue;
    }
    report.NetworkBytes += answer->bytes;
    distributed.insert(answer->endpoint);
  }
  report.DistributedSources = static_cast<int>(distributed.size());
  return errors;
}

}  // namespace

// Combines the state file with the live entry. The file is required, so even an active download
// fails here without one; the live entry is optional and only adds to the view.
Result<Detail> Manager::DetailOf(const ContentID& input) const {
  if (auto r = input.Validate(); !r) return Fail(r.error());
  auto sha1 = NormalizeSHA1(input.SHA1);
  if (!sha1) return Fail(sha1.error());
  // The key is built from the normalized hash, so different spellings of one SHA-1 lead to the
  // same state file and live entry.
  const ContentID id{*sha1, input.Size};
  const std::string key = id.String();
  // The file is read before the live entry is locked, so no disk work happens under the transfers'
  // mutex.
  auto decoded = readDetailState(files_->statePath(id.SHA1), id);
  if (!decoded) return Fail(decoded.error());
  detail::ResumeState& state = *decoded;

  liveFields live;
  live.sources = state.job.Sources;
  // The result is ignored on purpose: for an inactive download the callback does not run, and live
  // keeps the stored sources and empty maps.
  transfers_->Read(key, [&](const detail::ActiveDownload& entry) {
    live.sources = detail::mergeSources(state.job.Sources, entry.job.Sources);
    live.in_flight = entry.in_flight;
    for (const auto& [chunk, source] : live.in_flight) live.flying.insert(source);
    const SteadyTime now = clock_.SteadyNow();
    for (const auto& [source, sample] : entry.source_speed) {
      // Old samples are skipped, not erased, because the entry is read-only here; Rows is what
      // removes them.
      if (now - sample.UpdatedAt > detail::kLiveSpeedWindow) continue;
      live.fresh[source] = sample.Bps;
      live.total_speed += sample.Bps;
    }
    live.partial = entry.source_partial;
    live.runtime = entry.source_runtime;
  });

  // A source caught lying is listed apart, with why, and never as one that may be asked.
  const std::vector<Source> sources = detail::withoutDropped(state.DroppedSources, live.sources);
  const Time now = clock_.Now();
  Detail out;
  for (const detail::DroppedSource& d : state.DroppedSources)
    out.Dropped.push_back({d.Key, d.Endpoint, d.Reason});
  out.ContentID = key;
  out.Name = state.job.Name;
  out.Size = id.Size;
  out.ChunkSize = state.ChunkSize;
  for (const Source& s : sources) out.Sources.push_back(sourceRow(s, live, now));
  addPieceRows(state, id.Size, live.in_flight, out);
  out.TotalSpeedBps = live.total_speed;
  // Taken from the chunks in flight, while KnownSources counts the rows listed after filtering.
  out.ActiveSources = static_cast<int>(live.flying.size());
  out.KnownSources = static_cast<int>(out.Sources.size());
  return out;
}

// Once the first phase has begun, the report is filled even when the probe fails, so the caller
// gets the row of each source along with the error.
Manager::ProbeOutcome Manager::Probe(const Context& ctx, const Job& input) {
  ProbeOutcome out;
  auto job = detail::normalizeJob(input, cfg_.MaximumFileSize, cfg_.allow_private);
  if (!job) {
    out.error = job.error();
    return out;
  }
  const netmode::Mode mode(cfg_.NetworkMode);
  std::vector<Source> usable;
  for (const Source& s : job->Sources) {
    // Sources whose address family the network mode rules out are removed before counting, so they
    // neither satisfy the minimum of two nor take one of the eight places.
    if (mode.AllowsFamily(netmode::FamilyOfEndpoint(s.Endpoint))) usable.push_back(s);
  }
  if (usable.size() < 2) {
    out.error = Error("multisource probe requires at least two usable sources");
    return out;
  }
  // The limit is 3072 bytes; a smaller file would not hold the last sample, 2048-3071.
  if (job->Size < 3 * kProbeSample) {
    out.error =
        Error(fmt::format("file size {} is too small for bounded multisource probe", job->Size));
    return out;
  }
  if (usable.size() > kProbeSources) usable.resize(kProbeSources);

  ProbeReport& report = out.report;
  report.Name = job->Name;
  report.SHA1 = job->SHA1;
  report.Size = job->Size;
  report.CandidateSources = static_cast<int>(usable.size());
  // The context is captured by reference, which holds because both phases finish their fetches
  // before Probe returns.
  auto fetch = [this, &ctx](std::int64_t start, std::int64_t end, const Job& j, const Source& s) {
    return fetchChunk(ctx, start, end, j, s);
  };

  const std::vector<Source> matching = probeSamples(usable, *job, fetch, report);
  // Guarantees the two elements that probeDistribution indexes.
  if (matching.size() < 2) {
    out.error = Error("fewer than two sources returned an identical probe range");
    return out;
  }
  std::vector<Error> errors = probeDistribution(matching, *job, fetch, report);
  // Sorts only the report, by endpoint, for a stable order; matching is a separate list and keeps
  // the order in which sources were asked.
  std::sort(report.Sources.begin(), report.Sources.end(),
            [](const ProbeSourceReport& a, const ProbeSourceReport& b) {
              return a.Endpoint < b.Endpoint;
            });
  // Both fetches can succeed and still count as one when the two sources share an endpoint. In
  // that case there is no error to join, so the count alone explains the failure.
  if (report.DistributedSources < 2 && errors.empty()) {
    out.error =
        Error(fmt::format("distribution phase used only {} source(s)", report.DistributedSources));
  } else if (report.DistributedSources < 2) {
    // The joined error appears in the message for readers and is also attached as the cause, so
    // callers can still inspect it.
    const Error joined = Error::Join(std::move(errors));
    out.error = Error::WithCause(fmt::format("distribution phase used only {} source(s): {}",
                                             report.DistributedSources, joined.message()),
                                 joined);
  }
  return out;
}

}  // namespace marlix::downloads
