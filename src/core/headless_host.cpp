// The unattended workers bound to the node's components.
#include <memory>
#include <utility>

#include "core/detail/app_parts.h"
#include "core/detail/run.h"
#include "core/detail/search_groups.h"
#include "core/headless.h"

namespace marlix::core {

namespace {

// Thread-safety: every component called locks itself; the parts are only read.
class PartsHeadlessHost final : public HeadlessHost {
 public:
  // Shares ownership of the parts, so the components stay alive as long as a worker closure holds
  // the runs object that holds this host.
  explicit PartsHeadlessHost(std::shared_ptr<detail::AppParts> parts) : p_(std::move(parts)) {}

  search::SearchOutcome Search(const Context& ctx, std::string_view query) override {
    // The empty last argument stands for the progress callback, so the caller sees only the final
    // outcome.
    return p_->search->RunWithUpdates(ctx, query, *p_->sender, {});
  }
  Result<int> RememberSearchGroups(const std::vector<search::Group>& groups) override {
    return detail::rememberSearchGroups(*p_, groups);
  }
  int CatalogEntries() override { return p_->catalog->Len(); }
  std::optional<downloads::Job> CatalogLookup(const downloads::ContentID& id) override {
    return p_->catalog->Lookup(id);
  }
  Result<int> CatalogRememberMany(const std::vector<downloads::Job>& jobs) override {
    return p_->catalog->RememberMany(jobs);
  }
  downloads::Manager::ProbeOutcome Probe(const Context& ctx, const downloads::Job& job) override {
    return p_->downloads->Probe(ctx, job);
  }
  Result<int> Enqueue(const downloads::Job& job) override { return p_->downloads->Enqueue(job); }
  downloads::Snapshot DownloadSnapshot() override { return p_->downloads->TakeSnapshot(); }
  int ProvenPeers() override { return p_->network->ProvenPeers(); }

 private:
  const std::shared_ptr<detail::AppParts> p_;
};

}  // namespace

namespace detail {

// The local `runs` pointer ends with this function; the returned closures keep the object, and
// through it the host and parts, alive. With nothing configured the list is empty.
std::vector<NamedWorker> headlessWorkers(const std::shared_ptr<AppParts>& parts) {
  // The configuration is copied into the runs object, so later changes to the parts' copy do not
  // reach these workers. The clock is kept by reference.
  auto runs = HeadlessRuns::New(parts->cfg, std::make_shared<PartsHeadlessHost>(parts),
                                parts->logger, parts->clock);
  std::vector<NamedWorker> out;
  // The temporary list lives until the loop ends, so its names and closures can be moved out, and
  // start order is preserved.
  for (HeadlessWorker& w : runs->Workers()) out.push_back({std::move(w.name), std::move(w.run)});
  return out;
}

}  // namespace detail

}  // namespace marlix::core
