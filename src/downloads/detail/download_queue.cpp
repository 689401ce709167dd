/*
 * Moves each download between a waiting list, the transfer part and a paused list, and derives
 * launches, positions and snapshots from where it sits. A new download is claimed by Admit, placed
 * by Append, taken by TakeLaunches and settled by Finish; pausing and resuming lead it through the
 * paused list and back to the tail. The claim in known_ uses the SHA-1 alone, while priorities,
 * paused progress and live transfers use the full content key. Each public method takes the lock
 * once and shares work through the Locked helpers, which expect it held.
 */
#include "downloads/detail/download_queue.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace marlix::downloads::detail {
namespace {

// The hash is compared without regard to case, and the size must match too.
std::vector<Job>::iterator findJob(std::vector<Job>& list, const ContentID& id) {
  return std::find_if(list.begin(), list.end(), [&](const Job& job) {
    return EqualFold(job.SHA1, id.SHA1) && job.Size == id.Size;
  });
}

std::vector<Job>::const_iterator findJob(const std::vector<Job>& list, const ContentID& id) {
  return std::find_if(list.begin(), list.end(), [&](const Job& job) {
    return EqualFold(job.SHA1, id.SHA1) && job.Size == id.Size;
  });
}

}  // namespace

// Claims the content before placing the job, since lookups start from known_. Capacity is not
// tested here, so the queue may start longer than capacity_; Admit and Append compare with >= and
// refuse until it has drained.
void DownloadQueue::Recover(Job job, bool paused, std::int64_t held) {
  const ContentID id = ContentIDOf(job);
  MutexLock lock(mu_);
  known_[id.SHA1] = id.Size;
  if (paused) {
    paused_completed_[id.String()] = held;
    paused_.push_back(std::move(job));
  } else {
    // The job goes into two lists: queue_ decides launching, recovered_ only feeds TakeRecovered.
    queue_.push_back(job);
    recovered_.push_back(std::move(job));
  }
}

// The counter is incremented before use: after 41 is set here, the next number given out is 42.
void DownloadQueue::SetNextSequence(std::uint64_t highest) {
  MutexLock lock(mu_);
  next_sequence_ = highest;
}

std::vector<Job> DownloadQueue::TakeRecovered(std::size_t& queued) {
  std::vector<Job> out;
  MutexLock lock(mu_);
  // The swap leaves recovered_ empty, so a second call returns no jobs, though it still reports
  // the queue length.
  out.swap(recovered_);
  queued = queue_.size();
  return out;
}

void DownloadQueue::SetMaxActive(int n) {
  MutexLock lock(mu_);
  max_active_ = n;
}

bandwidth::Priority DownloadQueue::PriorityOf(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = priorities_.find(key);
  return it == priorities_.end() ? bandwidth::Priority::kNormal : it->second;
}

void DownloadQueue::SetPriority(const std::string& key, bandwidth::Priority p) {
  MutexLock lock(mu_);
  priorities_[key] = p;
}

// An empty result means that no priority was stored, which differs from an error. RestorePriority
// relies on this to erase the entry instead of writing one.
Result<std::optional<bandwidth::Priority>> DownloadQueue::ChangePriority(const ContentID& id,
                                                                         bandwidth::Priority p) {
  const std::string key = id.String();
  std::optional<bandwidth::Priority> previous;
  MutexLock lock(mu_);
  if (!knownLocked(id))
    return Fail(fmt::format("download {} is not active, queued or paused", key));
  if (auto it = priorities_.find(key); it != priorities_.end()) previous = it->second;
  if (p == bandwidth::Priority::kNormal) {
    priorities_.erase(key);
  } else {
    priorities_[key] = p;
  }
  return previous;
}

void DownloadQueue::RestorePriority(const std::string& key,
                                    std::optional<bandwidth::Priority> previous) {
  MutexLock lock(mu_);
  if (previous) {
    priorities_[key] = *previous;
  } else {
    priorities_.erase(key);
  }
}

// Only one size may be held per SHA-1: the same size is refused as a duplicate, another size as an
// identity conflict. The claim outlives the lock, so a second Admit of this content fails even
// before Append; a caller that gives up in between must call Forget.
Result<DownloadQueue::Admission> DownloadQueue::Admit(const ContentID& id) {
  MutexLock lock(mu_);
  if (auto it = known_.find(id.SHA1); it != known_.end()) {
    if (it->second == id.Size)
      return Fail(fmt::format("download {} is already queued or active", id.String()));
    return Fail(fmt::format("content identity conflict for SHA-1 {}: existing size {}, new size {}",
                            id.SHA1, it->second, id.Size));
  }
  if (std::ssize(queue_) >= capacity_) return Fail("download queue is full");
  Admission out;
  out.sequence = ++next_sequence_;
  known_[id.SHA1] = id.Size;
  // The job is not in the queue yet, so with 2 active and 3 queued the base is 5 and the job would
  // come sixth.
  out.base = static_cast<int>(transfers_.Size() + queue_.size());
  return out;
}

bool DownloadQueue::Append(const Job& job) {
  MutexLock lock(mu_);
  // Admit reserves no slot, so other jobs may have filled the queue since; the claim is then
  // dropped so that the content can be admitted again.
  if (std::ssize(queue_) >= capacity_) {
    known_.erase(ContentIDOf(job).SHA1);
    return false;
  }
  queue_.push_back(job);
  return true;
}

void DownloadQueue::Forget(const std::string& sha1) {
  MutexLock lock(mu_);
  known_.erase(sha1);
}

bool DownloadQueue::knownLocked(const ContentID& id) const {
  auto known = known_.find(id.SHA1);
  return known != known_.end() && known->second == id.Size;
}

// The active count is filled in even for an unknown download. Content admitted but not yet
// appended is known yet in none of the lists, and so gives kNone.
DownloadQueue::Located DownloadQueue::locateLocked(const ContentID& id) const {
  Located out;
  out.active = transfers_.Size();
  if (!knownLocked(id)) return out;
  if (transfers_.Contains(id.String())) {
    out.place = Place::kActive;
  } else if (auto q = findJob(queue_, id); q != queue_.end()) {
    out.place = Place::kQueued;
    out.queue_index = static_cast<int>(q - queue_.begin());
  } else if (findJob(paused_, id) != paused_.end()) {
    out.place = Place::kPaused;
  }
  return out;
}

DownloadQueue::Located DownloadQueue::Locate(const ContentID& id) const {
  MutexLock lock(mu_);
  return locateLocked(id);
}

std::vector<DownloadQueue::Launched> DownloadQueue::TakeLaunches(
    const std::function<std::function<void()>(const Job&)>& make_cancel) {
  std::vector<Launched> out;
  MutexLock lock(mu_);
  // A max_active_ of 0 means no limit of its own, leaving capacity_ as the bound. With capacity 8,
  // a maximum of 3, 1 active and 5 queued, free is 2 and two jobs launch.
  int limit = max_active_ == 0 ? capacity_ : max_active_;
  limit = std::min(limit, capacity_);
  const int free = limit - static_cast<int>(transfers_.Size());
  // free turns negative when SetMaxActive lowers the limit below the number already running; those
  // keep running and nothing launches.
  if (free <= 0 || queue_.empty()) return out;
  const int n = std::min(free, static_cast<int>(queue_.size()));
  for (int i = 0; i < n; ++i) {
    Job job = std::move(queue_.front());
    queue_.erase(queue_.begin());
    transfers_.Begin(job, make_cancel(job));
    // Fetched before the job is moved away on the next line, as the key is built from it.
    auto updates = transfers_.UpdatesOf(ContentIDOf(job).String());
    out.push_back(Launched{std::move(job), std::move(updates)});
  }
  return out;
}

std::uint64_t DownloadQueue::BeginActive(const Job& job, std::function<void()> cancel) {
  MutexLock lock(mu_);
  return transfers_.Begin(job, std::move(cancel));
}

void DownloadQueue::EndActive(const std::string& key) {
  MutexLock lock(mu_);
  transfers_.End(key);
}

// Settles the run under one lock, so no snapshot sees the download both live and paused, or in
// neither state. Taking it out of the transfer part first makes a second call for the same run
// return nothing.
std::optional<Transfers::Ended> DownloadQueue::Finish(const ContentID& id, bool success,
                                                      bool stopped, bool shutting_down) {
  const std::string key = id.String();
  MutexLock lock(mu_);
  auto ended = transfers_.Take(key);
  if (!ended) return std::nullopt;
  const std::string& action = ended->action;
  // A run that succeeded is complete, whatever was asked of it meanwhile: its file is
  // published and there is nothing left to pause or cancel.
  if (success || action != "pause") priorities_.erase(key);
  // A paused download keeps its claim and priority, so it can be resumed and cannot be admitted
  // twice. After a cancel, or a failed run during shutdown, the claim also stays, until Forget
  // drops it.
  if (!success && action == "pause") {
    paused_.push_back(ended->job);
    paused_completed_[key] = ended->completed;
  } else if (success || (action != "cancel" && !shutting_down)) {
    known_.erase(id.SHA1);
  }
  if (success) {
    // A failure counts only if nobody asked for the run to end: a pause, a cancel, a shutdown or a
    // stopped run leaves both counters alone.
    history_.CountCompleted();
  } else if (action.empty() && !shutting_down && !stopped) {
    history_.CountFailed();
  }
  return ended;
}

// The download stays in the transfer part until Finish, which moves it to paused_ and replaces
// this progress with the final figure.
std::optional<Transfers::Pausing> DownloadQueue::markActivePauseLocked(const std::string& key) {
  auto pausing = transfers_.MarkPause(key);
  if (pausing) paused_completed_[key] = pausing->completed;
  return pausing;
}

std::optional<Transfers::Pausing> DownloadQueue::MarkActivePause(const std::string& key) {
  MutexLock lock(mu_);
  return markActivePauseLocked(key);
}

DownloadQueue::QueuedPause DownloadQueue::PauseQueued(const ContentID& id, std::int64_t held) {
  const std::string key = id.String();
  QueuedPause out;
  MutexLock lock(mu_);
  // The active case is tried first because TakeLaunches may have taken the job since the caller
  // last looked; `held` is then ignored in favour of the transfer's own progress.
  if ((out.active = markActivePauseLocked(key))) return out;
  auto queued = findJob(queue_, id);
  if (queued == queue_.end()) return out;
  Job job = std::move(*queued);
  queue_.erase(queued);
  paused_.push_back(job);
  paused_completed_[key] = held;
  // Otherwise TakeRecovered would still hand out this job as a queued one.
  removeRecoveredLocked(id);
  out.paused = std::move(job);
  return out;
}

std::int64_t DownloadQueue::PausedCompleted(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = paused_completed_.find(key);
  return it == paused_completed_.end() ? 0 : it->second;
}

bool DownloadQueue::CanResume(const ContentID& id) const {
  MutexLock lock(mu_);
  return knownLocked(id) && findJob(paused_, id) != paused_.end() && std::ssize(queue_) < capacity_;
}

std::uint64_t DownloadQueue::NextSequence() {
  MutexLock lock(mu_);
  return ++next_sequence_;
}

std::optional<std::pair<Job, int>> DownloadQueue::ResumePaused(const ContentID& id) {
  MutexLock lock(mu_);
  auto it = findJob(paused_, id);
  if (it == paused_.end()) return std::nullopt;
  Job job = std::move(*it);
  paused_.erase(it);
  paused_completed_.erase(id.String());
  queue_.push_back(job);
  // Counted after the push, so the position includes the job itself: 2 active and 3 already queued
  // give 6.
  const int position = static_cast<int>(transfers_.Size() + queue_.size());
  return std::pair<Job, int>(std::move(job), position);
}

// Locating and removing share one lock, which keeps queue_index valid for the erase. An active
// download is only marked here: its claim and priority remain, and the caller receives the cancel
// function to invoke outside the lock.
DownloadQueue::Removal DownloadQueue::Remove(const ContentID& id, bool discard_recovered) {
  const std::string key = id.String();
  Removal out;
  MutexLock lock(mu_);
  const Located where = locateLocked(id);
  if (where.place == Place::kNone ||
      (discard_recovered && (where.place == Place::kActive || where.active > 0)))
    return out;
  out.place = where.place;
  if (where.place == Place::kActive) {
    out.cancel = transfers_.MarkCancel(key).value_or(nullptr);
    return out;
  }
  if (where.place == Place::kQueued) {
    auto it = queue_.begin() + where.queue_index;
    // Positions count from 1 with active downloads first: index 2 behind 3 active ones is position
    // 6.
    out.position = where.queue_index + static_cast<int>(where.active) + 1;
    out.job = std::move(*it);
    queue_.erase(it);
  } else {
    auto it = findJob(paused_, id);
    out.job = std::move(*it);
    paused_.erase(it);
    paused_completed_.erase(key);
  }
  // A discard of a recovered download leaves its stored priority in place.
  if (!discard_recovered) priorities_.erase(key);
  known_.erase(id.SHA1);
  removeRecoveredLocked(id);
  return out;
}

Result<Transfers::SourcesMerged> DownloadQueue::MergeSources(
    const ContentID& id, const std::function<Result<int>(Job&)>& merge) {
  const std::string key = id.String();
  MutexLock lock(mu_);
  if (!knownLocked(id))
    return Fail(fmt::format("download {} is not active, queued, or paused", key));
  // The transfer part is asked first, since a running job has left both lists; an empty answer
  // means it is not running.
  if (auto merged = transfers_.MergeSources(key, merge)) return std::move(*merged);
  Job* target = nullptr;
  if (auto q = findJob(queue_, id); q != queue_.end()) {
    target = &*q;
  } else if (auto p = findJob(paused_, id); p != paused_.end()) {
    target = &*p;
  }
  if (!target) return Fail(fmt::format("download {} could not be located", key));
  // `merge` edits the stored job in place, so the sources returned below are the list after
  // merging.
  auto added = merge(*target);
  if (!added) return Fail(added.error());
  return Transfers::SourcesMerged{*added, target->Sources, nullptr};
}

void DownloadQueue::removeRecoveredLocked(const ContentID& id) {
  std::erase_if(recovered_, [&](const Job& job) {
    return EqualFold(job.SHA1, id.SHA1) && job.Size == id.Size;
  });
}

std::string DownloadQueue::priorityNameLocked(const std::string& key) const {
  auto it = priorities_.find(key);
  return std::string(bandwidth::PriorityString(
      it == priorities_.end() ? bandwidth::Priority::kNormal : it->second));
}

Snapshot DownloadQueue::TakeSnapshot() const {
  MutexLock lock(mu_);
  Snapshot snap;
  auto makeRow = [&](const Job& job, int position, int sources) REQUIRES(mu_) {
    const ContentID id = ContentIDOf(job);
    QueueItem row;
    row.ContentID = id.String();
    row.SHA1 = id.SHA1;
    row.Name = job.Name;
    row.Position = position;
    row.Size = id.Size;
    row.Sources = sources;
    row.Priority = priorityNameLocked(row.ContentID);
    return row;
  };
  auto count = [](const Job& job) { return static_cast<int>(job.Sources.size()); };
  const std::vector<Transfers::LiveRow> live = transfers_.Rows();
  // Numbering runs on from live to queued rows: 2 live and 3 queued get 1 to 5. Paused rows have
  // no turn and show 0.
  int position = 0;
  for (const Transfers::LiveRow& entry : live) {
    QueueItem row = makeRow(entry.job, ++position, entry.sources);
    row.Active = true;
    row.Completed = entry.completed;
    row.ActiveSources = entry.active_sources;
    row.LiveBps = entry.live_bps;
    snap.Queue.push_back(std::move(row));
  }
  for (const Job& job : queue_) snap.Queue.push_back(makeRow(job, ++position, count(job)));
  for (const Job& job : paused_) {
    QueueItem row = makeRow(job, 0, count(job));
    row.Paused = true;
    auto held = paused_completed_.find(row.ContentID);
    row.Completed = held == paused_completed_.end() ? 0 : held->second;
    snap.Queue.push_back(std::move(row));
  }
  snap.Queued = static_cast<int>(queue_.size());
  snap.Paused = static_cast<int>(paused_.size());
  snap.ActiveDownloads = static_cast<int>(live.size());
  snap.Active = !live.empty();
  history_.Fill(snap);
  return snap;
}

}  // namespace marlix::downloads::detail
