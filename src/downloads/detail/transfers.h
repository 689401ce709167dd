// The manager's transfer part: the live state of every active download (its job and
// sources, progress, chunks in flight, source speeds and states) and the sources caught
// serving wrong data.
//
// Thread-safety: every method is safe from any thread. mu_ guards the table and every
// entry's fields; it is held for in-memory work only, and no call leaves the part while it
// is held (a callback handed in runs under it and must call into no part). Which downloads
// are active changes only under the queue part's lock (Begin, Take, End), which comes before
// mu_ in the manager's lock order (downloads/manager.h); the runs' own updates take mu_
// alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "downloads/detail/active.h"
#include "downloads/detail/sources.h"
#include "downloads/job.h"
#include "downloads/records.h"

namespace marlix::downloads::detail {

class Transfers {
 public:
  explicit Transfers(const Clock& clock) : clock_(clock) {}

  // The table's membership, for the queue part (under its lock).
  //
  // Adds the entry of a launched download and returns its launch number (the next one).
  std::uint64_t Begin(const Job& job, std::function<void()> cancel) EXCLUDES(mu_);
  void End(const std::string& key) EXCLUDES(mu_);
  // What a finished run leaves: the entry, removed.
  struct Ended {
    Job job;
    std::string action;
    std::int64_t completed = 0;
  };
  std::optional<Ended> Take(const std::string& key) EXCLUDES(mu_);
  bool Contains(const std::string& key) const EXCLUDES(mu_);
  std::size_t Size() const EXCLUDES(mu_);

  // What the pause of a running download leaves to do once the locks are let go.
  struct Pausing {
    std::function<void()> cancel;
    std::string name;
    std::int64_t completed = 0;
    std::int64_t size = 0;
  };
  // Marks the download for pausing; nothing when it is not active.
  std::optional<Pausing> MarkPause(const std::string& key) EXCLUDES(mu_);
  // Marks the download for canceling and returns its cancel; nothing when it is not active.
  std::optional<std::function<void()>> MarkCancel(const std::string& key) EXCLUDES(mu_);
  std::vector<std::function<void()>> Cancels() const EXCLUDES(mu_);

  // Sources of a running download.
  //
  // Applies `merge` to the live job (under mu_; it returns how many sources were new) and
  // raises the revision; nothing when the download is not active.
  struct SourcesMerged {
    int added = 0;
    std::vector<Source> after;
    std::shared_ptr<SourceUpdates> updates;  // null for a download that is not running
  };
  std::optional<Result<SourcesMerged>> MergeSources(const std::string& key,
                                                    const std::function<Result<int>(Job&)>& merge)
      EXCLUDES(mu_);
  std::shared_ptr<SourceUpdates> UpdatesOf(const std::string& key) const EXCLUDES(mu_);
  // The live list when its revision differs from `seen` (which it then takes).
  std::optional<std::vector<Source>> SourcesIfChanged(const std::string& key,
                                                      std::uint64_t& seen) const EXCLUDES(mu_);
  // Merges what the run learned into the live job; `seen` follows when the run had seen
  // the list before.
  void PublishSources(const std::string& key, const std::vector<Source>& list, std::uint64_t& seen)
      EXCLUDES(mu_);

  // Live fields; each does nothing when the download is not active.
  void SetProgress(const std::string& key, std::int64_t bytes) EXCLUDES(mu_);
  void SetArriving(const std::string& key, int chunk,
                   std::shared_ptr<const std::atomic<std::int64_t>> arrived) EXCLUDES(mu_);
  void SettleChunk(const std::string& key, int chunk, std::int64_t bytes) EXCLUDES(mu_);
  void ClearArriving(const std::string& key) EXCLUDES(mu_);
  void SetInFlight(const std::string& key, int chunk, const std::string& source, bool on)
      EXCLUDES(mu_);
  void UpdateSourceSpeed(const std::string& key, const std::string& source, double rate)
      EXCLUDES(mu_);
  void SetShareable(const std::string& key, int n) EXCLUDES(mu_);
  bool HasShareable(const std::string& key) const EXCLUDES(mu_);
  void SetSourcePartial(const std::string& key, const std::string& source, bool partial)
      EXCLUDES(mu_);
  void SetSourceRuntime(const std::string& key, const std::string& source, SourceRuntimeState state)
      EXCLUDES(mu_);

  // Runs `read` on the entry under mu_; false when the download is not active.
  bool Read(const std::string& key, const std::function<void(const ActiveDownload&)>& read) const
      EXCLUDES(mu_);

  // The active downloads' queue rows, in launch order, without their position and
  // priority; speed samples older than kLiveSpeedWindow are dropped on the way.
  struct LiveRow {
    Job job;  // without its sources
    int sources = 0;
    std::int64_t completed = 0;  // arriving bytes included
    int active_sources = 0;
    double live_bps = 0;
  };
  std::vector<LiveRow> Rows() EXCLUDES(mu_);

  // Sources caught serving wrong data, by upper-case SHA-1, for the life of the process.
  void SetDropped(std::map<std::string, std::vector<DroppedSource>> dropped) EXCLUDES(mu_);
  void RememberDropped(const std::string& sha1, const DroppedSource& dropped) EXCLUDES(mu_);
  std::vector<DroppedSource> DroppedOf(const std::string& sha1) const EXCLUDES(mu_);

 private:
  ActiveDownload* find(const std::string& key) REQUIRES(mu_);
  const ActiveDownload* find(const std::string& key) const REQUIRES(mu_);

  const Clock& clock_;
  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<ActiveDownload>> active_ GUARDED_BY(mu_);
  std::uint64_t next_sequence_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::vector<DroppedSource>> dropped_ GUARDED_BY(mu_);
};

}  // namespace marlix::downloads::detail
