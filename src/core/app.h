// The core orchestrator: builds every network, search, download and sharing component of
// the node from one Config, wires them to each other through callbacks and small
// interfaces, and runs them as named workers under one coordinator.
//
//   auto app = core::NewApp(logger, cfg);   // builds; nothing runs, no socket is open
//   Result<> r = (*app)->Run(ctx);          // until ctx ends, RunFor passes or a worker fails
//
// Files: app.cpp (construction), dispatch.cpp and app_callbacks.cpp (the message callbacks
// and the components' callbacks), run.cpp (the run and the status writer).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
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
#include "core/desktop_port.h"
#include "core/interactive_search.h"
#include "downloads/download_detail.h"
#include "downloads/job.h"

// The records of the components that the facade hands out; their headers are included by
// whoever reads them (core/interactive_snapshot.h brings the snapshot's).
namespace marlix::census {
struct AutoNetworkRoleStatus;
struct NetworkCensusSnapshot;
struct NetworkEndpointEstimate;
struct NetworkTopologyEstimate;
}  // namespace marlix::census
namespace marlix::downloads {
struct Event;
}
namespace marlix::guess {
struct Stats;
}
namespace marlix::observability {
class GUITransportTelemetry;
struct SearchEvent;
struct Stats;
}  // namespace marlix::observability
namespace marlix::quarantine {
class Quarantine;
}
namespace marlix::protection {
struct ObservedOriginDiagnostic;
}
namespace marlix::sharing {
struct FolderPage;
struct Identity;
}  // namespace marlix::sharing

namespace marlix::core {

namespace detail {
struct AppParts;
}

struct InteractiveSnapshot;         // core/interactive_snapshot.h
struct InteractiveSnapshotOptions;  // core/interactive_snapshot.h

// Collaborators outside the configuration. Set from C++ code only: no setting, file or
// environment variable reaches these.
struct AppOptions {
  // Put in front of the seeds of a host cache that is missing or empty; the built-in list
  // when unset.
  std::optional<std::vector<std::string>> builtin_seeds{};
  // Tests only: the listener opens 127.0.0.1 / [::1] instead of every interface.
  bool listen_on_loopback_for_tests = false;
  // Load measurements only: no leaf or backbone link is held to its query rate, so a
  // benchmark can push one leaf's queries through the ultrapeer at full speed.
  bool unlimited_query_rates_for_benchmarks = false;
  // The telemetry the desktop bridge records its page operations into, which diagnostics
  // requests start, stop and read; when unset the core keeps one of its own (a headless
  // node has no bridge, so nothing records into it).
  std::shared_ptr<observability::GUITransportTelemetry> gui_transport{};
};

// Thread-safety: Run blocks its caller's thread; the accessors are safe from any thread.
class App final : public DesktopCore {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The core's whole running life: writes the status "starting", starts the workers, seals
  // them, writes "running", waits for the end (the caller's context, RunFor, or the first
  // worker failure), shuts the workers down within ShutdownTimeout, flushes the sharing
  // counters and writes "stopped" or "failed". Returns the run's failure, the shut-down's
  // time-out and the status write's failure, joined. "application can only run once" for
  // every call after the first, whether or not it has ended.
  Result<> Run(const Context& ctx) override;

  // The configuration as built (NetworkMode normalised).
  const Config& config() const;
  // When construction finished (UTC).
  Time StartedAt() const;
  // Workers of the run still running: above zero after Run returned only when the shut-down
  // timed out, and then the process must not destroy what they use (end it with _exit).
  std::int64_t ActiveWorkers() const override;

  // ---- The network census (census/state.h): what the node knows of the network's size ----
  // An ultrapeer prefers its own crawls and the exchange consensus, a leaf what its
  // ultrapeers report.

  // The current or last crawl.
  census::NetworkCensusSnapshot NetworkCensusSnapshot() const override;
  // How many nodes the network has, now.
  census::NetworkEndpointEstimate NetworkEndpointEstimate() const override;
  // How they split into ultrapeers and leaves, now.
  census::NetworkTopologyEstimate NetworkTopologyEstimate() const;

  // ---- Status snapshot, forwarded reads and switches (interactive_status.cpp) ----
  // Each component is asked once, in turn, under its own lock; the facade takes none.

  // The peer pool, ultrapeer server, sharing engine (never any file items), download
  // manager, catalog size, traffic counters (no monitored searches), GUESS client and port
  // mapping, in that order; the options add the costly per-row parts.
  core::InteractiveSnapshot InteractiveStatusSnapshot(
      const InteractiveSnapshotOptions& o) const override;
  // InteractiveStatusSnapshot with every option on.
  core::InteractiveSnapshot InteractiveSnapshot() const;
  // One page of a shared folder's files (offset and limit normalised by the engine).
  sharing::FolderPage SharedFolderPage(std::string_view folder, int offset,
                                       int limit) const override;
  Result<> RescanSharedFiles() override;
  // Shares the downloads folder first, then `folders` (see EffectiveSharedFolders).
  Result<> SetSharedFolders(std::span<const std::string> folders) override;
  Result<sharing::Identity> SetMarlixNickname(std::string_view nickname) override;
  void ClearSearchMonitor() override;
  // Off also empties the monitor.
  void SetSearchMonitorEnabled(bool on) override;
  bool SearchMonitorEnabled() const;
  // The monitored searches, newest first; nothing while the monitor is off.
  std::optional<std::vector<observability::SearchEvent>> SearchMonitorSnapshot() const override;
  observability::Stats ObservabilityStats() const override;
  guess::Stats GUESSStats() const override;
  // The abuse detector's rows at or above `min_risk_percent`, at most `limit`.
  std::vector<protection::ObservedOriginDiagnostic> ObservedDirectOriginIPs(
      double min_risk_percent, int limit) const override;
  // The node's one quarantine register (the desktop lists its bans and applies one by hand);
  // it lives as long as the App.
  quarantine::Quarantine* QuarantineRegister() const override;

  // ---- Peer and role control (role_control.cpp) ----
  // Target and role changes, from here and from the automatic role, are serialised by the
  // role lock; the automatic-role state's lock is only ever taken after it.

  // The pool's normalised address, or its error unchanged.
  Result<std::string> AddManualUltrapeer(std::string_view address) override;
  // `role` (trimmed, any case) "leaf" closes a hosted leaf, "ultrapeer" a backbone session;
  // their errors unchanged. Any other role: "unknown peer role \"<role as given>\"".
  Result<> DisconnectPeer(std::string_view role, std::string_view address) override;
  // Whether the pool acts as an ultrapeer now.
  bool IsUltrapeer() const override;
  // The pool's connection target for its current role; 0 without a pool.
  std::int64_t PeerTarget() const override;
  // Sets the pool's target for its current role (the pool checks the bounds: 1 to 8 as a
  // leaf, 32 to 40 as an ultrapeer); then the next classic search waits for one proven
  // ultrapeer.
  Result<> SetPeerTarget(int target) override;
  // Switches the role live with `target` links; the role in force only takes the target.
  // A switch the pool refuses changes nothing else.
  Result<> SetNetworkRole(bool ultrapeer, int target);
  // `mode` (trimmed, any case) "auto", "leaf" or "ultrapeer": targets checked first
  // ("leaf ultrapeer target must be between 1 and 8", "ultrapeer backbone target must be
  // between 32 and 40"), then the mode ("network role mode must be auto, leaf or
  // ultrapeer"). "auto" and "leaf" switch to leaf, "ultrapeer" to ultrapeer; then the
  // automatic role is configured (on for "auto" only), both targets stored and its clocks
  // reset. A failed switch leaves the automatic role as it was.
  Result<> SetNetworkRoleMode(std::string_view mode, int leaf_target,
                              int ultrapeer_target) override;
  // Stores the automatic role's two targets (checked as above); the role and the pool's
  // target stay.
  Result<> SetAutoRoleTargets(int leaf_target, int ultrapeer_target) override;
  // The automatic role's last evaluation (census/auto_role.h).
  census::AutoNetworkRoleStatus AutoNetworkRoleStatus() const override;

  // ---- Interactive searches (interactive_search.cpp) ----
  //
  // Each search trims its query and refuses, before anything is sent, an empty one ("search
  // query is empty"), one over 512 bytes ("search query must not exceed 512 bytes") and one
  // holding a NUL or 0x1C byte ("search query contains a reserved separator"). It runs on
  // the caller's thread and calls `on_update` (may be empty) there with every progressive
  // report and the final one. Whether or not anyone listens, every update feeds the sources
  // found to the downloads that want them and the files to the content catalog, which is
  // written once the search ends. The route's error (too few proven ultrapeers, the
  // Newest limit, cancellation, no GUESS) comes back with the report of what was found.

  // One classic query flooded through the peer pool.
  InteractiveSearchOutcome SearchNowWithUpdates(
      const Context& ctx, std::string_view query,
      const InteractiveSearchUpdate& on_update = {}) override;
  // Classic at most once per 30 minutes for the same text, else over GUESS.
  InteractiveSearchOutcome SearchFreshWithUpdates(
      const Context& ctx, std::string_view query,
      const InteractiveSearchUpdate& on_update = {}) override;
  // A follow-up over GUESS only.
  InteractiveSearchOutcome SearchMoreWithUpdates(
      const Context& ctx, std::string_view query,
      const InteractiveSearchUpdate& on_update = {}) override;
  // The What's New query ("WhatIsNewXOXO"), at most once per 5 minutes for the node.
  InteractiveSearchOutcome SearchNewestWithUpdates(
      const Context& ctx, const InteractiveSearchUpdate& on_update = {}) override;
  InteractiveSearchOutcome SearchNow(const Context& ctx, std::string_view query);

  // The catalog's files of that SHA-1 (any form the SHA-1 normaliser takes; its error
  // otherwise) as results ranked from 1, by size, then name; stored sources carry no
  // metadata and no vendor list.
  Result<std::vector<InteractiveSearchResult>> KnownContentBySHA1(
      std::string_view sha1) const override;
  // Canonical content ID -> whether the node holds the file, for every ID that parses (IDs
  // that differ only in letter case or surrounding blanks share one key). At most 5000 IDs:
  // "ownership batch too large: <n>".
  Result<std::map<std::string, bool>> CheckContentOwnership(
      std::span<const std::string> ids) const override;
  // Stores a result the desktop still shows, with its live sources, in the catalog so that
  // QueueContent finds it; queues nothing. "content <id> has no live download sources",
  // "remember live search result <id>: <cause>", or the identity's own error.
  Result<> RememberInteractiveDownload(const downloads::Job& job) override;

  // ---- Content queueing and download control (transfers.cpp) ----
  //
  // Content IDs are "SHA1:SIZE" texts (blanks around them ignored, the SHA-1 in any case);
  // one that does not parse is refused with the parser's error before anything is asked.
  // Messages and log records name a download by its canonical ID. Safe from any thread.

  // Queues a result the desktop shows, then remembers it in the catalog (a catalog failure
  // is only logged). The download manager's refusal comes back unchanged, so callers can
  // test it for the no-usable-sources error. Returns the queue position.
  Result<int> QueueInteractiveDownload(const downloads::Job& job) override;
  // Queues the catalog's file of that ID: "content <id> is already present in Downloads or
  // Shared", "content <id> is not available in the durable catalog", or the download
  // manager's refusal unchanged.
  Result<int> QueueContent(std::string_view content_id) override;
  // "download <id> is not queued or active".
  Result<> CancelContent(std::string_view content_id) override;
  // Succeeds for a download already paused too; "download <id> is not active or queued".
  Result<> PauseContent(std::string_view content_id) override;
  // The new queue position; "download <id> is not paused or could not be resumed".
  Result<int> ResumeContent(std::string_view content_id) override;
  // "completed download history ID is empty", "completed download history item <quoted
  // id> was not found", or the history's write error.
  Result<> RemoveCompletedDownload(std::string_view history_id) override;
  // The number of history items removed.
  Result<int> ClearCompletedDownloads() override;
  // The sharing engine's answers, unchanged.
  Result<std::size_t> RemoveCompletedUploads(std::span<const std::uint64_t> session_ids) override;
  Result<std::size_t> ClearCompletedUploads() override;
  // The download's sources and pieces.
  Result<downloads::Detail> DownloadDetail(std::string_view content_id) const override;
  // The download manager's event queue; the desktop's event follower is its one reader.
  BoundedQueue<downloads::Event>& DownloadEvents() override;
  // The wanted store (OpenWantedDownloads), opened before the download manager recovered.
  downloads::WantedList& WantedDownloads() override;
  // The part file, resume state and intents of `sha1` in the downloads and state folders
  // (downloads::DiscardSHA1Artifacts); every removal is tried, the failures joined.
  Result<> DiscardSHA1Artifacts(std::string_view sha1) override;
  // Concurrent downloads (0 unlimited, up to 128), then concurrent uploads (0 unlimited, up
  // to 256); each side's refusal unchanged.
  Result<> SetTransferLimits(int max_downloads, int max_uploads) override;
  // KiB/s, each 0 (unlimited) or 10 to 1048576: both change, or neither does. Refusals
  // wrap the range error as "download speed limit: <cause>" or "upload speed limit:
  // <cause>"; an upload side that refuses puts the old download limit back.
  Result<> SetBandwidthLimits(std::int64_t download_kib, std::int64_t upload_kib) override;
  // The priority applied ("low", "normal", "high").
  Result<std::string> SetDownloadPriority(std::string_view content_id,
                                          std::string_view priority) override;
  Result<std::string> SetUploadPriority(std::string_view sha1, std::int64_t size,
                                        std::string_view priority) override;

 private:
  friend Result<std::unique_ptr<App>> NewApp(Logger logger, Config cfg, AppOptions options);
  explicit App(std::shared_ptr<detail::AppParts> parts);

  // Shared with the workers: one stuck past a timed-out shut-down keeps them alive.
  const std::shared_ptr<detail::AppParts> parts_;
  // Set as the first thing a run does, so a second run is refused even while the first is
  // still starting (and for a run that only cancels downloads).
  std::atomic<bool> ran_{false};
};

// Validates and prepares the configuration (its folders) and builds every component in
// order; nothing is started. The first failing step ends construction with its error: the
// component's own, or behind "open sharing engine: ", "open durable content catalog: ",
// "open completed-download index: " or "prune legacy unproven learned peers: ".
Result<std::unique_ptr<App>> NewApp(Logger logger, Config cfg, AppOptions options = {});

// The folders the sharing engine is given: the downloads folder, then `folders`; each
// trimmed (blank ones and those holding a NUL dropped), made absolute and cleaned; a path
// already taken is dropped (compared as the file system compares names: case-sensitive), the
// first spelling wins.
std::vector<std::string> EffectiveSharedFolders(std::string_view downloads_dir,
                                                std::span<const std::string> folders);

// Whether a host cache at `path` gets the built-in seeds: the file is missing, or it is a
// version 1 document whose "peers" list is empty or missing. Errors: "read peer store for
// built-in bootstrap decision: <cause>" (the file may be fine but cannot be read),
// "unsupported peer store version <n>" for a version above 1 (a later program's file), and,
// wrapping a cause the start looks for, "built-in bootstrap decision: <the store's error>"
// for a file the store moves aside (not JSON or not its layout, no version or one below 1,
// larger than peers::kMaxPeerStoreFileBytes).
Result<bool> ShouldUseBuiltInBootstrapSeeds(const std::filesystem::path& path);

}  // namespace marlix::core
