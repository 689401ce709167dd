// The application object the window shell binds to the page: it refuses to run beside a
// live core, loads the GUI settings, builds the core from them, starts the core and its own
// threads when the window starts and stops them, within fixed time limits, when the window
// closes. It answers the page's operations.
//
// Thread-safety: the shell calls the hooks and the operations on threads of its own, many
// operations at once. The application's state lives in three parts (app/detail/), each with
// its own lock: lifecycle_ (the core's state and error, its context and cancel, the start
// time, the shell's services, the run's result), settings_ (the GUI settings record, and its
// setters' lock, which runs the settings operations one at a time) and page_ (the page's
// view and the first-run offer). A part's record lock is held only to copy or store its
// fields: never across a core call, a file write or a wait. The setters' lock is the
// exception: a settings operation holds it across its core calls and its file write, and
// takes only the record's lock inside it. An answer that must see several parts at the same
// moment (the status: lifecycle, settings and view; the network activity: settings and view)
// reads them nested, in this lock order:
//
//   settings' setters  before  lifecycle  before  settings' record  before  page
//
// status_mu_ guards the status poll's revision and last answer, resolver_mu_ the resolver's
// wake-ups, and workspace_ has its own lock; each of these is taken with no part's lock
// held, and no part's lock is taken under one of them. requeue_mu_ is taken with no lock
// held, before the core's, the wanted store's and resolver_mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/detail/core_lifecycle.h"
#include "app/detail/page_state.h"
#include "app/detail/settings_store.h"
#include "app/direct_origin.h"
#include "app/download_actions.h"
#include "app/gui_settings.h"
#include "app/search_tasks.h"
#include "app/search_workspace.h"
#include "app/sound_player.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/instance_lock.h"
#include "base/io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "core/desktop_port.h"
#include "quarantine/record.h"
#include "shell/bound_object.h"
#include "updatecheck/updatecheck.h"

namespace marlix::downloads {
class WantedList;
struct WantedSHA;
struct Event;
struct Job;
}  // namespace marlix::downloads

namespace marlix::protection {
struct ObservedOriginDiagnostic;
}

namespace marlix::sharing {
struct FolderPage;
}  // namespace marlix::sharing

namespace marlix::app {

struct GUIStatus;                                 // app/status.h
struct GUIStatusDelta;                            // app/status_delta.h
struct GUINetworkActivity;                        // app/network_activity.h
using GUISharedFolderPage = sharing::FolderPage;  // app/status.h

// The core's states, kCore* (app/detail/core_lifecycle.h).

// The lock file that keeps a second program off the same data folder.
inline constexpr std::string_view kInstanceLockFile = kInstanceLockFileName;
inline constexpr std::string_view kShortcutMarkerFile = "first-run-shortcuts.done";

// How long shutdown waits beyond the core's own shutdown timeout, and for the bridge's
// threads after the core has stopped.
inline constexpr Duration kCoreStopGrace = std::chrono::seconds(2);
inline constexpr Duration kThreadStopWait = std::chrono::seconds(3);

// Wake-ups of the wanted-SHA-1 resolver that may wait; more are dropped.
inline constexpr std::size_t kWantedWakeCapacity = 256;
// The resolver's pass interval, the longest one URN search may take, and how long after the
// start of an attempt a wish is due again.
inline constexpr Duration kWantedResolverTick = std::chrono::seconds(15);
inline constexpr Duration kWantedSearchLimit = std::chrono::seconds(35);
inline constexpr Duration kWantedRetryDelay = std::chrono::minutes(5);
// Longest search query after normalisation, in bytes.
inline constexpr std::size_t kMaxDesktopQueryBytes = 512;

struct DesktopAppOptions {
  std::filesystem::path root{};         // the data root, absolute
  core::DesktopCoreFactory new_core{};  // required
  const Clock* clock = nullptr;         // the system clock when unset; must outlive the app
  // The program's icon (PNG) for the shortcuts; none when empty.
  ByteView icon{};
  // Where the first-run shortcuts go: the user's desktop and application menu folders
  // ($HOME/Desktop and $XDG_DATA_HOME/applications, or $HOME/.local/share/applications,
  // when empty).
  std::filesystem::path desktop_dir{};
  std::filesystem::path applications_dir{};
  // The daily update check's endpoint and product site; no check runs when unset (the
  // program sets the defaults of updatecheck).
  std::optional<updatecheck::CheckerOptions> update_check{};
  // Tests only: replaces the core configuration's shutdown timeout.
  std::optional<Duration> shutdown_timeout{};
  // Where the download-complete chime plays; the system's sound tool when unset.
  std::shared_ptr<SoundOutput> sound_output{};
};

class DesktopApp final : public shell::BoundObject {
 public:
  // Builds the object for the data root, in this order: the lock file (another holder:
  // "another Marlix core appears to be running (PID <pid>); close it before starting the
  // GUI", with ErrInstanceLockHeld as its cause), the same refusal when runtime-status.json
  // says "running" with the positive ID of a process that still exists (not this one) and an
  // update within 15 s of now, the log (so that a state file set aside on the way is on
  // record), the settings (fresh-install values when the file is missing), the core (which
  // opens the wanted-SHA-1 store first, with the files of every cancelled wish removed), its
  // bandwidth limits and search monitor. Nothing is started.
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
  // time-out), and after that while workers of the run outlive it (its own shut-down timed
  // out): then the process must end without destroying the core.
  bool CoreRunning() const;
  // The core's logger (the program's log).
  const Logger& logger() const { return logger_; }
  // The telemetry of the page operations that move the most data. Off until a diagnostics
  // request (or a test) starts it.
  observability::GUITransportTelemetry& TransportTelemetry() { return *transport_telemetry_; }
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

  // The status poll and the network activity (desktop_status.cpp).
  // The view the page shows (trimmed, any case), which decides the costly lists the status
  // gathers; "unknown GUI view \"<view>\"" for another name, and the view stays.
  Result<> SetActiveView(std::string_view view);
  // The whole status; the poll's revision and last answer are not touched.
  std::shared_ptr<const GUIStatus> GetStatus();
  // The status as a delta: revision one above the last one handed out, carrying only what
  // changed when `since` is the last revision handed out (to any caller), else everything.
  GUIStatusDelta GetStatusDelta(std::uint64_t since);
  // Traffic counters, GUESS statistics, the census and, in the view "network-diagnostics"
  // with expert mode and the monitor on, the monitored searches.
  GUINetworkActivity GetNetworkActivity();
  void ClearSearchMonitor();

  // Downloads (desktop_downloads.cpp). CheckContentOwnership, QueueDownload, CancelDownload,
  // PauseDownload, ResumeDownload and RemoveAllIncompleteDownloads need the running core
  // ("core is <state>"); the core's refusals come back unchanged.
  Result<std::map<std::string, bool>> CheckContentOwnership(const std::vector<std::string>& ids);
  // A shown result ("marlix-result:" and its JSON) or a content ID. A shown result none of
  // whose sources can be used goes to the wanted list instead: {0, finding_sources}.
  Result<QueueAction> QueueDownload(std::string_view input);
  // The download's detail as JSON.
  Result<shell::JsonText> GetDownloadDetails(std::string_view content_id);
  // Also cancels the wish of the content's SHA-1, so that no failure brings it back.
  Result<> CancelDownload(std::string_view content_id);
  Result<> PauseDownload(std::string_view content_id);
  Result<QueueAction> ResumeDownload(std::string_view content_id);
  Result<> RemoveCompletedDownload(std::string_view history_id);
  // A completed download's file, named by its history ID, opened with the user's program for
  // its type, or its folder shown in the file manager. The page names no path: only a file
  // the core's history lists is reached ("no completed download \"<id>\"" for any other ID, an
  // incomplete download's among them), and only while it is still there ("<path>: the file is
  // no longer there"); the desktop's own refusals come back unchanged.
  Result<> OpenCompletedDownload(std::string_view history_id) const;
  Result<> ShowCompletedDownloadInFolder(std::string_view history_id) const;
  Result<int> ClearCompletedDownloads();
  Result<std::size_t> RemoveCompletedUploads(const std::vector<std::uint64_t>& ids);
  Result<std::size_t> ClearCompletedUploads();
  // Cancels every download in the queue, then every wish; the number cancelled, or the
  // failures ("<id>: <cause>", one per line).
  Result<int> RemoveAllIncompleteDownloads();

  // Wanted SHA-1s (desktop_wanted.cpp): a SHA-1, "urn:sha1:" URN or magnet link the user
  // asks for is queued when the catalog knows exactly one downloadable file of it, else
  // wished for and searched by the resolver until a source turns up.
  Result<WantedAction> RequestSHA1Download(std::string_view input);
  // "magnet:?xt=urn:sha1:" and the normalised SHA-1; the name and size are not written.
  Result<std::string> BuildMagnet(std::string_view sha1, std::string_view name,
                                  std::int64_t size) const;
  // Drops the wish and marks the SHA-1 cancelled, cancels its downloads, and without any
  // removes its leftover part and state files.
  Result<> CancelWantedSHA1(std::string_view sha1);
  // Search tasks: the page's searches, each on a thread of its own (app/search_tasks.h). A
  // start needs the running core; the polls hold the call until the task changed or the
  // maximum wait passed (the shown tab's pacing for GetSearch and GetSearchDelta, the
  // background's for the others; no pacing before the window started).
  Result<GUISearchStart> StartSearch(std::string_view query);
  Result<GUISearchStart> StartSearchMore(std::string_view query);
  Result<GUISearchStart> StartNewestSearch();
  Result<GUISearchState> GetSearch(std::string_view search_id);
  Result<GUISearchState> GetSearchBackground(std::string_view search_id);
  Result<GUISearchState> GetSearchDelta(std::string_view search_id, std::uint64_t since);
  Result<GUISearchState> GetSearchBackgroundDelta(std::string_view search_id, std::uint64_t since);
  Result<> CloseSearch(std::string_view search_id);
  // A search without a task: runs to its end and answers its final report.
  Result<GUISearchReport> Search(std::string_view query);
  // Settings operations (desktop_settings.cpp). Each checks its arguments (the first failed
  // check's message, nothing changed), then applies and stores the record in the order its
  // setting needs: the file only; the file first and then the core; or the core first, undone
  // when the save fails. Answers the record as stored. Setters run one at a time, so one
  // setter's failed save never undoes another's change.
  Result<GUISettings> SetSearchBatchSize(std::int64_t n);
  Result<GUISettings> SetSearchMonitorEnabled(bool on);
  Result<GUISettings> SetExpertMode(bool on);
  Result<GUISettings> SetDownloadCompleteSoundEnabled(bool on);
  Result<GUISettings> SetAppearanceTheme(std::string_view theme);
  Result<GUISettings> SetTableColumnWidths(std::string_view table,
                                           const std::map<std::string, std::int64_t>& widths);
  Result<GUISettings> ResetTableColumnWidths();
  Result<GUISettings> SetTransferLimits(std::int64_t max_downloads, std::int64_t max_uploads);
  Result<GUISettings> SetBandwidthLimits(std::int64_t download_kib, std::int64_t upload_kib);
  // The listening port, UPnP and the network mode take effect at the next start; the role
  // at once.
  Result<GUISettings> SetNetworkRoleSettings(std::string_view mode, std::int64_t listen_port,
                                             bool upnp, std::string_view network_mode);
  Result<GUISettings> SetHiddenExtensions(const std::vector<std::string>& extensions);
  Result<GUISettings> ResetHiddenExtensions();
  // Asks the window's folder picker for a folder to share; a cancelled picker changes nothing.
  Result<GUISettings> ChooseSharedFolder();
  // Shares a folder given by its path, for a page without a window (no picker). The path is
  // checked by the picker result's own rules: absolute, an existing folder; no "~", no
  // relative path.
  Result<GUISettings> AddSharedFolder(std::string_view path);
  Result<GUISettings> RemoveSharedFolder(std::string_view path);
  // The connection target of the node's current role.
  Result<> SetPeerTarget(std::int64_t n);

  // Priorities, sharing and peer actions; the core's errors unchanged.
  Result<std::string> SetDownloadPriority(std::string_view content_id, std::string_view priority);
  Result<std::string> SetUploadPriority(std::string_view sha1, std::int64_t size,
                                        std::string_view priority);
  // One page of the files under a shared folder, offset and limit bounded by the sharing
  // engine; a folder not shared, or no sharing engine, gives an empty page.
  GUISharedFolderPage GetSharedFolderFiles(std::string_view folder, std::int64_t offset,
                                           std::int64_t limit);
  Result<> RescanSharedFiles();
  Result<SharedIdentity> SetMarlixNickname(std::string_view nickname);
  Result<std::string> AddManualUltrapeer(std::string_view endpoint);
  Result<> DisconnectPeer(std::string_view role, std::string_view address);

  // Protection against flooding neighbours (desktop_protection.cpp).
  // Bans the origin from `request` when the evidence passes, in this order, the gates of
  // the node's own detector: hop 0, a usable IP (and an endpoint of the same IP), a live
  // tracked connection from it, the minimum observation, consistent counters and one of the
  // trigger lines; then closes its connections. Not offered to the page: a caller that can
  // supply evidence must not be able to ban at will, so only C++ callers reach it.
  Result<quarantine::Record> ApplyDirectOriginQuarantine(
      const DirectOriginQuarantineRequest& request);
  // The bans in force (latest end first), at most kDirectOriginListCap; empty unless the
  // page shows the stats or the network diagnostics.
  Result<std::vector<quarantine::Record>> ListActiveDirectOriginQuarantines();
  // The watched origins at 40 % risk or more, at most kDirectOriginListCap.
  std::vector<protection::ObservedOriginDiagnostic> ListObservedDirectOriginIPs();

 private:
  explicit DesktopApp(DesktopAppOptions options);

  // "core is <state>" unless the core is running: the guard of operations that need it.
  Result<> requireRunningCore() const;
  void runCore(Context ctx);
  void closeLogOnce();
  Result<> createShortcuts(bool desktop, bool start_menu) const;
  // The page's operations by family, each registered in the file of the methods it calls, in
  // the order Operations offers them.
  void appendLifecycleOperations(std::vector<shell::Operation>& ops);
  void appendStatusOperations(std::vector<shell::Operation>& ops);
  void appendDownloadOperations(std::vector<shell::Operation>& ops);
  void appendWantedOperations(std::vector<shell::Operation>& ops);
  void appendSearchOperations(std::vector<shell::Operation>& ops);
  void appendSettingsOperations(std::vector<shell::Operation>& ops);
  void appendProtectionOperations(std::vector<shell::Operation>& ops);
  // The status poll's JSON, its writer sized from the last answer of the same kind.
  Result<shell::JsonText> writeStatusDelta(const GUIStatusDelta& delta);

  // Download helpers (desktop_downloads.cpp).
  // The file of the completed download `history_id` and the desktop to open it on.
  struct CompletedFileTarget {
    std::string path;
    std::shared_ptr<shell::Desktop> desktop;
  };
  Result<CompletedFileTarget> completedFileTarget(std::string_view history_id) const;
  Result<QueueAction> queueVisibleFindingSources(const downloads::Job& job);
  // The content ID's job from the live search results; none when no task shows it.
  Result<std::optional<downloads::Job>> liveSearchDownloadJob(std::string_view content_id);

  // The wanted resolver and the download-event follower (desktop_wanted.cpp).
  struct KnownQueueing {
    int position = 0;
    bool queued = false;
    bool ambiguous = false;  // the catalog knows the SHA-1 with several sizes
  };
  // Offers the resolver a SHA-1 to look at first, or (empty) a pass; never waits.
  void signalWanted(std::string sha1 = {});
  void runWantedResolver(const Context& ctx);
  void resolveDueWanted(const Context& ctx);
  void resolveOneWanted(const Context& ctx, const downloads::WantedSHA& entry);
  void resolveDiscoveredWanted(const Context& ctx, const std::string& sha1);
  Result<KnownQueueing> queueKnownSHA1(std::string_view sha1, std::int64_t size);
  Result<KnownQueueing> queueKnownWantedSHA1(std::string_view sha1);
  bool cancelQueuedSHA1(std::string_view sha1);
  bool queueContainsSHA(std::string_view sha1);
  void runDownloadRecovery(const Context& ctx);
  void handleDownloadEvent(const downloads::Event& event);
  // The wanted store, which the core owns.
  downloads::WantedList& wanted() const { return core_->WantedDownloads(); }
  // The running core's context; "core is <state>" otherwise.
  Result<Context> runningCoreContext() const;
  Result<GUISearchStart> startSearchTask(std::string_view text, SearchRunner runner);
  Result<GUISearchState> pollSearch(std::uint8_t route, std::string_view search_id,
                                    std::optional<std::uint64_t> since, PollPolicy policy);

  // The status for the page's view, made of the core's snapshots; shares nothing with them.
  std::shared_ptr<const GUIStatus> buildStatus();
  // The wish with a missing name or size filled from the catalog when it names exactly one
  // size (and stored so); otherwise as given.
  downloads::WantedSHA backfillWantedMetadata(downloads::WantedSHA wish);

  // Adds a folder, the picker's answer or a typed path, once it passes the folder rules; a
  // blank one changes nothing.
  Result<GUISettings> shareFolder(std::string_view folder);

  // The update check (desktop_update_check.cpp): the thread, one check, and the notice.
  void runUpdateCheckLoop(const Context& ctx);
  std::optional<updatecheck::CheckResult> performUpdateCheck(const Context& ctx);
  void maybeNotifyUpdate(const updatecheck::Release& release, bool newer);

  const DesktopAppOptions options_;
  const Clock* clock_;
  std::filesystem::path data_dir_;
  std::filesystem::path downloads_dir_;
  std::filesystem::path settings_path_;
  std::filesystem::path marker_path_;
  Duration shutdown_timeout_{};
  std::optional<InstanceLock> instance_lock_;
  std::unique_ptr<core::DesktopCore> core_;
  Logger logger_;
  std::function<Result<>()> close_log_;
  std::once_flag close_once_;

  // The parts (app/detail/); the order of their locks is stated at the top of this file.
  detail::CoreLifecycle lifecycle_;
  detail::SettingsStore settings_;
  detail::PageState page_;

  Mutex status_mu_;
  std::uint64_t status_revision_ GUARDED_BY(status_mu_) = 0;
  std::shared_ptr<const GUIStatus> status_cache_ GUARDED_BY(status_mu_);
  // The size of the last status poll's answer, whole ([1]) and delta ([0]): only a hint for the
  // next one's writer, so read and stored without a lock.
  std::atomic<std::size_t> status_answer_bytes_[2] = {};

  // The page operations' telemetry: recorded here, driven and read by the core's diagnostics
  // requests (the core holds a share, since its workers may outlive the app).
  const std::shared_ptr<observability::GUITransportTelemetry> transport_telemetry_;
  SearchWorkspace workspace_;
  // Wake-ups of the wanted-SHA-1 resolver: a SHA-1 to look at first, or empty for a pass.
  // Senders notify resolver_cv_ (under resolver_mu_) after a push.
  BoundedQueue<std::string> wanted_wake_{kWantedWakeCapacity};
  Mutex resolver_mu_;
  std::condition_variable_any resolver_cv_;
  // Held by QueueDownload and RequestSHA1Download from clearing a SHA-1's cancelled mark
  // until the file is queued or wished for, and by a "canceled" event from its look at the
  // queue and the wishes until it sets the mark: a late report of an earlier cancellation
  // then never marks a download queued again, nor ends a new wish.
  Mutex requeue_mu_;
  std::unique_ptr<SoundPlayer> sound_;
  SearchTasks searches_;
  TaskGroup core_runner_;
  // The bridge's long-lived threads (search tasks and their reaper, the wanted resolver, the
  // download-event follower, the update check), all on the core's context.
  TaskGroup threads_;
};

}  // namespace marlix::app
