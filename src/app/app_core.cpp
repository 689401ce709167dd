#include "app/app_core.h"

#include <utility>

#include "core/app.h"
#include "core/interactive_snapshot.h"

namespace marlix::app {
namespace {

// Each method calls the core's method of the same meaning and hands its answer back
// unchanged: whatever the page needs to know of a refusal is in the core's own error.
class AppCore final : public Core {
 public:
  explicit AppCore(std::unique_ptr<core::App> app) : app_(std::move(app)) {}

  Result<> Run(const Context& ctx) override { return app_->Run(ctx); }
  std::int64_t ActiveWorkers() const override { return app_->ActiveWorkers(); }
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
  std::optional<std::vector<observability::SearchEvent>> SearchMonitorSnapshot() override {
    return app_->SearchMonitorSnapshot();
  }
  void ClearSearchMonitor() override { app_->ClearSearchMonitor(); }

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
  BoundedQueue<downloads::Event>& DownloadEvents() override { return app_->DownloadEvents(); }

 private:
  const std::unique_ptr<core::App> app_;
};

}  // namespace

Result<std::unique_ptr<Core>> NewAppCore(Logger logger, const core::Config& config) {
  auto app = core::NewApp(std::move(logger), config);
  if (!app) return Fail(app.error());
  return std::make_unique<AppCore>(std::move(*app));
}

}  // namespace marlix::app
