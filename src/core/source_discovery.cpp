// More sources for running downloads, and the sharing engine's view of partial files.
#include "core/detail/source_discovery.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "core/search_jobs.h"

namespace marlix::core::detail {
namespace {

Duration retryInterval(int known_sources) {
  return known_sources < kWellSourcedDownload ? kSourceRetryFew : kSourceRetryMany;
}

// Ends of a search that are its normal course here: the time limit, the worker's stop, or
// a node without enough proven ultrapeers yet.
bool expectedSearchEnd(const Error& e) {
  return e.Is(ErrorCode::kCanceled) || e.Is(ErrorCode::kDeadlineExceeded) ||
         e.Is(search::ErrInsufficientProvenUltrapeers());
}

}  // namespace

SourceDiscovery::SourceDiscovery(std::shared_ptr<SourceDiscoveryHost> host, Logger logger)
    : host_(std::move(host)), logger_(std::move(logger)) {}

void SourceDiscovery::Tick(const Context& ctx, Time now) {
  if (!next_signature_at_ || now >= *next_signature_at_) {
    PartialAvailabilityStep();
    next_signature_at_ = now + kPartialSignatureInterval;
  }
  DiscoveryStep(ctx, now);
}

std::string SourceDiscovery::ShareablePartialSignature() {
  const downloads::Snapshot snap = host_->DownloadSnapshot();
  std::vector<std::string> kept;
  std::unordered_set<std::string> taken;
  for (const downloads::QueueItem& row : snap.Queue) {
    auto id = downloads::ParseContentID(row.ContentID);
    if (!id) continue;
    std::string key = id->String();
    if (!taken.insert(key).second) continue;
    const std::optional<downloads::PartialFileInfo> partial = host_->PartialFile(id->SHA1);
    if (partial && !partial->Chunks.empty()) kept.push_back(std::move(key));
  }
  std::sort(kept.begin(), kept.end());
  return fmt::format("{}", fmt::join(kept, "|"));
}

void SourceDiscovery::PartialAvailabilityStep() {
  std::string signature = ShareablePartialSignature();
  const bool changed = signature_ ? signature != *signature_ : !signature.empty();
  if (changed) host_->NotifyPartialAvailability();
  signature_ = std::move(signature);
}

void SourceDiscovery::DiscoveryStep(const Context& ctx, Time now) {
  const downloads::Snapshot snap = host_->DownloadSnapshot();
  std::unordered_set<std::string> seen;
  std::optional<downloads::ContentID> chosen;
  int chosen_sources = 0;
  std::optional<Time> chosen_last;  // none: never searched, older than any search
  for (const downloads::QueueItem& row : snap.Queue) {
    if (!row.Active) continue;
    // Keyed by the canonical form, so one download keeps one history however its row
    // spells the identity; a row without a valid identity cannot be searched for.
    auto id = downloads::ParseContentID(row.ContentID);
    if (!id) continue;
    const std::string key = id->String();
    seen.insert(key);
    std::optional<Time> last;
    if (auto it = last_searched_.find(key); it != last_searched_.end()) {
      last = it->second;
      if (now - *last < retryInterval(row.Sources)) continue;
    }
    // The first row wins ties: only a strictly older search replaces the choice.
    const bool older = !chosen || (chosen_last && (!last || *last < *chosen_last));
    if (!older) continue;
    chosen = std::move(*id);
    chosen_sources = row.Sources;
    chosen_last = last;
  }
  // Downloads that ended or were paused lose their history.
  std::erase_if(last_searched_, [&](const auto& entry) { return !seen.contains(entry.first); });
  if (!chosen) return;

  const std::string key = chosen->String();
  // Before the search, so that a failing one waits its interval too.
  last_searched_[key] = now;
  const std::string query = "urn:sha1:" + chosen->SHA1;
  logger_.Info("active download exact-SHA source discovery started",
               {{"content_id", key}, {"known_sources", chosen_sources}, {"query", query}});
  auto [search_ctx, cancel] = WithTimeout(ctx, kSourceDiscoverySearchLimit);
  const search::SearchOutcome out =
      host_->Search(search_ctx, query, [this, &chosen](const search::Report& report) {
        AbsorbGroups(*chosen, report.Groups, /*persist=*/false);
      });
  cancel();
  AbsorbGroups(*chosen, out.report.Groups, /*persist=*/true);
  if (out.error && !expectedSearchEnd(*out.error)) {
    logger_.Debug("active download source discovery ended with error",
                  {{"content_id", key}, {"error", *out.error}});
    return;
  }
  logger_.Info("active download exact-SHA source discovery completed",
               {{"content_id", key},
                {"result_groups", out.report.Groups.size()},
                {"query_hit_packets", out.report.QueryHitPackets}});
}

void SourceDiscovery::AbsorbGroups(const downloads::ContentID& target,
                                   const search::GroupList& groups, bool persist) {
  std::vector<downloads::Job> kept = searchGroupsToJobs(groups);
  std::erase_if(
      kept, [&](const downloads::Job& job) { return !downloads::ContentIDOf(job).Equal(target); });
  if (kept.empty()) return;
  if (!persist) {
    host_->RememberSearchJobsTransient(kept);
    return;
  }
  // The sources stay in the download; the catalog writes them with a later change.
  if (auto r = host_->RememberSearchJobs(kept); !r) {
    logger_.Debug("active download source discovery catalog persistence deferred",
                  {{"content_id", target.String()}, {"error", r.error()}});
  }
}

Result<> RunDownloadSourceDiscovery(const Context& ctx, SourceDiscovery& discovery,
                                    const Clock& clock) {
  SteadyTime next = clock.SteadyNow() + kSourceDiscoveryTick;
  for (;;) {
    if (!SleepFor(ctx, clock, next - clock.SteadyNow())) return {};
    discovery.Tick(ctx, clock.Now());
    next += kSourceDiscoveryTick;
    // Ticks missed during a long step collapse into the one waiting now.
    const SteadyTime at = clock.SteadyNow();
    while (next + kSourceDiscoveryTick <= at) next += kSourceDiscoveryTick;
  }
}

}  // namespace marlix::core::detail
