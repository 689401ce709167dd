// What the desktop program needs of the core, and how it gets one: the program declares the
// few operations it calls and takes a factory, so the core binds to it with a thin adapter
// and tests bind a scripted core.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/config.h"

namespace marlix::app {

// Thread-safety: every method may be called from any thread, Run on a thread of its own
// while the others are called.
class Core {
 public:
  virtual ~Core() = default;

  // Runs the client until `ctx` ends (or a worker fails), keeping runtime-status.json up to
  // date: "starting", "running", then "stopped" or "failed". Returns the run's failure.
  virtual Result<> Run(const Context& ctx) = 0;
  // Transfer rate limits in KiB/s, 0 for unlimited.
  virtual Result<> SetBandwidthLimits(std::int64_t download_kib, std::int64_t upload_kib) = 0;
  virtual void SetSearchMonitorEnabled(bool enabled) = 0;
};

// Builds the core from `config` (validating it and preparing its folders), logging to
// `logger`. Its error is the program's start-up error, unchanged.
using CoreFactory =
    std::function<Result<std::unique_ptr<Core>>(Logger logger, const core::Config& config)>;

}  // namespace marlix::app
