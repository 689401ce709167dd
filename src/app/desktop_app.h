// The application object the window shell binds to the page: it refuses to run beside a
// live core, loads the GUI settings, builds the core from them, starts the core and its own
// threads when the window starts and stops them, within fixed time limits, when the window
// closes. It answers the page's operations.
//
// Thread-safety: the shell calls the hooks and the operations on threads of its own, many
// operations at once. Locks: mu_ guards the lifecycle fields, the settings and the first-run
// offer; workspace_ has its own. No operation holds two locks at once, and mu_ is held only
// to copy or store fields: never across a core call, a file write or a wait.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core_port.h"
#include "app/gui_settings.h"
#include "app/search_workspace.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/instance_lock.h"
#include "base/io.h"
#include "base/log.h"
#include "base/task_group.h"
#include "shell/bound_object.h"

namespace marlix::downloads {
class WantedStore;
}

namespace marlix::app {

inline constexpr std::string_view kCoreStarting = "starting";
inline constexpr std::string_view kCoreRunning = "running";
inline constexpr std::string_view kCoreStopped = "stopped";
inline constexpr std::string_view kCoreFailed = "failed";

// The lock file that keeps a second program off the same data folder.
inline constexpr std::string_view kInstanceLockFile = kInstanceLockFileName;
inline constexpr std::string_view kShortcutMarkerFile = "first-run-shortcuts.done";

// How long shutdown waits beyond the core's own shutdown timeout, and for the bridge's
// threads after the core has stopped.
inline constexpr Duration kCoreStopGrace = std::chrono::seconds(2);
inline constexpr Duration kThreadStopWait = std::chrono::seconds(3);

struct DesktopAppOptions {
  std::filesystem::path root{};  // the data root, absolute
  CoreFactory new_core{};        // required
  const Clock* clock = nullptr;  // the system clock when unset; must outlive the app
  // The program's icon (PNG) for the shortcuts; none when empty.
  ByteView icon{};
  // Where the first-run shortcuts go: the user's desktop and application menu folders
  // ($HOME/Desktop and $XDG_DATA_HOME/applications, or $HOME/.local/share/applications,
  // when empty).
  std::filesystem::path desktop_dir{};
  std::filesystem::path applications_dir{};
  // Tests only: replaces the core configuration's shutdown timeout.
  std::optional<Duration> shutdown_timeout{};
};

class DesktopApp final : public shell::BoundObject {
 public:
  // Builds the object for the data root, in this order: the lock file (another holder:
  // "another Marlix core appears to be running (PID <pid>); close it before starting the
  // GUI"), the same refusal when runtime-status.json says "running" with a positive process
  // ID and an update within 15 s of now, the settings (fresh-install values when the file is
  // missing), the wanted-SHA-1 store with the files of every cancelled wish removed, the
  // log, the core, its bandwidth limits and search monitor. Nothing is started.
  static Result<std::unique_ptr<DesktopApp>> New(DesktopAppOptions options);
  // Waits for the core runner and the bridge's threads.
  ~DesktopApp();

  std::vector<shell::Operation> Operations() override;
  // Sets the state "running" and starts the core; acts once.
  void Startup(const shell::ShellContext& shell) override;
  // Cancels the core and waits for it at most its shutdown timeout plus kCoreStopGrace
  // (past that: "failed", "core shutdown timeout", and nothing more is waited for), then for
  // the bridge's threads at most kThreadStopWait, then closes the log.
  void Shutdown(const shell::ShellContext& shell) override;

  struct CoreStatus {
    std::string state;  // kCore*
    std::string error;  // why it failed; empty otherwise
  };
  CoreStatus Status() const;
  // True from Startup until the core's Run has returned (still true after a shutdown
  // time-out).
  bool CoreRunning() const;
  // The core's logger (the program's log).
  const Logger& logger() const { return logger_; }
  // The settings as last loaded or saved.
  GUISettings Settings() const;

  // Operations of the page, by family.
  Result<bool> GetFirstRunShortcutPrompt() const;
  Result<> CompleteFirstRunShortcuts(bool desktop, bool start_menu);
  Result<std::string> GetClipboardText() const;
  Result<> SetClipboardText(std::string_view text) const;
  Result<> OpenDownloadsFolder() const;
  Result<std::string> LoadSearchWorkspace() const;
  Result<> SaveSearchWorkspace(std::string_view text);
  Result<> SaveSearchWorkspaceDelta(std::string_view text);

 private:
  explicit DesktopApp(DesktopAppOptions options);

  // "core is <state>" unless the core is running: the guard of operations that need it.
  Result<> requireRunningCore() const;
  void runCore(Context ctx);
  void closeLogOnce();
  Result<> createShortcuts(bool desktop, bool start_menu) const;

  const DesktopAppOptions options_;
  const Clock* clock_;
  std::filesystem::path data_dir_;
  std::filesystem::path downloads_dir_;
  std::filesystem::path settings_path_;
  std::filesystem::path marker_path_;
  Duration shutdown_timeout_{};
  std::optional<InstanceLock> instance_lock_;
  std::unique_ptr<downloads::WantedStore> wanted_;
  std::unique_ptr<Core> core_;
  Logger logger_;
  std::function<Result<>()> close_log_;
  std::once_flag close_once_;

  mutable std::shared_mutex mu_;
  bool shortcut_prompt_pending_ = false;      // guarded by mu_
  Time started_at_{};                         // guarded by mu_
  std::string core_state_{kCoreStarting};     // guarded by mu_
  std::string core_error_;                    // guarded by mu_
  Context core_ctx_;                          // guarded by mu_
  std::optional<CancelFunc> core_cancel_;     // guarded by mu_; set once Startup has run
  std::optional<shell::ShellContext> shell_;  // guarded by mu_
  GUISettings settings_;                      // guarded by mu_

  // The core runner's result, put once.
  mutable std::mutex done_mu_;
  std::condition_variable done_cv_;
  std::optional<Result<>> core_done_;  // guarded by done_mu_

  SearchWorkspace workspace_;
  TaskGroup core_runner_;
  // The bridge's long-lived threads (search tasks, the wanted resolver, the download-event
  // follower, the update check), all on the core's context.
  TaskGroup threads_;
};

}  // namespace marlix::app
