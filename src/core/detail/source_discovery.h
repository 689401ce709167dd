// The worker "download-source-discovery": while the node runs it looks for more sources of
// the active downloads with exact-SHA-1 searches, one download at a time, and tells the
// sharing engine when the set of downloads with shareable verified chunks changed.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "downloads/manager.h"
#include "search/service.h"

namespace marlix::core::detail {

inline constexpr Duration kSourceDiscoveryTick = std::chrono::seconds(5);
inline constexpr Duration kPartialSignatureInterval = std::chrono::seconds(15);
inline constexpr Duration kSourceDiscoverySearchLimit = std::chrono::seconds(35);
// A download with fewer sources than kWellSourcedDownload is searched again after
// kSourceRetryFew, one with more after kSourceRetryMany.
inline constexpr int kWellSourcedDownload = 2;
inline constexpr Duration kSourceRetryFew = std::chrono::seconds(60);
inline constexpr Duration kSourceRetryMany = std::chrono::minutes(5);

// What the worker needs of the node: the core binds its components, tests a fake.
class SourceDiscoveryHost {
 public:
  virtual ~SourceDiscoveryHost() = default;
  virtual downloads::Snapshot DownloadSnapshot() = 0;
  // The shareable part of the unfinished download of that SHA-1.
  virtual std::optional<downloads::PartialFileInfo> PartialFile(std::string_view sha1) = 0;
  // Tells the sharing engine, when the node has one.
  virtual void NotifyPartialAvailability() = 0;
  // A classic search with the peer pool as sender; `on_report` runs on this thread.
  virtual search::SearchOutcome Search(const Context& ctx, std::string_view query,
                                       const search::ReportCallback& on_report) = 0;
  // What every search does with its jobs: their sources go to the downloads of their
  // content, then the jobs to the catalog, written (the write's error) or in memory only.
  virtual Result<int> RememberSearchJobs(const std::vector<downloads::Job>& jobs) = 0;
  virtual void RememberSearchJobsTransient(const std::vector<downloads::Job>& jobs) = 0;
};

// Thread-safety: none; the worker's own thread runs every step.
class SourceDiscovery {
 public:
  SourceDiscovery(std::shared_ptr<SourceDiscoveryHost> host, Logger logger);

  // One tick at `now`: the partial-availability step when due (the first tick, then every
  // 15 s), then the discovery step, which may run one search of up to 35 s under `ctx`.
  void Tick(const Context& ctx, Time now);

  // The canonical content IDs of the downloads (active, queued or paused) whose partial
  // file has a verified chunk, sorted and joined with "|"; empty when there are none.
  std::string ShareablePartialSignature();
  // Notifies the sharing engine when the signature changed (the first time: when it is not
  // empty).
  void PartialAvailabilityStep();
  // Searches for the active download searched longest ago whose retry interval passed (a
  // download never searched first, then queue order) and feeds what it finds.
  void DiscoveryStep(const Context& ctx, Time now);
  // Adds the sources of the groups of exactly `target` (same SHA-1 and size) to its
  // download, and remembers them in the catalog: written with `persist`, else in memory.
  // Groups of other content are ignored.
  void AbsorbGroups(const downloads::ContentID& target, const search::GroupList& groups,
                    bool persist);

 private:
  const std::shared_ptr<SourceDiscoveryHost> host_;
  const Logger logger_;
  // Canonical content ID -> when its last search started; only active downloads.
  std::map<std::string, Time> last_searched_;
  std::optional<std::string> signature_;  // none before the first step
  std::optional<Time> next_signature_at_;
};

// The worker body: a tick every 5 s of `clock` until `ctx` ends (then no error). Ticks that
// fall due while a step runs are not made up: at most one is waiting when it ends.
Result<> RunDownloadSourceDiscovery(const Context& ctx, SourceDiscovery& discovery,
                                    const Clock& clock);

}  // namespace marlix::core::detail
