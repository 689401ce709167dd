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
#include "core/config.h"

// The records of the components that the facade hands out; their headers are included by
// whoever reads them (core/interactive_snapshot.h brings the snapshot's).
namespace marlix::census {
struct AutoNetworkRoleStatus;
}
namespace marlix::guess {
struct Stats;
}
namespace marlix::observability {
struct SearchEvent;
struct Stats;
}  // namespace marlix::observability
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
};

// Thread-safety: Run blocks its caller's thread; the accessors are safe from any thread.
class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The core's whole running life: writes the status "starting", starts the workers, seals
  // them, writes "running", waits for the end (the caller's context, RunFor, or the first
  // worker failure), shuts the workers down within ShutdownTimeout, flushes the sharing
  // counters and writes "stopped" or "failed". Returns the run's failure, the shut-down's
  // time-out and the status write's failure, joined. "application can only run once" for
  // every call after the first, whether or not it has ended.
  Result<> Run(const Context& ctx);

  // The configuration as built (NetworkMode normalised).
  const Config& config() const;
  // When construction finished (UTC).
  Time StartedAt() const;
  // Workers of the run still running: above zero after Run returned only when the shut-down
  // timed out, and then the process must not destroy what they use (end it with _exit).
  std::int64_t ActiveWorkers() const;

  // ---- Status snapshot, forwarded reads and switches (interactive_status.cpp) ----
  // Each component is asked once, in turn, under its own lock; the facade takes none.

  // The peer pool, ultrapeer server, sharing engine (never any file items), download
  // manager, catalog size, traffic counters (no monitored searches), GUESS client and port
  // mapping, in that order; the options add the costly per-row parts.
  core::InteractiveSnapshot InteractiveStatusSnapshot(const InteractiveSnapshotOptions& o) const;
  // InteractiveStatusSnapshot with every option on.
  core::InteractiveSnapshot InteractiveSnapshot() const;
  // One page of a shared folder's files (offset and limit normalised by the engine).
  sharing::FolderPage SharedFolderPage(std::string_view folder, int offset, int limit) const;
  Result<> RescanSharedFiles();
  // Shares the downloads folder first, then `folders` (see EffectiveSharedFolders).
  Result<> SetSharedFolders(std::span<const std::string> folders);
  Result<sharing::Identity> SetMarlixNickname(std::string_view nickname);
  void ClearSearchMonitor();
  // Off also empties the monitor.
  void SetSearchMonitorEnabled(bool on);
  bool SearchMonitorEnabled() const;
  // The monitored searches, newest first; nothing while the monitor is off.
  std::optional<std::vector<observability::SearchEvent>> SearchMonitorSnapshot() const;
  observability::Stats ObservabilityStats() const;
  guess::Stats GUESSStats() const;
  // The abuse detector's rows at or above `min_risk_percent`, at most `limit`.
  std::vector<protection::ObservedOriginDiagnostic> ObservedDirectOriginIPs(double min_risk_percent,
                                                                            int limit) const;

  // ---- Peer and role control (role_control.cpp) ----
  // Target and role changes, from here and from the automatic role, are serialised by the
  // role lock; the automatic-role state's lock is only ever taken after it.

  // The pool's normalised address, or its error unchanged.
  Result<std::string> AddManualUltrapeer(std::string_view address);
  // `role` (trimmed, any case) "leaf" closes a hosted leaf, "ultrapeer" a backbone session;
  // their errors unchanged. Any other role: "unknown peer role \"<role as given>\"".
  Result<> DisconnectPeer(std::string_view role, std::string_view address);
  // Whether the pool acts as an ultrapeer now.
  bool IsUltrapeer() const;
  // Sets the pool's target for its current role (the pool checks the bounds: 1 to 8 as a
  // leaf, 32 to 40 as an ultrapeer); then the next classic search waits for one proven
  // ultrapeer.
  Result<> SetPeerTarget(int target);
  // Switches the role live with `target` links; the role in force only takes the target.
  // A switch the pool refuses changes nothing else.
  Result<> SetNetworkRole(bool ultrapeer, int target);
  // `mode` (trimmed, any case) "auto", "leaf" or "ultrapeer": targets checked first
  // ("leaf ultrapeer target must be between 1 and 8", "ultrapeer backbone target must be
  // between 32 and 40"), then the mode ("network role mode must be auto, leaf or
  // ultrapeer"). "auto" and "leaf" switch to leaf, "ultrapeer" to ultrapeer; then the
  // automatic role is configured (on for "auto" only), both targets stored and its clocks
  // reset. A failed switch leaves the automatic role as it was.
  Result<> SetNetworkRoleMode(std::string_view mode, int leaf_target, int ultrapeer_target);
  // Stores the automatic role's two targets (checked as above); the role and the pool's
  // target stay.
  Result<> SetAutoRoleTargets(int leaf_target, int ultrapeer_target);
  // The automatic role's last evaluation (census/auto_role.h).
  census::AutoNetworkRoleStatus AutoNetworkRoleStatus() const;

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
// trimmed (blank ones dropped), made absolute and cleaned; a path already taken is dropped
// (compared as the file system compares names: case-sensitive), the first spelling wins.
std::vector<std::string> EffectiveSharedFolders(std::string_view downloads_dir,
                                                std::span<const std::string> folders);

// Whether a host cache at `path` gets the built-in seeds: the file is missing, or it is a
// version 1 document whose "peers" list is empty or missing. Errors: "read peer store for
// built-in bootstrap decision: <cause>", "decode peer store for built-in bootstrap
// decision: <cause>", "unsupported peer store version <n>".
Result<bool> ShouldUseBuiltInBootstrapSeeds(const std::filesystem::path& path);

}  // namespace marlix::core
