// The source lists the download manager reports (after every chunk and every AddSources,
// changed or not) merged into the downloads' catalog entries. The catalog only grows, so a
// list equal to the last one merged for that download brings nothing new: it is dropped
// before the catalog is touched (no lock, no merge, no write of other pending entries).
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "downloads/catalog.h"

namespace marlix::core::detail {

// Lists remembered at most; past it the memory starts again (a list then merges once more).
inline constexpr std::size_t kMaxMergedSourceLists = 256;

// Thread-safety: safe from any thread (downloads report from their own threads at once);
// mu_ is held only to compare or record a list, never across a catalog call.
class CatalogSourceMerger {
 public:
  explicit CatalogSourceMerger(Logger logger) : logger_(std::move(logger)) {}

  // Adds `sources` to the catalog entry of `id`, when there is one and the list differs
  // from the last one merged for it. A failed write is logged and not remembered, so the
  // same list is merged again.
  void Merge(downloads::Catalog& catalog, const downloads::ContentID& id,
             const std::vector<downloads::Source>& sources);
  // The download ended: its list need not be remembered.
  void Forget(const downloads::ContentID& id);

 private:
  const Logger logger_;
  Mutex mu_;
  std::unordered_map<std::string, std::vector<downloads::Source>> merged_ GUARDED_BY(mu_);
};

}  // namespace marlix::core::detail
