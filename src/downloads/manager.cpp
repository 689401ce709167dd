#include "downloads/manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/mutex.h"
#include "base/text.h"
#include "downloads/detail/active.h"
#include "downloads/detail/history.h"
#include "downloads/detail/peer_http.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_files.h"
#include "netmode/mode.h"

namespace marlix::downloads {
namespace {

constexpr std::int64_t kMinChunkSize = 65536;
constexpr std::int64_t kMaxChunkSize = 8388608;
constexpr int kMaxParallelSources = 64;
constexpr int kMaxConcurrentDownloads = 128;
constexpr Duration kMaxRequestTimeout = std::chrono::minutes(5);
constexpr std::int64_t kMaxFileSize = 68719476736;  // 64 GiB

std::string priorityName(bandwidth::Priority p) {
  return std::string(bandwidth::PriorityString(p));
}

}  // namespace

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
  if (cfg.RequestTimeout <= Duration::zero() || cfg.RequestTimeout > kMaxRequestTimeout)
    return Fail("download request timeout must be positive and at most 5m");
  if (cfg.SourceFailureLimit < 1 || cfg.SourceFailureLimit > 10)
    return Fail("source failure limit must be between 1 and 10");
  if (cfg.QueueCapacity < 1 || cfg.QueueCapacity > 128)
    return Fail("download queue capacity must be between 1 and 128");
  if (cfg.MaximumFileSize < 1 || cfg.MaximumFileSize > kMaxFileSize)
    return Fail("maximum download size must be positive and at most 64 GiB");
  auto mode = netmode::Normalize(cfg.NetworkMode);
  if (!mode) return Fail(mode.error());
  cfg.NetworkMode = mode->text();
  return {};
}

Manager::Manager(Config cfg, Logger logger, std::unique_ptr<bandwidth::Limiter> limiter,
                 std::unique_ptr<detail::HttpClient> client)
    : cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      clock_(cfg_.clock ? *cfg_.clock : SystemClock()),
      limiter_(std::move(limiter)),
      client_(std::move(client)) {
  detail::StateSettings settings;
  settings.downloads_dir = cfg_.DownloadsDir;
  settings.state_dir = cfg_.StateDir;
  settings.chunk_size = cfg_.ChunkSize;
  settings.max_file_size = cfg_.MaximumFileSize;
  settings.allow_private = cfg_.allow_private;
  settings.clock = &clock_;
  settings.priority_of = [this](const std::string& key) {
    MutexLock lock(mu_);
    auto it = priorities_.find(key);
    return it == priorities_.end() ? bandwidth::Priority::kNormal : it->second;
  };
  settings.recovered_priority = [this](const std::string& key, bandwidth::Priority p) {
    MutexLock lock(mu_);
    priorities_[key] = p;
  };
  settings.logger = logger_;
  settings.known_job = cfg_.KnownJob;
  files_ = std::make_unique<detail::StateFiles>(std::move(settings));
  max_concurrent_downloads_ = cfg_.MaxConcurrentDownloads;
}

Manager::~Manager() = default;

Result<std::unique_ptr<Manager>> Manager::New(Config cfg, Logger logger) {
  return newManager(std::move(cfg), std::move(logger), nullptr);
}

Result<std::unique_ptr<Manager>> Manager::newManager(Config cfg, Logger logger,
                                                     std::unique_ptr<detail::HttpClient> client) {
  if (auto r = ValidateConfig(cfg); !r) return Fail(r.error());
  const Clock& clock = cfg.clock ? *cfg.clock : SystemClock();
  if (!client) {
    auto made = detail::newHTTPClient(cfg.allow_private, cfg.NetworkMode, clock, cfg.timer);
    if (!made) return Fail(made.error());
    client = std::move(*made);
  }
  auto limiter = bandwidth::Limiter::New(0, clock);
  if (!limiter) return Fail(limiter.error());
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
  if (!recovered) return Fail("recover downloads", recovered.error());

  MutexLock lock(m->mu_);
  if (history) m->completed_files_ = std::move(*history);
  for (Job& job : recovered->jobs) {
    const ContentID id = ContentIDOf(job);
    m->known_[id.SHA1] = id.Size;
    if (m->files_->hasPauseIntent(id.SHA1)) {
      std::int64_t held = 0;
      if (auto state = m->files_->readResumeState(id)) held = detail::completedBytes(*state);
      m->paused_completed_[id.String()] = held;
      m->paused_.push_back(std::move(job));
    } else {
      m->queue_.push_back(job);
      m->recovered_.push_back(std::move(job));
    }
  }
  m->next_queue_sequence_ = recovered->highest_sequence;
  m->dropped_ = std::move(recovered->dropped);
  return m;
}

void Manager::emit(Event event) { (void)events_.TryPush(std::move(event)); }

void Manager::signalWake() { (void)wake_.TryPush(0); }

Result<> Manager::SetMaxConcurrentDownloads(int n) {
  if (n < 0 || n > kMaxConcurrentDownloads)
    return Fail("maximum concurrent downloads must be between 0 (unlimited) and 128");
  {
    MutexLock lock(mu_);
    max_concurrent_downloads_ = n;
  }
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
  MutexLock lock(mu_);
  auto it = priorities_.find(id.String());
  return it == priorities_.end() ? bandwidth::Priority::kNormal : it->second;
}

void Manager::recordDownloadedBytes(std::int64_t n) {
  if (n <= 0) return;
  MutexLock lock(mu_);
  bytes_ += static_cast<std::uint64_t>(n);
}

std::uint64_t Manager::beginActive(const Job& job, std::function<void()> cancel) {
  MutexLock lock(mu_);
  return beginActiveLocked(job, std::move(cancel));
}

std::uint64_t Manager::beginActiveLocked(const Job& job, std::function<void()> cancel) {
  auto entry = std::make_unique<detail::ActiveDownload>();
  entry->job = job;
  entry->cancel = std::move(cancel);
  entry->sequence = ++next_active_sequence_;
  const std::uint64_t seq = entry->sequence;
  active_[ContentIDOf(job).String()] = std::move(entry);
  return seq;
}

void Manager::endActive(const ContentID& id) {
  MutexLock lock(mu_);
  active_.erase(id.String());
}

void Manager::updateActiveProgress(const ContentID& id, std::int64_t bytes) {
  MutexLock lock(mu_);
  auto it = active_.find(id.String());
  if (it == active_.end()) return;
  it->second->completed = std::clamp<std::int64_t>(bytes, 0, it->second->job.Size);
}

void Manager::setActiveArriving(const ContentID& id, int chunk,
                                std::shared_ptr<const std::atomic<std::int64_t>> arrived) {
  MutexLock lock(mu_);
  auto it = active_.find(id.String());
  if (it == active_.end()) return;
  if (arrived) {
    it->second->arriving[chunk] = std::move(arrived);
  } else {
    it->second->arriving.erase(chunk);
  }
}

void Manager::settleActiveChunk(const ContentID& id, int chunk, std::int64_t bytes) {
  // One lock for both, so a snapshot never counts the chunk twice or not at all.
  MutexLock lock(mu_);
  auto it = active_.find(id.String());
  if (it == active_.end()) return;
  it->second->arriving.erase(chunk);
  it->second->completed = std::clamp<std::int64_t>(bytes, 0, it->second->job.Size);
}

void Manager::clearActiveArriving(const ContentID& id) {
  MutexLock lock(mu_);
  auto it = active_.find(id.String());
  if (it != active_.end()) it->second->arriving.clear();
}

void Manager::setActiveInFlight(const ContentID& id, int chunk, const std::string& key, bool on) {
  MutexLock lock(mu_);
  auto it = active_.find(id.String());
  if (it == active_.end()) return;
  if (on) {
    it->second->in_flight[chunk] = key;
  } else {
    it->second->in_flight.erase(chunk);
  }
}

void Manager::updateSourceSpeed(const ContentID& id, const std::string& key, std::int64_t bytes,
                                Duration elapsed) {
  if (bytes <= 0 || elapsed <= Duration::zero() || TrimSpace(key).empty()) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = std::max(0.0, static_cast<double>(bytes) / seconds);
  MutexLock lock(mu_);
  auto it = active_.find(id.String());
  if (it == active_.end()) return;
  detail::SourceSpeedSample& sample = it->second->source_speed[key];
  sample.Bps = sample.Bps > 0 ? 0.55 * sample.Bps + 0.45 * rate : rate;
  sample.UpdatedAt = clock_.SteadyNow();
}

void Manager::updateActiveShareable(const ContentID& id, int n) {
  MutexLock lock(mu_);
  auto it = active_.find(id.String());
  if (it != active_.end()) it->second->shareable = n;
}

bool Manager::hasShareablePartial(const ContentID& id) const {
  MutexLock lock(mu_);
  auto it = active_.find(id.String());
  return it != active_.end() && it->second->shareable > 0;
}

void Manager::setActiveSourcePartial(const ContentID& id, const std::string& key, bool partial) {
  if (TrimSpace(key).empty()) return;
  MutexLock lock(mu_);
  auto it = active_.find(id.String());
  if (it != active_.end()) it->second->source_partial[key] = partial;
}

void Manager::setActiveSourceRuntime(const ContentID& id, const std::string& key,
                                     std::string status, std::string endpoint, Time retry_at) {
  if (TrimSpace(key).empty()) return;
  MutexLock lock(mu_);
  auto it = active_.find(id.String());
  if (it == active_.end()) return;
  it->second->source_runtime[key] = {std::move(status), std::move(endpoint), retry_at};
}

void Manager::rememberDroppedSource(const ContentID& id, const detail::DroppedSource& dropped) {
  MutexLock lock(mu_);
  std::vector<detail::DroppedSource>& list = dropped_[AsciiToUpper(id.SHA1)];
  for (const detail::DroppedSource& d : list) {
    if (d.Key == dropped.Key) return;
  }
  list.push_back(dropped);
}

std::vector<detail::DroppedSource> Manager::droppedSourcesOf(const ContentID& id) const {
  MutexLock lock(mu_);
  auto it = dropped_.find(AsciiToUpper(id.SHA1));
  return it == dropped_.end() ? std::vector<detail::DroppedSource>() : it->second;
}

void Manager::notifySourcesChanged(const ContentID& id, const std::vector<Source>& sources) const {
  if (cfg_.OnSourcesChanged) cfg_.OnSourcesChanged(id, sources);
}

Snapshot Manager::TakeSnapshot() {
  MutexLock lock(mu_);
  Snapshot snap;
  std::vector<detail::ActiveDownload*> active;
  for (auto& [key, entry] : active_) active.push_back(entry.get());
  std::sort(active.begin(), active.end(),
            [](auto* a, auto* b) { return a->sequence < b->sequence; });
  const SteadyTime now = clock_.SteadyNow();
  auto priorityOf = [&](const ContentID& id) REQUIRES(mu_) {
    auto it = priorities_.find(id.String());
    return priorityName(it == priorities_.end() ? bandwidth::Priority::kNormal : it->second);
  };
  auto makeRow = [&](const Job& job, int position) REQUIRES(mu_) {
    const ContentID id = ContentIDOf(job);
    QueueItem row;
    row.ContentID = id.String();
    row.SHA1 = id.SHA1;
    row.Name = job.Name;
    row.Position = position;
    row.Size = id.Size;
    row.Sources = static_cast<int>(job.Sources.size());
    row.Priority = priorityOf(id);
    return row;
  };
  int position = 0;
  for (detail::ActiveDownload* entry : active) {
    QueueItem row = makeRow(entry->job, ++position);
    row.Active = true;
    // Bytes count as they arrive, not only once their chunk is recorded.
    std::int64_t done = entry->completed;
    for (const auto& [chunk, arrived] : entry->arriving)
      done += arrived->load(std::memory_order_relaxed);
    row.Completed = std::min(done, entry->job.Size);
    std::set<std::string> sources;
    for (const auto& [chunk, key] : entry->in_flight) sources.insert(key);
    row.ActiveSources = static_cast<int>(sources.size());
    for (auto it = entry->source_speed.begin(); it != entry->source_speed.end();) {
      if (now - it->second.UpdatedAt > detail::kLiveSpeedWindow) {
        it = entry->source_speed.erase(it);
      } else {
        row.LiveBps += it->second.Bps;
        ++it;
      }
    }
    snap.Queue.push_back(std::move(row));
  }
  for (const Job& job : queue_) snap.Queue.push_back(makeRow(job, ++position));
  for (const Job& job : paused_) {
    QueueItem row = makeRow(job, 0);
    row.Paused = true;
    auto held = paused_completed_.find(row.ContentID);
    row.Completed = held == paused_completed_.end() ? 0 : held->second;
    snap.Queue.push_back(std::move(row));
  }
  snap.Queued = static_cast<int>(queue_.size());
  snap.Paused = static_cast<int>(paused_.size());
  snap.ActiveDownloads = static_cast<int>(active_.size());
  snap.Active = !active_.empty();
  snap.CompletedFiles = completed_files_;
  snap.CompletedJobs = completed_;
  snap.FailedJobs = failed_;
  snap.DownloadedBytes = bytes_;
  return snap;
}

Result<> Manager::writeHistory(bool cleared) {
  // Writers queue here, so each writes a copy taken after the change before it and the
  // file ends with the list as it is in memory; the manager's lock is not held while the
  // file is written.
  MutexLock writing(history_write_mu_);
  std::vector<CompletedItem> items;
  {
    MutexLock lock(mu_);
    items = completed_files_;
  }
  return detail::persistCompletedHistory(cfg_.StateDir, items, cleared && items.empty());
}

Result<> Manager::recordCompletedHistory(const Job& job, std::string_view final_path) {
  auto item = detail::makeCompletedItem(job, final_path, clock_.Now());
  if (!item) return Fail(item.error());
  {
    MutexLock lock(mu_);
    completed_files_.insert(completed_files_.begin(), std::move(*item));
    if (completed_files_.size() > kCompletedHistoryLimit)
      completed_files_.resize(kCompletedHistoryLimit);
  }
  return writeHistory(false);
}

Result<bool> Manager::RemoveCompleted(std::string_view id) {
  id = TrimSpace(id);
  if (id.empty()) return Fail("completed download history ID is empty");
  {
    MutexLock lock(mu_);
    auto it = std::find_if(completed_files_.begin(), completed_files_.end(),
                           [&](const CompletedItem& item) { return item.ID == id; });
    if (it == completed_files_.end()) return false;
    completed_files_.erase(it);
  }
  if (auto r = writeHistory(false); !r) return Fail(r.error());
  return true;
}

Result<int> Manager::ClearCompleted() {
  int count = 0;
  {
    MutexLock lock(mu_);
    count = static_cast<int>(completed_files_.size());
    if (count == 0) return 0;
    completed_files_.clear();
  }
  if (auto r = writeHistory(true); !r) return Fail(r.error());
  return count;
}

std::optional<PartialFileInfo> Manager::PartialFile(std::string_view sha1_text) const {
  auto sha1 = NormalizeSHA1(sha1_text);
  if (!sha1) return std::nullopt;
  auto bytes = ReadFileText(files_->statePath(*sha1), detail::kMaxStateFileBytes);
  if (!bytes) return std::nullopt;
  auto state = detail::decodeResumeState(*bytes);
  if (!state || state->Version != 1 || state->job.SHA1 != *sha1 || state->job.Size <= 0 ||
      state->ChunkSize <= 0 ||
      std::ssize(state->CompletedChunks) != detail::chunkCount(state->job.Size, state->ChunkSize))
    return std::nullopt;
  detail::normalizeResumeIntegrity(*state);
  const std::string part = files_->partPath(*sha1).string();
  struct stat st {};
  if (::stat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != state->job.Size)
    return std::nullopt;

  PartialFileInfo info{part, state->job.Name, *sha1, state->job.Size, state->ChunkSize, {}, {}};
  for (std::size_t i = 0; i < state->CompletedChunks.size(); ++i) {
    const std::string_view digest = TrimSpace(state->ChunkSHA256[i]);
    if (!state->CompletedChunks[i] || !state->ShareableChunks[i] || digest.empty()) continue;
    const std::int64_t start = static_cast<std::int64_t>(i) * state->ChunkSize;
    const std::int64_t end = std::min(start + state->ChunkSize - 1, state->job.Size - 1);
    info.Chunks.push_back({static_cast<int>(i), start, end, AsciiToLower(digest)});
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
