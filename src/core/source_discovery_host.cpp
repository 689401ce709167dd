// The source-discovery worker bound to the node's components.
#include <memory>
#include <utility>

#include "core/detail/app_parts.h"
#include "core/detail/run.h"
#include "core/detail/search_groups.h"
#include "core/detail/source_discovery.h"

namespace marlix::core::detail {
namespace {

// Thread-safety: every component called locks itself; the parts are only read.
class PartsSourceDiscoveryHost final : public SourceDiscoveryHost {
 public:
  explicit PartsSourceDiscoveryHost(std::shared_ptr<AppParts> parts) : p_(std::move(parts)) {}

  downloads::Snapshot DownloadSnapshot() override { return p_->downloads->TakeSnapshot(); }
  std::optional<downloads::PartialFileInfo> PartialFile(std::string_view sha1) override {
    return p_->downloads->PartialFile(sha1);
  }
  // Without a sharing part the notice is dropped. The worker records its new signature all the
  // same, so that change is not announced again later.
  void NotifyPartialAvailability() override {
    if (p_->sharing) p_->sharing->NotifyPartialAvailability();
  }
  search::SearchOutcome Search(const Context& ctx, std::string_view query,
                               const search::ReportCallback& on_report) override {
    // The callback refers to locals of the worker's current step, so it must not be called once
    // this has returned.
    return p_->search->RunWithUpdates(ctx, query, *p_->sender, on_report);
  }
  Result<int> RememberSearchJobs(const std::vector<downloads::Job>& jobs) override {
    return rememberSearchJobs(*p_, jobs);
  }
  void RememberSearchJobsTransient(const std::vector<downloads::Job>& jobs) override {
    rememberSearchJobsTransient(*p_, jobs);
  }

 private:
  const std::shared_ptr<AppParts> p_;
};

}  // namespace

// The discovery is built inside the worker's function rather than captured, so search history and
// the last signature belong to one run, and a run started again begins with neither. The captured
// pointer keeps the parts, with their logger and clock, alive as long as the function itself.
NamedWorker sourceDiscoveryWorker(const std::shared_ptr<AppParts>& parts) {
  return {"download-source-discovery", [parts](const Context& ctx) {
            SourceDiscovery discovery(std::make_shared<PartsSourceDiscoveryHost>(parts),
                                      parts->logger);
            return RunDownloadSourceDiscovery(ctx, discovery, parts->clock);
          }};
}

}  // namespace marlix::core::detail
