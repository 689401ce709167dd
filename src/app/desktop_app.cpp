/*
 * Builds, runs and stops the desktop program around one core. New claims the data folder, opens
 * the log, loads the settings and builds the core from them; Startup then launches the core and
 * its helper threads on one context; Shutdown cancels, waits for the threads and closes the log.
 * lifecycle_ holds the run state and the shell, which the status and clipboard calls read. The
 * page reaches the other methods through the closures that Operations lists.
 */
#include "app/desktop_app.h"

#include <fmt/format.h>

#include <system_error>

#include "app/data_root.h"
#include "app/detail/page_operations.h"
#include "app/detail/recorded_call.h"
#include "app/shortcuts.h"
#include "app/status.h"
#include "base/files.h"
#include "base/project_root.h"
#include "base/scope_exit.h"
#include "base/thread_name.h"
#include "observability/gui_transport_telemetry.h"
#include "shell/open_external.h"

namespace marlix::app {
namespace fs = std::filesystem;
namespace obs = observability;
namespace {

// A status file updated this close to now, either way, belongs to a live core.
constexpr Duration kLiveCoreWindow = std::chrono::seconds(15);

constexpr std::string_view kSeedFileName = "bootstrap-peers.txt";
constexpr std::string_view kShortcutIconFile = "marlix-logo.png";
constexpr std::int64_t kDesktopLeafSlots = 100;
constexpr std::int64_t kDesktopSearchMaxGroups = 5000;

Error anotherCore(std::int64_t pid) {
  return Error(fmt::format(
      "another Marlix core appears to be running (PID {}); close it before starting the GUI", pid));
}

// Another program on this data folder: the lock first (no race between two starting
// programs), then the status file of a core that does not take the lock.
Result<InstanceLock> ensureNoRecentCore(const fs::path& data_dir, const Clock& clock) {
  const fs::path lock_path = data_dir / kInstanceLockFile;
  auto lock = InstanceLock::Acquire(lock_path);
  if (!lock) {
    // The lock's error stays the cause: a second start tells it apart and asks the holder to
    // come forward.
    if (lock.error().Is(ErrInstanceLockHeld()))
      return Fail(Error::WithCause(anotherCore(InstanceLockHolder(lock_path)).message(),
                                   ErrInstanceLockHeld()));
    return Fail(lock.error());
  }
  // This test runs with the lock already held, so two programs that both take the lock cannot pass
  // it together. A PID of zero or less counts as no live core.
  if (const std::int64_t pid = core::RunningCorePID(data_dir, clock, kLiveCoreWindow); pid > 0)
    return Fail(anotherCore(pid));
  // The move hands the held lock to the caller, who keeps the folder claimed for as long as it
  // keeps the lock.
  return std::move(*lock);
}

// Whether `path` exists; a failure other than its absence is the error.
Result<bool> exists(const fs::path& path, std::string_view what) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  // A missing file also sets `ec`, which is why that one code is let through.
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(what, Error::FromErrno(fmt::format("stat {}", path.string()), ec.value()));
  return fs::exists(st);
}

// Starts from the core's defaults and overrides what the desktop program decides: folders below
// the root, the user's settings and fixed desktop limits. Fields not named here keep their
// default.
core::Config coreConfig(const fs::path& root, const GUISettings& s) {
  core::Config c = core::DefaultConfig();
  c.DataDir = (root / kDataFolder).string();
  c.DownloadsDir = (root / kDownloadsFolder).string();
  c.LogDir = (root / kLogsFolder).string();
  c.PeerFile = (root / kDataFolder / kSeedFileName).string();
  // The mode string becomes two flags: "auto" sets AutoRole alone, "ultrapeer" sets UltrapeerMode
  // alone, and any other text leaves both false. PeerTarget below reads UltrapeerMode, so it has
  // to be set after it: with peer_target 4 and ultrapeer_target 30, "ultrapeer" gives 30 and
  // "auto" gives 4.
  c.AutoRole = s.peer_mode == "auto";
  c.UltrapeerMode = s.peer_mode == "ultrapeer";
  c.AutoUltrapeerTarget = s.ultrapeer_target;
  c.PeerTarget = c.UltrapeerMode ? s.ultrapeer_target : s.peer_target;
  c.ListenPort = s.listen_port;
  c.UPnPEnabled = s.upnp_enabled;
  c.NetworkMode = s.network_mode;
  c.SharedFolders = s.shared_folders;
  c.MaxConcurrentDownloads = s.max_concurrent_downloads;
  c.MaxConcurrentUploads = s.max_concurrent_uploads;
  c.LeafSlots = kDesktopLeafSlots;
  c.SearchMaxGroups = kDesktopSearchMaxGroups;
  // The run length and the job lists are emptied whatever the defaults hold, so the core starts
  // with no query, download, probe or cancellation from its configuration.
  c.RunFor = Duration{};
  c.SearchQuery.clear();
  c.SoakQueries.clear();
  c.DownloadContentIDs.clear();
  c.ProbeContentIDs.clear();
  c.CancelDownloadIDs.clear();
  return c;
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// clock_ and data_dir_ feed later members, so their declarations must stay ahead of those. A clock
// passed in the options is kept by pointer and must outlive the app. The search callback captures
// `this`, so the object must stay at one address, which the unique_ptr from New provides.
DesktopApp::DesktopApp(DesktopAppOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &SystemClock()),
      data_dir_(options_.root / kDataFolder),
      downloads_dir_(options_.root / kDownloadsFolder),
      settings_path_(data_dir_ / kSettingsFileName),
      marker_path_(data_dir_ / kShortcutMarkerFile),
      lifecycle_(*clock_),
      settings_(settings_path_),
      transport_telemetry_(std::make_shared<observability::GUITransportTelemetry>()),
      workspace_(data_dir_ / kWorkspaceFileName, *clock_),
      sound_(std::make_unique<SoundPlayer>(
          options_.sound_output ? options_.sound_output : SystemSoundOutput(),
          DownloadCompleteClip())),
      searches_({.clock = clock_, .threads = &threads_, .offer_sha1 = [this](std::string sha1) {
                   signalWanted(std::move(sha1));
                 }}) {}

// The thread bodies use this object, so both waits must end before any member is destroyed.
// Nothing here cancels them: an app that was started needs Shutdown first.
DesktopApp::~DesktopApp() {
  core_runner_.Wait();
  threads_.Wait();
}

Result<std::unique_ptr<DesktopApp>> DesktopApp::New(DesktopAppOptions options) {
  if (!options.new_core) return Fail("no core factory");
  std::unique_ptr<DesktopApp> app(new DesktopApp(std::move(options)));
  const Clock& clock = *app->clock_;
  const fs::path& root = app->options_.root;

  // The lock file lies in this folder, so the folder has to exist before the lock can be taken.
  if (auto made = EnsureDir(app->data_dir_); !made) return Fail("create data folder", made.error());
  auto lock = ensureNoRecentCore(app->data_dir_, clock);
  if (!lock) return Fail(lock.error());
  // The app owns the lock from here on, before any state file is loaded. When a later step fails,
  // the lock goes away with the app.
  app->instance_lock_ = std::move(*lock);

  // The log comes first, so that a state file set aside on the way is on record.
  auto log = NewLogger((root / kLogsFolder).string(), clock);
  if (!log) return Fail(log.error());
  app->logger_ = log->logger;
  app->close_log_ = log->close;
  app->workspace_.SetLogger(app->logger_);
  bool made = false;
  // Closes the log on each failing return below. It is declared after `app` and therefore runs
  // first, while the app still exists; `made` turns true only after the last step that can fail.
  ScopeExit close_unless_made([&] {
    if (!made) app->closeLogOnce();
  });

  // Both files are looked up before the settings are loaded, so the answers describe the folder as
  // it was found. They are used twice: for Load, and for the shortcut prompt at the end.
  auto settings_exist = exists(app->settings_path_, "stat GUI settings");
  if (!settings_exist) return Fail(settings_exist.error());
  auto marker_exists = exists(app->marker_path_, "stat first-run shortcuts marker");
  if (!marker_exists) return Fail(marker_exists.error());
  auto settings = app->settings_.Load(app->logger_, clock, !*settings_exist);
  if (!settings) return Fail(settings.error());

  core::Config config = coreConfig(root, *settings);
  if (app->options_.shutdown_timeout) config.ShutdownTimeout = *app->options_.shutdown_timeout;
  auto core = app->options_.new_core(app->logger_, config, app->transport_telemetry_);
  if (!core) return Fail(core.error());
  app->core_ = std::move(*core);
  // coreConfig carries no bandwidth limits, so they are set on the finished core. A refusal fails
  // the whole construction, so the app does not run with limits other than the saved ones.
  if (auto limited = app->core_->SetBandwidthLimits(settings->download_speed_limit_kib,
                                                    settings->upload_speed_limit_kib);
      !limited) {
    return Fail("apply transfer bandwidth limits", limited.error());
  }
  // The monitor needs both settings: a saved search_monitor_enabled has no effect while expert
  // mode is off.
  app->core_->SetSearchMonitorEnabled(settings->expert_mode && settings->search_monitor_enabled);
  made = true;

  // Taken from the final configuration, after any override, so that Shutdown bases its wait on the
  // same timeout the core was given.
  app->shutdown_timeout_ = config.ShutdownTimeout;
  // The prompt is for a fresh folder only. With settings present but no marker, as for a user who
  // has run the program before, it stays off.
  app->page_.SetShortcutPromptPending(!*settings_exist && !*marker_exists);
  return app;
}

void DesktopApp::Startup(const shell::ShellContext& shell) {
  const std::optional<Context> started = lifecycle_.Start(shell);
  // Without a context the lifecycle did not accept the start, and no thread may be launched.
  if (!started) return;
  const Context ctx = *started;
  // Each thread captures its own copy of the context, as the local one ends with this call. The
  // core gets a runner apart from the helpers, so the two can be waited for separately. Only a
  // core that cannot start marks the program as failed; a missing helper is logged and the rest
  // carries on.
  if (!core_runner_.Go([this, ctx] {
        SetCurrentThreadName("core");
        runCore(ctx);
      }))
    lifecycle_.SetFailed("start core runner: no thread");
  if (!threads_.Go([this, ctx] {
        SetCurrentThreadName("wanted");
        runWantedResolver(ctx);
      }))
    logger_.Error("wanted SHA-1 resolver could not start");
  if (!threads_.Go([this, ctx] {
        SetCurrentThreadName("dl-events");
        runDownloadRecovery(ctx);
      }))
    logger_.Error("download event follower could not start");
  if (!searches_.StartReaper(ctx)) logger_.Warn("search task reaper not started: no thread");
  if (options_.update_check && !threads_.Go([this, ctx] {
        SetCurrentThreadName("update-check");
        runUpdateCheckLoop(ctx);
      }))
    logger_.Warn("update check not started: no thread");
}

// Run occupies this thread until the core ends. Its result goes to the lifecycle, from which
// Shutdown picks it up through WaitDone.
void DesktopApp::runCore(Context ctx) { lifecycle_.Finish(core_->Run(ctx)); }

// The order matters: cancel first, or the core would have no reason to end; then wait for the
// core, then for the helpers, and close the log last because they may write to it until they stop.
void DesktopApp::Shutdown(const shell::ShellContext&) {
  const Duration timeout = shutdown_timeout_;
  if (const std::optional<CancelFunc> cancel = lifecycle_.Cancel()) (*cancel)();
  // The wait exceeds the core's own timeout by kCoreStopGrace, so a core that uses its full
  // timeout is not reported as stuck.
  const std::optional<Result<>> done = lifecycle_.WaitDone(timeout + kCoreStopGrace);
  if (!done) {
    lifecycle_.SetFailed("core shutdown timeout");
    logger_.Error("core did not stop in time", {{"timeout", timeout + kCoreStopGrace}});
    // The log stays open on this path, as the core may still be writing to it.
    return;
  }
  // The core did stop here, but its run ended with an error, which becomes the visible state.
  if (!*done) lifecycle_.SetFailed(done->error().message());
  if (!threads_.WaitFor(kThreadStopWait))
    logger_.Warn("desktop threads still running after shutdown", {{"wait", kThreadStopWait}});
  closeLogOnce();
}

void DesktopApp::closeLogOnce() {
  // Both the guard in New and Shutdown come here; call_once keeps the log from being closed twice.
  // A failure to close is dropped, since there is no log left to report it to.
  std::call_once(close_once_, [this] {
    if (close_log_) (void)close_log_();
  });
}

DesktopApp::CoreStatus DesktopApp::Status() const {
  detail::CoreLifecycle::Fields f = lifecycle_.Get();
  return {std::move(f.state), std::move(f.error)};
}

// A finished run does not settle the answer: the core counts as running while it still has active
// workers. core_ is asked only after a start, once the run is done.
bool DesktopApp::CoreRunning() const {
  if (!lifecycle_.Started()) return false;
  if (!lifecycle_.Done()) return true;
  return core_->ActiveWorkers() > 0;
}

GUISettings DesktopApp::Settings() const { return settings_.Get(); }

Result<> DesktopApp::requireRunningCore() const {
  if (auto ctx = runningCoreContext(); !ctx) return Fail(ctx.error());
  return {};
}

Result<Context> DesktopApp::runningCoreContext() const { return lifecycle_.RunningContext(); }

Result<bool> DesktopApp::GetFirstRunShortcutPrompt() const { return page_.ShortcutPromptPending(); }

Result<> DesktopApp::CompleteFirstRunShortcuts(bool desktop, bool start_menu) {
  // A repeated call, or one when no prompt was due, succeeds without touching any file.
  if (!page_.ShortcutPromptPending()) return {};
  // With both choices false nothing is created, yet the marker is still written, so declining also
  // settles the question for later starts.
  if (desktop || start_menu) {
    if (auto made = createShortcuts(desktop, start_menu); !made) return made;
  }
  if (auto made = EnsureDir(marker_path_.parent_path()); !made)
    return Fail("create first-run marker directory", made.error());
  AtomicWriteOptions marker;
  marker.mode = static_cast<fs::perms>(0600);
  if (auto written =
          WriteFileAtomic(marker_path_, AsBytes(std::string_view("completed\n")), marker);
      !written)
    return Fail("write first-run shortcuts marker", written.error());
  // The flag falls last. If the shortcuts or the marker fail, the prompt stays pending and the
  // page can try again, which may create the shortcuts a second time.
  page_.SetShortcutPromptPending(false);
  return {};
}

Result<> DesktopApp::createShortcuts(bool desktop, bool start_menu) const {
  ShortcutPlan plan = UserShortcutFolders();
  // A folder given in the options replaces the user's own one by one, so either can be redirected
  // alone.
  if (!options_.desktop_dir.empty()) plan.desktop_dir = options_.desktop_dir;
  if (!options_.applications_dir.empty()) plan.applications_dir = options_.applications_dir;
  std::error_code ec;
  // On Linux this link names the running executable itself, whatever the command line or working
  // folder was.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("locate Marlix executable", Error::FromErrno(ec.value()));
  plan.program = CleanPath(exe);
  if (!options_.icon.empty()) {
    // A shortcut refers to its icon by path, so the bytes held in memory are first written to a
    // file. Without icon bytes plan.icon is left as UserShortcutFolders set it.
    plan.icon = data_dir_ / kShortcutIconFile;
    AtomicWriteOptions icon_options;
    icon_options.mode = static_cast<fs::perms>(0644);
    if (auto written = WriteFileAtomic(plan.icon, options_.icon, icon_options); !written)
      return Fail("create desktop shortcut", written.error());
  }
  if (auto made = CreateShortcuts(plan, desktop, start_menu); !made)
    return Fail("create desktop shortcut", made.error());
  return {};
}

Result<std::string> DesktopApp::GetClipboardText() const {
  // The shell arrives through Startup, so a call before that gets an error instead of reaching
  // through an empty optional.
  const std::optional<shell::ShellContext> shell = lifecycle_.Shell();
  if (!shell) return Fail("GUI clipboard context is unavailable");
  return shell->desktop->ClipboardText();
}

Result<> DesktopApp::SetClipboardText(std::string_view text) const {
  const std::optional<shell::ShellContext> shell = lifecycle_.Shell();
  if (!shell) return Fail("GUI clipboard context is unavailable");
  return shell->desktop->SetClipboardText(text);
}

Result<> DesktopApp::OpenDownloadsFolder() const {
  return shell::ExternalOpener().OpenFolder(downloads_dir_.string());
}

Result<std::string> DesktopApp::LoadSearchWorkspace() const {
  // The request size is 0 because the page sends no text; the last function measures the answer.
  return detail::RecordedCall(
      *transport_telemetry_, obs::kRouteLoadSearchWorkspace, 0,
      [this] { return workspace_.Load(); },
      [](const Result<std::string>& text) { return text->size(); });
}

Result<> DesktopApp::SaveSearchWorkspace(std::string_view text) {
  return detail::RecordedCall(
      *transport_telemetry_, obs::kRouteSaveSearchWorkspace, text.size(),
      [&] { return workspace_.Save(text); }, detail::NoAnswer);
}

Result<> DesktopApp::SaveSearchWorkspaceDelta(std::string_view text) {
  // Recorded under the same route as a full save, so the telemetry does not tell the two apart by
  // route.
  return detail::RecordedCall(
      *transport_telemetry_, obs::kRouteSaveSearchWorkspace, text.size(),
      [&] { return workspace_.SaveDelta(text); }, detail::NoAnswer);
}

std::vector<shell::Operation> DesktopApp::Operations() {
  std::vector<shell::Operation> ops;
  appendLifecycleOperations(ops);
  appendStatusOperations(ops);
  appendDownloadOperations(ops);
  appendWantedOperations(ops);
  appendSearchOperations(ops);
  appendSettingsOperations(ops);
  appendProtectionOperations(ops);
  return ops;
}

// The helpers none, one and two give the number of arguments, and kBool and kText their types,
// which must match the closure's parameters in order. The closures hold `this`, so they must not
// be called once the app is gone.
void DesktopApp::appendLifecycleOperations(std::vector<shell::Operation>& ops) {
  using namespace detail;
  using Text = const std::string&;
  // First run, clipboard and the downloads folder.
  ops.push_back(none("GetFirstRunShortcutPrompt", [this] { return GetFirstRunShortcutPrompt(); }));
  ops.push_back(two("CompleteFirstRunShortcuts", kBool, kBool, [this](bool desktop, bool menu) {
    return CompleteFirstRunShortcuts(desktop, menu);
  }));
  ops.push_back(none("GetClipboardText", [this] { return GetClipboardText(); }));
  ops.push_back(one("SetClipboardText", kText, [this](Text t) { return SetClipboardText(t); }));
  ops.push_back(none("OpenDownloadsFolder", [this] { return OpenDownloadsFolder(); }));
  // The search workspace.
  ops.push_back(none("LoadSearchWorkspace", [this] { return LoadSearchWorkspace(); }));
  ops.push_back(
      one("SaveSearchWorkspace", kText, [this](Text t) { return SaveSearchWorkspace(t); }));
  ops.push_back(one("SaveSearchWorkspaceDelta", kText,
                    [this](Text t) { return SaveSearchWorkspaceDelta(t); }));
}

}  // namespace marlix::app
