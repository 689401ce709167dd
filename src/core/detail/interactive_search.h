// The steps of App's interactive searches, reached by the entry points and by tests, which
// run them with runners of their own over parts holding only the catalog, the download
// manager and the sharing engine.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "core/interactive_search.h"
#include "downloads/content_id.h"
#include "search/service.h"

namespace marlix::core::detail {

struct AppParts;

// Runs one route of the search service for the (already checked) query, handing each of
// its reports to the update function.
using SearchRunner = std::function<search::SearchOutcome(const Context& ctx, std::string_view query,
                                                         const search::ReportCallback& on_report)>;

// "search query is empty", "search query must not exceed 512 bytes" or "search query
// contains a reserved separator" (a NUL or 0x1C byte), checked on the trimmed query.
Result<> checkInteractiveQuery(std::string_view trimmed);

// Checks the query, then runs it: every report (progressive and final) feeds the sources of
// its groups not in the report before to the downloads that want them and those files to
// the catalog's memory, and, when
// `on_update` is set, goes to it as an InteractiveSearchReport with ownership flags. When
// the runner returns, whatever its error, its groups are written to the catalog (a
// failure is only logged). Returns the final report with the runner's error.
InteractiveSearchOutcome runInteractiveSearch(AppParts& p, const Context& ctx,
                                              std::string_view query, const SearchRunner& runner,
                                              const InteractiveSearchUpdate& on_update);

// The report as the desktop sees it, without ownership flags.
InteractiveSearchReport interactiveSearchReport(const search::Report& r);
InteractiveSearchSource interactiveSearchSource(const search::Source& s);

// Whether the sharing engine holds the content; false for an invalid identity.
bool contentOwnedCached(const AppParts& p, const downloads::ContentID& id);
// Sets Owned of every result with a content ID from the sharing engine; an owned result is
// not downloadable.
void enrichSearchOwnership(const AppParts& p, InteractiveSearchReport& report);

}  // namespace marlix::core::detail
