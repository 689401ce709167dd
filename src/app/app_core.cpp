/*
 * Forwards the desktop program's calls to a core::App that the adapter owns. NewAppCore builds the
 * App first and wraps it only on success, so a failed build yields an error and no adapter. The
 * adapter holds no state but that pointer and takes no lock, so calls from several threads meet in
 * the App itself. PeerTarget and SetMarlixNickname do more than forward: one picks a field out of
 * a status snapshot, the other rebuilds the answer in the port's own type.
 */
#include "app/app_core.h"

#include <utility>

#include "core/app.h"
#include "core/interactive_snapshot.h"
#include "protection/detector.h"
#include "sharing/identity.h"

namespace marlix::app {
namespace {

// Each method calls the core's method of the same meaning and hands its answer back
// unchanged: whatever the page needs to know of a refusal is in the core's own error.
class AppCore final : public Core {
 public:
  // Takes sole ownership. The methods dereference app_ without a check, so the pointer passed in
  // must not be null.
  explicit AppCore(std::unique_ptr<core::App> app) : app_(std::move(app)) {}

  Result<> Run(const Context& ctx) override { return app_->Run(ctx); }
  // Destroying the adapter destroys the App with it, so the owner must read this after Run returns
  // and keep the adapter while the count is above zero.
  std::int64_t ActiveWorkers() const override { return app_->ActiveWorkers(); }
  // Both limits go down in one call, so a caller changing one must pass the current value of the
  // other; 0 would lift that limit, not keep it.
  Result<> SetBandwidthLimits(std::int64_t download_kib, std::int64_t upload_kib) override {
    return app_->SetBandwidthLimits(download_kib, upload_kib);
  }
  void SetSearchMonitorEnabled(bool enabled) override { app_->SetSearchMonitorEnabled(enabled); }

  core::InteractiveSnapshot InteractiveStatusSnapshot(
      const core::InteractiveSnapshotOptions& options) override {
    return app_->InteractiveStatusSnapshot(options);
  }
  census::NetworkEndpointEstimate NetworkEndpointEstimate() override {
    return app_->NetworkEndpointEstimate();
  }
  census::AutoNetworkRoleStatus AutoNetworkRoleStatus() override {
    return app_->AutoNetworkRoleStatus();
  }
  census::NetworkCensusSnapshot NetworkCensusSnapshot() override {
    return app_->NetworkCensusSnapshot();
  }
  observability::Stats ObservabilityStats() override { return app_->ObservabilityStats(); }
  guess::Stats GUESSStats() override { return app_->GUESSStats(); }
  // The optional is passed on as it is, because no value (monitor off) and an empty list (nothing
  // recorded yet) mean different things to the caller.
  std::optional<std::vector<observability::SearchEvent>> SearchMonitorSnapshot() override {
    return app_->SearchMonitorSnapshot();
  }
  void ClearSearchMonitor() override { app_->ClearSearchMonitor(); }

  // This and the next two searches have identical signatures and differ only in the App method
  // called, so the compiler would not notice if two were swapped.
  core::InteractiveSearchOutcome SearchNowWithUpdates(
      const Context& ctx, std::string_view query,
      const core::InteractiveSearchUpdate& update) override {
    return app_->SearchNowWithUpdates(ctx, query, update);
  }
  core::InteractiveSearchOutcome SearchFreshWithUpdates(
      const Context& ctx, std::string_view query,
      const core::InteractiveSearchUpdate& update) override {
    return app_->SearchFreshWithUpdates(ctx, query, update);
  }
  core::InteractiveSearchOutcome SearchMoreWithUpdates(
      const Context& ctx, std::string_view query,
      const core::InteractiveSearchUpdate& update) override {
    return app_->SearchMoreWithUpdates(ctx, query, update);
  }
  core::InteractiveSearchOutcome SearchNewestWithUpdates(
      const Context& ctx, const core::InteractiveSearchUpdate& update) override {
    return app_->SearchNewestWithUpdates(ctx, update);
  }
  Result<std::vector<core::InteractiveSearchResult>> KnownContentBySHA1(
      std::string_view sha1) override {
    return app_->KnownContentBySHA1(sha1);
  }

  // The span only refers to the caller's strings, so they must stay alive and unchanged until the
  // call returns.
  Result<std::map<std::string, bool>> CheckContentOwnership(
      std::span<const std::string> content_ids) override {
    return app_->CheckContentOwnership(content_ids);
  }
  Result<> RememberInteractiveDownload(const downloads::Job& job) override {
    return app_->RememberInteractiveDownload(job);
  }
  Result<int> QueueInteractiveDownload(const downloads::Job& job) override {
    return app_->QueueInteractiveDownload(job);
  }
  Result<int> QueueContent(std::string_view content_id) override {
    return app_->QueueContent(content_id);
  }
  Result<> CancelContent(std::string_view content_id) override {
    return app_->CancelContent(content_id);
  }
  Result<> PauseContent(std::string_view content_id) override {
    return app_->PauseContent(content_id);
  }
  Result<int> ResumeContent(std::string_view content_id) override {
    return app_->ResumeContent(content_id);
  }
  // Takes a history ID where the neighbouring calls take a content ID. Both are plain string
  // views, so a mix-up would still compile.
  Result<> RemoveCompletedDownload(std::string_view history_id) override {
    return app_->RemoveCompletedDownload(history_id);
  }
  Result<int> ClearCompletedDownloads() override { return app_->ClearCompletedDownloads(); }
  Result<std::size_t> RemoveCompletedUploads(std::span<const std::uint64_t> ids) override {
    return app_->RemoveCompletedUploads(ids);
  }
  Result<std::size_t> ClearCompletedUploads() override { return app_->ClearCompletedUploads(); }
  Result<downloads::Detail> DownloadDetail(std::string_view content_id) override {
    return app_->DownloadDetail(content_id);
  }
  // Returns a reference, so each caller gets the App's own queue and not a copy of its events.
  BoundedQueue<downloads::Event>& DownloadEvents() override { return app_->DownloadEvents(); }

  Result<> SetTransferLimits(std::int64_t max_downloads, std::int64_t max_uploads) override {
    return app_->SetTransferLimits(static_cast<int>(max_downloads), static_cast<int>(max_uploads));
  }
  // The leaf's target comes before the ultrapeer's, here and in SetAutoRoleTargets. Both have the
  // same type, so swapped arguments would compile and give each role the other's target.
  Result<> SetNetworkRoleMode(std::string_view mode, std::int64_t peer_target,
                              std::int64_t ultrapeer_target) override {
    return app_->SetNetworkRoleMode(mode, static_cast<int>(peer_target),
                                    static_cast<int>(ultrapeer_target));
  }
  Result<> SetSharedFolders(const std::vector<std::string>& folders) override {
    return app_->SetSharedFolders(folders);
  }
  Result<> SetPeerTarget(std::int64_t target) override {
    return app_->SetPeerTarget(static_cast<int>(target));
  }
  Result<> SetAutoRoleTargets(std::int64_t peer_target, std::int64_t ultrapeer_target) override {
    return app_->SetAutoRoleTargets(static_cast<int>(peer_target),
                                    static_cast<int>(ultrapeer_target));
  }
  bool IsUltrapeer() override { return app_->IsUltrapeer(); }
  // Takes a whole status snapshot and keeps one number, so it costs more than the plain forwards.
  // The options are default-built because no per-row part is needed here.
  std::int64_t PeerTarget() override {
    return app_->InteractiveStatusSnapshot(core::InteractiveSnapshotOptions{}).Network.Target;
  }
  Result<std::string> SetDownloadPriority(std::string_view content_id,
                                          std::string_view priority) override {
    return app_->SetDownloadPriority(content_id, priority);
  }
  // Uploads are named by hash and size as separate arguments, whereas SetDownloadPriority takes
  // the two joined in one "SHA1:SIZE" text.
  Result<std::string> SetUploadPriority(std::string_view sha1, std::int64_t size,
                                        std::string_view priority) override {
    return app_->SetUploadPriority(sha1, size, priority);
  }
  sharing::FolderPage SharedFolderPage(std::string_view folder, int offset, int limit) override {
    return app_->SharedFolderPage(folder, offset, limit);
  }
  Result<> RescanSharedFiles() override { return app_->RescanSharedFiles(); }
  Result<SharedIdentity> SetMarlixNickname(std::string_view nickname) override {
    auto id = app_->SetMarlixNickname(nickname);
    // The App's result holds another identity type, so it can't be returned directly; the error is
    // wrapped again for this method's type.
    if (!id) return Fail(id.error());
    // The fields are filled by position, so this order must follow SharedIdentity's own. All three
    // come from the identity just returned, so they describe the same change.
    return SharedIdentity{id->NodeID, id->ShortID(), id->Nickname};
  }
  Result<std::string> AddManualUltrapeer(std::string_view endpoint) override {
    return app_->AddManualUltrapeer(endpoint);
  }
  Result<> DisconnectPeer(std::string_view role, std::string_view address) override {
    return app_->DisconnectPeer(role, address);
  }
  // The pointer is borrowed: the caller must test it for null and must not delete it.
  quarantine::Quarantine* Quarantine() override { return app_->QuarantineRegister(); }
  // The port's header only forward-declares ObservedOriginDiagnostic. Returning a vector of them
  // by value needs the full type, which is why protection/detector.h is included above.
  std::vector<protection::ObservedOriginDiagnostic> ObservedOrigins(double min_risk_percent,
                                                                    int limit) override {
    return app_->ObservedDirectOriginIPs(min_risk_percent, limit);
  }

 private:
  // The const fixes the pointer, not the App behind it: methods may change the App, but it is
  // never replaced while the adapter lives, so threads can read the pointer without a lock.
  const std::unique_ptr<core::App> app_;
};

}  // namespace

Result<std::unique_ptr<Core>> NewAppCore(
    Logger logger, const core::Config& config,
    std::shared_ptr<observability::GUITransportTelemetry> gui_transport) {
  auto app = core::NewApp(std::move(logger), config, {.gui_transport = std::move(gui_transport)});
  // Must come before the dereference below, since a failed result holds no App to move out.
  if (!app) return Fail(app.error());
  // The caller holds the adapter as a Core. Core's virtual destructor makes deleting it through
  // that type destroy the AppCore, and the App with it.
  return std::make_unique<AppCore>(std::move(*app));
}

}  // namespace marlix::app
