// Commands on one download: add sources, pause, resume, cancel, discard at start and set
// the transfer priority. None waits for a running download: an active one is marked and
// its run ended, and the scheduler loop completes the change when the run reports.
//
// Pause and cancel intents and resume states are written with no lock held, and where the
// download is (the queue part) is examined again afterwards. A cancel intent is on disk before the
// download is removed, so a crash in between still removes its files at the next start.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "downloads/detail/download_queue.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_files.h"
#include "downloads/detail/transfers.h"
#include "downloads/manager.h"

namespace marlix::downloads {
namespace {

// The identity with its SHA-1 trimmed and upper-cased, or nothing when it is invalid.
std::optional<ContentID> canonical(const ContentID& id) {
  // The queue calls in this file are made with this result or with its String() as key, so letter
  // case is folded here, before any lookup. The size is taken over unchanged.
  if (!id.Validate()) return std::nullopt;
  auto sha1 = NormalizeSHA1(id.SHA1);
  if (!sha1) return std::nullopt;
  return ContentID{*sha1, id.Size};
}

using Place = detail::DownloadQueue::Place;

// Ends the run of a download marked for pausing.
void requestActivePause(const Logger& logger, const std::string& key,
                        const detail::Transfers::Pausing& pause, std::string_view message) {
  // The queue already carries the pause mark when this runs, so an empty cancel function is
  // skipped and the request still stands.
  if (pause.cancel) pause.cancel();
  logger.Info(message, {{"name", pause.name},
                        {"content_id", key},
                        {"completed", pause.completed},
                        {"size", pause.size}});
}

}  // namespace

// Returns by how many sources the job grew. An invalid identity or a merged job the normaliser
// refuses is an error; an empty list, or one holding only dropped sources, gives 0 and touches
// nothing.
Result<int> Manager::AddSources(const ContentID& input, const std::vector<Source>& given) {
  if (auto r = input.Validate(); !r) return Fail(r.error());
  if (given.empty()) return 0;
  // Dereferenced without a check: Validate passed above, and NormalizeSHA1 has to accept whatever
  // Validate accepts.
  const ContentID id = *canonical(input);
  // A source caught lying about this content is not taken back when a search finds it.
  const std::vector<Source> sources = detail::withoutDropped(droppedSourcesOf(id), given);
  if (sources.empty()) return 0;
  const std::string key = id.String();
  // The merge is built in a copy and moved into the target only once the normaliser accepts it, so
  // a refused merge leaves the queue's job as it was.
  auto merged = queue_->MergeSources(id, [&](Job& target) -> Result<int> {
    Job next = target;
    next.Sources = detail::mergeSources(target.Sources, sources);
    auto normalized = detail::normalizeJob(next, cfg_.MaximumFileSize, cfg_.allow_private);
    if (!normalized) return Fail(normalized.error());
    // Counted before the move below overwrites the old list. With 4 sources before and 6 after,
    // this is 2. Both sizes are cast first because an unsigned difference would wrap if the
    // normaliser returned fewer sources than before.
    const int added =
        static_cast<int>(normalized->Sources.size()) - static_cast<int>(target.Sources.size());
    target = std::move(*normalized);
    return added;
  });
  if (!merged) return Fail(merged.error());
  const int added = merged->added;
  const std::vector<Source>& after = merged->after;
  const std::shared_ptr<detail::SourceUpdates>& updates = merged->updates;
  // Only a running download has an update channel. Its run is handed the sources through that
  // channel, while a queued or paused one gets them merged into its resume state file instead.
  const bool in_queue_or_paused = !updates;
  if (updates) (void)updates->TryPush(sources);
  if (in_queue_or_paused) {
    // The file's own source list is merged, not replaced by the one in memory. A state that can't
    // be read or saved is passed over: the merge in the queue stands and is still reported.
    if (auto state = files_->readResumeState(id)) {
      state->job.Sources = detail::mergeSources(state->job.Sources, sources);
      (void)files_->persistState(*state);
    }
  }
  // Sent even when nothing was added, as is the wake-up below; only the log record depends on the
  // count.
  notifySourcesChanged(id, after);
  if (added > 0) {
    logger_.Info("download swarm learned sources",
                 {{"content_id", key}, {"added", added}, {"known_sources", after.size()}});
  }
  signalWake();
  return added;
}

// True means the download was paused already, is paused now, or is running and has been asked to
// stop. False means it is unknown, its intent could not be written, or it moved on meanwhile.
bool Manager::Pause(const ContentID& input) {
  auto id = canonical(input);
  if (!id) return false;
  const std::string key = id->String();
  const detail::DownloadQueue::Located where = queue_->Locate(*id);
  if (where.place == Place::kNone) return false;
  if (where.place == Place::kPaused) return true;

  if (where.place == Place::kActive) {
    // Written before the download is marked, so a failed write leaves the run undisturbed.
    if (auto r = files_->persistPauseIntent(*id); !r) {
      logger_.Error("persist active download pause intent failed",
                    {{"content_id", key}, {"error", r.error()}});
      return false;
    }
    // Nothing comes back if the download stopped being active during the write. The intent just
    // written is then withdrawn, so that it does not outlast a pause that never happened.
    if (auto pause = queue_->MarkActivePause(key)) {
      requestActivePause(logger_, key, *pause, "active download pause requested");
      return true;
    }
    (void)files_->clearPauseIntent(id->SHA1);
    return false;
  }

  // Taken from the lookup made before the intent was written; it serves only the log record.
  const int previous = where.queue_index + 1;
  if (auto r = files_->persistPauseIntent(*id); !r) {
    logger_.Error("persist queued download pause intent failed",
                  {{"content_id", key}, {"error", r.error()}});
    return false;
  }
  // Counted before the queue is looked at again: the state file is read with no lock held.
  std::int64_t held = 0;
  // An unreadable state leaves the count at 0 and does not prevent the pause.
  if (auto state = files_->readResumeState(*id)) held = detail::completedBytes(*state);

  // Settles where the download is after the file work: launched meanwhile (its run is ended as for
  // an active one), still queued (paused now), or neither (the intent is withdrawn).
  detail::DownloadQueue::QueuedPause paused = queue_->PauseQueued(*id, held);
  if (paused.active) {
    requestActivePause(
        logger_, key, *paused.active,
        "queued download became active while pause was persisted; active pause requested");
    return true;
  }
  if (!paused.paused) {
    (void)files_->clearPauseIntent(id->SHA1);
    return false;
  }
  const Job& job = *paused.paused;
  logger_.Info("queued download paused",
               {{"name", job.Name}, {"content_id", key}, {"previous_queue_index", previous}});
  emit(Event{"paused", id->SHA1, job.Name, 0, pausedCompletedSnapshot(*id), id->Size, {}, {}});
  signalWake();
  return true;
}

// Returns the new queue position, or nothing on failure. The queue is changed last, after both
// files, so a failed write leaves the download paused in memory.
std::optional<int> Manager::Resume(const ContentID& input) {
  auto id = canonical(input);
  if (!id) return std::nullopt;
  const std::string key = id->String();
  if (!queue_->CanResume(*id)) return std::nullopt;
  auto state = files_->readResumeState(*id);
  if (!state) {
    logger_.Error("read paused download state failed",
                  {{"content_id", key}, {"error", state.error()}});
    return std::nullopt;
  }
  // Saved while the pause intent is still on disk, so the intent is cleared only once the new
  // queue sequence is stored.
  state->QueueSequence = queue_->NextSequence();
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
  auto resumed = queue_->ResumePaused(*id);
  // The download could not be moved back to the queue although its intent is already cleared, so
  // the intent is written again.
  if (!resumed) {
    (void)files_->persistPauseIntent(*id);
    return std::nullopt;
  }
  const Job& job = resumed->first;
  const int position = resumed->second;
  logger_.Info("download resumed by user",
               {{"name", job.Name}, {"content_id", key}, {"position", position}});
  emit(Event{"queued", id->SHA1, job.Name, position, 0, id->Size, {}, {}});
  signalWake();
  return position;
}

bool Manager::Cancel(const ContentID& input) {
  return removeDownload(input, /*discard_recovered=*/false);
}

bool Manager::DiscardRecovered(const ContentID& input) {
  return removeDownload(input, /*discard_recovered=*/true);
}

// Shared by Cancel and DiscardRecovered. Discarding is the stricter form: it refuses whenever the
// lookup reports anything active, even if this download is only queued or paused.
bool Manager::removeDownload(const ContentID& input, bool discard_recovered) {
  auto id = canonical(input);
  if (!id) return false;
  const std::string key = id->String();
  const detail::DownloadQueue::Located where = queue_->Locate(*id);
  if (discard_recovered && where.active > 0) return false;
  const Place seen = where.place;
  if (seen == Place::kNone || (discard_recovered && seen == Place::kActive)) return false;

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
  // From here on the place found by the removal counts, not the one seen earlier: a download seen
  // queued may have been launched during the write and then needs its run ended.
  detail::DownloadQueue::Removal removed = queue_->Remove(*id, discard_recovered);
  const Place place = removed.place;
  if (place == Place::kNone) {
    // Finished, failed or launched meanwhile: nothing left to remove here.
    files_->clearCancelIntent(id->SHA1);
    return false;
  }
  // Only the run is ended here; no files are deleted and no event is emitted on this path.
  if (place == Place::kActive) {
    if (removed.cancel) removed.cancel();
    return true;
  }
  const Job& job = removed.job;
  const int position = removed.position;

  // A failed cleanup is only logged. The download has already left the queue, so the call still
  // emits its event and returns true.
  if (auto r = files_->discardDurableFiles(*id); !r) {
    const char* message =
        discard_recovered         ? "durable download discard cleanup deferred to next startup"
        : place == Place::kQueued ? "queued download cancel cleanup deferred to next startup"
                                  : "paused download cancel cleanup deferred to next startup";
    logger_.Warn(message, {{"content_id", key}, {"error", r.error()}});
  }
  // Both forms emit "canceled". Only a cancelled queued download reports its position: at position
  // 3, Cancel sends 3 and DiscardRecovered sends 0.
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

// Changes the queue first, then saves the resume state; if that state can't be read or written,
// the earlier priority is put back and the error returned. On success the result is the parsed
// priority's own text, not the caller's spelling.
Result<std::string> Manager::SetDownloadPriority(const ContentID& input,
                                                 std::string_view priority) {
  if (auto r = input.Validate(); !r) return Fail(r.error());
  auto parsed = bandwidth::ParsePriority(priority);
  if (!parsed) return Fail(parsed.error());
  const ContentID id = *canonical(input);
  const std::string key = id.String();
  auto changed = queue_->ChangePriority(id, *parsed);
  if (!changed) return Fail(changed.error());
  // May be empty, and is handed back to the queue just so when the change is undone.
  const std::optional<bandwidth::Priority> previous = *changed;
  auto restore = [&] { queue_->RestorePriority(key, previous); };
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

// Does for a cancelled active download what removeDownload does at once for a queued or paused
// one. The queue forgets it even when its files could not be deleted.
void Manager::discardCanceled(const Job& job) {
  const ContentID id = ContentIDOf(job);
  if (auto r = files_->discardDurableFiles(id); !r) {
    logger_.Warn("active download cancel cleanup deferred to next startup",
                 {{"content_id", id.String()}, {"error", r.error()}});
  }
  queue_->Forget(id.SHA1);
  logger_.Info("download canceled",
               {{"name", job.Name}, {"content_id", id.String()}, {"sha1", id.SHA1}});
  emit(Event{"canceled", id.SHA1, job.Name, 0, 0, id.Size, {}, {}});
}

std::int64_t Manager::pausedCompletedSnapshot(const ContentID& id) const {
  // Looked up by the identity's text as given, so the caller must pass the canonical form, as
  // Pause does.
  return queue_->PausedCompleted(id.String());
}

}  // namespace marlix::downloads
