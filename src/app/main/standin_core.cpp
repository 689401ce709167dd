#include "app/main/standin_core.h"

#include <unistd.h>

#include "base/clock.h"
#include "storage/status_store.h"

namespace marlix::app {
namespace {

class StandInCore final : public Core {
 public:
  StandInCore(Logger logger, const core::Config& config)
      : logger_(std::move(logger)), config_(config), status_(config.DataDir) {}

  Result<> Run(const Context& ctx) override {
    storage::RuntimeStatus s;
    s.PID = ::getpid();
    s.StartedAt = SystemClock().Now();
    s.SetShutdownTimeout(config_.ShutdownTimeout);
    s.State = storage::kStateStarting;
    if (auto w = status_.Write(s); !w) return w;
    s.State = storage::kStateRunning;
    logger_.Info("core running without its network components",
                 {{"data_dir", config_.DataDir}, {"listen_port", config_.ListenPort}});
    while (!ctx.Done()) {
      if (auto w = status_.WriteContext(ctx, s); !w && !ctx.Done())
        logger_.Warn("runtime status write failed", {{"error", w.error()}});
      (void)SleepFor(ctx, config_.StatusInterval);
    }
    s.State = storage::kStateStopped;
    if (auto w = status_.Write(s); !w) return w;
    logger_.Info("core stopped");
    return {};
  }

  Result<> SetBandwidthLimits(std::int64_t, std::int64_t) override { return {}; }
  void SetSearchMonitorEnabled(bool) override {}

 private:
  Logger logger_;
  core::Config config_;
  storage::StatusStore status_;
};

}  // namespace

Result<std::unique_ptr<Core>> NewStandInCore(Logger logger, const core::Config& config) {
  if (auto prepared = config.Prepare(); !prepared) return Fail(prepared.error());
  return std::make_unique<StandInCore>(std::move(logger), config);
}

}  // namespace marlix::app
