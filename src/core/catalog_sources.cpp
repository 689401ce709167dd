/*
 * Adds a download's reported sources to its catalog entry and skips a list equal to the last one
 * stored for that content. The mutex guards only this memory of lists and is released during
 * catalog calls.
 */
#include "core/detail/catalog_sources.h"

#include "base/mutex.h"

namespace marlix::core::detail {

void CatalogSourceMerger::Merge(downloads::Catalog& catalog, const downloads::ContentID& id,
                                const std::vector<downloads::Source>& sources) {
  std::string key = id.String();
  {
    MutexLock lock(mu_);
    if (auto it = merged_.find(key); it != merged_.end() && it->second == sources) return;
  }
  std::optional<downloads::Job> job = catalog.Lookup(id);
  if (!job) return;
  job->Sources.insert(job->Sources.end(), sources.begin(), sources.end());
  if (auto r = catalog.RememberMany({*job}); !r) {
    logger_.Debug("download mesh source persistence deferred",
                  {{"content_id", key}, {"error", r.error()}});
    // The list is not noted as merged, so the same list is tried again next time.
    return;
  }
  MutexLock lock(mu_);
  // Forgetting lists at the cap loses no sources; unchanged lists are just merged once more.
  if (merged_.size() >= kMaxMergedSourceLists && !merged_.contains(key)) merged_.clear();
  merged_.insert_or_assign(std::move(key), sources);
}

void CatalogSourceMerger::Forget(const downloads::ContentID& id) {
  MutexLock lock(mu_);
  merged_.erase(id.String());
}

}  // namespace marlix::core::detail
