// The pieces of a run that its workers and tests reach.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/detail/timed_worker.h"
#include "shutdown/coordinator.h"

namespace marlix::core::detail {

struct AppParts;

// One worker of a run: its coordinator name and body.
struct NamedWorker {
  std::string name;
  shutdown::Worker run;
};

// Launches `named` in order, then starts `timed` on `timer`, then seals `workers`. When one
// cannot start (no thread left, a registration refused), those already running are stopped
// within `shutdown_timeout` before its error returns: they use parts that the caller is
// about to let go.
Result<> LaunchWorkers(shutdown::Coordinator& workers, const std::shared_ptr<Timer>& timer,
                       std::vector<NamedWorker> named, std::vector<TimedWorker> timed,
                       Duration shutdown_timeout);

// Assembles the status record (state, process, start time, workers running, shut-down time,
// the pool's counters, `error_text` as its last error) and writes it under `ctx`.
Result<> WriteStatusContext(AppParts& p, const Context& ctx, std::string_view state,
                            std::string_view error_text);

// How often the status writer rewrites the memory statistics and looks for a diagnostics
// request.
inline constexpr Duration kMemoryDiagnosticsInterval = std::chrono::seconds(60);
inline constexpr Duration kMemoryProfileRequestInterval = std::chrono::seconds(10);

// What a step of the status writer does: rewrite the status, look for a diagnostics
// request, rewrite the memory statistics; in that order.
struct StatusDue {
  bool status = false;
  bool request = false;
  bool memory = false;
};

// The status writer's three schedules from `start`: the status every `status_interval`,
// the request every 10 s, the memory statistics every 60 s.
class StatusSchedule {
 public:
  StatusSchedule(SteadyTime start, Duration status_interval);
  // What is due at `now`, each moved on by its period; a late step does not make up the
  // ticks it missed: a deadline already past by a whole period then follows `now`.
  StatusDue Take(SteadyTime now);
  // How long from `now` until the next deadline, never negative.
  Duration Until(SteadyTime now) const;

 private:
  Duration status_interval_;
  SteadyTime next_status_, next_request_, next_memory_;
};

// The worker "runtime-status", on the core's timer: rewrites the file as "running" every
// StatusInterval until the run ends; a write that fails while the run is live fails the
// worker ("update runtime status: <cause>") and so stops the core. Beside it, writes the
// memory statistics at once and every 60 s and answers a diagnostics request every 10 s;
// their failures are only debug records.
TimedWorker StatusWriterWorker(std::shared_ptr<AppParts> p);

// The worker "download-source-discovery" (source_discovery_host.cpp), sharing ownership
// of the parts.
NamedWorker sourceDiscoveryWorker(const std::shared_ptr<AppParts>& p);

// The unattended workers the configuration asks for, in start order (none for the desktop
// program), bound to the parts; started after the standing workers. Each shares ownership
// of the parts.
std::vector<NamedWorker> headlessWorkers(const std::shared_ptr<AppParts>& p);

}  // namespace marlix::core::detail
