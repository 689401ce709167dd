// The download manager's record: settings, events, per-download priorities and the live
// state of running downloads, the durable state of every download (resume states, pause
// and cancel intents, part files, the completed history) and the views built from them.
//
// Thread-safety: every public operation is safe from any thread. The bookkeeping lives in
// three parts, each with its own lock, held for in-memory work only (state files, intents
// and the history file are written with the locks released, callbacks and event sends run
// with none held). The lock order is
//
//   queue  before  transfers  before  history
//
// detail::DownloadQueue (which downloads are queued, active or paused; order, priorities,
// pauses, the active limit) calls into the other two under its lock; detail::Transfers (the
// live state of each active download) and detail::History (the completed downloads, their
// file and the counters) call into no part. History's file-write lock is taken only with
// no other lock held, before its own list lock. The manager itself holds no lock, so
// nothing it calls out to (callbacks, the state files, the limiter) runs under one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bandwidth/limiter.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fill_bytes.h"
#include "base/io.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/timer.h"
#include "downloads/byte_range.h"
#include "downloads/content_id.h"
#include "downloads/download_detail.h"
#include "downloads/job.h"
#include "downloads/records.h"

namespace marlix {
class TaskGroup;
}  // namespace marlix

namespace marlix::downloads {

namespace detail {
struct ActiveDownload;
class DownloadQueue;
struct DroppedSource;
class History;
struct ResumeState;
class PrefixHasher;
class StateFiles;
class Transfers;
class HttpClient;
class HttpBody;
struct FetchOutcome;
}  // namespace detail

inline constexpr std::size_t kEventQueueCapacity = 256;
inline constexpr std::size_t kCompletedHistoryLimit = 1000;

struct Config {
  std::string DownloadsDir;
  std::string StateDir;
  std::int64_t ChunkSize = 0;        // 65536 .. 8388608
  int ParallelSources = 0;           // 0 (automatic) .. 64
  int MaxConcurrentDownloads = 0;    // 0 (no own limit) .. 128
  Duration RequestTimeout{};         // above 0, at most 5 minutes
  int SourceFailureLimit = 0;        // 1 .. 10
  int QueueCapacity = 0;             // 1 .. 128
  std::int64_t MaximumFileSize = 0;  // 1 .. 64 GiB
  std::string NetworkMode;           // anything netmode::Normalize accepts
  std::function<bool(const ContentID&)> OwnedCheck;
  std::function<void(const std::string& final_path, const ContentID&)> OnCompleted;
  std::function<void(const ContentID&, const std::vector<Source>&)> OnSourcesChanged;
  std::function<std::vector<std::string>(const ContentID&, const std::string& endpoint, int limit)>
      AltLocations;
  std::function<std::string(const ContentID&, const std::string& endpoint)> SelfAltLocation;
  // What the node knows of a content by its upper-case SHA-1 (the catalog's job): a
  // download whose resume state is damaged is rebuilt from it when the file no longer
  // tells its name, size or sources.
  std::function<std::optional<Job>(const std::string& sha1)> KnownJob;
  // Times state files, history items and live speeds; the system clock when unset.
  const Clock* clock = nullptr;
  // Closes the peer connections kept idle between requests when they time out; it must
  // follow `clock`. Unset, the client makes its own, a thread only while one is idle.
  std::shared_ptr<Timer> timer;
  // Test-only: admits private, loopback and link-local (and named) sources. Settable from
  // C++ only; no setting or environment variable reaches it.
  bool allow_private = false;
};

// Checks the settings in order (the first fault is returned) and normalises NetworkMode.
Result<> ValidateConfig(Config& cfg);

struct PartialChunk {
  int Index = 0;
  std::int64_t Start = 0;
  std::int64_t End = 0;  // inclusive
  std::string SHA256;    // lower-case hex

  friend bool operator==(const PartialChunk&, const PartialChunk&) = default;
};

// The verified, shareable part of one unfinished download.
struct PartialFileInfo {
  std::string Path;
  std::string Name;
  std::string SHA1;
  std::int64_t Size = 0;
  std::int64_t ChunkSize = 0;
  std::vector<ByteRange> Available;
  std::vector<PartialChunk> Chunks;  // never empty in a returned description
};

// Removes the part file, resume state, cancel and pause intents of a SHA-1 (any written
// form, "urn:sha1:" included) from the two folders. Every removal is tried; the failures
// are joined, one per line. For the desktop side, before the core runs.
Result<> DiscardSHA1Artifacts(std::string_view downloads_dir, std::string_view state_dir,
                              std::string_view sha1);

class Manager {
 public:
  // Validates the settings, makes the (unlimited) download limiter, loads the completed
  // history (a bad one is logged and the history starts empty) and recovers every valid
  // download from the state folder (pending cancellations first): downloads with a pause
  // intent are kept paused, the others queued in their stored order.
  static Result<std::unique_ptr<Manager>> New(Config cfg, Logger logger);
  // As New, with the HTTP client chunk requests go through; without one (null) the
  // standard client of detail/peer_http.h is made from allow_private and the mode.
  static Result<std::unique_ptr<Manager>> newManager(Config cfg, Logger logger,
                                                     std::unique_ptr<detail::HttpClient> client);
  ~Manager();

  // Admits a download at the tail of the queue and returns its position (active downloads
  // first, then the queue, from 1). Refuses content held locally, content already queued,
  // active or paused (or known with another size) and a full queue.
  Result<int> Enqueue(const Job& job);
  // The scheduler loop: launches queued downloads up to the concurrency limit and takes their
  // results. An active download runs on a thread of its own while it has something to try;
  // one that can only wait (its sources cooling, queued remotely or lacking the pieces) is
  // kept as state without a thread, and continued on a new one when its wait ends, sources
  // arrive or it is paused or canceled. When the context ends it stops every active download
  // and returns once all of them have reported and their threads ended; queued downloads
  // stay for the next start.
  Result<> Run(const Context& ctx);

  // Commands on one download; none waits for a running download to end.
  //
  // Adds sources to a held download and returns how many were new. A running download
  // receives them at once; a queued or paused one in its resume state.
  Result<int> AddSources(const ContentID& id, const std::vector<Source>& sources);
  // True when the download is paused or its pause is requested.
  bool Pause(const ContentID& id);
  // The download's new queue position, or nothing when it was not paused or the queue is
  // full.
  std::optional<int> Resume(const ContentID& id);
  // True when the download is removed with its files, or its cancellation is requested.
  bool Cancel(const ContentID& id);
  // At start, before anything is launched: removes a queued or paused download with its
  // files.
  bool DiscardRecovered(const ContentID& id);
  // Stores the priority ("low", "normal", "high", any case) in memory and in the resume
  // state and returns its name.
  Result<std::string> SetDownloadPriority(const ContentID& id, std::string_view priority);

  // The download's sources and pieces, from its resume state and, while it runs, its live
  // state.
  Result<Detail> DetailOf(const ContentID& id) const;
  // Asks up to 8 of the job's sources for the first KiB and two matching ones for the next
  // two KiB at once; writes nothing. Some errors come with the report filled so far.
  struct ProbeOutcome {
    ProbeReport report;
    std::optional<Error> error;
  };
  ProbeOutcome Probe(const Context& ctx, const Job& job);

  // The event stream; events beyond kEventQueueCapacity unread ones are dropped.
  BoundedQueue<Event>& Events() { return events_; }

  Result<> SetMaxConcurrentDownloads(int n);
  Result<> SetDownloadSpeedLimitKiB(int kib);
  int DownloadSpeedLimitKiB() const;
  bandwidth::Limiter* DownloadLimiter() const { return limiter_.get(); }

  Snapshot TakeSnapshot();
  // Removes the history item with that exact ID (trimmed); false when none has it. The
  // item stays removed when the write fails (the error is returned with true).
  Result<bool> RemoveCompleted(std::string_view id);
  // Empties the history; returns how many items it held.
  Result<int> ClearCompleted();

  // The shareable chunks of the download of that SHA-1, from its files on disk.
  std::optional<PartialFileInfo> PartialFile(std::string_view sha1) const;

  const Config& config() const { return cfg_; }

  // The stored priority of a download; normal when none.
  bandwidth::Priority downloadPriority(const ContentID& id) const;
  void recordDownloadedBytes(std::int64_t n);
  // Records a completed download at the front of the history and writes the file; the
  // item stays in memory when the write fails.
  Result<> recordCompletedHistory(const Job& job, std::string_view final_path);

  // Bookkeeping of a launch and of the end of a run, for the scheduler loop: the entry is
  // created with the next launch number, and removed when the run's result is taken.
  std::uint64_t beginActive(const Job& job, std::function<void()> cancel);
  void endActive(const ContentID& id);

  // Live state of a running download; each does nothing when the download is not active.
  void updateActiveProgress(const ContentID& id, std::int64_t bytes);
  // The bytes of a chunk being fetched, counted into the progress until the chunk is
  // recorded or its fetch fails (a null counter drops it).
  void setActiveArriving(const ContentID& id, int chunk,
                         std::shared_ptr<const std::atomic<std::int64_t>> arrived);
  // The chunk is recorded: its bytes count as completed, `bytes` in all, from now on.
  void settleActiveChunk(const ContentID& id, int chunk, std::int64_t bytes);
  // Drops every chunk's arriving bytes: the run that fetched them ended.
  void clearActiveArriving(const ContentID& id);
  void setActiveInFlight(const ContentID& id, int chunk, const std::string& key, bool on);
  void updateSourceSpeed(const ContentID& id, const std::string& key, std::int64_t bytes,
                         Duration elapsed);
  void updateActiveShareable(const ContentID& id, int n);
  bool hasShareablePartial(const ContentID& id) const;
  void setActiveSourcePartial(const ContentID& id, const std::string& key, bool partial);
  void setActiveSourceRuntime(const ContentID& id, const std::string& key, std::string status,
                              std::string endpoint, Time retry_at);
  // Sources caught serving wrong data for a content (by SHA-1): kept for the life of the
  // process, and in the download's resume state across restarts.
  void rememberDroppedSource(const ContentID& id, const detail::DroppedSource& dropped);
  std::vector<detail::DroppedSource> droppedSourcesOf(const ContentID& id) const;
  // Hands the sources to OnSourcesChanged, outside the lock. The list is the caller's own
  // (the scheduler's state or a command's result), so the callback reads it without a copy:
  // the scheduler calls this after every chunk.
  void notifySourcesChanged(const ContentID& id, const std::vector<Source>& sources) const;

  // The state files of the downloads (resume states, intents, part files).
  const detail::StateFiles& files() const { return *files_; }

  // The range client: each call runs on the caller's thread, any number at once.
  //
  // Fetches bytes start..end (inclusive) of the job's file from `source` (its Endpoint):
  // by SHA-1 URN, then, after a 400, 404 or 410 and for a source with an index, by index
  // and name. Nothing is sent for a bad range or, unless allow_private, a source that is
  // not a public address.
  // `arrived`, when given, counts the body bytes as they are read. With `with_sha256`, a
  // successful result holds the SHA-256 of its data.
  detail::FetchOutcome fetchChunk(const Context& ctx, std::int64_t start, std::int64_t end,
                                  const Job& job, const Source& source,
                                  std::atomic<std::int64_t>* arrived = nullptr,
                                  bool with_sha256 = false);
  // Assembles start..end on `path` from as many replies as the source needs (at most 128).
  detail::FetchOutcome fetchPathSequence(const Context& ctx, std::string_view path,
                                         std::int64_t start, std::int64_t end, const Job& job,
                                         const Source& source,
                                         std::atomic<std::int64_t>* arrived = nullptr,
                                         bool with_sha256 = false);
  // One request for start..end on `path`, its reply checked and its body read. `sha256`,
  // when given, takes the body bytes as they are read.
  detail::FetchOutcome fetchPath(const Context& ctx, std::string_view path, std::int64_t start,
                                 std::int64_t end, const Job& job, const Source& source,
                                 std::atomic<std::int64_t>* arrived = nullptr,
                                 Sha256Hasher* sha256 = nullptr);
  // Reads exactly `n` body bytes (at most n + 1 are read: one more proves the body too
  // long), each read within RequestTimeout of the one before, counting them into the byte
  // counter and the source's live speed, and into `sha256` when given. The limited form
  // also waits for the download limiter after each block, under the download's key and
  // priority.
  Result<FillBytes> readRangePayloadWithIdleTimeout(const Context& ctx, detail::HttpBody& body,
                                                    const ContentID& id, std::int64_t n,
                                                    const Source& source,
                                                    std::atomic<std::int64_t>* arrived = nullptr,
                                                    Sha256Hasher* sha256 = nullptr);
  Result<FillBytes> readRangePayloadLimited(const Context& ctx, detail::HttpBody& body,
                                            const ContentID& id, std::int64_t n,
                                            const Source& source,
                                            std::atomic<std::int64_t>* arrived = nullptr,
                                            Sha256Hasher* sha256 = nullptr);

  // One launch of a download: from the resume state to the published file.
  struct DownloadOutcome {
    std::string path;        // set on success only
    std::int64_t bytes = 0;  // chunk bytes completed in this launch
    std::optional<Error> error;
  };
  DownloadOutcome downloadOne(const Context& ctx, const Job& job);
  // Fetches the `pending` chunks (ascending) of the download into the part file `fd` from
  // all of its sources, recording each in `state`. Returns the bytes completed with any
  // error.
  struct ChunkRunOutcome {
    std::int64_t bytes = 0;
    std::optional<Error> error;
  };
  // `hasher`, when given, is told of every chunk written. The sources of `state`'s dropped
  // list are never asked, nor, for this run only, those whose identity is in `excluded`.
  ChunkRunOutcome runChunks(const Context& ctx, int fd, detail::ResumeState& state,
                            std::vector<int> pending, detail::PrefixHasher* hasher = nullptr,
                            const std::set<std::string>& excluded = {});

  // Offers the event without waiting; dropped when kEventQueueCapacity are unread.
  void emit(Event event);
  // Wakes the scheduler loop; a signal already pending is enough.
  void signalWake();
  BoundedQueue<char>& wake() { return wake_; }

 private:
  struct Launch;
  struct RunResult;
  class ChunkRun;
  class LiarSearch;
  class DownloadRun;
  struct Running;
  // The launch of downloadOne that parks: stepDownload runs it on the caller's thread until
  // it ends (an outcome) or only waits (nothing; downloadParkedUntil tells until when at the
  // latest). Each step takes the same context.
  std::shared_ptr<DownloadRun> newDownloadRun(const Job& job);
  std::optional<DownloadOutcome> stepDownload(DownloadRun& run, const Context& ctx);
  static SteadyTime downloadParkedUntil(const DownloadRun& run);
  // The same for runChunks.
  std::shared_ptr<ChunkRun> newChunkRun(const Context& ctx, int fd, detail::ResumeState& state,
                                        detail::PrefixHasher* hasher,
                                        const std::set<std::string>& excluded);
  static std::optional<ChunkRunOutcome> startChunks(ChunkRun& run, std::vector<int> pending);
  static std::optional<ChunkRunOutcome> resumeChunks(ChunkRun& run);
  static SteadyTime chunksParkedUntil(const ChunkRun& run);
  std::vector<Launch> takeLaunches(const Context& ctx);
  // Logs a download's `what` ("recovered", "started") and sends the event of that name.
  void announce(std::string_view what, const Job& job);
  // Runs the next step of `running` on a thread of `runs`; its result (or its parking) goes
  // to `results`.
  void goStep(TaskGroup& runs, BoundedQueue<RunResult>& results, std::unique_ptr<Running> running);
  void cancelAllActive();
  void finishActiveResult(RunResult result, bool shutting_down);
  void discardCanceled(const Job& job);
  std::int64_t pausedCompletedSnapshot(const ContentID& id) const;
  // Cancel and DiscardRecovered: the cancel intent, then the download removed (queued or
  // paused) or its run ended (active, Cancel only).
  bool removeDownload(const ContentID& id, bool discard_recovered);

  Manager(Config cfg, Logger logger, std::unique_ptr<bandwidth::Limiter> limiter,
          std::unique_ptr<detail::HttpClient> client);
  Result<FillBytes> readRangePayload(const Context& ctx, detail::HttpBody& body,
                                     const ContentID& id, std::int64_t n, const Source& source,
                                     bool limited, std::atomic<std::int64_t>* arrived,
                                     Sha256Hasher* sha256);

  const Config cfg_;
  const Logger logger_;
  const Clock& clock_;
  const std::unique_ptr<bandwidth::Limiter> limiter_;
  const std::unique_ptr<detail::HttpClient> client_;
  BoundedQueue<Event> events_{kEventQueueCapacity};
  BoundedQueue<char> wake_{1};
  std::unique_ptr<detail::StateFiles> files_;

  // The parts; the queue part refers to the other two, so it is declared last and goes
  // first.
  const std::unique_ptr<detail::History> history_;
  const std::unique_ptr<detail::Transfers> transfers_;
  const std::unique_ptr<detail::DownloadQueue> queue_;
};

}  // namespace marlix::downloads
