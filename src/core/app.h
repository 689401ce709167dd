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
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/config.h"

namespace marlix::core {

namespace detail {
struct AppParts;
}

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
