// Commands on one download: add sources, pause, resume, cancel, discard at start and set
// the transfer priority. None waits for a running download: an active one is marked and
// its run ended, and the scheduler loop completes the change when the run reports.
//
// Pause and cancel intents and resume states are written with the lock released, and the
// download's collection is examined again afterwards. A cancel intent is on disk before the
// download is removed, so a crash in between still removes its files at the next start.
#include <fmt/format.h>

#include <algorithm>

#include "base/mutex.h"
#include "base/text.h"
#include "downloads/detail/active.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_files.h"
#include "downloads/manager.h"

namespace marlix::downloads {
namespace {

// The identity with its SHA-1 trimmed and upper-cased, or nothing when it is invalid.
std::optional<ContentID> canonical(const ContentID& id) {
  if (!id.Validate()) return std::nullopt;
  auto sha1 = NormalizeSHA1(id.SHA1);
  if (!sha1) return std::nullopt;
  return ContentID{*sha1, id.Size};
}

std::vector<Job>::iterator findJob(std::vector<Job>& list, const ContentID& id) {
  return std::find_if(list.begin(), list.end(), [&](const Job& job) {
    return EqualFold(job.SHA1, id.SHA1) && job.Size == id.Size;
  });
}

}  // namespace

std::optional<Manager::ActivePause> Manager::markActivePauseLocked(const std::string& key) {
  auto it = active_.find(key);
  if (it == active_.end()) return std::nullopt;
  detail::ActiveDownload& entry = *it->second;
  entry.action = "pause";
  paused_completed_[key] = entry.completed;
  return ActivePause{entry.cancel, entry.job.Name, entry.completed, entry.job.Size};
}

void Manager::requestActivePause(const std::string& key, const ActivePause& pause,
                                 std::string_view message) {
  if (pause.cancel) pause.cancel();
  logger_.Info(message, {{"name", pause.name},
                         {"content_id", key},
                         {"completed", pause.completed},
                         {"size", pause.size}});
}

Result<int> Manager::AddSources(const ContentID& input, const std::vector<Source>& given) {
  if (auto r = input.Validate(); !r) return Fail(r.error());
  if (given.empty()) return 0;
  const ContentID id = *canonical(input);
  // A source caught lying about this content is not taken back when a search finds it.
  const std::vector<Source> sources = detail::withoutDropped(droppedSourcesOf(id), given);
  if (sources.empty()) return 0;
  const std::string key = id.String();
  int added = 0;
  std::vector<Source> after;
  std::shared_ptr<detail::SourceUpdates> updates;
  bool in_queue_or_paused = false;
  {
    MutexLock lock(mu_);
    auto known = known_.find(id.SHA1);
    if (known == known_.end() || known->second != id.Size)
      return Fail(fmt::format("download {} is not active, queued, or paused", key));
    Job* target = nullptr;
    detail::ActiveDownload* entry = nullptr;
    if (auto it = active_.find(key); it != active_.end()) {
      entry = it->second.get();
      target = &entry->job;
    } else if (auto q = findJob(queue_, id); q != queue_.end()) {
      target = &*q;
    } else if (auto p = findJob(paused_, id); p != paused_.end()) {
      target = &*p;
    }
    if (!target) return Fail(fmt::format("download {} could not be located", key));
    Job merged = *target;
    merged.Sources = detail::mergeSources(target->Sources, sources);
    auto normalized = detail::normalizeJob(merged, cfg_.MaximumFileSize, cfg_.allow_private);
    if (!normalized) return Fail(normalized.error());
    added = static_cast<int>(normalized->Sources.size()) - static_cast<int>(target->Sources.size());
    *target = std::move(*normalized);
    after = target->Sources;
    if (entry) {
      ++entry->sources_revision;
      updates = entry->source_updates;
    } else {
      in_queue_or_paused = true;
    }
  }
  if (updates) (void)updates->TryPush(sources);
  if (in_queue_or_paused) {
    if (auto state = files_->readResumeState(id)) {
      state->job.Sources = detail::mergeSources(state->job.Sources, sources);
      (void)files_->persistState(*state);
    }
  }
  notifySourcesChanged(id, after);
  if (added > 0) {
    logger_.Info("download swarm learned sources",
                 {{"content_id", key}, {"added", added}, {"known_sources", after.size()}});
  }
  signalWake();
  return added;
}

bool Manager::Pause(const ContentID& input) {
  auto id = canonical(input);
  if (!id) return false;
  const std::string key = id->String();
  MutexLock lock(mu_);
  auto known = known_.find(id->SHA1);
  if (known == known_.end() || known->second != id->Size) return false;
  if (findJob(paused_, *id) != paused_.end()) return true;

  if (active_.contains(key)) {
    lock.Unlock();
    if (auto r = files_->persistPauseIntent(*id); !r) {
      logger_.Error("persist active download pause intent failed",
                    {{"content_id", key}, {"error", r.error()}});
      return false;
    }
    lock.Lock();
    if (auto pause = markActivePauseLocked(key)) {
      lock.Unlock();
      requestActivePause(key, *pause, "active download pause requested");
      return true;
    }
    lock.Unlock();
    (void)files_->clearPauseIntent(id->SHA1);
    return false;
  }

  auto queued = findJob(queue_, *id);
  if (queued == queue_.end()) return false;
  const int previous = static_cast<int>(queued - queue_.begin()) + 1;
  lock.Unlock();
  if (auto r = files_->persistPauseIntent(*id); !r) {
    logger_.Error("persist queued download pause intent failed",
                  {{"content_id", key}, {"error", r.error()}});
    return false;
  }
  // Counted before the lock is taken again: the state file is read without it.
  std::int64_t held = 0;
  if (auto state = files_->readResumeState(*id)) held = detail::completedBytes(*state);

  lock.Lock();
  if (auto pause = markActivePauseLocked(key)) {
    lock.Unlock();
    requestActivePause(
        key, *pause,
        "queued download became active while pause was persisted; active pause requested");
    return true;
  }
  queued = findJob(queue_, *id);
  if (queued == queue_.end()) {
    lock.Unlock();
    (void)files_->clearPauseIntent(id->SHA1);
    return false;
  }
  Job job = std::move(*queued);
  queue_.erase(queued);
  paused_.push_back(job);
  paused_completed_[key] = held;
  removeRecoveredLocked(*id);
  lock.Unlock();
  logger_.Info("queued download paused",
               {{"name", job.Name}, {"content_id", key}, {"previous_queue_index", previous}});
  emit(Event{"paused", id->SHA1, job.Name, 0, pausedCompletedSnapshot(*id), id->Size, {}, {}});
  signalWake();
  return true;
}

std::optional<int> Manager::Resume(const ContentID& input) {
  auto id = canonical(input);
  if (!id) return std::nullopt;
  const std::string key = id->String();
  {
    MutexLock lock(mu_);
    auto known = known_.find(id->SHA1);
    if (known == known_.end() || known->second != id->Size) return std::nullopt;
    if (findJob(paused_, *id) == paused_.end()) return std::nullopt;
    if (std::ssize(queue_) >= cfg_.QueueCapacity) return std::nullopt;
  }
  auto state = files_->readResumeState(*id);
  if (!state) {
    logger_.Error("read paused download state failed",
                  {{"content_id", key}, {"error", state.error()}});
    return std::nullopt;
  }
  {
    MutexLock lock(mu_);
    state->QueueSequence = ++next_queue_sequence_;
  }
  if (auto r = files_->persistState(*state); !r) {
    logger_.Error("persist resumed download queue sequence failed",
                  {{"content_id", key}, {"error", r.error()}});
    return std::nullopt;
  }
  if (auto r = files_->clearPauseIntent(id->SHA1); !r) {
    logger_.Error("clear download pause intent failed",
                  {{"content_id", key}, {"error", r.error()}});
    return std::nullopt;
  }
  int position = 0;
  Job job;
  {
    MutexLock lock(mu_);
    auto it = findJob(paused_, *id);
    if (it == paused_.end()) {
      lock.Unlock();
      (void)files_->persistPauseIntent(*id);
      return std::nullopt;
    }
    job = std::move(*it);
    paused_.erase(it);
    paused_completed_.erase(key);
    queue_.push_back(job);
    position = static_cast<int>(active_.size() + queue_.size());
  }
  logger_.Info("download resumed by user",
               {{"name", job.Name}, {"content_id", key}, {"position", position}});
  emit(Event{"queued", id->SHA1, job.Name, position, 0, id->Size, {}, {}});
  signalWake();
  return position;
}

namespace {

enum class Place { kNone, kActive, kQueued, kPaused };

}  // namespace

bool Manager::Cancel(const ContentID& input) {
  return removeDownload(input, /*discard_recovered=*/false);
}

bool Manager::DiscardRecovered(const ContentID& input) {
  return removeDownload(input, /*discard_recovered=*/true);
}

bool Manager::removeDownload(const ContentID& input, bool discard_recovered) {
  auto id = canonical(input);
  if (!id) return false;
  const std::string key = id->String();
  auto placeLocked = [&]() REQUIRES(mu_) {
    auto known = known_.find(id->SHA1);
    if (known == known_.end() || known->second != id->Size) return Place::kNone;
    if (active_.contains(key)) return Place::kActive;
    if (findJob(queue_, *id) != queue_.end()) return Place::kQueued;
    if (findJob(paused_, *id) != paused_.end()) return Place::kPaused;
    return Place::kNone;
  };
  MutexLock lock(mu_);
  if (discard_recovered && !active_.empty()) return false;
  const Place seen = placeLocked();
  if (seen == Place::kNone || (discard_recovered && seen == Place::kActive)) return false;
  lock.Unlock();

  // The intent is written first, so that a crash before the files are gone still removes
  // them at the next start. The download may move meanwhile; it is looked up again after.
  if (auto r = files_->persistCancelIntent(*id); !r) {
    const char* message = discard_recovered ? "persist durable download discard intent failed"
                          : seen == Place::kActive ? "persist active download cancel intent failed"
                          : seen == Place::kQueued ? "persist queued download cancel intent failed"
                                                   : "persist paused download cancel intent failed";
    logger_.Error(message, {{"content_id", key}, {"error", r.error()}});
    return false;
  }
  lock.Lock();
  const Place place = placeLocked();
  if (place == Place::kNone ||
      (discard_recovered && (place == Place::kActive || !active_.empty()))) {
    // Finished, failed or launched meanwhile: nothing left to remove here.
    lock.Unlock();
    files_->clearCancelIntent(id->SHA1);
    return false;
  }
  if (place == Place::kActive) {
    detail::ActiveDownload& entry = *active_[key];
    entry.action = "cancel";
    const std::function<void()> cancel = entry.cancel;
    lock.Unlock();
    if (cancel) cancel();
    return true;
  }
  Job job;
  int position = 0;
  if (place == Place::kQueued) {
    auto it = findJob(queue_, *id);
    position = static_cast<int>(it - queue_.begin()) + static_cast<int>(active_.size()) + 1;
    job = std::move(*it);
    queue_.erase(it);
  } else {
    auto it = findJob(paused_, *id);
    job = std::move(*it);
    paused_.erase(it);
    paused_completed_.erase(key);
  }
  if (!discard_recovered) priorities_.erase(key);
  known_.erase(id->SHA1);
  removeRecoveredLocked(*id);
  lock.Unlock();

  if (auto r = files_->discardDurableFiles(*id); !r) {
    const char* message =
        discard_recovered         ? "durable download discard cleanup deferred to next startup"
        : place == Place::kQueued ? "queued download cancel cleanup deferred to next startup"
                                  : "paused download cancel cleanup deferred to next startup";
    logger_.Warn(message, {{"content_id", key}, {"error", r.error()}});
  }
  Event event{"canceled", id->SHA1, job.Name, 0, 0, id->Size, {}, {}};
  if (discard_recovered) {
    logger_.Info("durable download discarded",
                 {{"name", job.Name}, {"content_id", key}, {"sha1", id->SHA1}});
  } else if (place == Place::kQueued) {
    logger_.Info("queued download canceled",
                 {{"name", job.Name}, {"content_id", key}, {"position", position}});
    event.QueuePosition = position;
  } else {
    logger_.Info("paused download canceled", {{"name", job.Name}, {"content_id", key}});
  }
  emit(std::move(event));
  signalWake();
  return true;
}

Result<std::string> Manager::SetDownloadPriority(const ContentID& input,
                                                 std::string_view priority) {
  if (auto r = input.Validate(); !r) return Fail(r.error());
  auto parsed = bandwidth::ParsePriority(priority);
  if (!parsed) return Fail(parsed.error());
  const ContentID id = *canonical(input);
  const std::string key = id.String();
  std::optional<bandwidth::Priority> previous;
  {
    MutexLock lock(mu_);
    auto known = known_.find(id.SHA1);
    if (known == known_.end() || known->second != id.Size)
      return Fail(fmt::format("download {} is not active, queued or paused", key));
    if (auto it = priorities_.find(key); it != priorities_.end()) previous = it->second;
    if (*parsed == bandwidth::Priority::kNormal) {
      priorities_.erase(key);
    } else {
      priorities_[key] = *parsed;
    }
  }
  auto restore = [&] {
    MutexLock lock(mu_);
    if (previous) {
      priorities_[key] = *previous;
    } else {
      priorities_.erase(key);
    }
  };
  auto state = files_->readResumeState(id);
  if (!state) {
    restore();
    return Fail("persist download priority", state.error());
  }
  if (auto r = files_->persistState(*state); !r) {
    restore();
    return Fail("persist download priority", r.error());
  }
  return std::string(bandwidth::PriorityString(*parsed));
}

void Manager::discardCanceled(const Job& job) {
  const ContentID id = ContentIDOf(job);
  if (auto r = files_->discardDurableFiles(id); !r) {
    logger_.Warn("active download cancel cleanup deferred to next startup",
                 {{"content_id", id.String()}, {"error", r.error()}});
  }
  {
    MutexLock lock(mu_);
    known_.erase(id.SHA1);
  }
  logger_.Info("download canceled",
               {{"name", job.Name}, {"content_id", id.String()}, {"sha1", id.SHA1}});
  emit(Event{"canceled", id.SHA1, job.Name, 0, 0, id.Size, {}, {}});
}

std::int64_t Manager::pausedCompletedSnapshot(const ContentID& id) const {
  MutexLock lock(mu_);
  auto it = paused_completed_.find(id.String());
  return it == paused_completed_.end() ? 0 : it->second;
}

void Manager::removeRecoveredLocked(const ContentID& id) {
  std::erase_if(recovered_, [&](const Job& job) {
    return EqualFold(job.SHA1, id.SHA1) && job.Size == id.Size;
  });
}

}  // namespace marlix::downloads
