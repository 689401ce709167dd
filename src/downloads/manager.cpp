/*
 * Checks a manager's settings, brings a manager back up from its state folder, and passes each
 * later call on to the part that owns the data. Start-up runs in one line: settings, HTTP client,
 * limiter, construction, completed history, temporary files, then the recovered jobs, which enter
 * the queue paused or waiting. After that the queue holds order and priorities, the transfers hold
 * live state and dropped sources, and the history holds finished items and byte counts. Most
 * forwarding methods turn a ContentID into its string key first, so the parts have to agree on
 * that key. The description of a shareable partial file is built from disk alone and consults none
 * of the three parts.
 */
#include "downloads/manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "downloads/detail/active.h"
#include "downloads/detail/download_queue.h"
#include "downloads/detail/history.h"
#include "downloads/detail/peer_http.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_files.h"
#include "downloads/detail/transfers.h"
#include "netmode/mode.h"

namespace marlix::downloads {
namespace {

// 65536 is 64 KiB and 8388608 is 8 MiB. Several messages in ValidateConfig spell these limits out
// as text, so a changed constant needs its message changed too; only the parallel sources message
// is formatted from its constant.
constexpr std::int64_t kMinChunkSize = 65536;
constexpr std::int64_t kMaxChunkSize = 8388608;
constexpr int kMaxParallelSources = 64;
constexpr int kMaxConcurrentDownloads = 128;
constexpr Duration kMaxRequestTimeout = std::chrono::minutes(5);
constexpr std::int64_t kMaxFileSize = 68719476736;  // 64 GiB

}  // namespace

// NetworkMode is rewritten only after every other check has passed, so a refused config comes back
// unchanged.
Result<> ValidateConfig(Config& cfg) {
  if (TrimSpace(cfg.DownloadsDir).empty()) return Fail("downloads directory is empty");
  if (TrimSpace(cfg.StateDir).empty()) return Fail("download state directory is empty");
  if (cfg.ChunkSize < kMinChunkSize || cfg.ChunkSize > kMaxChunkSize)
    return Fail("download chunk size must be between 64 KiB and 8 MiB");
  if (cfg.ParallelSources < 0 || cfg.ParallelSources > kMaxParallelSources)
    return Fail(fmt::format("parallel sources must be 0 (automatic) or between 1 and {}",
                            kMaxParallelSources));
  if (cfg.MaxConcurrentDownloads < 0 || cfg.MaxConcurrentDownloads > kMaxConcurrentDownloads)
    return Fail("maximum concurrent downloads must be between 0 (unlimited) and 128");
  // Zero is refused here, although it is a valid choice for parallel sources (automatic) and
  // concurrent downloads (unlimited).
  if (cfg.RequestTimeout <= Duration::zero() || cfg.RequestTimeout > kMaxRequestTimeout)
    return Fail("download request timeout must be positive and at most 5m");
  if (cfg.SourceFailureLimit < 1 || cfg.SourceFailureLimit > 10)
    return Fail("source failure limit must be between 1 and 10");
  if (cfg.QueueCapacity < 1 || cfg.QueueCapacity > 128)
    return Fail("download queue capacity must be between 1 and 128");
  if (cfg.MaximumFileSize < 1 || cfg.MaximumFileSize > kMaxFileSize)
    return Fail("maximum download size must be positive and at most 64 GiB");
  // The normalised text replaces the caller's spelling because newManager hands cfg.NetworkMode to
  // the HTTP client right after validation.
  auto mode = netmode::Normalize(cfg.NetworkMode);
  if (!mode) return Fail(mode.error());
  cfg.NetworkMode = mode->text();
  return {};
}

// Members initialise in the order the class declares them, so cfg_ is filled first and the later
// initialisers read cfg_, not the moved-from parameter. The queue keeps references to the
// transfers and the history and therefore must be built after both.
Manager::Manager(Config cfg, Logger logger, std::unique_ptr<bandwidth::Limiter> limiter,
                 std::unique_ptr<detail::HttpClient> client)
    : cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      clock_(cfg_.clock ? *cfg_.clock : SystemClock()),
      limiter_(std::move(limiter)),
      client_(std::move(client)),
      history_(std::make_unique<detail::History>(cfg_.StateDir, clock_)),
      transfers_(std::make_unique<detail::Transfers>(clock_)),
      queue_(std::make_unique<detail::DownloadQueue>(
          cfg_.QueueCapacity, cfg_.MaxConcurrentDownloads, *transfers_, *history_)) {
  // files_ is made in the body, not in the initialiser list: it is declared ahead of queue_, while
  // its callbacks need a queue to talk to.
  detail::StateSettings settings;
  settings.downloads_dir = cfg_.DownloadsDir;
  settings.state_dir = cfg_.StateDir;
  settings.chunk_size = cfg_.ChunkSize;
  settings.max_file_size = cfg_.MaximumFileSize;
  settings.allow_private = cfg_.allow_private;
  settings.clock = &clock_;
  // Both priority callbacks capture this and look up queue_ when called, so the manager must stay
  // at one address; New returns it behind a unique_ptr.
  settings.priority_of = [this](const std::string& key) { return queue_->PriorityOf(key); };
  settings.recovered_priority = [this](const std::string& key, bandwidth::Priority p) {
    queue_->SetPriority(key, p);
  };
  settings.logger = logger_;
  settings.known_job = cfg_.KnownJob;
  files_ = std::make_unique<detail::StateFiles>(std::move(settings));
}

// Defined here because the header only forward-declares the detail types, and destroying the
// unique_ptr members needs them complete.
Manager::~Manager() = default;

Result<std::unique_ptr<Manager>> Manager::New(Config cfg, Logger logger) {
  return newManager(std::move(cfg), std::move(logger), nullptr);
}

Result<std::unique_ptr<Manager>> Manager::newManager(Config cfg, Logger logger,
                                                     std::unique_ptr<detail::HttpClient> client) {
  if (auto r = ValidateConfig(cfg); !r) return Fail(r.error());
  // This refers to the clock itself, not to the pointer inside cfg, so it stays valid after cfg is
  // moved into the manager. The client and the limiter share it.
  const Clock& clock = cfg.clock ? *cfg.clock : SystemClock();
  if (!client) {
    auto made = detail::newHTTPClient(cfg.allow_private, cfg.NetworkMode, clock, cfg.timer);
    if (!made) return Fail(made.error());
    client = std::move(*made);
  }
  // Zero means no limit; SetDownloadSpeedLimitKiB changes it later.
  auto limiter = bandwidth::Limiter::New(0, clock);
  if (!limiter) return Fail(limiter.error());
  // The constructor is private, which rules out make_unique. From here on cfg and logger are moved
  // from, so the rest reads m->cfg_ and m->logger_.
  std::unique_ptr<Manager> m(
      new Manager(std::move(cfg), std::move(logger), std::move(*limiter), std::move(client)));

  auto history = detail::loadCompletedHistory(m->cfg_.StateDir, m->clock_, m->logger_);
  if (!history) {
    m->logger_.Warn("completed download history could not be loaded; starting empty",
                    {{"error", history.error().message()}});
  }
  // Leftovers of replaces a crash interrupted; a failure here costs only disk space.
  LogStaleTempFileSweep(m->logger_, "download state", m->cfg_.StateDir,
                        m->files_->removeStaleTemporaries());
  auto recovered = m->files_->recoverJobs();
  // Unlike a bad history, a failed recovery stops the start: going on would leave existing
  // downloads out of the queue.
  if (!recovered) return Fail("recover downloads", recovered.error());

  if (history) m->history_->Load(std::move(*history));
  for (Job& job : recovered->jobs) {
    // Taken before the job is moved into the queue below.
    const ContentID id = ContentIDOf(job);
    const bool paused = m->files_->hasPauseIntent(id.SHA1);
    std::int64_t held = 0;
    if (paused) {
      // The byte count is read for paused downloads only. When the resume state can't be read, the
      // download is still recovered, with 0 bytes held.
      if (auto state = m->files_->readResumeState(id)) held = detail::completedBytes(*state);
    }
    m->queue_->Recover(std::move(job), paused, held);
  }
  m->queue_->SetNextSequence(recovered->highest_sequence);
  m->transfers_->SetDropped(std::move(recovered->dropped));
  return m;
}

void Manager::emit(Event event) { (void)events_.TryPush(std::move(event)); }

void Manager::signalWake() { (void)wake_.TryPush(0); }

// The new limit goes to the queue alone; cfg_ is const, so config() keeps reporting the starting
// value. The wake makes the scheduler loop look again, so a raised limit can take effect without
// waiting for some other event.
Result<> Manager::SetMaxConcurrentDownloads(int n) {
  if (n < 0 || n > kMaxConcurrentDownloads)
    return Fail("maximum concurrent downloads must be between 0 (unlimited) and 128");
  queue_->SetMaxActive(n);
  signalWake();
  return {};
}

const Error& ErrNoUsableSources() { return detail::errNoUsableSources(); }

Result<> Manager::SetDownloadSpeedLimitKiB(int kib) {
  if (!limiter_) return Fail("download bandwidth limiter is unavailable");
  return limiter_->SetKiB(kib);
}

int Manager::DownloadSpeedLimitKiB() const { return limiter_ ? limiter_->KiB() : 0; }

bandwidth::Priority Manager::downloadPriority(const ContentID& id) const {
  return queue_->PriorityOf(id.String());
}

// Negative counts must stop here: cast to unsigned 64 bits, -1 would add 18446744073709551615 to
// the counter.
void Manager::recordDownloadedBytes(std::int64_t n) {
  if (n <= 0) return;
  history_->AddBytes(static_cast<std::uint64_t>(n));
}

std::uint64_t Manager::beginActive(const Job& job, std::function<void()> cancel) {
  return queue_->BeginActive(job, std::move(cancel));
}

void Manager::endActive(const ContentID& id) { queue_->EndActive(id.String()); }

void Manager::updateActiveProgress(const ContentID& id, std::int64_t bytes) {
  transfers_->SetProgress(id.String(), bytes);
}

void Manager::setActiveArriving(const ContentID& id, int chunk,
                                std::shared_ptr<const std::atomic<std::int64_t>> arrived) {
  transfers_->SetArriving(id.String(), chunk, std::move(arrived));
}

void Manager::settleActiveChunk(const ContentID& id, int chunk, std::int64_t bytes) {
  transfers_->SettleChunk(id.String(), chunk, bytes);
}

void Manager::clearActiveArriving(const ContentID& id) { transfers_->ClearArriving(id.String()); }

void Manager::setActiveInFlight(const ContentID& id, int chunk, const std::string& key, bool on) {
  transfers_->SetInFlight(id.String(), chunk, key, on);
}

// Gives the rate of this one sample in bytes per second: 524288 bytes in 2 seconds is 262144. The
// guard on elapsed also prevents a division by zero.
void Manager::updateSourceSpeed(const ContentID& id, const std::string& key, std::int64_t bytes,
                                Duration elapsed) {
  if (bytes <= 0 || elapsed <= Duration::zero() || TrimSpace(key).empty()) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = std::max(0.0, static_cast<double>(bytes) / seconds);
  transfers_->UpdateSourceSpeed(id.String(), key, rate);
}

void Manager::updateActiveShareable(const ContentID& id, int n) {
  transfers_->SetShareable(id.String(), n);
}

bool Manager::hasShareablePartial(const ContentID& id) const {
  return transfers_->HasShareable(id.String());
}

// A blank key is ignored, but any other key is passed on untrimmed, so callers must use the same
// spelling each time.
void Manager::setActiveSourcePartial(const ContentID& id, const std::string& key, bool partial) {
  if (TrimSpace(key).empty()) return;
  transfers_->SetSourcePartial(id.String(), key, partial);
}

void Manager::setActiveSourceRuntime(const ContentID& id, const std::string& key,
                                     std::string status, std::string endpoint, Time retry_at) {
  if (TrimSpace(key).empty()) return;
  transfers_->SetSourceRuntime(id.String(), key,
                               {std::move(status), std::move(endpoint), retry_at});
}

// Dropped sources are filed under the upper-case SHA-1 alone, not under id.String() like the live
// state. droppedSourcesOf has to fold the case the same way, or its lookup would miss the record.
void Manager::rememberDroppedSource(const ContentID& id, const detail::DroppedSource& dropped) {
  transfers_->RememberDropped(AsciiToUpper(id.SHA1), dropped);
}

std::vector<detail::DroppedSource> Manager::droppedSourcesOf(const ContentID& id) const {
  return transfers_->DroppedOf(AsciiToUpper(id.SHA1));
}

// The callback is optional and runs on the calling thread, so a slow one delays that caller.
void Manager::notifySourcesChanged(const ContentID& id, const std::vector<Source>& sources) const {
  if (cfg_.OnSourcesChanged) cfg_.OnSourcesChanged(id, sources);
}

Snapshot Manager::TakeSnapshot() { return queue_->TakeSnapshot(); }

Result<> Manager::recordCompletedHistory(const Job& job, std::string_view final_path) {
  return history_->Record(job, final_path);
}

Result<bool> Manager::RemoveCompleted(std::string_view id) { return history_->Remove(id); }

Result<int> Manager::ClearCompleted() { return history_->Clear(); }

// Every failure, from a malformed SHA-1 to a missing file or a state that doesn't fit, gives the
// same empty result, so the caller can't tell them apart.
std::optional<PartialFileInfo> Manager::PartialFile(std::string_view sha1_text) const {
  auto sha1 = NormalizeSHA1(sha1_text);
  if (!sha1) return std::nullopt;
  auto bytes = ReadFileText(files_->statePath(*sha1), detail::kMaxStateFileBytes);
  if (!bytes) return std::nullopt;
  auto state = detail::decodeResumeState(*bytes);
  // The state must describe the requested content, and its chunk list must fit the size: 150000
  // bytes in chunks of 65536 need 3 entries. The offsets computed below rely on this.
  if (!state || state->Version != 1 || state->job.SHA1 != *sha1 || state->job.Size <= 0 ||
      state->ChunkSize <= 0 ||
      std::ssize(state->CompletedChunks) != detail::chunkCount(state->job.Size, state->ChunkSize))
    return std::nullopt;
  // Has to stay ahead of the loop, which indexes ShareableChunks and ChunkSHA256 by positions in
  // CompletedChunks.
  detail::normalizeResumeIntegrity(*state);
  const std::string part = files_->partPath(*sha1).string();
  struct stat st {};
  // The part file must already have the download's full length. Its length therefore says nothing
  // about how much has arrived; the chunk flags do.
  if (::stat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != state->job.Size)
    return std::nullopt;

  PartialFileInfo info{part, state->job.Name, *sha1, state->job.Size, state->ChunkSize, {}, {}};
  for (std::size_t i = 0; i < state->CompletedChunks.size(); ++i) {
    const std::string_view digest = TrimSpace(state->ChunkSHA256[i]);
    // A chunk is offered only when it is complete, marked shareable and has a digest to publish.
    if (!state->CompletedChunks[i] || !state->ShareableChunks[i] || digest.empty()) continue;
    const std::int64_t start = static_cast<std::int64_t>(i) * state->ChunkSize;
    // End is inclusive and the last chunk may be short: with 150000 bytes in chunks of 65536,
    // chunk 2 runs from 131072 to 149999, not to 196607.
    const std::int64_t end = std::min(start + state->ChunkSize - 1, state->job.Size - 1);
    info.Chunks.push_back({static_cast<int>(i), start, end, AsciiToLower(digest)});
    // Chunks come in ascending order, so comparing with the last range is enough to merge
    // neighbours. With full chunks of 65536, chunks 0, 1 and 3 give 0 to 131071 and 196608 to
    // 262143: chunk 1 starts right after 65535 and extends the range, while chunk 3 leaves a gap
    // and opens a new one.
    if (info.Available.empty() || start > info.Available.back().End + 1) {
      info.Available.push_back({start, end});
    } else {
      info.Available.back().End = std::max(info.Available.back().End, end);
    }
  }
  if (info.Chunks.empty()) return std::nullopt;
  return info;
}

}  // namespace marlix::downloads
