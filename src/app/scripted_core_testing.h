// A scripted core behind the core's desktop port, for the application object's tests and the
// status poll's benchmark: it answers from a script the caller fills and records what it was
// asked. No test framework here, so a benchmark can use it too.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/gui_settings.h"
#include "app/network_activity.h"
#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/text.h"
#include "census/auto_role.h"
#include "census/state.h"
#include "core/desktop_port.h"
#include "core/interactive_snapshot.h"
#include "downloads/manager.h"
#include "downloads/wanted_store.h"
#include "protection/detector.h"
#include "sharing/identity.h"

namespace marlix::app {

// What a scripted core saw and does.
struct CoreScript {
  Mutex mu;
  std::optional<core::Config> config GUARDED_BY(mu);
  // The clock of the wanted store the scripted core opens, as the real core does; the system
  // clock when unset. Must outlive the core.
  const Clock* clock = nullptr;
  // The telemetry the app handed the core for its diagnostics requests.
  std::shared_ptr<observability::GUITransportTelemetry> gui_transport GUARDED_BY(mu);
  std::optional<std::pair<std::int64_t, std::int64_t>> limits;
  std::optional<bool> monitor;
  Result<> limits_result;
  Result<> run_result;
  bool ignore_cancel = false;  // Run returns only when released
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  std::atomic<std::int64_t> active_workers{0};  // left running after Run returned

  // Downloads and the wanted SHA-1s. By default the core behaves as a small model: the
  // catalog is `known`, the queue is snapshot.Downloads.Queue, QueueContent queues a known
  // content ID, CancelContent takes an item off the queue; the hooks replace a default.
  core::InteractiveSnapshot snapshot GUARDED_BY(mu);
  std::vector<core::InteractiveSearchResult> known GUARDED_BY(mu);
  std::optional<Error> known_error GUARDED_BY(mu);
  std::set<std::string> owned GUARDED_BY(mu);  // content IDs
  // Answers SearchNowWithUpdates; none: an empty report.
  std::function<core::InteractiveSearchOutcome(const Context&, std::string_view)> search;
  std::function<Result<int>(const downloads::Job&)> queue_interactive;
  std::function<Result<int>(std::string_view)> queue_content;
  std::function<Result<>(std::string_view)> cancel_content;
  std::optional<Result<downloads::Detail>> detail GUARDED_BY(mu);
  // Every call of the download operations, as "<operation> <argument>".
  std::vector<std::string> calls GUARDED_BY(mu);
  std::vector<downloads::Job> jobs GUARDED_BY(mu);  // queued or remembered jobs
  BoundedQueue<downloads::Event> events{downloads::kEventQueueCapacity};

  // What the status and the network activity read.
  // The options of the last status builds, oldest first: only the last kKeptSnapshotOptions
  // are kept, since a benchmark's polls build the status for as long as it runs.
  static constexpr std::size_t kKeptSnapshotOptions = 16;
  std::vector<core::InteractiveSnapshotOptions> snapshot_options GUARDED_BY(mu);
  census::NetworkEndpointEstimate estimate GUARDED_BY(mu);
  census::AutoNetworkRoleStatus auto_role GUARDED_BY(mu) =
      census::UnavailableAutoNetworkRoleStatus();
  census::NetworkCensusSnapshot census GUARDED_BY(mu) = UnavailableNetworkCensus();
  observability::Stats traffic GUARDED_BY(mu);
  std::optional<std::vector<observability::SearchEvent>> search_monitor GUARDED_BY(mu);
  int monitor_clears GUARDED_BY(mu) = 0;

  std::optional<core::Config> configSeen() {
    MutexLock lock(mu);
    return config;
  }
  std::vector<std::string> takeCalls() {
    MutexLock lock(mu);
    return std::exchange(calls, {});
  }
  std::size_t queueSize() {
    MutexLock lock(mu);
    return snapshot.Downloads.Queue.size();
  }
  // The search tasks' routes ("fresh", "more", "newest"; the newest search gets an empty
  // query): what each does; none: an empty report.
  std::function<core::InteractiveSearchOutcome(std::string_view route, const Context& ctx,
                                               std::string_view query,
                                               const core::InteractiveSearchUpdate& update)>
      task_search;
  // Live settings and peer actions: what was applied, in order ("transfer 4 8", ...), and
  // the answer of each kind (ok unless set).
  std::vector<std::string> applied GUARDED_BY(mu);
  std::map<std::string, Result<>, std::less<>> fail GUARDED_BY(mu);  // by kind
  // What SetSharedFolders does once it is applied (a real sharing engine's SetFolders, say);
  // none: nothing more.
  std::function<Result<>(std::span<const std::string>)> shared_folders;
  bool ultrapeer = false;
  std::int64_t peer_target = 3;
  quarantine::Quarantine* quarantine = nullptr;
  std::vector<protection::ObservedOriginDiagnostic> observed;
  SharedIdentity identity{"00112233445566778899AABBCCDDEEFF", "001122334455", ""};
  // The shared files by folder, in the engine's order; each page asked for is noted in
  // `applied` as "folder-page <folder> <offset> <limit>".
  std::map<std::string, std::vector<sharing::File>, std::less<>> shared_files GUARDED_BY(mu);
};

class ScriptedCore final : public core::DesktopCore {
 public:
  // The core of `config`: it owns the wanted store there as the real core does (opened, the
  // files of cancelled wishes gone, by the real core's own function).
  static Result<std::unique_ptr<core::DesktopCore>> New(std::shared_ptr<CoreScript> s,
                                                        const core::Config& config,
                                                        const Logger& logger = {}) {
    const Clock& clock = s->clock ? *s->clock : SystemClock();
    auto wanted = core::OpenWantedDownloads(config, logger, clock);
    if (!wanted) return Fail(wanted.error());
    return std::unique_ptr<core::DesktopCore>(
        new ScriptedCore(std::move(s), config, std::move(*wanted)));
  }
  Result<> Run(const Context& ctx) override {
    s_->runs++;
    if (!marlix::testing::Eventually(
            [&] { return s_->ignore_cancel ? s_->release.load() : ctx.Done(); }))
      marlix::testing::AbortOnHang("the scripted core's run");
    return s_->run_result;
  }
  std::int64_t ActiveWorkers() const override { return s_->active_workers; }
  Result<> SetBandwidthLimits(std::int64_t down, std::int64_t up) override {
    s_->limits = {down, up};
    return s_->limits_result;
  }
  void SetSearchMonitorEnabled(bool on) override { s_->monitor = on; }
  core::InteractiveSearchOutcome SearchFreshWithUpdates(
      const Context& ctx, std::string_view query,
      const core::InteractiveSearchUpdate& update) override {
    return taskSearch("fresh", ctx, query, update);
  }
  core::InteractiveSearchOutcome SearchMoreWithUpdates(
      const Context& ctx, std::string_view query,
      const core::InteractiveSearchUpdate& update) override {
    return taskSearch("more", ctx, query, update);
  }
  core::InteractiveSearchOutcome SearchNewestWithUpdates(
      const Context& ctx, const core::InteractiveSearchUpdate& update) override {
    return taskSearch("newest", ctx, "", update);
  }
  Result<> SetTransferLimits(int down, int up) override {
    return apply("transfer", fmt::format("{} {}", down, up));
  }
  Result<> SetNetworkRoleMode(std::string_view mode, int leaf, int ultra) override {
    return apply("role", fmt::format("{} {} {}", mode, leaf, ultra));
  }
  Result<> SetSharedFolders(std::span<const std::string> folders) override {
    auto r = apply("folders", fmt::format("{}", fmt::join(folders, ",")));
    if (r && s_->shared_folders) return s_->shared_folders(folders);
    return r;
  }
  Result<> SetPeerTarget(int n) override {
    auto r = apply("target", std::to_string(n));
    if (r) s_->peer_target = n;
    return r;
  }
  Result<> SetAutoRoleTargets(int leaf, int ultra) override {
    return apply("auto", fmt::format("{} {}", leaf, ultra));
  }
  bool IsUltrapeer() const override { return s_->ultrapeer; }
  std::int64_t PeerTarget() const override { return s_->peer_target; }
  Result<std::string> SetDownloadPriority(std::string_view id, std::string_view p) override {
    if (auto r = apply("download-priority", fmt::format("{} {}", id, p)); !r)
      return Fail(r.error());
    return std::string(p);
  }
  Result<std::string> SetUploadPriority(std::string_view sha1, std::int64_t size,
                                        std::string_view p) override {
    if (auto r = apply("upload-priority", fmt::format("{} {} {}", sha1, size, p)); !r)
      return Fail(r.error());
    return std::string(p);
  }
  // Pages as asked, without the engine's bounds, so a test sees what reached the core.
  sharing::FolderPage SharedFolderPage(std::string_view folder, int offset,
                                       int limit) const override {
    MutexLock lock(s_->mu);
    s_->applied.push_back(fmt::format("folder-page {} {} {}", folder, offset, limit));
    sharing::FolderPage page;
    page.Folder = std::string(folder);
    page.Offset = offset;
    page.Limit = limit;
    auto it = s_->shared_files.find(folder);
    if (it == s_->shared_files.end()) return page;
    const auto& files = it->second;
    page.Total = static_cast<int>(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      page.Bytes += files[i].Size;
      const auto at = static_cast<std::int64_t>(i);
      if (at >= offset && at < static_cast<std::int64_t>(offset) + limit)
        page.Items.push_back(files[i]);
    }
    return page;
  }
  Result<> RescanSharedFiles() override { return apply("rescan", ""); }
  Result<sharing::Identity> SetMarlixNickname(std::string_view nick) override {
    if (auto r = apply("nickname", std::string(nick)); !r) return Fail(r.error());
    return sharing::Identity{
        .Version = 1, .NodeID = s_->identity.node_id, .Nickname = std::string(nick)};
  }
  Result<std::string> AddManualUltrapeer(std::string_view endpoint) override {
    if (auto r = apply("manual", std::string(endpoint)); !r) return Fail(r.error());
    return std::string(endpoint);
  }
  Result<> DisconnectPeer(std::string_view role, std::string_view address) override {
    return apply("disconnect", fmt::format("{} {}", role, address));
  }
  quarantine::Quarantine* QuarantineRegister() const override { return s_->quarantine; }
  std::vector<protection::ObservedOriginDiagnostic> ObservedDirectOriginIPs(
      double min_risk, int limit) const override {
    std::vector<protection::ObservedOriginDiagnostic> out;
    for (const auto& o : s_->observed)
      if (o.RiskPercent >= min_risk && static_cast<int>(out.size()) < limit) out.push_back(o);
    return out;
  }

  core::InteractiveSnapshot InteractiveStatusSnapshot(
      const core::InteractiveSnapshotOptions& options) const override {
    MutexLock lock(s_->mu);
    auto& kept = s_->snapshot_options;
    if (kept.size() >= CoreScript::kKeptSnapshotOptions) kept.erase(kept.begin());
    kept.push_back(options);
    return s_->snapshot;
  }
  census::NetworkEndpointEstimate NetworkEndpointEstimate() const override {
    MutexLock lock(s_->mu);
    return s_->estimate;
  }
  census::AutoNetworkRoleStatus AutoNetworkRoleStatus() const override {
    MutexLock lock(s_->mu);
    return s_->auto_role;
  }
  census::NetworkCensusSnapshot NetworkCensusSnapshot() const override {
    MutexLock lock(s_->mu);
    return s_->census;
  }
  observability::Stats ObservabilityStats() const override {
    MutexLock lock(s_->mu);
    return s_->traffic;
  }
  guess::Stats GUESSStats() const override { return {}; }
  std::optional<std::vector<observability::SearchEvent>> SearchMonitorSnapshot() const override {
    MutexLock lock(s_->mu);
    return s_->search_monitor;
  }
  void ClearSearchMonitor() override {
    MutexLock lock(s_->mu);
    s_->monitor_clears++;
  }
  core::InteractiveSearchOutcome SearchNowWithUpdates(
      const Context& ctx, std::string_view query, const core::InteractiveSearchUpdate&) override {
    record("SearchNowWithUpdates", query);
    if (s_->search) return s_->search(ctx, query);
    return {};
  }
  Result<std::vector<core::InteractiveSearchResult>> KnownContentBySHA1(
      std::string_view sha1) const override {
    MutexLock lock(s_->mu);
    if (s_->known_error) return Fail(*s_->known_error);
    std::vector<core::InteractiveSearchResult> out;
    for (const auto& r : s_->known)
      if (EqualFold(r.SHA1, sha1)) out.push_back(r);
    return out;
  }
  Result<std::map<std::string, bool>> CheckContentOwnership(
      std::span<const std::string> ids) const override {
    MutexLock lock(s_->mu);
    std::map<std::string, bool> out;
    for (const auto& id : ids) out[id] = s_->owned.contains(id);
    return out;
  }
  Result<> RememberInteractiveDownload(const downloads::Job& job) override {
    record("RememberInteractiveDownload", job.SHA1);
    MutexLock lock(s_->mu);
    s_->jobs.push_back(job);
    core::InteractiveSearchResult r;
    r.ContentID = downloads::ContentIDOf(job).String();
    r.Name = job.Name;
    r.Size = job.Size;
    r.SHA1 = job.SHA1;
    r.Sources = static_cast<int>(job.Sources.size());
    r.Downloadable = true;
    s_->known.push_back(r);
    return {};
  }
  Result<int> QueueInteractiveDownload(const downloads::Job& job) override {
    record("QueueInteractiveDownload", job.SHA1);
    if (s_->queue_interactive) return s_->queue_interactive(job);
    if (job.Sources.empty())
      return Fail("queue interactive download", downloads::ErrNoUsableSources());
    MutexLock lock(s_->mu);
    s_->jobs.push_back(job);
    return enqueueLocked(downloads::ContentIDOf(job).String(), job.Name);
  }
  Result<int> QueueContent(std::string_view id) override {
    record("QueueContent", id);
    if (s_->queue_content) return s_->queue_content(id);
    MutexLock lock(s_->mu);
    auto wanted = downloads::ParseContentID(id);
    for (const auto& r : s_->known)
      if (wanted && r.ContentID == wanted->String()) return enqueueLocked(r.ContentID, r.Name);
    return Fail(fmt::format("content {} is not available in the durable catalog", id));
  }
  Result<> CancelContent(std::string_view id) override {
    record("CancelContent", id);
    if (s_->cancel_content) return s_->cancel_content(id);
    MutexLock lock(s_->mu);
    auto& q = s_->snapshot.Downloads.Queue;
    auto it = std::find_if(q.begin(), q.end(), [&](const auto& i) { return i.ContentID == id; });
    if (it == q.end()) return Fail(fmt::format("download {} is not queued or active", id));
    q.erase(it);
    return {};
  }
  Result<> PauseContent(std::string_view id) override {
    record("PauseContent", id);
    return {};
  }
  Result<int> ResumeContent(std::string_view id) override {
    record("ResumeContent", id);
    return 3;
  }
  Result<> RemoveCompletedDownload(std::string_view id) override {
    record("RemoveCompletedDownload", id);
    return {};
  }
  Result<int> ClearCompletedDownloads() override {
    record("ClearCompletedDownloads", "");
    return 4;
  }
  Result<std::size_t> RemoveCompletedUploads(std::span<const std::uint64_t> ids) override {
    record("RemoveCompletedUploads", fmt::format("{}", fmt::join(ids, ",")));
    return ids.size();
  }
  Result<std::size_t> ClearCompletedUploads() override {
    record("ClearCompletedUploads", "");
    return std::size_t{6};
  }
  Result<downloads::Detail> DownloadDetail(std::string_view id) const override {
    record("DownloadDetail", id);
    MutexLock lock(s_->mu);
    if (s_->detail) return *s_->detail;
    return Fail(fmt::format("download {} has no detail", id));
  }
  BoundedQueue<downloads::Event>& DownloadEvents() override { return s_->events; }
  downloads::WantedStore& WantedDownloads() override { return *wanted_; }
  // The real removal, in the configuration's folders: the files are what a test looks at.
  Result<> DiscardSHA1Artifacts(std::string_view sha1) override {
    return downloads::DiscardSHA1Artifacts(
        config_.DownloadsDir,
        (std::filesystem::path(config_.DataDir) / core::kDownloadStateFolder).string(), sha1);
  }

 private:
  ScriptedCore(std::shared_ptr<CoreScript> s, core::Config config,
               std::unique_ptr<downloads::WantedStore> wanted)
      : s_(std::move(s)), config_(std::move(config)), wanted_(std::move(wanted)) {}

  void record(std::string_view op, std::string_view arg) const {
    MutexLock lock(s_->mu);
    s_->calls.push_back(fmt::format("{} {}", op, arg));
  }
  int enqueueLocked(const std::string& content_id, const std::string& name) REQUIRES(s_->mu) {
    auto& q = s_->snapshot.Downloads.Queue;
    downloads::QueueItem item;
    item.ContentID = content_id;
    item.SHA1 = content_id.substr(0, content_id.find(':'));
    item.Name = name;
    item.Position = static_cast<int>(q.size()) + 1;
    q.push_back(item);
    return item.Position;
  }
  core::InteractiveSearchOutcome taskSearch(std::string_view route, const Context& ctx,
                                            std::string_view query,
                                            const core::InteractiveSearchUpdate& update) {
    record(route, query);
    if (!s_->task_search) return {};
    return s_->task_search(route, ctx, query, update);
  }
  Result<> apply(std::string_view kind, std::string what) const {
    MutexLock lock(s_->mu);
    if (auto f = s_->fail.find(kind); f != s_->fail.end() && !f->second)
      return Fail(f->second.error());
    s_->applied.push_back(fmt::format("{} {}", kind, what));
    return {};
  }

  std::shared_ptr<CoreScript> s_;
  const core::Config config_;
  const std::unique_ptr<downloads::WantedStore> wanted_;
};

}  // namespace marlix::app
