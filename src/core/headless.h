// Unattended runs: the workers that search once for a configured query, probe or queue
// configured content by its identity, or search a rotation of queries at a fixed interval
// ("soak"), reporting everything to the log. The run lifecycle starts them after its
// standing workers; the desktop program configures none of them.
//
// The workers reach the node through HeadlessHost, which the core binds to its components;
// tests bind fakes.
//
// Thread-safety: each worker runs on its own thread. HeadlessRuns keeps no mutable state
// of its own (the soak's counters live in its call), so its workers may run at once; the
// host's operations must be safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/config.h"
#include "downloads/job.h"
#include "downloads/manager.h"
#include "search/service.h"

namespace marlix::core {

// Bytes each source is asked for when a configured content is probed.
inline constexpr int kHeadlessProbeSampleBytes = 1024;
// Endpoints logged per "search result" record (of its first sources).
inline constexpr std::size_t kLoggedResultEndpoints = 8;

// What the unattended workers need of the node.
class HeadlessHost {
 public:
  virtual ~HeadlessHost() = default;
  // One classic flooded query through the peer pool, without progress reports.
  virtual search::SearchOutcome Search(const Context& ctx, std::string_view query) = 0;
  // Stores the groups of a finished search (as jobs, their sources also fed to matching
  // downloads) in the content catalog; the number of catalog changes.
  virtual Result<int> RememberSearchGroups(const std::vector<search::Group>& groups) = 0;
  virtual int CatalogEntries() = 0;
  virtual std::optional<downloads::Job> CatalogLookup(const downloads::ContentID& id) = 0;
  // Merges the jobs into the catalog and writes it; the number of changes.
  virtual Result<int> CatalogRememberMany(const std::vector<downloads::Job>& jobs) = 0;
  virtual downloads::Manager::ProbeOutcome Probe(const Context& ctx, const downloads::Job& job) = 0;
  // The queue position of the admitted download.
  virtual Result<int> Enqueue(const downloads::Job& job) = 0;
  virtual downloads::Snapshot DownloadSnapshot() = 0;
  virtual int ProvenPeers() = 0;
};

// Where a configured content was found.
inline constexpr std::string_view kSelectionCurrentSearch = "current_search";
inline constexpr std::string_view kSelectionDurableCatalog = "durable_catalog";

struct ContentSelection {
  downloads::Job job;
  int current_rank = 0;     // position in the current search's groups from 1; 0 from the catalog
  std::string_view source;  // kSelectionCurrentSearch or kSelectionDurableCatalog
};

// The first group whose SHA-1 equals the identity's (ignoring case) and whose size equals
// its size, with its rank counted from 1.
struct FoundGroup {
  int rank = 0;
  const search::Group* group = nullptr;
};
std::optional<FoundGroup> findGroupByContentID(const std::vector<search::Group>& groups,
                                               const downloads::ContentID& id);

// A named worker of an unattended run.
struct HeadlessWorker {
  std::string name;  // "network-search", "public-soak" or "content-actions"
  std::function<Result<>(const Context&)> run;
};

class HeadlessRuns : public std::enable_shared_from_this<HeadlessRuns> {
 public:
  // `host` and `clock` outlive every worker: the workers share ownership of this object,
  // which holds the host; the clock must live as long as the process's workers may.
  static std::shared_ptr<HeadlessRuns> New(Config cfg, std::shared_ptr<HeadlessHost> host,
                                           Logger logger, const Clock& clock = SystemClock());

  // The workers the configuration asks for, in start order: "public-soak" when soak queries
  // are set (with "content-actions" after it when contents are to be probed or queued),
  // else "network-search" for a configured query, else "content-actions" alone when
  // contents are set; none otherwise. Each keeps this object alive while it runs.
  std::vector<HeadlessWorker> Workers();

  // The configured search, its results logged and stored, then the content actions with
  // its groups (or against the catalog alone after a failed search). Fails only on a
  // fault of its own plumbing; a cancellation ends it quietly.
  Result<> runSearch(const Context& ctx);
  // Every configured probe, then every configured download, each resolved against the
  // current groups (when given) and then the catalog.
  Result<> runContentActions(const Context& ctx, const std::vector<search::Group>* current);
  Result<> runStoredContentActions(const Context& ctx) { return runContentActions(ctx, nullptr); }
  // Searches the soak queries in rotation until the context ends, then logs its totals.
  Result<> runPublicSoak(const Context& ctx);

  std::optional<ContentSelection> resolveContentSelection(const std::vector<search::Group>* current,
                                                          const downloads::ContentID& id);

 private:
  HeadlessRuns(Config cfg, std::shared_ptr<HeadlessHost> host, Logger logger, const Clock& clock);

  // False when a cancellation ended the worker.
  bool probe(const Context& ctx, const std::vector<search::Group>* current,
             const downloads::ContentID& id);
  void download(const std::vector<search::Group>* current, const downloads::ContentID& id);

  const Config cfg_;
  const std::shared_ptr<HeadlessHost> host_;
  const Logger log_;
  const Clock& clock_;
};

}  // namespace marlix::core
