// The manager's queue part: where each held download is (queued in order, active or
// paused), the queue's order and capacity, the active limit, priorities, the progress kept
// for paused downloads, and the recovered downloads not yet announced.
//
// Thread-safety: every method is safe from any thread and takes mu_ for in-memory work
// only. The part comes first in the manager's lock order (downloads/manager.h), so its
// methods call into the transfer and history parts while they hold mu_: which downloads are
// active changes only so, and a snapshot reads all three at one moment. No other call leaves
// the part with mu_ held, except the `make_cancel` of TakeLaunches and the `merge` of
// MergeSources, which must call into no part.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bandwidth/limiter.h"
#include "base/error.h"
#include "base/mutex.h"
#include "downloads/content_id.h"
#include "downloads/detail/history.h"
#include "downloads/detail/transfers.h"
#include "downloads/job.h"
#include "downloads/records.h"

namespace marlix::downloads::detail {

class DownloadQueue {
 public:
  DownloadQueue(int capacity, int max_active, Transfers& transfers, History& history)
      : capacity_(capacity), transfers_(transfers), history_(history), max_active_(max_active) {}

  // At start, before anything runs: a recovered download, paused (with the bytes it holds)
  // or queued in turn, and the highest queue number seen.
  void Recover(Job job, bool paused, std::int64_t held) EXCLUDES(mu_);
  void SetNextSequence(std::uint64_t highest) EXCLUDES(mu_);
  // The queued downloads recovered at start, once; and how many are queued now.
  std::vector<Job> TakeRecovered(std::size_t& queued) EXCLUDES(mu_);

  void SetMaxActive(int n) EXCLUDES(mu_);
  bandwidth::Priority PriorityOf(const std::string& key) const EXCLUDES(mu_);
  void SetPriority(const std::string& key, bandwidth::Priority p) EXCLUDES(mu_);
  // Stores the priority of a held download (normal removes it) and returns the one before.
  Result<std::optional<bandwidth::Priority>> ChangePriority(const ContentID& id,
                                                            bandwidth::Priority p) EXCLUDES(mu_);
  // Puts back what ChangePriority returned.
  void RestorePriority(const std::string& key, std::optional<bandwidth::Priority> previous)
      EXCLUDES(mu_);

  // Admission: claims the content and a queue number, with the position base (the active
  // and queued downloads before it); Append then places the job at the tail, or, when the
  // queue filled meanwhile, lets go of the content and returns false. Forget lets go of it.
  struct Admission {
    std::uint64_t sequence = 0;
    int base = 0;
  };
  Result<Admission> Admit(const ContentID& id) EXCLUDES(mu_);
  bool Append(const Job& job) EXCLUDES(mu_);
  void Forget(const std::string& sha1) EXCLUDES(mu_);

  // Where a held download is.
  enum class Place { kNone, kActive, kQueued, kPaused };
  struct Located {
    Place place = Place::kNone;
    int queue_index = 0;  // from 0, when queued
    std::size_t active = 0;
  };
  Located Locate(const ContentID& id) const EXCLUDES(mu_);

  // Moves up to the free active slots' worth of queued downloads into the transfer part,
  // each with the cancel `make_cancel` gives it (called under mu_, in queue order).
  struct Launched {
    Job job;
    std::shared_ptr<SourceUpdates> updates;
  };
  std::vector<Launched> TakeLaunches(
      const std::function<std::function<void()>(const Job&)>& make_cancel) EXCLUDES(mu_);
  std::uint64_t BeginActive(const Job& job, std::function<void()> cancel) EXCLUDES(mu_);
  void EndActive(const std::string& key) EXCLUDES(mu_);
  // Takes a run's result: the active download leaves the transfer part and becomes paused
  // or forgotten, and the history counts it. `stopped`: the run's error is a cancellation
  // or a deadline. Nothing when the download was not active.
  std::optional<Transfers::Ended> Finish(const ContentID& id, bool success, bool stopped,
                                         bool shutting_down) EXCLUDES(mu_);

  // Pause and resume.
  //
  // Marks an active download for pausing and keeps its progress.
  std::optional<Transfers::Pausing> MarkActivePause(const std::string& key) EXCLUDES(mu_);
  // A queued download, paused with the bytes it holds; or, when it was launched meanwhile,
  // marked for pausing. Neither when it is gone.
  struct QueuedPause {
    std::optional<Transfers::Pausing> active;
    std::optional<Job> paused;
  };
  QueuedPause PauseQueued(const ContentID& id, std::int64_t held) EXCLUDES(mu_);
  std::int64_t PausedCompleted(const std::string& key) const EXCLUDES(mu_);
  // Whether a paused download may go back to the queue now.
  bool CanResume(const ContentID& id) const EXCLUDES(mu_);
  std::uint64_t NextSequence() EXCLUDES(mu_);
  // The paused download moved to the queue's tail, with its position; nothing when it is no
  // longer paused.
  std::optional<std::pair<Job, int>> ResumePaused(const ContentID& id) EXCLUDES(mu_);

  // Cancel and discard: marks an active download for canceling (its cancel returned), or
  // removes a queued or paused one (its job and, when queued, its position returned).
  // Place::kNone when there is nothing left to remove; with `discard_recovered`, also when
  // anything is active.
  struct Removal {
    Place place = Place::kNone;
    std::function<void()> cancel;
    Job job;
    int position = 0;
  };
  Removal Remove(const ContentID& id, bool discard_recovered) EXCLUDES(mu_);

  // Merges sources into the held download wherever it is, with `merge` (which returns how
  // many were new); the updates queue is set for a running download only.
  Result<Transfers::SourcesMerged> MergeSources(const ContentID& id,
                                                const std::function<Result<int>(Job&)>& merge)
      EXCLUDES(mu_);

  // The whole queue view with the live rows and the history, read at one moment.
  Snapshot TakeSnapshot() const EXCLUDES(mu_);

 private:
  bool knownLocked(const ContentID& id) const REQUIRES(mu_);
  Located locateLocked(const ContentID& id) const REQUIRES(mu_);
  std::optional<Transfers::Pausing> markActivePauseLocked(const std::string& key) REQUIRES(mu_);
  void removeRecoveredLocked(const ContentID& id) REQUIRES(mu_);
  std::string priorityNameLocked(const std::string& key) const REQUIRES(mu_);

  const int capacity_;
  Transfers& transfers_;
  History& history_;
  mutable Mutex mu_;
  std::vector<Job> queue_ GUARDED_BY(mu_);
  // SHA-1 -> size of every held download: queued, active or paused.
  std::map<std::string, std::int64_t> known_ GUARDED_BY(mu_);
  int max_active_ GUARDED_BY(mu_) = 0;
  std::map<std::string, bandwidth::Priority> priorities_ GUARDED_BY(mu_);
  std::vector<Job> paused_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t> paused_completed_ GUARDED_BY(mu_);
  std::vector<Job> recovered_ GUARDED_BY(mu_);
  std::uint64_t next_sequence_ GUARDED_BY(mu_) = 0;
};

}  // namespace marlix::downloads::detail
