// The run of the core: its workers under one coordinator (the ones that only wake now and
// then on the core's timer), the end of the run, the final status; and the worker that
// keeps runtime-status.json fresh meanwhile.
#include "core/detail/run.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "base/mutex.h"
#include "base/timefmt.h"
#include "core/app.h"
#include "core/detail/app_parts.h"
#include "core/detail/memory_diagnostics.h"
#include "core/detail/runtime_control.h"
#include "core/detail/timed_worker.h"

namespace marlix::core {
namespace detail {

namespace fs = std::filesystem;

namespace {

// The inbox's view of the download side: the durable catalog and the download manager.
class CatalogDownloads final : public RuntimeControlDownloads {
 public:
  CatalogDownloads(std::shared_ptr<downloads::Catalog> catalog,
                   std::shared_ptr<downloads::Manager> manager)
      : catalog_(std::move(catalog)), manager_(std::move(manager)) {}
  std::optional<downloads::Job> Lookup(const downloads::ContentID& id) override {
    return catalog_ ? catalog_->Lookup(id) : std::nullopt;
  }
  Result<int> Enqueue(const downloads::Job& job) override { return manager_->Enqueue(job); }
  bool Cancel(const downloads::ContentID& id) override { return manager_->Cancel(id); }

 private:
  const std::shared_ptr<downloads::Catalog> catalog_;
  const std::shared_ptr<downloads::Manager> manager_;
};

}  // namespace

Result<> WriteStatusContext(AppParts& p, const Context& ctx, std::string_view state,
                            std::string_view error_text) {
  storage::RuntimeStatus s;
  s.State = std::string(state);
  s.PID = static_cast<std::int64_t>(::getpid());
  s.StartedAt = p.started_at;
  {
    MutexLock lock(p.run_mu);
    s.ActiveWorkers = p.workers ? p.workers->Active() : 0;
  }
  s.SetShutdownTimeout(p.cfg.ShutdownTimeout);
  const peers::Snapshot n = p.network->Snapshot();
  s.KnownPeers = n.KnownPeers;
  s.ConnectingPeers = n.ConnectingPeers;
  s.ConnectedPeers = n.ConnectedPeers;
  s.ConnectionAttempts = n.ConnectionAttempts;
  s.SuccessfulHandshakes = n.SuccessfulHandshakes;
  s.Reconnects = n.Reconnects;
  s.BootstrapEnabled = n.BootstrapEnabled;
  s.BootstrapInFlight = n.BootstrapInFlight;
  s.BootstrapAttempts = n.BootstrapAttempts;
  s.BootstrapSuccesses = n.BootstrapSuccesses;
  s.BootstrapCandidates = n.BootstrapCandidates;
  s.LastBootstrapAt = n.LastBootstrapAt;
  s.LastBootstrapError = n.LastBootstrapError;
  s.LastError = std::string(error_text);
  return p.status->WriteContext(ctx, std::move(s));
}

StatusSchedule::StatusSchedule(SteadyTime start, Duration status_interval)
    : status_interval_(status_interval),
      next_status_(start + status_interval),
      next_request_(start + kMemoryProfileRequestInterval),
      next_memory_(start + kMemoryDiagnosticsInterval) {}

StatusDue StatusSchedule::Take(SteadyTime now) {
  // A late step does not make up the ticks it missed.
  auto take = [now](SteadyTime& next, Duration every) {
    if (now < next) return false;
    next += every;
    if (next < now) next = now + every;
    return true;
  };
  StatusDue due;
  due.status = take(next_status_, status_interval_);
  due.request = take(next_request_, kMemoryProfileRequestInterval);
  due.memory = take(next_memory_, kMemoryDiagnosticsInterval);
  return due;
}

Duration StatusSchedule::Until(SteadyTime now) const {
  const SteadyTime next = std::min({next_status_, next_request_, next_memory_});
  return std::max(Duration::zero(), Duration(next - now));
}

namespace {

// The status writer's steps: each does what its schedule says is due.
class statusSteps {
 public:
  explicit statusSteps(std::shared_ptr<AppParts> p) : p_(std::move(p)) {}

  Result<Duration> Step(const Context& ctx) {
    if (!schedule_) {
      schedule_.emplace(p_->clock.SteadyNow(), p_->cfg.StatusInterval);
      writeMemory();
      return schedule_->Until(p_->clock.SteadyNow());
    }
    const StatusDue due = schedule_->Take(p_->clock.SteadyNow());
    if (due.status) {
      if (auto r = WriteStatusContext(*p_, ctx, storage::kStateRunning, ""); !r) {
        // The end of the run is no failure: the coordinator drops an error that wraps it.
        if (ctx.Done() || r.error().Is(ErrorCode::kCanceled)) return Fail(ErrCanceled());
        return Fail("update runtime status", r.error());
      }
    }
    if (due.request) {
      if (auto r = ProcessRuntimeMemoryProfileRequest(p_->cfg.DataDir, p_->clock.Now(),
                                                      *p_->gui_transport);
          !r)
        p_->logger.Debug("runtime memory profile request unavailable", {{"error", r.error()}});
    }
    if (due.memory) writeMemory();
    return schedule_->Until(p_->clock.SteadyNow());
  }

 private:
  // Diagnostics never stop the core: their failures are only worth a debug record.
  void writeMemory() {
    if (auto r = WriteRuntimeMemoryDiagnostics(p_->cfg.DataDir, p_->clock.Now()); !r)
      p_->logger.Debug("runtime memory diagnostics unavailable", {{"error", r.error()}});
  }

  const std::shared_ptr<AppParts> p_;
  std::optional<StatusSchedule> schedule_;  // from the first step
};

}  // namespace

TimedWorker StatusWriterWorker(std::shared_ptr<AppParts> p) {
  auto steps = std::make_shared<statusSteps>(std::move(p));
  return {.name = "runtime-status",
          .step = [steps](const Context& ctx) { return steps->Step(ctx); }};
}

Result<> LaunchWorkers(shutdown::Coordinator& workers, const std::shared_ptr<Timer>& timer,
                       std::vector<NamedWorker> named, std::vector<TimedWorker> timed,
                       Duration shutdown_timeout) {
  Result<> launched;
  for (NamedWorker& w : named) {
    if (launched = workers.Launch(std::move(w.name), std::move(w.run)); !launched) break;
  }
  if (launched) {
    for (TimedWorker& w : timed) {
      if (launched = StartTimedWorker(workers, timer, std::move(w)); !launched) break;
    }
  }
  if (!launched) {
    (void)workers.Shutdown(shutdown_timeout);
    return launched;
  }
  workers.Seal();
  return {};
}

}  // namespace detail

namespace {

// The workers of every run, in start order. Each owns the parts it uses.
std::vector<detail::NamedWorker> coreWorkers(const std::shared_ptr<detail::AppParts>& p) {
  std::vector<detail::NamedWorker> w;
  w.push_back({"guess-udp", [guess = p->guess](const Context& ctx) { return guess->Run(ctx); }});
  // The pool and the server use the quarantine by reference: their workers hold it too.
  w.push_back({"peer-network", [pool = p->network, quarantine = p->quarantine](const Context& ctx) {
                 return pool->Run(ctx);
               }});
  w.push_back({"ultrapeer-listener", [server = p->ultrapeer, quarantine = p->quarantine](
                                         const Context& ctx) { return server->Run(ctx); }});
  w.push_back({"upnp-port-mapping", [nat = p->nat](const Context& ctx) { return nat->Run(ctx); }});
  w.push_back(
      {"download-manager", [dl = p->downloads](const Context& ctx) { return dl->Run(ctx); }});
  w.push_back(
      {"owned-download-index", [owned = p->owned](const Context& ctx) { return owned->Run(ctx); }});
  w.push_back(detail::sourceDiscoveryWorker(p));
  return w;
}

// The workers that only wake now and then, on the core's timer, in start order.
std::vector<detail::TimedWorker> coreTimedWorkers(const std::shared_ptr<detail::AppParts>& p) {
  std::vector<detail::TimedWorker> w;
  // The schedules reach the parts by reference: the functions' captures own them. The
  // census's crawl runs on a thread of the census state's own.
  auto census = std::make_shared<census::AutoCensusSchedule>(*p->census, p->census_pool, *p,
                                                             p->logger, p->clock);
  w.push_back({.name = "network-census-auto",
               .step = [p, census](const Context& ctx) { return census->Step(ctx); },
               .defer = [p, census] { return census->Defer(); }});
  auto role = std::make_shared<census::AutoRoleSchedule>(*p->auto_role, *p, p->clock);
  w.push_back({.name = "auto-network-role",
               .step = [p, role](const Context&) -> Result<Duration> { return role->Step(); }});
  w.push_back(detail::StatusWriterWorker(p));
  w.push_back(detail::RuntimeControlWorker(
      p->cfg.DataDir, std::make_shared<detail::CatalogDownloads>(p->catalog, p->downloads),
      p->logger, p->clock));
  return w;
}

std::vector<std::string> idTexts(const std::vector<downloads::ContentID>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const downloads::ContentID& id : ids) out.push_back(id.String());
  return out;
}

// Drops the recovered downloads the configuration names for cancellation.
void cancelRecoveredDownloads(detail::AppParts& p) {
  for (const downloads::ContentID& id : p.cfg.CancelDownloadIDs) {
    if (p.downloads->DiscardRecovered(id)) {
      p.logger.Info("paused or queued download canceled",
                    {{"content_id", id.String()}, {"sha1", id.SHA1}, {"size", id.Size}});
    } else {
      p.logger.Warn("paused or queued download not found for cancellation",
                    {{"content_id", id.String()}});
    }
  }
}

void logStarted(const detail::AppParts& p) {
  const Config& cfg = p.cfg;
  p.logger.Info("headless core started", {{"pid", static_cast<std::int64_t>(::getpid())},
                                          {"data_dir", cfg.DataDir},
                                          {"downloads_dir", cfg.DownloadsDir},
                                          {"status_file", p.status->Path().string()},
                                          {"peer_file", cfg.PeerFile},
                                          {"peer_target", p.network->Target()},
                                          {"ultrapeer_mode", p.network->IsUltrapeer()},
                                          {"auto_role", p.auto_role->IsEnabled()},
                                          {"listen_port", cfg.ListenPort},
                                          {"leaf_slots", cfg.LeafSlots},
                                          {"upnp_enabled", cfg.UPnPEnabled},
                                          {"bootstrap_enabled", cfg.BootstrapEnabled},
                                          {"udp_bootstrap_enabled", cfg.UDPBootstrapEnabled},
                                          {"udp_bootstrap_hosts", cfg.UDPBootstrapHosts.size()},
                                          {"http_bootstrap_urls", cfg.BootstrapURLs.size()},
                                          {"search_query", cfg.SearchQuery},
                                          {"search_timeout", cfg.SearchTimeout},
                                          {"search_ttl", cfg.SearchTTL},
                                          {"run_for", cfg.RunFor},
                                          {"soak_queries", cfg.SoakQueries},
                                          {"soak_search_interval", cfg.SoakSearchInterval},
                                          {"download_content_ids", idTexts(cfg.DownloadContentIDs)},
                                          {"probe_content_ids", idTexts(cfg.ProbeContentIDs)},
                                          {"cancel_downloads", idTexts(cfg.CancelDownloadIDs)},
                                          {"download_chunk_size", cfg.DownloadChunkSize},
                                          {"download_parallel", cfg.DownloadParallel}});
}

// Waits for the first of: the workers' context ending (a failure or the caller), RunFor,
// the caller's context. Returns the failed worker's error.
std::optional<Error> awaitRunEnd(const detail::AppParts& p, const Context& ctx,
                                 shutdown::Coordinator& workers) {
  const Config& cfg = p.cfg;
  const Context wctx = workers.WorkerContext();
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  if (cfg.RunFor > Duration::zero()) {
    (void)wctx.WaitUntil(cv, lock.Native(), std::chrono::steady_clock::now() + cfg.RunFor,
                         [] { return false; });
  } else {
    (void)wctx.Wait(cv, lock.Native(), [] { return false; });
  }
  lock.Unlock();
  std::optional<Error> run_error;
  if (std::optional<Error> failed = workers.TakeError()) {
    p.logger.Error("managed worker failed", {{"error", *failed}});
    run_error = std::move(failed);
  } else if (ctx.Done()) {
    p.logger.Info("shutdown requested",
                  {{"reason", ctx.Err() ? ctx.Err()->message() : std::string("context canceled")}});
  } else if (!wctx.Done()) {
    p.logger.Info("configured run duration reached", {{"run_for", cfg.RunFor}});
  }
  return run_error;
}

// Stops the uploads and the workers, flushes the sharing counters and writes the final
// status; returns every failure of the run and of the stop, joined.
Result<> stopRun(detail::AppParts& p, shutdown::Coordinator& workers,
                 std::optional<Error> run_error) {
  const Context never;
  std::vector<Error> errors;
  if (run_error) errors.push_back(*run_error);
  // A kept-alive upload connection waits far longer for its next request than the stop may
  // take: end them before the listener waits for its connections.
  if (p.sharing) p.sharing->StopUploads();
  if (auto r = workers.Shutdown(p.cfg.ShutdownTimeout); !r) errors.push_back(r.error());
  if (p.sharing) {
    if (auto r = p.sharing->FlushStats(); !r) errors.push_back(r.error());
  }
  std::optional<Error> result;
  if (!errors.empty()) result = Error::Join(errors);
  auto written =
      detail::WriteStatusContext(p, never, result ? storage::kStateFailed : storage::kStateStopped,
                                 result ? result->message() : "");
  std::vector<Error> returned;
  if (result) returned.push_back(*result);
  if (!written) returned.push_back(written.error());
  if (returned.empty()) {
    p.logger.Info("headless core stopped cleanly");
    return {};
  }
  Error out = Error::Join(returned);
  p.logger.Error("headless core stopped with error", {{"error", out}});
  return Fail(out);
}

}  // namespace

Result<> App::Run(const Context& ctx) {
  if (ran_.exchange(true)) return Fail("application can only run once");
  detail::AppParts& p = *parts_;
  const Config& cfg = p.cfg;
  const Context never;

  cancelRecoveredDownloads(p);
  if (!cfg.CancelDownloadIDs.empty() && cfg.SearchQuery.empty() && cfg.DownloadContentIDs.empty() &&
      cfg.ProbeContentIDs.empty()) {
    if (auto w = detail::WriteStatusContext(p, never, storage::kStateStopped, ""); !w) return w;
    p.logger.Info("download cancellation command completed");
    return {};
  }

  auto workers = std::make_shared<shutdown::Coordinator>(ctx);
  {
    MutexLock lock(p.run_mu);
    p.workers = workers;
  }
  if (auto w = detail::WriteStatusContext(p, never, storage::kStateStarting, ""); !w) return w;
  std::vector<detail::NamedWorker> named = coreWorkers(parts_);
  for (detail::NamedWorker& w : detail::headlessWorkers(parts_)) named.push_back(std::move(w));
  if (auto r = detail::LaunchWorkers(*workers, p.timer, std::move(named), coreTimedWorkers(parts_),
                                     cfg.ShutdownTimeout);
      !r) {
    // The status says why the core did not start, not that it is starting.
    return stopRun(p, *workers, r.error());
  }
  if (auto w = detail::WriteStatusContext(p, never, storage::kStateRunning, ""); !w) {
    (void)workers->Shutdown(cfg.ShutdownTimeout);
    return w;
  }

  logStarted(p);
  std::optional<Error> run_error = awaitRunEnd(p, ctx, *workers);
  return stopRun(p, *workers, std::move(run_error));
}

}  // namespace marlix::core
