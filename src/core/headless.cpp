/*
 * Runs unattended work from a fixed configuration: one search, a rotation of searches, and probes
 * or downloads of content named by hash and size. Workers turns the configuration into named
 * closures, each sharing ownership of the HeadlessRuns object. A single search stores its groups
 * in the catalog and then hands them to the content actions, which resolve every identity against
 * those groups first and the catalog second. Failed searches, probes and enqueues become log
 * records and the work goes on, while a cancellation ends a worker with a success result. The
 * members are set once at construction, so workers running side by side share no changing state
 * here.
 */
#include "core/headless.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "core/search_jobs.h"

namespace marlix::core {

namespace {

// Whether `err` is the end of the worker's context rather than a failure of the work.
bool isCancellation(const Context& ctx, const Error& err) {
  // The context is tested first, so whatever error comes back after it has ended counts as
  // cancellation. An error carrying either code counts as well, even while the context is still
  // live.
  return ctx.Done() || err.Is(ErrorCode::kCanceled) || err.Is(ErrorCode::kDeadlineExceeded);
}

// The canonical "SHA1:SIZE" text of a group with a SHA-1 that forms a valid identity with
// its size; empty otherwise.
std::string groupContentID(const search::Group& group) {
  // Both failure paths give an empty string, so a group without a usable identity still gets its
  // "search result" record, with a blank content_id.
  if (group.SHA1.empty()) return "";
  auto id = downloads::NewContentID(group.SHA1, group.Size);
  return id ? id->String() : "";
}

// With 20 sources this returns the first 8 endpoints, with 3 it returns all three, and with none
// an empty list. The full count is logged separately as "sources".
std::vector<std::string> firstEndpoints(const search::Group& group) {
  std::vector<std::string> out;
  const std::size_t n = std::min(group.Sources.size(), kLoggedResultEndpoints);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(group.Sources[i].Endpoint);
  return out;
}

// Why a configured content ID was found neither in the current search nor in the catalog, in
// words that say what to change.
std::string unavailableReason(const Config& cfg, const std::vector<search::Group>* current) {
  // The order of these tests matters. A non-null list, even an empty one, means a search finished
  // in this run. A null list has several causes, told apart below by the configuration, and the
  // last return is left for a configured query whose search failed.
  if (current != nullptr)
    return "neither this run's search results nor the content catalog hold it";
  if (!cfg.SoakQueries.empty()) {
    return "the content catalog did not hold it when the run started; content is looked up once, "
           "before the soak searches add to the catalog";
  }
  if (TrimSpace(cfg.SearchQuery).empty()) {
    return "the content catalog does not hold it and this run searches for nothing: add a "
           "SearchQuery that finds the file to the same configuration";
  }
  return "the search failed and the content catalog does not hold it";
}

}  // namespace

// Scans in result order and stops at the first match, so a match at index 2 gives rank 3. The
// returned pointer refers into `groups`, which must outlive it and stay unmodified. No match gives
// nullopt.
std::optional<FoundGroup> findGroupByContentID(const std::vector<search::Group>& groups,
                                               const downloads::ContentID& id) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const search::Group& g = groups[i];
    // Both parts must agree: the same hash with another size is a different identity. The size is
    // cast to the signed type before it is compared with the identity's.
    if (static_cast<std::int64_t>(g.Size) == id.Size && EqualFold(g.SHA1, id.SHA1))
      return FoundGroup{static_cast<int>(i) + 1, &g};
  }
  return std::nullopt;
}

std::shared_ptr<HeadlessRuns> HeadlessRuns::New(Config cfg, std::shared_ptr<HeadlessHost> host,
                                                Logger logger, const Clock& clock) {
  // The constructor is private, so make_shared cannot call it. Creating the object only here also
  // guarantees that a shared_ptr owns it, which shared_from_this in Workers depends on.
  return std::shared_ptr<HeadlessRuns>(
      new HeadlessRuns(std::move(cfg), std::move(host), std::move(logger), clock));
}

HeadlessRuns::HeadlessRuns(Config cfg, std::shared_ptr<HeadlessHost> host, Logger logger,
                           const Clock& clock)
    : cfg_(std::move(cfg)), host_(std::move(host)), log_(std::move(logger)), clock_(clock) {}

std::vector<HeadlessWorker> HeadlessRuns::Workers() {
  std::vector<HeadlessWorker> out;
  // Each closure copies this pointer, so the caller may drop its own reference once it has the
  // workers.
  auto self = shared_from_this();
  const bool contents = !cfg_.DownloadContentIDs.empty() || !cfg_.ProbeContentIDs.empty();
  // Captures `out` and `self` by reference, which is fine because it is only called before this
  // function returns. The stored inner closure holds its own copy of `self`.
  auto contentActions = [&] {
    out.push_back({"content-actions",
                   [self](const Context& ctx) { return self->runStoredContentActions(ctx); }});
  };
  // Soak queries take precedence: if a SearchQuery is set as well, it is not searched. The content
  // actions then form a second worker, because the soak loop runs until its context ends and would
  // never get to them.
  if (!cfg_.SoakQueries.empty()) {
    out.push_back({"public-soak", [self](const Context& ctx) { return self->runPublicSoak(ctx); }});
    if (contents) contentActions();
  } else if (!cfg_.SearchQuery.empty()) {
    // No content worker is added here, since runSearch finishes with the content actions itself.
    // Adding one would probe and queue every configured content twice.
    out.push_back({"network-search", [self](const Context& ctx) { return self->runSearch(ctx); }});
  } else if (contents) {
    contentActions();
  }
  return out;
}

Result<> HeadlessRuns::runSearch(const Context& ctx) {
  search::SearchOutcome outcome = host_->Search(ctx, cfg_.SearchQuery);
  if (!outcome.ok()) {
    const Error& err = *outcome.error;
    // A cancelled search returns before anything is logged and skips the content actions too.
    if (isCancellation(ctx, err)) return {};
    log_.Warn(err.Is(search::ErrInsufficientProvenUltrapeers())
                  ? "search not started"
                  : "search failed without stopping network core",
              {{"query", cfg_.SearchQuery}, {"error", err}});
    // Passing null instead of an empty list keeps a failed search distinct from one that found
    // nothing: resolution goes straight to the catalog, and unavailableReason picks its wording by
    // it.
    return runContentActions(ctx, nullptr);
  }

  const search::Report& report = outcome.report;
  // The content actions receive a pointer to this copy and look up groups inside it, so it has to
  // live until the last call of this function returns.
  const std::vector<search::Group> groups(report.Groups.begin(), report.Groups.end());
  log_.Info("search completed", {{"query", report.Query},
                                 {"query_id", EncodeHex(report.QueryID)},
                                 {"sent_peers", report.SentPeers},
                                 {"query_hit_packets", report.QueryHitPackets},
                                 {"raw_results", report.RawResults},
                                 {"result_groups", groups.size()},
                                 {"malformed_hits", report.MalformedHits},
                                 {"dropped_inbound", report.DroppedInbound},
                                 {"elapsed", report.CompletedAt - report.StartedAt}});

  // A failed write is only a warning, because the groups are still in memory and the content
  // actions can resolve against them. When nothing changed, no record is written.
  auto changed = host_->RememberSearchGroups(groups);
  if (!changed) {
    log_.Warn("search results could not be persisted in durable content catalog",
              {{"error", changed.error()}});
  } else if (*changed > 0) {
    log_.Info("durable content catalog updated",
              {{"changed_entries", *changed}, {"catalog_entries", host_->CatalogEntries()}});
  }

  // Clamping comes before the cast: a limit of -1 would otherwise turn into a huge unsigned number
  // and print every group.
  const std::size_t limit =
      static_cast<std::size_t>(std::max<std::int64_t>(0, cfg_.SearchPrintLimit));
  // With a limit of 5 and 12 groups, five are printed and the truncation record says 5 of 12. A
  // limit of 0 prints none but still reports the total.
  const std::size_t shown = std::min(limit, groups.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const search::Group& g = groups[i];
    log_.Info("search result", {{"rank", i + 1},
                                {"name", g.Name.str()},
                                {"size", g.Size},
                                {"sha1", g.SHA1.str()},
                                {"content_id", groupContentID(g)},
                                {"sources", g.Sources.size()},
                                {"endpoints", firstEndpoints(g)}});
  }
  if (shown < groups.size()) {
    log_.Info("search results truncated in console", {{"shown", shown}, {"total", groups.size()}});
  }
  // The print limit does not apply here: content can be selected from any group, including those
  // left out of the log.
  return runContentActions(ctx, &groups);
}

std::optional<ContentSelection> HeadlessRuns::resolveContentSelection(
    const std::vector<search::Group>* current, const downloads::ContentID& id) {
  // Current results win over the catalog, so the job is built from the sources this run has just
  // seen.
  if (current != nullptr) {
    if (auto found = findGroupByContentID(*current, id)) {
      downloads::Job job = jobFromSearchGroup(*found->group);
      // Remembered so the content can be queued by its identity alone later on; a failed
      // write is the catalog's to report and does not stop the action.
      (void)host_->CatalogRememberMany({job});
      // The call above copied the job into its own list, so it can be moved out now. Moving it
      // earlier would hand the catalog an emptied job.
      return ContentSelection{std::move(job), found->rank, kSelectionCurrentSearch};
    }
  }
  // Rank 0 marks a selection with no place in the current results, as real ranks start at 1.
  if (auto job = host_->CatalogLookup(id))
    return ContentSelection{std::move(*job), 0, kSelectionDurableCatalog};
  return std::nullopt;
}

Result<> HeadlessRuns::runContentActions(const Context& ctx,
                                         const std::vector<search::Group>* current) {
  // Probes run one after another in configured order, before any download is queued. A false
  // result means cancellation and drops the remaining probes and all downloads, yet the worker
  // still reports success.
  for (const downloads::ContentID& id : cfg_.ProbeContentIDs)
    if (!probe(ctx, current, id)) return {};
  for (const downloads::ContentID& id : cfg_.DownloadContentIDs) download(current, id);
  return {};
}

bool HeadlessRuns::probe(const Context& ctx, const std::vector<search::Group>* current,
                         const downloads::ContentID& id) {
  const std::string content_id = id.String();
  auto sel = resolveContentSelection(current, id);
  if (!sel) {
    // A group count of 0 stands for both no list and an empty one; the reason text tells them
    // apart.
    log_.Warn("multisource probe content unavailable",
              {{"content_id", content_id},
               {"current_result_groups", current != nullptr ? current->size() : 0},
               {"catalog_entries", host_->CatalogEntries()},
               {"reason", unavailableReason(cfg_, current)}});
    // True means "carry on with the next content", not that the probe succeeded.
    return true;
  }
  const downloads::Job& job = sel->job;
  // With fewer than two sources the host is never asked to probe, and the next content gets its
  // turn.
  if (job.Sources.size() < 2) {
    log_.Warn("multisource probe requires at least two sources",
              {{"content_id", content_id},
               {"current_rank", sel->current_rank},
               {"selection_source", sel->source},
               {"name", job.Name},
               {"sources", job.Sources.size()}});
    return true;
  }
  log_.Info("content selected", {{"action", "probe"},
                                 {"content_id", content_id},
                                 {"current_rank", sel->current_rank},
                                 {"selection_source", sel->source},
                                 {"name", job.Name},
                                 {"sources", job.Sources.size()}});
  log_.Info("multisource probe started", {{"content_id", content_id},
                                          {"current_rank", sel->current_rank},
                                          {"selection_source", sel->source},
                                          {"name", job.Name},
                                          {"sha1", job.SHA1},
                                          {"sources", job.Sources.size()},
                                          {"sample_bytes", kHeadlessProbeSampleBytes}});

  // Only the context and the job are passed; the sample size logged above is not an argument of
  // this call.
  downloads::Manager::ProbeOutcome outcome = host_->Probe(ctx, job);
  const downloads::ProbeReport& r = outcome.report;
  // Source records are written before the outcome is examined, so whatever a failed or cancelled
  // probe did report still reaches the log.
  for (const downloads::ProbeSourceReport& s : r.Sources) {
    log_.Info("multisource probe source", {{"content_id", content_id},
                                           {"endpoint", s.Endpoint},
                                           {"identity_match", s.IdentityMatch},
                                           {"sample_sha256", s.SampleSHA256},
                                           {"error", s.Error}});
  }
  // A cancelled probe gets no summary record, and false tells runContentActions to stop.
  if (outcome.error && isCancellation(ctx, *outcome.error)) return false;
  // Both outcomes share these fields. The branches below append one more and choose the level and
  // message.
  std::vector<LogAttr> attrs = {{"content_id", content_id},
                                {"name", job.Name},
                                {"candidate_sources", r.CandidateSources},
                                {"matching_sources", r.MatchingSources},
                                {"distinct_endpoints", r.DistinctEndpoints},
                                {"distinct_ips", r.DistinctIPs},
                                {"distributed_sources", r.DistributedSources},
                                {"network_bytes", r.NetworkBytes}};
  if (outcome.error) {
    attrs.push_back({"error", *outcome.error});
    log_.LogAttrs(LogLevel::kWarn, "multisource probe failed", attrs);
  } else {
    attrs.push_back({"saved_to_disk", false});
    log_.LogAttrs(LogLevel::kInfo, "multisource probe completed", attrs);
  }
  return true;
}

// Returns nothing because no outcome here stops the loop in runContentActions: unavailable content
// and a refused enqueue are logged, and the next identity follows.
void HeadlessRuns::download(const std::vector<search::Group>* current,
                            const downloads::ContentID& id) {
  const std::string content_id = id.String();
  auto sel = resolveContentSelection(current, id);
  if (!sel) {
    log_.Warn("download content unavailable",
              {{"content_id", content_id},
               {"current_result_groups", current != nullptr ? current->size() : 0},
               {"catalog_entries", host_->CatalogEntries()},
               {"reason", unavailableReason(cfg_, current)}});
    return;
  }
  const downloads::Job& job = sel->job;
  log_.Info("content selected", {{"action", "download"},
                                 {"content_id", content_id},
                                 {"current_rank", sel->current_rank},
                                 {"selection_source", sel->source},
                                 {"name", job.Name},
                                 {"sources", job.Sources.size()}});
  // This only admits the job to the queue and yields its position; the transfer is not awaited
  // here.
  auto position = host_->Enqueue(job);
  if (!position) {
    log_.Warn("download could not be queued", {{"content_id", content_id},
                                               {"current_rank", sel->current_rank},
                                               {"selection_source", sel->source},
                                               {"name", job.Name},
                                               {"error", position.error()}});
    return;
  }
  log_.Info("content queued for download", {{"content_id", content_id},
                                            {"current_rank", sel->current_rank},
                                            {"selection_source", sel->source},
                                            {"name", job.Name},
                                            {"position", *position},
                                            {"sources", job.Sources.size()}});
}

Result<> HeadlessRuns::runPublicSoak(const Context& ctx) {
  const std::vector<std::string> queries = cfg_.SoakQueries;
  // Also protects the rotation below, where an empty list would mean a modulo by zero.
  if (queries.empty()) return {};
  // Elapsed time is taken from the steady clock, so a change of the wall clock during a long soak
  // does not distort it.
  const SteadyTime started = clock_.SteadyNow();
  std::int64_t cycles = 0, successful = 0, failed = 0;
  std::int64_t raw_results = 0, result_groups = 0, malformed_hits = 0;
  std::uint64_t dropped_inbound = 0;

  // RunFor is only reported. The loop has no time limit of its own and ends through the context.
  log_.Info("public soak started", {{"run_for", cfg_.RunFor},
                                    {"queries", queries},
                                    {"search_interval", cfg_.SoakSearchInterval},
                                    {"search_timeout", cfg_.SearchTimeout}});
  for (;;) {
    // The index uses the count before it is incremented: with three queries, cycles 1, 2, 3 and 4
    // use indexes 0, 1, 2 and 0.
    const std::string& query = queries[static_cast<std::size_t>(cycles) % queries.size()];
    const std::int64_t cycle = ++cycles;
    search::SearchOutcome outcome = host_->Search(ctx, query);
    if (!outcome.ok()) {
      // The interrupted cycle is already counted but is neither successful nor failed, so "cycles"
      // can exceed the sum of the other two by one.
      if (isCancellation(ctx, *outcome.error)) break;
      ++failed;
      log_.Warn("public soak search failed", {{"cycle", cycle},
                                              {"query", query},
                                              {"proven_peers", host_->ProvenPeers()},
                                              {"error", *outcome.error}});
    } else {
      const search::Report& r = outcome.report;
      ++successful;
      raw_results += r.RawResults;
      result_groups += std::ssize(r.Groups);
      malformed_hits += r.MalformedHits;
      dropped_inbound += r.DroppedInbound;
      // Stays 0 when the catalog update fails. The search still counts as successful, and its
      // completion record follows the warning.
      int changes = 0;
      if (auto changed = host_->RememberSearchGroups({r.Groups.begin(), r.Groups.end()});
          !changed) {
        log_.Warn("public soak catalog update failed",
                  {{"cycle", cycle}, {"query", query}, {"error", changed.error()}});
      } else {
        changes = *changed;
      }
      // Taken once, so the download figures in the record come from the same snapshot.
      const downloads::Snapshot snap = host_->DownloadSnapshot();
      log_.Info("public soak search completed", {{"cycle", cycle},
                                                 {"query", r.Query},
                                                 {"sent_peers", r.SentPeers},
                                                 {"query_hit_packets", r.QueryHitPackets},
                                                 {"raw_results", r.RawResults},
                                                 {"result_groups", r.Groups.size()},
                                                 {"malformed_hits", r.MalformedHits},
                                                 {"dropped_inbound", r.DroppedInbound},
                                                 {"elapsed", r.CompletedAt - r.StartedAt},
                                                 {"catalog_changed", changes},
                                                 {"catalog_entries", host_->CatalogEntries()},
                                                 {"proven_peers", host_->ProvenPeers()},
                                                 {"downloads_queued", snap.Queued},
                                                 {"download_active", snap.Active},
                                                 {"downloads_completed", snap.CompletedJobs},
                                                 {"downloads_failed", snap.FailedJobs}});
    }
    // The pause follows failed searches too, and starts when a search ends: with a 60 s interval
    // and 15 s searches, cycles begin 75 s apart. A false result means the wait was cut short, and
    // the loop ends.
    if (!SleepFor(ctx, clock_, cfg_.SoakSearchInterval)) break;
  }

  // Both ways out of the loop lead here, so the totals are logged even when a search was
  // cancelled. A new snapshot picks up download progress made since the last cycle.
  const downloads::Snapshot snap = host_->DownloadSnapshot();
  log_.Info("public soak stopped", {{"elapsed", clock_.SteadyNow() - started},
                                    {"cycles", cycles},
                                    {"successful_searches", successful},
                                    {"failed_searches", failed},
                                    {"raw_results", raw_results},
                                    {"result_groups", result_groups},
                                    {"malformed_hits", malformed_hits},
                                    {"dropped_inbound", dropped_inbound},
                                    {"proven_peers", host_->ProvenPeers()},
                                    {"downloads_queued", snap.Queued},
                                    {"download_active", snap.Active},
                                    {"downloads_completed", snap.CompletedJobs},
                                    {"downloads_failed", snap.FailedJobs},
                                    {"downloaded_bytes", snap.DownloadedBytes}});
  return {};
}

}  // namespace marlix::core
