// Long-lived workers of a run whose work is a short step now and then: their deadlines wait
// on the core's timer instead of each holding a sleeping thread, and a step runs on a
// thread started for it only while it runs, since a step may wait for a disk or for a lock
// that another thread holds across one. Each counts among the coordinator's workers under
// its name, so the status's worker count, the shut-down's wait and a failure's message
// ("worker <name>: <cause>") are those of a worker with a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "shutdown/coordinator.h"

namespace marlix::core::detail {

struct TimedWorker {
  std::string name;
  // The first step runs at once, each later one when the delay the one before returned has
  // passed on the timer's clock; each on a thread of its own named `name`, never two at
  // once. An error ends the worker with it; so does the coordinator's context ending.
  std::move_only_function<Result<Duration>(const Context& ctx)> step{};
  // Optional. Asked on the timer's thread when a step after the first comes due: a delay
  // puts the step off (and the question) that long, nothing runs it now. Must be quick and
  // never block.
  std::move_only_function<std::optional<Duration>()> defer{};
  // Optional. Runs once at the end, after the last step, before the worker reports it.
  std::move_only_function<void()> finish{};
};

// Registers `worker` with `workers` (Coordinator::Attach's errors) and schedules its first
// step on `timer`, which the caller keeps (the worker holds it weakly). A timer that is stopped, or
// a step thread that cannot start ("start worker <name>: <cause>"), ends the worker. When the
// coordinator's context ends, a waiting worker ends at once, on the cancelling thread (its `finish`
// too); a running step ends the worker when it returns.
Result<> StartTimedWorker(shutdown::Coordinator& workers, std::shared_ptr<Timer> timer,
                          TimedWorker worker);

}  // namespace marlix::core::detail
