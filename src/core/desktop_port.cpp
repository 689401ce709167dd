// The desktop's side of the core: its factory, the wanted store the core owns for it and
// the check for a core already running.
#include "core/desktop_port.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "core/app.h"
#include "core/detail/app_parts.h"
#include "downloads/manager.h"
#include "downloads/wanted_store.h"
#include "storage/status_store.h"

namespace marlix::core {

Result<std::unique_ptr<DesktopCore>> NewDesktopCore(
    Logger logger, const Config& config,
    std::shared_ptr<observability::GUITransportTelemetry> gui_transport) {
  auto app = NewApp(std::move(logger), config, {.gui_transport = std::move(gui_transport)});
  if (!app) return Fail(app.error());
  return std::unique_ptr<DesktopCore>(std::move(*app));
}

Result<std::unique_ptr<downloads::WantedStore>> OpenWantedDownloads(const Config& config,
                                                                    const Logger& logger,
                                                                    const Clock& clock) {
  const std::filesystem::path data(config.DataDir);
  downloads::WantedStoreOptions options;
  options.clock = &clock;
  options.logger = logger;
  auto wanted =
      downloads::OpenWantedStore((data / downloads::kWantedFileName).string(), std::move(options));
  if (!wanted) return Fail(wanted.error());
  const std::string state_dir = (data / kDownloadStateFolder).string();
  for (const auto& sha1 : (*wanted)->CanceledSnapshot()) {
    if (auto purged = downloads::DiscardSHA1Artifacts(config.DownloadsDir, state_dir, sha1);
        !purged)
      return Fail(fmt::format("purge canceled SHA-1 {} before download recovery", sha1),
                  purged.error());
  }
  return std::move(*wanted);
}

namespace {

// A core that was killed or crashed leaves "running" behind, freshly written: the process
// it names must still exist for the status to name a live core. A start right after the
// crash may even be given the dead core's process ID (a container's first process always
// is), so this process's own ID names no other core either. A process of another user
// (EPERM) still counts as live.
bool processEnded(std::int64_t pid) {
  if (pid == ::getpid()) return true;
  if (pid > std::numeric_limits<pid_t>::max()) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::int64_t RunningCorePID(const std::filesystem::path& data_dir, const Clock& clock,
                            Duration window) {
  auto status = storage::StatusStore(data_dir, clock).Read();
  if (!status || status->State != storage::kStateRunning || status->PID <= 0 ||
      status->UpdatedAt == Time{})
    return 0;
  // Compared as instants: the age of a time centuries off (a hand-edited file) does not fit
  // a Duration.
  const Time now = clock.Now();
  if (status->UpdatedAt < now - window || status->UpdatedAt > now + window) return 0;
  return processEnded(status->PID) ? 0 : status->PID;
}

downloads::WantedList& App::WantedDownloads() { return *parts_->wanted; }

Result<> App::DiscardSHA1Artifacts(std::string_view sha1) {
  const detail::AppParts& p = *parts_;
  return downloads::DiscardSHA1Artifacts(
      p.cfg.DownloadsDir, (std::filesystem::path(p.cfg.DataDir) / kDownloadStateFolder).string(),
      sha1);
}

}  // namespace marlix::core
