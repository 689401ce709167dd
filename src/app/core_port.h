// What the desktop program needs of the core, and how it gets one: the program declares the
// few operations it calls and takes a factory, so the core binds to it with a thin adapter
// and tests bind a scripted core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui_settings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "census/auto_role.h"
#include "census/state.h"
#include "core/config.h"
#include "core/interactive_search.h"
#include "core/interactive_snapshot.h"
#include "downloads/download_detail.h"
#include "downloads/job.h"
#include "downloads/manager.h"
#include "observability/gui_transport_telemetry.h"
#include "sharing/engine.h"

namespace marlix::quarantine {
class Quarantine;
}
namespace marlix::protection {
struct ObservedOriginDiagnostic;
}

namespace marlix::app {

// Thread-safety: every method may be called from any thread, Run on a thread of its own
// while the others are called.
class Core {
 public:
  virtual ~Core() = default;

  // Runs the client until `ctx` ends (or a worker fails), keeping runtime-status.json up to
  // date: "starting", "running", then "stopped" or "failed". Returns the run's failure.
  virtual Result<> Run(const Context& ctx) = 0;
  // Workers of the run still running: above zero after Run returned only when the core's
  // own shut-down timed out, and then nothing they use may be destroyed.
  virtual std::int64_t ActiveWorkers() const = 0;
  // Transfer rate limits in KiB/s, 0 for unlimited.
  virtual Result<> SetBandwidthLimits(std::int64_t download_kib, std::int64_t upload_kib) = 0;
  virtual void SetSearchMonitorEnabled(bool enabled) = 0;

  // One combined status of the components; the options add the costly per-row parts.
  virtual core::InteractiveSnapshot InteractiveStatusSnapshot(
      const core::InteractiveSnapshotOptions& options) = 0;
  // The network-size estimate; unavailable without census state.
  virtual census::NetworkEndpointEstimate NetworkEndpointEstimate() = 0;
  // The automatic role's status; census::UnavailableAutoNetworkRoleStatus() without its state.
  virtual census::AutoNetworkRoleStatus AutoNetworkRoleStatus() = 0;
  // The census crawl's state; status "unavailable" without census state.
  virtual census::NetworkCensusSnapshot NetworkCensusSnapshot() = 0;
  virtual observability::Stats ObservabilityStats() = 0;
  virtual guess::Stats GUESSStats() = 0;
  // The monitored searches, newest first; nothing while the monitor is off.
  virtual std::optional<std::vector<observability::SearchEvent>> SearchMonitorSnapshot() = 0;
  // Empties the search monitor; the counters stay.
  virtual void ClearSearchMonitor() = 0;

  // Interactive searches. Each runs one search on the caller's thread until it ends or `ctx`
  // ends, handing `update` (when set) every progressive report on that thread, and returns
  // what it found with the error that ended it. Now: one flooded query to the connected
  // ultrapeers. Fresh: the same at most once per 30 minutes per query text, else over
  // GUESS. More: over GUESS only. Newest: the network's newest files (no query text).
  virtual core::InteractiveSearchOutcome SearchNowWithUpdates(
      const Context& ctx, std::string_view query, const core::InteractiveSearchUpdate& update) = 0;
  virtual core::InteractiveSearchOutcome SearchFreshWithUpdates(
      const Context& ctx, std::string_view query, const core::InteractiveSearchUpdate& update) = 0;
  virtual core::InteractiveSearchOutcome SearchMoreWithUpdates(
      const Context& ctx, std::string_view query, const core::InteractiveSearchUpdate& update) = 0;
  virtual core::InteractiveSearchOutcome SearchNewestWithUpdates(
      const Context& ctx, const core::InteractiveSearchUpdate& update) = 0;
  // The files the durable catalog knows under a SHA-1 (any form the downloads accept).
  virtual Result<std::vector<core::InteractiveSearchResult>> KnownContentBySHA1(
      std::string_view sha1) = 0;

  // Downloads. Content IDs are "SHA1:SIZE" texts; the core's and the download manager's
  // refusals come back unchanged (a job left without a usable source is refused with
  // downloads::ErrNoUsableSources, recognised with Error::Is).
  virtual Result<std::map<std::string, bool>> CheckContentOwnership(
      std::span<const std::string> content_ids) = 0;
  // Stores a shown result with its live sources in the catalog; queues nothing.
  virtual Result<> RememberInteractiveDownload(const downloads::Job& job) = 0;
  // Queue positions.
  virtual Result<int> QueueInteractiveDownload(const downloads::Job& job) = 0;
  virtual Result<int> QueueContent(std::string_view content_id) = 0;
  virtual Result<> CancelContent(std::string_view content_id) = 0;
  virtual Result<> PauseContent(std::string_view content_id) = 0;
  virtual Result<int> ResumeContent(std::string_view content_id) = 0;
  virtual Result<> RemoveCompletedDownload(std::string_view history_id) = 0;
  // Numbers of entries removed.
  virtual Result<int> ClearCompletedDownloads() = 0;
  virtual Result<std::size_t> RemoveCompletedUploads(std::span<const std::uint64_t> ids) = 0;
  virtual Result<std::size_t> ClearCompletedUploads() = 0;
  virtual Result<downloads::Detail> DownloadDetail(std::string_view content_id) = 0;
  // The download manager's events; the desktop's event follower is its one reader.
  virtual BoundedQueue<downloads::Event>& DownloadEvents() = 0;
  // Settings the page changes while the node runs, and the peer actions. Each answers the
  // core's own error unchanged.
  // Concurrent transfers at most, 0 for unlimited.
  virtual Result<> SetTransferLimits(std::int64_t max_downloads, std::int64_t max_uploads) = 0;
  // The role policy ("auto", "leaf" or "ultrapeer") with the leaf's ultrapeer target and the
  // ultrapeer's backbone target.
  virtual Result<> SetNetworkRoleMode(std::string_view mode, std::int64_t peer_target,
                                      std::int64_t ultrapeer_target) = 0;
  // The folders shared besides the downloads folder.
  virtual Result<> SetSharedFolders(const std::vector<std::string>& folders) = 0;
  // The connection target of the current role.
  virtual Result<> SetPeerTarget(std::int64_t target) = 0;
  // The targets the automatic role gives each role when it switches.
  virtual Result<> SetAutoRoleTargets(std::int64_t peer_target, std::int64_t ultrapeer_target) = 0;
  // The current role: the peer pool's, or the configured one when the core has no pool.
  virtual bool IsUltrapeer() = 0;
  // The peer pool's connection target now (its status snapshot's), 0 without a pool.
  virtual std::int64_t PeerTarget() = 0;

  // Download and upload priorities by their names ("low", "normal", "high", ...); the
  // priority as applied.
  virtual Result<std::string> SetDownloadPriority(std::string_view content_id,
                                                  std::string_view priority) = 0;
  virtual Result<std::string> SetUploadPriority(std::string_view sha1, std::int64_t size,
                                                std::string_view priority) = 0;
  // One page of the current shared files under `folder` (the sharing engine bounds offset
  // and limit); an empty page, all fields zero, without a sharing engine. A folder that is
  // not shared is no error: its page is empty.
  virtual sharing::FolderPage SharedFolderPage(std::string_view folder, int offset, int limit) = 0;
  // Rescans the shared folders: "sharing engine is unavailable" without one.
  virtual Result<> RescanSharedFiles() = 0;
  // Sets the nickname peers see; the node's identity after the change.
  virtual Result<SharedIdentity> SetMarlixNickname(std::string_view nickname) = 0;
  // Adds an ultrapeer ("host:port") the peer pool keeps dialling; the endpoint as stored.
  virtual Result<std::string> AddManualUltrapeer(std::string_view endpoint) = 0;
  // Closes the connection of `role` ("ultrapeer", "leaf", ...) to `address`.
  virtual Result<> DisconnectPeer(std::string_view role, std::string_view address) = 0;

  // The core's quarantine register; null when it has none. It outlives every call.
  virtual quarantine::Quarantine* Quarantine() = 0;
  // The abuse detector's origins at or above `min_risk_percent`, at most `limit`, in its
  // order; none without a detector.
  virtual std::vector<protection::ObservedOriginDiagnostic> ObservedOrigins(double min_risk_percent,
                                                                            int limit) = 0;
};

// Builds the core from `config` (validating it and preparing its folders), logging to
// `logger`, with the bridge's page-operation telemetry `gui_transport` for its diagnostics
// requests. Its error is the program's start-up error, unchanged.
using CoreFactory = std::function<Result<std::unique_ptr<Core>>(
    Logger logger, const core::Config& config,
    std::shared_ptr<observability::GUITransportTelemetry> gui_transport)>;

}  // namespace marlix::app
