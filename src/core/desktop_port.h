// What the desktop program asks of the core, declared by the core: core::App serves it
// itself, and the desktop's tests bind a scripted core to it. The desktop holds nothing of
// the components but this and the records it hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "core/config.h"
#include "core/interactive_search.h"

// The records handed out; their headers are included by whoever reads them
// (core/interactive_snapshot.h brings the snapshot's).
namespace marlix::census {
struct AutoNetworkRoleStatus;
struct NetworkCensusSnapshot;
struct NetworkEndpointEstimate;
}  // namespace marlix::census
namespace marlix::downloads {
struct Detail;
struct Event;
struct Job;
class WantedList;
class WantedStore;
}  // namespace marlix::downloads
namespace marlix::guess {
struct Stats;
}
namespace marlix::observability {
class GUITransportTelemetry;
struct SearchEvent;
struct Stats;
}  // namespace marlix::observability
namespace marlix::protection {
struct ObservedOriginDiagnostic;
}
namespace marlix::quarantine {
class Quarantine;
}
namespace marlix::sharing {
struct FolderPage;
struct Identity;
}  // namespace marlix::sharing

namespace marlix::core {

struct InteractiveSnapshot;         // core/interactive_snapshot.h
struct InteractiveSnapshotOptions;  // core/interactive_snapshot.h

// Thread-safety: every method may be called from any thread, Run on a thread of its own
// while the others are called. core::App documents what each does and its errors; the
// answers and refusals reach the desktop unchanged.
class DesktopCore {
 public:
  virtual ~DesktopCore() = default;

  // The run: until `ctx` ends or a worker fails; the run's failure.
  virtual Result<> Run(const Context& ctx) = 0;
  // Workers still running: above zero after Run returned only when the core's own shut-down
  // timed out, and then nothing they use may be destroyed.
  virtual std::int64_t ActiveWorkers() const = 0;

  // Status and diagnostics.
  virtual InteractiveSnapshot InteractiveStatusSnapshot(
      const InteractiveSnapshotOptions& options) const = 0;
  virtual census::NetworkEndpointEstimate NetworkEndpointEstimate() const = 0;
  virtual census::AutoNetworkRoleStatus AutoNetworkRoleStatus() const = 0;
  virtual census::NetworkCensusSnapshot NetworkCensusSnapshot() const = 0;
  virtual observability::Stats ObservabilityStats() const = 0;
  virtual guess::Stats GUESSStats() const = 0;
  virtual void SetSearchMonitorEnabled(bool on) = 0;
  virtual std::optional<std::vector<observability::SearchEvent>> SearchMonitorSnapshot() const = 0;
  virtual void ClearSearchMonitor() = 0;

  // Interactive searches, each on the caller's thread until it ends or `ctx` ends.
  virtual InteractiveSearchOutcome SearchNowWithUpdates(const Context& ctx, std::string_view query,
                                                        const InteractiveSearchUpdate& update) = 0;
  virtual InteractiveSearchOutcome SearchFreshWithUpdates(
      const Context& ctx, std::string_view query, const InteractiveSearchUpdate& update) = 0;
  virtual InteractiveSearchOutcome SearchMoreWithUpdates(const Context& ctx, std::string_view query,
                                                         const InteractiveSearchUpdate& update) = 0;
  virtual InteractiveSearchOutcome SearchNewestWithUpdates(
      const Context& ctx, const InteractiveSearchUpdate& update) = 0;
  virtual Result<std::vector<InteractiveSearchResult>> KnownContentBySHA1(
      std::string_view sha1) const = 0;

  // Downloads and uploads. Content IDs are "SHA1:SIZE" texts.
  virtual Result<std::map<std::string, bool>> CheckContentOwnership(
      std::span<const std::string> ids) const = 0;
  virtual Result<> RememberInteractiveDownload(const downloads::Job& job) = 0;
  virtual Result<int> QueueInteractiveDownload(const downloads::Job& job) = 0;
  virtual Result<int> QueueContent(std::string_view content_id) = 0;
  virtual Result<> CancelContent(std::string_view content_id) = 0;
  virtual Result<> PauseContent(std::string_view content_id) = 0;
  virtual Result<int> ResumeContent(std::string_view content_id) = 0;
  virtual Result<> RemoveCompletedDownload(std::string_view history_id) = 0;
  virtual Result<int> ClearCompletedDownloads() = 0;
  virtual Result<std::size_t> RemoveCompletedUploads(std::span<const std::uint64_t> ids) = 0;
  virtual Result<std::size_t> ClearCompletedUploads() = 0;
  virtual Result<downloads::Detail> DownloadDetail(std::string_view content_id) const = 0;
  // The download manager's events; the desktop's event follower is its one reader.
  virtual BoundedQueue<downloads::Event>& DownloadEvents() = 0;
  // The contents wished for without a usable source yet, opened by the core before its
  // downloads recover (the files of every cancelled wish gone); it lives as long as the core.
  virtual downloads::WantedList& WantedDownloads() = 0;
  // Removes what a download of `sha1` left behind (part and state files) from the core's
  // folders.
  virtual Result<> DiscardSHA1Artifacts(std::string_view sha1) = 0;
  virtual Result<> SetTransferLimits(int max_downloads, int max_uploads) = 0;
  virtual Result<> SetBandwidthLimits(std::int64_t download_kib, std::int64_t upload_kib) = 0;
  virtual Result<std::string> SetDownloadPriority(std::string_view content_id,
                                                  std::string_view priority) = 0;
  virtual Result<std::string> SetUploadPriority(std::string_view sha1, std::int64_t size,
                                                std::string_view priority) = 0;

  // Sharing.
  virtual sharing::FolderPage SharedFolderPage(std::string_view folder, int offset,
                                               int limit) const = 0;
  virtual Result<> RescanSharedFiles() = 0;
  virtual Result<> SetSharedFolders(std::span<const std::string> folders) = 0;
  virtual Result<sharing::Identity> SetMarlixNickname(std::string_view nickname) = 0;

  // Peers and the role.
  virtual Result<> SetNetworkRoleMode(std::string_view mode, int leaf_target,
                                      int ultrapeer_target) = 0;
  virtual Result<> SetPeerTarget(int target) = 0;
  virtual Result<> SetAutoRoleTargets(int leaf_target, int ultrapeer_target) = 0;
  virtual bool IsUltrapeer() const = 0;
  // The pool's connection target now; 0 without a pool.
  virtual std::int64_t PeerTarget() const = 0;
  virtual Result<std::string> AddManualUltrapeer(std::string_view address) = 0;
  virtual Result<> DisconnectPeer(std::string_view role, std::string_view address) = 0;

  // Protection: the node's quarantine register (null when it has none; it outlives every
  // call) and the abuse detector's watched origins.
  virtual quarantine::Quarantine* QuarantineRegister() const = 0;
  virtual std::vector<protection::ObservedOriginDiagnostic> ObservedDirectOriginIPs(
      double min_risk_percent, int limit) const = 0;
};

// Builds the core from `config` (validating it and preparing its folders), logging to
// `logger`, with the bridge's page-operation telemetry `gui_transport` for its diagnostics
// requests. Its error is the program's start-up error, unchanged.
using DesktopCoreFactory = std::function<Result<std::unique_ptr<DesktopCore>>(
    Logger logger, const Config& config,
    std::shared_ptr<observability::GUITransportTelemetry> gui_transport)>;

// The desktop program's factory: core::NewApp (nothing runs and no socket opens until Run).
Result<std::unique_ptr<DesktopCore>> NewDesktopCore(
    Logger logger, const Config& config,
    std::shared_ptr<observability::GUITransportTelemetry> gui_transport);

// Opens the wanted store of `config` (DataDir/wanted-downloads.json) and removes the part
// and state files of every cancelled wish, so that no download of one recovers. The store's
// own error, or "purge canceled SHA-1 <sha1> before download recovery: <cause>".
Result<std::unique_ptr<downloads::WantedStore>> OpenWantedDownloads(const Config& config,
                                                                    const Logger& logger,
                                                                    const Clock& clock);

// The process ID of the core that the runtime-status.json in `data_dir` says is running,
// when the file names one, was updated within `window` of the clock's now (before or after
// it) and names a process that still exists other than this one; 0 otherwise (no file, an
// unreadable one, another state, no update time, a core that was killed). Read before the
// desktop builds a core of its own, to refuse a start beside a live one.
std::int64_t RunningCorePID(const std::filesystem::path& data_dir, const Clock& clock,
                            Duration window);

}  // namespace marlix::core
