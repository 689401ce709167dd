// The multi-source chunk scheduler: one run fetches the missing chunks of one download
// from every source at once, one request per source, and records each chunk as it lands.
//
// Threads: the scheduling loop runs on the download's thread and alone owns the source
// states, the pending list and the resume state. Fetches run on a small pool of workers
// (never more than the requests in flight plus the chunks being written, so at most twice
// kMaxParallelFetches) that take tasks from one queue and hand results back through
// another; every worker is joined before the run returns. The manager's lock is taken only
// for the live fields and the active job.
//
// A worker reports a fetched chunk as soon as its bytes are in memory, so that its source
// is asked for its next chunk at once, and only then writes the chunk into the part file
// and hashes it: the connection does not idle while the disk and the hashes work. The
// chunk's SHA-256 is taken during the fetch, read by read: between the fetch and the return
// of the chunk's memory only the write and the whole-file SHA-1 remain, so a chunk being
// written seldom holds up its source's next request. The chunk is recorded when the worker
// reports it written. Each source has at most one request in flight (peers need not
// pipeline) and the chunks waiting to be written are bounded by the requests in flight, so
// a slow disk slows the fetches down instead of filling memory.
//
// A run started to park gives its thread back whenever nothing is in flight or being written
// and nothing can be tried for a while (every source cooling, queued remotely or lacking the
// pieces): its workers end, and the caller continues the run, on any thread, once the wake
// time passes, sources arrive or the context ends.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <unordered_map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "downloads/detail/active.h"
#include "downloads/detail/chunk_schedule.h"
#include "downloads/detail/prefix_hash.h"
#include "downloads/detail/range_fetch.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_files.h"
#include "downloads/detail/transfers.h"
#include "downloads/manager.h"

namespace marlix::downloads {

using detail::SourceState;

namespace {

constexpr std::size_t kResultCapacity = 136;
// Chunks written within this time of the last record share one rewrite of the resume state,
// and the flush of the part file before it (but for the flushes ahead below); so do the
// changes of the source list.
constexpr std::chrono::milliseconds kRecordInterval{500};
// Chunks written since the part file's last flush that start a flush of their own, between
// records: the disk keeps close behind the network, so the record that ends the run (a
// download is complete only once its bytes are durable) finds little left to flush. Only
// the part file is flushed: the resume state grows with the file, and rewriting it at this
// pace would cost more than the flush saves.
constexpr std::int64_t kFlushAheadBytes = std::int64_t{16} << 20;
// A parking run waits shorter idle times on its thread: starting a thread again costs more
// than such a wait holds.
constexpr std::chrono::milliseconds kMinParkedWait{250};

struct SourceTask {
  int source_index = 0;
  int endpoint_index = 0;
  Source source;  // Endpoint is the address chosen for this request
  int chunk = 0;
  ByteRange range;
  std::shared_ptr<detail::ArrivedBytes> arrived;  // the chunk's body bytes read so far
};

struct ChunkResult {
  enum class Stage {
    kFetchFailed,  // `fetch` holds the error
    kFetched,      // the bytes are in the worker's hands; the source is free
    kWritten,      // the worker wrote and hashed them
  };
  Stage stage = Stage::kFetchFailed;
  SourceTask task;
  // Without the data: the worker keeps it to write.
  detail::FetchOutcome fetch;
  // kFetched and kWritten: the worker writes the chunk into the part file (positioned
  // writes of distinct chunks do not meet) and hashes it, so that this work runs in
  // parallel.
  std::int64_t length = 0;
  std::string sha256;  // kWritten
  std::optional<Error> write_error;
};

Result<> writeAt(int fd, ByteView data, std::int64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Sends the chunk's bytes on their way to the disk without waiting for them, so that the
// record's flush, and the last one above all, finds little left to write. Only a hint: the
// record's flush still makes the chunks durable, and reports what failed.
void startWriteback(int fd, ByteRange range) {
  (void)::sync_file_range(fd, range.Start, range.End - range.Start + 1, SYNC_FILE_RANGE_WRITE);
}

Time wallAt(const Clock& clock, SteadyTime at) {
  return clock.Now() + std::chrono::duration_cast<Duration>(at - clock.SteadyNow());
}

}  // namespace

class Manager::ChunkRun {
 public:
  ChunkRun(Manager& m, const Context& ctx, int fd, detail::ResumeState& state,
           detail::PrefixHasher* hasher, const std::set<std::string>& excluded, bool may_park)
      : m_(m),
        may_park_(may_park),
        hasher_(hasher),
        excluded_(excluded),
        ctx_(ctx),
        fd_(fd),
        state_(state),
        id_(ContentIDOf(state.job)),
        id_text_(id_.String()),
        mode_(m.cfg_.NetworkMode),
        chunk_size_(state.ChunkSize),
        size_(state.job.Size) {
    std::tie(run_ctx_, cancel_run_) = WithCancel(ctx);
    job_copy_ = state.job;
    job_copy_.Sources.clear();
  }

  // Whatever way the run ends, requests in flight are aborted and every worker ends.
  ~ChunkRun() { stopWorkers(); }

  // Fetches the pending chunks. Returns nothing when the run parked (see parkedUntil).
  std::optional<ChunkRunOutcome> start(std::vector<int> pending) {
    std::optional<ChunkRunOutcome> out = begin(std::move(pending));
    if (!out) out = loop();
    return settle(std::move(out));
  }

  // Continues a parked run: what the idle wait would have done once woken, then the loop.
  std::optional<ChunkRunOutcome> resume() {
    park_until_ = SteadyTime{};
    std::optional<ChunkRunOutcome> out;
    if (auto err = ctx_.Err()) {
      out = fail(*err);
    } else if (auto rec = recordIfDue()) {
      out = fail(*rec);
    } else {
      out = loop();
    }
    return settle(std::move(out));
  }

  // When a parked run wants to be continued at the latest.
  SteadyTime parkedUntil() const { return park_until_; }

 private:
  // Sets the run up; an outcome when it ends before anything is fetched.
  std::optional<ChunkRunOutcome> begin(std::vector<int> pending) {
    // Once, so that every chunk list has an entry per chunk; each chunk then sets its own.
    detail::normalizeResumeIntegrity(state_);
    pending_ = std::move(pending);
    remaining_ = static_cast<int>(pending_.size());
    completed_ = detail::completedBytes(state_);
    updates_ = m_.transfers_->UpdatesOf(id_text_);
    if (!updates_) updates_ = std::make_shared<detail::SourceUpdates>(1);
    updates_->Attach(signal_);
    results_.Attach(signal_);

    for (const Source& s : state_.job.Sources) addSourceState(s);
    if (sources_.empty() && excluded_.empty() && !state_.DroppedSources.empty() &&
        detail::withoutDropped(state_.DroppedSources, state_.job.Sources).empty())
      return fail(Error(std::string(detail::kNoHonestSourceLeft)));
    if (sources_.empty())
      return fail(Error(fmt::format("download has no sources compatible with {} network mode",
                                    m_.cfg_.NetworkMode)));
    return std::nullopt;
  }

  // An ended run has no worker left when it returns; a parked one neither, and its task queue
  // is fresh for the workers of its continuation.
  std::optional<ChunkRunOutcome> settle(std::optional<ChunkRunOutcome> out) {
    if (out) {
      stopWorkers();
    } else {
      tasks_->Close();
      workers_.Wait();
      tasks_ = std::make_unique<BoundedQueue<SourceTask>>(detail::kMaxParallelFetches);
      spawned_ = 0;
    }
    return out;
  }

  void stopWorkers() {
    cancel_run_();
    tasks_->Close();
    workers_.Wait();
    m_.clearActiveArriving(id_);
  }

  // The scheduling loop, until the run ends (an outcome) or parks (nothing).
  std::optional<ChunkRunOutcome> loop() {
    for (;;) {
      if (remaining_ == 0) {
        if (auto err = record()) return fail(*err);
        return ChunkRunOutcome{total_, std::nullopt};
      }
      if (auto live = liveSourcesIfChanged(); live && !live->empty()) learnSources(*live);
      while (auto batch = updates_->TryPop()) learnSources(*batch);

      const SteadyTime now = m_.clock_.SteadyNow();
      const int limit =
          detail::parallelLimit(static_cast<int>(sources_.size()), size_,
                                static_cast<int>(pending_.size()), m_.cfg_.ParallelSources);
      // A chunk waiting to be written per request in flight, at most.
      while (in_flight_ < limit && in_flight_ + writing_ < 2 * limit && !pending_.empty()) {
        const detail::Assignment a =
            detail::findAssignment(pending_, sources_, tried_, cursor_, chunk_size_, now, size_);
        if (a.source_pos < 0) {
          if (!resetOneTriedSet(now)) break;
          continue;
        }
        if (auto r = assign(a, now); !r) return fail(r.error());
      }

      if (in_flight_ == 0 && writing_ == 0) {
        if (auto err = idleWait()) return fail(*err);
        if (park_until_ != SteadyTime{}) return std::nullopt;
        continue;
      }
      if (auto err = awaitEvent()) return fail(*err);
    }
  }

  ChunkRunOutcome fail(Error e) {
    // Whatever ends the run, the chunks already written are recorded if they can be; but
    // not after a failed flush of the part file. The chunks it held may not be on the disk,
    // and a later flush would succeed without them (a lost write is reported once): the
    // resume state keeps what the last good record listed, and the rest is fetched again.
    (void)endRecording();
    if ((dirty_ || sources_changed_) && !flush_failed_) (void)record();
    return {total_, std::move(e)};
  }

  // Makes the chunks written since the last record durable (one flush of the part file),
  // then writes the resume state that records them: a recorded chunk is always on disk, and a
  // crash loses at most the chunks of one interval, which are fetched again. Here, on the
  // run's thread, once the record under way has ended: at the end of the run.
  std::optional<Error> record() {
    if (auto err = endRecording()) return err;
    auto copy = std::make_shared<detail::ResumeState>(state_);
    const int chunks = dirty_ ? last_written_chunk_ : -1;
    markRecorded();
    return writeRecord(copy, chunks);
  }
  // The same while the run goes on, on a thread of its own: flushing an interval's chunks
  // takes the time of the disk, and the sources are kept busy meanwhile. The record takes
  // a copy of the resume state as it is now, whose every chunk is already written. Between
  // records, a flush ahead takes the record's place once kFlushAheadBytes wait for one.
  std::optional<Error> recordIfDue() {
    if (recording_.valid()) {
      if (recording_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return std::nullopt;
      if (auto err = endRecording()) return err;
    }
    std::shared_ptr<detail::ResumeState> copy;  // none: a flush ahead
    int chunks = last_written_chunk_;
    if (std::chrono::steady_clock::now() >= recordDue()) {
      copy = std::make_shared<detail::ResumeState>(state_);
      if (!dirty_) chunks = -1;
      markRecorded();
    } else if (unflushed_ >= kFlushAheadBytes) {
      unflushed_ = 0;
    } else {
      return std::nullopt;
    }
    try {
      recording_ = std::async(std::launch::async, [this, copy, chunks, signal = signal_] {
        auto err = writeRecord(copy, chunks);
        signal->Notify();
        return err;
      });
      recording_chunks_ = chunks >= 0;
    } catch (const std::system_error&) {
      // No thread for it: the record is made here.
      recording_chunks_ = chunks >= 0;
      return settleRecord(writeRecord(copy, chunks));
    }
    return std::nullopt;
  }
  // Waits for the record under way, if any; its error when it held chunks.
  std::optional<Error> endRecording() {
    if (!recording_.valid()) return std::nullopt;
    return settleRecord(recording_.get());
  }
  std::optional<Error> settleRecord(std::optional<Error> err) {
    if (!err) return std::nullopt;
    if (recording_chunks_) return err;
    // Only the source list changed: a failed write is tried again an interval later.
    sources_changed_ = true;
    m_.logger_.Debug("download source knowledge persistence deferred",
                     {{"content_id", id_text_}, {"error", *err}});
    return std::nullopt;
  }
  void markRecorded() {
    dirty_ = false;
    unflushed_ = 0;
    sources_changed_ = false;
    last_record_ = std::chrono::steady_clock::now();
  }
  // Runs on the run's thread or on the record's own; reads only its copy and what never
  // changes. `last_chunk`: the chunk written last, or -1 when the copy holds no new chunk.
  // Without a copy, a flush ahead: the part file alone, whose failure fails the run as a
  // record's would (the chunks it held may not be on the disk).
  std::optional<Error> writeRecord(const std::shared_ptr<detail::ResumeState>& copy,
                                   int last_chunk) {
    if (last_chunk >= 0 && ::fdatasync(fd_) != 0) {
      const int err = errno;
      flush_failed_ = true;
      return Error::Wrap(fmt::format("sync chunk {}", last_chunk), Error::FromErrno(err));
    }
    if (!copy) return std::nullopt;
    if (auto p = m_.files_->persistState(*copy); !p) return p.error();
    if (last_chunk >= 0) m_.updateActiveShareable(id_, detail::countShareableChunks(*copy));
    return std::nullopt;
  }
  SteadyTime recordDue() const {
    // A record under way notifies the signal as it ends.
    if (recording_.valid()) return SteadyTime::max();
    return dirty_ || sources_changed_ ? last_record_ + kRecordInterval : SteadyTime::max();
  }

  std::optional<std::vector<Source>> liveSourcesIfChanged() {
    return m_.transfers_->SourcesIfChanged(id_text_, seen_revision_);
  }

  // Merges what the run learned into the live job. The run already knows it, so the list is
  // re-read only when someone else changed it meanwhile.
  void publishSources(const std::vector<Source>& list) {
    m_.transfers_->PublishSources(id_text_, list, seen_revision_);
  }

  void setRuntime(const std::string& key, std::string status, std::string endpoint,
                  Time retry = kZeroTime) {
    m_.setActiveSourceRuntime(id_, key, std::move(status), std::move(endpoint), retry);
  }

  bool addSourceState(const Source& source) {
    const std::string key = detail::sourceIdentity(source);
    if (TrimSpace(key).empty()) return false;
    if (excluded_.contains(key) || detail::isDroppedSource(state_.DroppedSources, source))
      return false;
    std::vector<detail::EndpointState> endpoints = detail::endpointStatesForSource(mode_, source);
    if (endpoints.empty()) return false;
    if (auto it = index_.find(key); it != index_.end()) {
      SourceState& known = sources_[it->second];
      known.source = detail::mergeSourceKnowledge(known.source, source);
      known.endpoints = detail::mergeEndpointStates(known.endpoints, endpoints);
      return false;
    }
    if (std::ssize(sources_) >= detail::kMaxSourceStates) return false;
    SourceState state;
    state.source = source;
    state.endpoints = std::move(endpoints);
    index_[key] = static_cast<int>(sources_.size());
    sources_.push_back(std::move(state));
    setRuntime(key, "idle", source.Endpoint);
    return true;
  }

  int learnSources(const std::vector<Source>& given) {
    // A source caught lying stays out however it is learned again.
    const std::vector<Source> list = detail::withoutDropped(state_.DroppedSources, given);
    if (list.empty()) return 0;
    const std::size_t before = sources_.size();
    std::vector<Source> merged = detail::mergeSources(state_.job.Sources, list);
    const bool changed = merged != state_.job.Sources;
    state_.job.Sources = std::move(merged);
    for (const Source& s : list) addSourceState(s);
    // Each source state takes what the merged list knows of its source (the first entry of
    // its identity); the identities are worked out once per call, not once per pair.
    std::unordered_map<std::string, const Source*> by_identity;
    for (const Source& s : state_.job.Sources)
      by_identity.try_emplace(detail::sourceIdentity(s), &s);
    for (SourceState& st : sources_) {
      auto it = by_identity.find(detail::sourceIdentity(st.source));
      if (it == by_identity.end()) continue;
      const Source& s = *it->second;
      st.source = detail::mergeSourceKnowledge(st.source, s);
      st.endpoints =
          detail::mergeEndpointStates(st.endpoints, detail::endpointStatesForSource(mode_, s));
    }
    // Only a changed source list is worth a rewrite of the resume state, with the next
    // record of chunks or an interval after the last record.
    if (changed) sources_changed_ = true;
    return static_cast<int>(sources_.size() - before);
  }

  bool resetOneTriedSet(SteadyTime now) {
    for (int chunk : pending_) {
      if (detail::allEligibleTried(chunk, sources_, tried_, now, chunk_size_, size_)) {
        tried_.erase(chunk);
        return true;
      }
    }
    return false;
  }

  Result<> assign(const detail::Assignment& a, SteadyTime now) {
    const int chunk = pending_[a.pending_pos];
    pending_.erase(pending_.begin() + a.pending_pos);
    SourceState& st = sources_[a.source_pos];
    tried_[chunk].insert(a.source_pos);
    SourceTask task;
    task.source_index = a.source_pos;
    // A ready source always has an address that is not cooling.
    task.endpoint_index = std::max(0, detail::selectEndpointIndex(st, now));
    task.source = st.source;
    task.source.Endpoint = st.endpoints[task.endpoint_index].endpoint;
    task.chunk = chunk;
    task.range = detail::chunkBounds(chunk, chunk_size_, size_);
    task.arrived = std::make_shared<detail::ArrivedBytes>(0);
    st.busy = true;
    cursor_ = (a.source_pos + 1) % static_cast<int>(sources_.size());
    const std::string key = detail::sourceIdentity(st.source);
    m_.setActiveInFlight(id_, chunk, key, true);
    m_.setActiveArriving(id_, chunk, task.arrived);
    setRuntime(key, "downloading", task.source.Endpoint);
    if (!tasks_->TryPush(std::move(task))) return Fail("download worker queue is full");
    ++in_flight_;
    // One worker per request in flight or chunk being written: the pool grows to the most
    // ever busy at once.
    if (in_flight_ + writing_ > spawned_) {
      if (workers_.Go([this] {
            SetCurrentThreadName("dl-fetch");
            work();
          })) {
        ++spawned_;
      } else if (spawned_ == 0) {
        return Fail("start download worker: no thread available");
      }
    }
    return {};
  }

  void work() {
    for (;;) {
      auto task = tasks_->Pop(run_ctx_);
      if (!task) return;
      const SteadyTime started = m_.clock_.SteadyNow();
      ChunkResult result;
      result.task = std::move(*task);
      result.fetch =
          m_.fetchChunk(run_ctx_, result.task.range.Start, result.task.range.End, job_copy_,
                        result.task.source, result.task.arrived.get(), /*with_sha256=*/true);
      if (result.fetch.result.elapsed <= Duration::zero())
        result.fetch.result.elapsed = m_.clock_.SteadyNow() - started;
      if (!result.fetch.ok()) {
        if (!results_.Push(run_ctx_, std::move(result))) return;
        continue;
      }
      FillBytes data = std::move(result.fetch.result.data);
      const std::optional<Sha256Digest> sha256 = result.fetch.result.sha256;
      result.stage = ChunkResult::Stage::kFetched;
      result.length = static_cast<std::int64_t>(data.size());
      ChunkResult written;
      written.stage = ChunkResult::Stage::kWritten;
      written.task = result.task;
      written.length = result.length;
      if (!results_.Push(run_ctx_, std::move(result))) return;

      if (auto w = writeAt(fd_, data, written.task.range.Start); !w) {
        written.write_error = w.error();
      } else {
        startWriteback(fd_, written.task.range);
        if (hasher_) {
          hasher_->MarkWritten(written.task.chunk, ByteView(data.data(), data.size()));
          hasher_->Advance();
        }
        written.sha256 = EncodeHex(sha256 ? *sha256 : Sha256(data));
      }
      FillBytes().swap(data);  // written: the memory goes back at once
      if (!results_.Push(run_ctx_, std::move(written))) return;
    }
  }

  // Nothing in flight: sleeps until the earliest hold or cooling ends (at least
  // kMinIdleWait), or kDefaultIdleWait when none is set, or until sources arrive. A parking
  // run sets park_until_ instead of a wait of kMinParkedWait or more.
  std::optional<Error> idleWait() {
    const SteadyTime now = m_.clock_.SteadyNow();
    SteadyTime earliest{};
    for (const SourceState& st : sources_) {
      const SteadyTime wake = detail::sourceWakeTime(now, st);
      if (wake != SteadyTime{} && (earliest == SteadyTime{} || wake < earliest)) earliest = wake;
    }
    Duration wait = earliest == SteadyTime{} ? detail::kDefaultIdleWait
                                             : std::chrono::duration_cast<Duration>(earliest - now);
    wait = std::max(wait, detail::kMinIdleWait);
    // A parking run lets the record under way end first: parked, it holds no thread at all.
    if (may_park_) {
      if (auto err = endRecording()) return err;
    }
    const SteadyTime steady_now = std::chrono::steady_clock::now();
    const SteadyTime until =
        std::min(recordDue(), steady_now + std::chrono::duration_cast<SteadyTime::duration>(wait));
    if (may_park_ && until - steady_now >= kMinParkedWait) {
      park_until_ = until;
      return std::nullopt;
    }
    signal_->WaitUntil(ctx_, until);
    if (auto err = ctx_.Err()) return err;
    return recordIfDue();
  }

  // Something in flight: waits for a result, a batch of sources or the end of the run.
  std::optional<Error> awaitEvent() {
    for (;;) {
      if (auto result = results_.TryPop()) return handleResult(std::move(*result));
      if (auto batch = updates_->TryPop()) {
        learnSources(*batch);
        return std::nullopt;
      }
      if (auto err = ctx_.Err()) return err;
      if (auto err = recordIfDue()) return err;
      signal_->WaitUntil(ctx_, recordDue());
    }
  }

  std::optional<Error> handleResult(ChunkResult r) {
    if (r.stage == ChunkResult::Stage::kWritten) return handleWritten(r);
    const SourceTask& task = r.task;
    if (task.source_index < 0 || task.source_index >= std::ssize(sources_))
      return Error("download worker returned an invalid source index");
    SourceState& st = sources_[task.source_index];
    if (task.endpoint_index < 0 || task.endpoint_index >= std::ssize(st.endpoints))
      return Error("download worker returned an invalid endpoint index");
    st.busy = false;
    const std::string key = detail::sourceIdentity(st.source);
    m_.setActiveInFlight(id_, task.chunk, key, false);
    const SteadyTime now = m_.clock_.SteadyNow();
    detail::ChunkFetchResult& fetched = r.fetch.result;

    if (fetched.partial_source) {
      st.partial = true;
      st.availability_known = true;
      st.available_ranges = fetched.available_ranges;
      st.availability_updated = now;
      m_.setActiveSourcePartial(id_, key, true);
    } else if (r.fetch.ok()) {
      st.partial = false;
      st.availability_known = false;
      st.available_ranges.clear();
      m_.setActiveSourcePartial(id_, key, false);
    }
    learnAlternateLocations(fetched.alt_endpoints);
    --in_flight_;

    if (!r.fetch.ok()) {
      m_.setActiveArriving(id_, task.chunk, nullptr);
      handleFailure(r, key, now);
      return std::nullopt;
    }
    handleFetched(r);
    return std::nullopt;
  }

  void learnAlternateLocations(const std::vector<std::string>& alts) {
    if (alts.empty()) return;
    std::vector<Source> list;
    for (const std::string& alt : alts) {
      Source s;
      s.Endpoint = alt;
      // A liar named by another peer stays out of the live job and the catalog too.
      if (!detail::isDroppedSource(state_.DroppedSources, s)) list.push_back(std::move(s));
    }
    if (list.empty()) return;
    const int added = learnSources(list);
    if (added <= 0) return;
    publishSources(list);
    m_.notifySourcesChanged(id_, state_.job.Sources);
    m_.logger_.Info(
        "download mesh learned alternate locations",
        {{"content_id", id_text_}, {"added", added}, {"known_sources", state_.job.Sources.size()}});
  }

  void handleFailure(const ChunkResult& r, const std::string& key, SteadyTime now) {
    const SourceTask& task = r.task;
    const detail::ChunkFetchResult& fetched = r.fetch.result;
    SourceState& st = sources_[task.source_index];
    pending_.push_back(task.chunk);
    if (fetched.range_unavailable) {
      setRuntime(key, "idle", task.source.Endpoint);
      m_.logger_.Debug("PFSP source lacks requested piece",
                       {{"source", task.source.Endpoint},
                        {"chunk", task.chunk},
                        {"available_ranges", st.available_ranges.size()}});
      return;
    }
    if (fetched.temporary) {
      ++st.queue_responses;
      const Duration delay = fetched.retry_after > Duration::zero()
                                 ? fetched.retry_after
                                 : detail::backoffFor(st.queue_responses);
      st.available_at = now + std::chrono::duration_cast<SteadyTime::duration>(delay);
      setRuntime(key, "retrying", task.source.Endpoint, wallAt(m_.clock_, st.available_at));
      m_.logger_.Info("remote download source queued; will retry",
                      {{"source", task.source.Endpoint},
                       {"position", fetched.queue_position},
                       {"retry_in", delay},
                       {"chunk", task.chunk}});
      return;
    }
    detail::EndpointState& ep = st.endpoints[task.endpoint_index];
    ++ep.failures;
    const Duration delay = detail::backoffFor(ep.failures);
    ep.available_at = now + std::chrono::duration_cast<SteadyTime::duration>(delay);
    const int next = detail::selectEndpointIndex(st, m_.clock_.SteadyNow());
    if (next >= 0) {
      // Another address of the source may take the chunk at once.
      tried_[task.chunk].erase(task.source_index);
      setRuntime(key, "idle", st.endpoints[next].endpoint);
    } else {
      setRuntime(key, "retrying", task.source.Endpoint, wallAt(m_.clock_, ep.available_at));
    }
    m_.logger_.Warn("download source endpoint unreachable; cooling endpoint before retry",
                    {{"source", task.source.Endpoint},
                     {"chunk", task.chunk},
                     {"failure", ep.failures},
                     {"retry_in", delay},
                     {"error", r.fetch.error}});
  }

  // The source served the chunk: it is free for its next request while the chunk is
  // written.
  void handleFetched(const ChunkResult& r) {
    const SourceTask& task = r.task;
    const detail::ChunkFetchResult& fetched = r.fetch.result;
    double seconds = std::chrono::duration<double>(fetched.elapsed).count();
    seconds = std::max(seconds, 0.001);
    const double rate = static_cast<double>(r.length) / seconds;
    SourceState& st = sources_[task.source_index];
    detail::EndpointState& ep = st.endpoints[task.endpoint_index];
    ep.bps = ep.sampled && ep.bps > 0 ? 0.55 * ep.bps + 0.45 * rate : rate;
    ep.sampled = true;
    ep.failures = 0;
    ep.available_at = SteadyTime{};
    st.bps = st.sampled && st.bps > 0 ? 0.55 * st.bps + 0.45 * ep.bps : ep.bps;
    st.sampled = true;
    st.queue_responses = 0;
    st.available_at = SteadyTime{};

    st.source = detail::mergeSourceKnowledge(st.source, task.source);
    st.source.Endpoint = ep.endpoint;
    st.source.MeshGood = true;
    const std::string key = detail::sourceIdentity(st.source);
    setRuntime(key, "idle", ep.endpoint);
    writing_chunks_[task.chunk] = Writing{
        key,    ep.endpoint, !fetched.partial_source, fetched.range_requests, fetched.used_legacy,
        ep.bps, st.source};
    ++writing_;
  }

  std::optional<Error> handleWritten(ChunkResult& r) {
    const SourceTask& task = r.task;
    --writing_;
    auto it = writing_chunks_.find(task.chunk);
    if (it == writing_chunks_.end())
      return Error("download worker reported a chunk it was not given to write");
    const Writing w = std::move(it->second);
    writing_chunks_.erase(it);
    if (r.write_error)
      return Error::Wrap(fmt::format("write chunk {}", task.chunk), *r.write_error);
    dirty_ = true;
    last_written_chunk_ = task.chunk;
    total_ += r.length;
    unflushed_ += r.length;

    const auto c = static_cast<std::size_t>(task.chunk);
    state_.job.Sources = detail::mergeSources(state_.job.Sources, {w.source});
    state_.CompletedChunks[c] = true;
    state_.ChunkSources[c] = w.key;
    state_.ChunkSHA256[c] = r.sha256;
    state_.ShareableChunks[c] = w.shareable;
    if (auto err = recordIfDue()) return err;

    publishSources({w.source});
    m_.notifySourcesChanged(id_, state_.job.Sources);

    completed_ += task.range.End - task.range.Start + 1;
    m_.settleActiveChunk(id_, task.chunk, completed_);
    m_.logger_.Info("download progress", {{"name", state_.job.Name},
                                          {"sha1", state_.job.SHA1},
                                          {"completed", completed_},
                                          {"size", size_},
                                          {"chunk", task.chunk},
                                          {"source", w.endpoint},
                                          {"range_requests", w.range_requests},
                                          {"legacy_path", w.used_legacy},
                                          {"live_bps", w.bps}});
    m_.emit(Event{"progress", state_.job.SHA1, state_.job.Name, 0, completed_, size_, {}, {}});
    --remaining_;
    return std::nullopt;
  }

  // What the scheduler knows of a chunk between its fetch and its write.
  struct Writing {
    std::string key;       // the identity of the source that served it
    std::string endpoint;  // the address it came from
    bool shareable = false;
    int range_requests = 0;
    bool used_legacy = false;
    double bps = 0;  // the address's speed after this chunk
    Source source;   // the source as it served the chunk
  };

  Manager& m_;
  const bool may_park_;
  detail::PrefixHasher* const hasher_;
  const std::set<std::string>& excluded_;
  const Context ctx_;
  Context run_ctx_;
  CancelFunc cancel_run_;
  const int fd_;
  detail::ResumeState& state_;
  const ContentID id_;
  const std::string id_text_;
  const netmode::Mode mode_;
  const std::int64_t chunk_size_;
  const std::int64_t size_;
  Job job_copy_;  // the job without sources, read by the workers; never changed

  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::shared_ptr<detail::SourceUpdates> updates_;
  // Replaced when the run parks: its workers end on the old one's close.
  std::unique_ptr<BoundedQueue<SourceTask>> tasks_ =
      std::make_unique<BoundedQueue<SourceTask>>(detail::kMaxParallelFetches);
  BoundedQueue<ChunkResult> results_{kResultCapacity};
  TaskGroup workers_;  // destroyed (and so joined) before the queues
  // A flush of the part file failed, on the run's thread or the record's (which sets it, so
  // it is declared before the record).
  std::atomic<bool> flush_failed_{false};
  // The record under way, if any; after what its thread reads or writes: the thread ends
  // before any of that goes.
  std::future<std::optional<Error>> recording_;
  bool recording_chunks_ = false;  // it holds chunks: its failure ends the run
  int spawned_ = 0;

  std::vector<SourceState> sources_;
  std::map<std::string, int> index_;  // source identity at admission -> position
  std::vector<int> pending_;
  detail::TriedSets tried_;
  int cursor_ = 0;
  int in_flight_ = 0;
  int writing_ = 0;                        // chunks fetched and not yet reported written
  std::map<int, Writing> writing_chunks_;  // chunk -> what its fetch told
  int remaining_ = 0;
  std::int64_t total_ = 0;
  std::int64_t completed_ = 0;
  std::uint64_t seen_revision_ = 0;
  bool dirty_ = false;            // chunks written and not yet recorded
  std::int64_t unflushed_ = 0;    // bytes written since the part file's last flush began
  bool sources_changed_ = false;  // the source list changed since the last record
  int last_written_chunk_ = -1;
  SteadyTime last_record_ = std::chrono::steady_clock::now();
  SteadyTime park_until_{};  // set while parked
};

Manager::ChunkRunOutcome Manager::runChunks(const Context& ctx, int fd, detail::ResumeState& state,
                                            std::vector<int> pending, detail::PrefixHasher* hasher,
                                            const std::set<std::string>& excluded) {
  if (pending.empty()) return {};
  ChunkRun run(*this, ctx, fd, state, hasher, excluded, /*may_park=*/false);
  return *run.start(std::move(pending));
}

std::shared_ptr<Manager::ChunkRun> Manager::newChunkRun(const Context& ctx, int fd,
                                                        detail::ResumeState& state,
                                                        detail::PrefixHasher* hasher,
                                                        const std::set<std::string>& excluded) {
  return std::make_shared<ChunkRun>(*this, ctx, fd, state, hasher, excluded, /*may_park=*/true);
}

std::optional<Manager::ChunkRunOutcome> Manager::startChunks(ChunkRun& run,
                                                             std::vector<int> pending) {
  return run.start(std::move(pending));
}

std::optional<Manager::ChunkRunOutcome> Manager::resumeChunks(ChunkRun& run) {
  return run.resume();
}

SteadyTime Manager::chunksParkedUntil(const ChunkRun& run) { return run.parkedUntil(); }

}  // namespace marlix::downloads
