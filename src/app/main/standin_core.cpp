/*
 * Keeps a core's status record current and answers the rest of the Core interface without doing
 * network work. NewStandInCore prepares the configuration first, then builds the object, whose
 * status store is opened on the data directory. Run is the one long call: it writes the lifecycle
 * states in order and blocks until its context ends. The other methods return at once with an
 * empty value, a zero count or a "no network components" error, and no search calls its update
 * callback.
 */
#include "app/main/standin_core.h"

#include <unistd.h>

#include "app/network_activity.h"
#include "base/clock.h"
#include "storage/status_store.h"

namespace marlix::app {
namespace {

// Apart from Run, the methods touch no member except DownloadEvents, which hands out the event
// queue, so the class holds no lock of its own.
class StandInCore final : public Core {
 public:
  StandInCore(Logger logger, const core::Config& config)
      : logger_(std::move(logger)), config_(config), status_(config.DataDir) {}

  // The first and the last status write decide the result: if either fails, Run returns that
  // error. A failure in between only logs a warning, and the next round writes again.
  Result<> Run(const Context& ctx) override {
    storage::RuntimeStatus s;
    s.PID = ::getpid();
    s.StartedAt = SystemClock().Now();
    s.SetShutdownTimeout(config_.ShutdownTimeout);
    // One record serves the whole run. Only State changes below, so the PID and start time stay
    // the same from "starting" to "stopped".
    s.State = storage::kStateStarting;
    if (auto w = status_.Write(s); !w) return w;
    s.State = storage::kStateRunning;
    logger_.Info("core running without its network components",
                 {{"data_dir", config_.DataDir}, {"listen_port", config_.ListenPort}});
    // The write comes before the sleep, so the running state shows without waiting an interval. If
    // the context has already ended on entry, the loop is skipped and the record goes from
    // starting straight to stopped.
    while (!ctx.Done()) {
      // The second Done() check keeps a write that failed while the context was ending out of the
      // log; that is a normal stop, not a fault.
      if (auto w = status_.WriteContext(ctx, s); !w && !ctx.Done())
        logger_.Warn("runtime status write failed", {{"error", w.error()}});
      (void)SleepFor(ctx, config_.StatusInterval);
    }
    // The context has ended by now, so this write goes through Write, not WriteContext; otherwise
    // the end of the run could keep the final state from being stored.
    s.State = storage::kStateStopped;
    if (auto w = status_.Write(s); !w) return w;
    logger_.Info("core stopped");
    return {};
  }

  // Reports success although nothing is limited, so a caller applying saved limits does not see an
  // error.
  Result<> SetBandwidthLimits(std::int64_t, std::int64_t) override { return {}; }
  void SetSearchMonitorEnabled(bool) override {}

  // No components: every snapshot is the empty one of an absent component.
  core::InteractiveSnapshot InteractiveStatusSnapshot(
      const core::InteractiveSnapshotOptions&) override {
    return {};
  }
  census::NetworkEndpointEstimate NetworkEndpointEstimate() override { return {}; }
  census::AutoNetworkRoleStatus AutoNetworkRoleStatus() override {
    return census::UnavailableAutoNetworkRoleStatus();
  }
  census::NetworkCensusSnapshot NetworkCensusSnapshot() override {
    return UnavailableNetworkCensus();
  }
  observability::Stats ObservabilityStats() override { return {}; }
  guess::Stats GUESSStats() override { return {}; }
  // The return type separates "no monitor" (nullopt) from a monitor that has seen no searches (an
  // empty list); this core has none.
  std::optional<std::vector<observability::SearchEvent>> SearchMonitorSnapshot() override {
    return std::nullopt;
  }
  void ClearSearchMonitor() override {}
  // Uses the noNetwork overload without arguments, so the report stays empty and does not repeat
  // the query, unlike in the fresh, more and newest searches below.
  core::InteractiveSearchOutcome SearchNowWithUpdates(
      const Context&, std::string_view, const core::InteractiveSearchUpdate&) override {
    return {.report = {}, .error = noNetwork()};
  }
  // No catalog, nothing owned, nothing queued.
  Result<std::vector<core::InteractiveSearchResult>> KnownContentBySHA1(std::string_view) override {
    return std::vector<core::InteractiveSearchResult>{};
  }
  // The map stays empty whatever is asked: an ID that is not owned is absent, not present with
  // false, so callers must read a missing key as not owned.
  Result<std::map<std::string, bool>> CheckContentOwnership(std::span<const std::string>) override {
    return std::map<std::string, bool>{};
  }
  // Operations that name a download fail from here on, while clearing a list, or removing
  // completed uploads, succeeds with a count of 0.
  Result<> RememberInteractiveDownload(const downloads::Job&) override { return Fail(noNetwork()); }
  Result<int> QueueInteractiveDownload(const downloads::Job&) override { return Fail(noNetwork()); }
  Result<int> QueueContent(std::string_view) override { return Fail(noNetwork()); }
  Result<> CancelContent(std::string_view) override { return Fail(noNetwork()); }
  Result<> PauseContent(std::string_view) override { return Fail(noNetwork()); }
  Result<int> ResumeContent(std::string_view) override { return Fail(noNetwork()); }
  Result<> RemoveCompletedDownload(std::string_view) override { return Fail(noNetwork()); }
  Result<int> ClearCompletedDownloads() override { return 0; }
  Result<std::size_t> RemoveCompletedUploads(std::span<const std::uint64_t>) override {
    return std::size_t{0};
  }
  Result<std::size_t> ClearCompletedUploads() override { return std::size_t{0}; }
  Result<downloads::Detail> DownloadDetail(std::string_view) override { return Fail(noNetwork()); }
  // The reference points into this object, so a reader of the queue must be done with it before
  // the core is destroyed.
  BoundedQueue<downloads::Event>& DownloadEvents() override { return events_; }
  core::InteractiveSearchOutcome SearchFreshWithUpdates(
      const Context&, std::string_view query, const core::InteractiveSearchUpdate&) override {
    return noNetwork(query);
  }
  core::InteractiveSearchOutcome SearchMoreWithUpdates(
      const Context&, std::string_view query, const core::InteractiveSearchUpdate&) override {
    return noNetwork(query);
  }
  // This search takes no query, so the report carries a fixed text in its place.
  core::InteractiveSearchOutcome SearchNewestWithUpdates(
      const Context&, const core::InteractiveSearchUpdate&) override {
    return noNetwork("WhatIsNewXOXO");
  }

 private:
  // Builds a complete outcome that repeats the query, copied because the caller's view may not
  // outlive the call. The overload without arguments gives just an Error, for methods returning a
  // Result.
  static core::InteractiveSearchOutcome noNetwork(std::string_view query) {
    core::InteractiveSearchOutcome out;
    out.report.Query = std::string(query);
    out.error = Error("search unavailable: the core runs without its network components");
    return out;
  }

  Logger logger_;
  core::Config config_;
  storage::StatusStore status_;
  BoundedQueue<downloads::Event> events_{downloads::kEventQueueCapacity};  // never fed

  static Error noNetwork() { return Error("this build of the program has no network components"); }
};

}  // namespace

// Prepare must succeed before the object exists, since Run writes into the data directory. On
// failure no core is built and the caller gets Prepare's error. The configuration is copied, so
// the caller's may go away afterwards.
Result<std::unique_ptr<Core>> NewStandInCore(Logger logger, const core::Config& config) {
  if (auto prepared = config.Prepare(); !prepared) return Fail(prepared.error());
  return std::make_unique<StandInCore>(std::move(logger), config);
}

}  // namespace marlix::app
