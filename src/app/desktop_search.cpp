// The page's searches: starting search tasks on the core's interactive searches, long-polling
// them, closing them, and the blocking search.
#include "app/desktop_app.h"
#include "app/detail/page_operations.h"
#include "app/detail/recorded_call.h"
#include "core/interactive_search.h"
#include "gnutella/query.h"

namespace marlix::app {
namespace obs = observability;
namespace {

// A search route of the core as a task's runner: the core's reports in the page's form.
template <class Route>
SearchRunner runnerOf(const Clock& clock, Route route) {
  // The clock is held by reference and the route by value, so the clock must outlive every task
  // that keeps this runner.
  return [&clock, route](const Context& ctx, const std::string& query,
                         const SearchUpdate& update) -> Result<GUISearchReport> {
    core::InteractiveSearchOutcome outcome =
        route(ctx, query, [&](const core::InteractiveSearchReport& report) {
          // Progress is converted before it reaches the task, stamped with the time of this report
          // and not with that of the start.
          update(ConvertSearchReport(report, clock.Now()));
        });
    // On failure only the error is passed on and the outcome's report is dropped. What the page
    // still sees of such a search comes from earlier updates.
    if (!outcome.ok()) return Fail(*outcome.error);
    return ConvertSearchReport(outcome.report, clock.Now());
  };
}

}  // namespace

// The text is checked before the core is asked for its context, so a blank or overlong query gets
// its own error even while the core is down.
Result<GUISearchStart> DesktopApp::startSearchTask(std::string_view text, SearchRunner runner) {
  auto start = NormalizeDesktopSearchInput(text);
  if (!start) return Fail(start.error());
  // The limit counts the bytes of the normalized query, after blanks are trimmed or a magnet link
  // is reduced to its hash. 512 bytes pass and 513 fail. The message spells the number out, so it
  // has to change together with the constant.
  if (start->query.size() > kMaxDesktopQueryBytes)
    return Fail("search query must not exceed 512 bytes");
  auto ctx = runningCoreContext();
  if (!ctx) return Fail(ctx.error());
  // The hash is copied into the seed because `start` is moved away in the call below.
  auto seed = [this, sha1 = start->sha1]() -> std::vector<GUISearchResult> {
    if (sha1.empty()) return {};
    // Without the catalog's answer the task starts from the network's results alone.
    auto known = core_->KnownContentBySHA1(sha1);
    if (!known) return {};
    return ConvertInteractiveResults(*known);
  };
  // The task gets the core's context and not one of this call, so it goes on after the start has
  // returned and is cancelled when the core shuts down.
  return searches_.Start(*ctx, std::move(*start), seed, std::move(runner));
}

// The runner does not capture `query`, a view that may be gone by the time the task runs. The
// route searches for the text the task hands it, which is the normalized query.
Result<GUISearchStart> DesktopApp::StartSearch(std::string_view query) {
  return startSearchTask(query, runnerOf(*clock_, [this](const Context& ctx, std::string_view q,
                                                         const core::InteractiveSearchUpdate& u) {
                           return core_->SearchFreshWithUpdates(ctx, q, u);
                         }));
}

Result<GUISearchStart> DesktopApp::StartSearchMore(std::string_view query) {
  return startSearchTask(query, runnerOf(*clock_, [this](const Context& ctx, std::string_view q,
                                                         const core::InteractiveSearchUpdate& u) {
                           return core_->SearchMoreWithUpdates(ctx, q, u);
                         }));
}

// The fixed criteria pass through the usual start so that the task has a query to show, but the
// runner ignores the text and calls a route that takes none.
Result<GUISearchStart> DesktopApp::StartNewestSearch() {
  return startSearchTask(gnutella::kWhatsNewCriteria,
                         runnerOf(*clock_, [this](const Context& ctx, std::string_view,
                                                  const core::InteractiveSearchUpdate& u) {
                           return core_->SearchNewestWithUpdates(ctx, u);
                         }));
}

// The four public polls differ only in these arguments: `route` picks the telemetry row, `since`
// is the revision the caller already has, and `policy` sets how long an unchanged search may hold
// the call.
Result<GUISearchState> DesktopApp::pollSearch(std::uint8_t route, std::string_view search_id,
                                              std::optional<std::uint64_t> since,
                                              PollPolicy policy) {
  return detail::RecordedCall(
      *transport_telemetry_, route, search_id.size(),
      [&] {
        // The binding is read once, so the shell check and the stop token belong to the same
        // moment. Without a shell the caller's pacing is replaced by a default policy.
        const detail::CoreLifecycle::Binding bound = lifecycle_.Bound();
        if (!bound.shell) policy = {};
        return searches_.Poll(search_id, since, policy, bound.ctx.StopToken());
      },
      [](const Result<GUISearchState>& state) {
        // The state is dereferenced unchecked, so this size estimate may run for successful polls
        // only. A failed one is counted as an error without a response.
        return static_cast<std::uint64_t>(EstimateGUISearchStateResponseBytes(*state));
      });
}

Result<GUISearchState> DesktopApp::GetSearch(std::string_view search_id) {
  return pollSearch(obs::kRouteSearchForeground, search_id, std::nullopt, kForegroundPoll);
}

Result<GUISearchState> DesktopApp::GetSearchBackground(std::string_view search_id) {
  return pollSearch(obs::kRouteSearchBackground, search_id, std::nullopt, kBackgroundPoll);
}

// With `since` 1 and the task still at revision 1 the call is held. With `since` 0 that same task
// answers at once.
Result<GUISearchState> DesktopApp::GetSearchDelta(std::string_view search_id, std::uint64_t since) {
  return pollSearch(obs::kRouteSearchForeground, search_id, since, kForegroundPoll);
}

Result<GUISearchState> DesktopApp::GetSearchBackgroundDelta(std::string_view search_id,
                                                            std::uint64_t since) {
  return pollSearch(obs::kRouteSearchBackground, search_id, since, kBackgroundPoll);
}

// An unknown or already closed id is no error, so the page may close a search twice.
Result<> DesktopApp::CloseSearch(std::string_view search_id) {
  searches_.Close(search_id);
  return {};
}

// Runs the search on the calling thread and returns only its final report. There is no task, id or
// progress, and the text goes to the core as given, without the normalization of the started
// searches.
Result<GUISearchReport> DesktopApp::Search(std::string_view query) {
  auto ctx = runningCoreContext();
  if (!ctx) return Fail(ctx.error());
  core::InteractiveSearchOutcome outcome = core_->SearchNowWithUpdates(*ctx, query, nullptr);
  if (!outcome.ok()) return Fail(*outcome.error);
  return ConvertSearchReport(outcome.report, clock_->Now());
}

// The names are what the page calls, so renaming one breaks its callers. The handlers capture
// `this`, so the app must outlive the list.
void DesktopApp::appendSearchOperations(std::vector<shell::Operation>& ops) {
  using namespace detail;
  using Text = const std::string&;
  ops.push_back(one("StartSearch", kText, [this](Text q) { return StartSearch(q); }));
  ops.push_back(one("StartSearchMore", kText, [this](Text q) { return StartSearchMore(q); }));
  ops.push_back(none("StartNewestSearch", [this] { return StartNewestSearch(); }));
  ops.push_back(one("GetSearch", kText, [this](Text id) { return GetSearch(id); }));
  ops.push_back(
      one("GetSearchBackground", kText, [this](Text id) { return GetSearchBackground(id); }));
  ops.push_back(two("GetSearchDelta", kText, kUint,
                    [this](Text id, std::uint64_t since) { return GetSearchDelta(id, since); }));
  ops.push_back(two("GetSearchBackgroundDelta", kText, kUint, [this](Text id, std::uint64_t since) {
    return GetSearchBackgroundDelta(id, since);
  }));
  ops.push_back(one("CloseSearch", kText, [this](Text id) { return CloseSearch(id); }));
  ops.push_back(one("Search", kText, [this](Text q) { return Search(q); }));
}

}  // namespace marlix::app
