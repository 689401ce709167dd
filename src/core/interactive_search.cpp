// App's interactive searches and the catalog look-ups that go with them.
#include "core/detail/interactive_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "core/app.h"
#include "core/detail/app_parts.h"
#include "core/detail/search_groups.h"
#include "gnutella/query.h"

namespace marlix::core {

namespace detail {

namespace {

// An ID whose bytes are all zero stands for "none given" and becomes empty text. The ID type is a
// template parameter so that live search sources and catalog sources follow the same rule.
template <class ID>
std::string serventIDText(const ID& id) {
  const bool zero = std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
  return zero ? std::string() : EncodeHexUpper(id);
}

// A source read back from the catalog: it never carried metadata.
InteractiveSearchSource storedSource(const downloads::Source& s) {
  // The fields get the same trimming and upper-casing as in interactiveSearchSource, so a source
  // reads the same whether it was just found or comes from the catalog.
  InteractiveSearchSource out;
  out.Endpoint = s.Endpoint;
  out.Index = s.Index;
  out.ServentID = serventIDText(s.ServentID);
  out.Vendor = AsciiToUpper(TrimSpace(s.Vendor));
  out.Nickname = std::string(TrimSpace(s.Nickname));
  return out;
}

}  // namespace

// Expects text that is already trimmed: a query of blanks alone is refused only because trimming
// has left it empty. The limit counts bytes, not characters, so 200 characters of three UTF-8
// bytes each make 600 bytes and are refused.
Result<> checkInteractiveQuery(std::string_view trimmed) {
  if (trimmed.empty()) return Fail("search query is empty");
  if (trimmed.size() > kMaxInteractiveQueryBytes) {
    return Fail("search query must not exceed 512 bytes");
  }
  // In a Gnutella query a NUL ends the search text and 0x1C separates extension blocks, so either
  // byte inside the text would change how the message is read.
  if (trimmed.find('\0') != std::string_view::npos ||
      trimmed.find('\x1c') != std::string_view::npos) {
    return Fail("search query contains a reserved separator");
  }
  return {};
}

InteractiveSearchSource interactiveSearchSource(const search::Source& s) {
  InteractiveSearchSource out;
  out.Endpoint = s.Endpoint;
  out.Index = s.Index;
  out.ServentID = serventIDText(s.ServentID);
  out.Vendor = AsciiToUpper(TrimSpace(s.Vendor));
  out.Nickname = std::string(TrimSpace(s.Nickname));
  for (const search::MetadataField& f : s.Metadata) {
    const std::string_view name = TrimSpace(f.Name);
    const std::string_view value = TrimSpace(f.Value);
    // Tested after trimming, so a pair such as {"artist", "  "} is dropped as a whole instead of
    // being passed on with a blank side.
    if (name.empty() || value.empty()) continue;
    out.Metadata.push_back({std::string(name), std::string(value)});
  }
  return out;
}

// Copies the counters and turns each group into one ranked result. It knows nothing about held
// files: Owned stays false and Downloadable is provisional until enrichSearchOwnership has gone
// over the report.
InteractiveSearchReport interactiveSearchReport(const search::Report& r) {
  InteractiveSearchReport out;
  out.Query = r.Query;
  out.StartedAt = r.StartedAt;
  out.CompletedAt = r.CompletedAt;
  out.SentPeers = r.SentPeers;
  out.QueryHitPackets = r.QueryHitPackets;
  out.RawResults = r.RawResults;
  out.MalformedHits = r.MalformedHits;
  out.DroppedInbound = r.DroppedInbound;
  out.ResultGroups = static_cast<int>(r.Groups.size());
  out.SentOver = std::string(search::RouteName(r.SentOver));
  out.WaitingForPeers = r.WaitingForPeers;
  out.ProvenPeers = r.ProvenPeers;
  out.RequiredPeers = r.RequiredPeers;
  out.ClassicHeldUntil = r.ClassicHeldUntil;
  out.Results.reserve(r.Groups.size());
  int rank = 0;
  std::unordered_set<std::string> vendors;
  for (const search::Group& g : r.Groups) {
    InteractiveSearchResult& res = out.Results.emplace_back();
    res.Rank = ++rank;
    res.Name = g.Name;
    res.Size = g.Size;
    res.SHA1 = g.SHA1;
    res.Sources = static_cast<int>(g.Sources.size());
    // Without both halves there is no identity to form. NewContentID may still refuse the pair;
    // then ContentID stays empty and Downloadable stays false, but the result is listed all the
    // same.
    if (!g.SHA1.empty() && g.Size != 0) {
      if (auto id = downloads::NewContentID(g.SHA1, g.Size)) {
        res.ContentID = id->String();
        res.Downloadable = !g.Sources.empty();
      }
    }
    res.Endpoints.reserve(std::min(g.Sources.size(), kInteractiveResultEndpoints));
    res.SourceDetails.reserve(std::min(g.Sources.size(), kInteractiveResultSourceDetails));
    vendors.clear();
    // The loop must run over every source even when both lists are full, because vendors are
    // gathered from all of them. With 100 sources, 8 endpoints and 64 details are kept, yet a
    // vendor named only by the 95th still appears.
    for (const search::Source& s : g.Sources) {
      if (res.Endpoints.size() < kInteractiveResultEndpoints) res.Endpoints.push_back(s.Endpoint);
      if (res.SourceDetails.size() < kInteractiveResultSourceDetails) {
        res.SourceDetails.push_back(interactiveSearchSource(s));
      }
      std::string vendor = AsciiToUpper(TrimSpace(s.Vendor));
      // The set only answers whether a code was seen before in this group; the result's vector
      // keeps the order of first appearance. insert copies the string, so it can be moved into the
      // vector afterwards.
      if (!vendor.empty() && vendors.insert(vendor).second)
        res.Vendors.push_back(std::move(vendor));
    }
  }
  return out;
}

// An invalid ID or an absent sharing engine also gives false, so false does not prove that the
// file is missing. CheckContentOwnership reports an absent engine as an error instead.
bool contentOwnedCached(const AppParts& p, const downloads::ContentID& id) {
  if (!id.Validate() || !p.sharing) return false;
  return p.sharing->HasContent(id.SHA1, id.Size);
}

// Works in place and can only take Downloadable away, never grant it. Results without a content ID
// are skipped and keep the values interactiveSearchReport gave them.
void enrichSearchOwnership(const AppParts& p, InteractiveSearchReport& report) {
  for (InteractiveSearchResult& res : report.Results) {
    if (TrimSpace(res.ContentID).empty()) continue;
    auto id = downloads::ParseContentID(res.ContentID);
    if (!id) continue;
    res.Owned = contentOwnedCached(p, *id);
    if (res.Owned) res.Downloadable = false;
  }
}

// The shared path of all interactive searches; only the runner differs. While the runner works,
// each report feeds the downloads and the in-memory catalog and then goes to the listener. Once it
// returns, the final groups are remembered durably and the outcome is built.
InteractiveSearchOutcome runInteractiveSearch(AppParts& p, const Context& ctx,
                                              std::string_view query, const SearchRunner& runner,
                                              const InteractiveSearchUpdate& on_update) {
  const std::string_view trimmed = TrimSpace(query);
  // A refused query returns before the runner is called, with an empty report beside the error.
  if (auto ok = checkInteractiveQuery(trimmed); !ok) return {{}, std::move(ok.error())};

  // The route reports after every message it takes in, each time with all its groups: an
  // update feeds only the groups new or changed since the one before, held for the
  // comparison, so a search does not merge thousands of unchanged files again per message.
  search::GroupList fed;
  // The callback holds fed and on_update by reference and fed has no lock, so a runner must call
  // it from one thread at a time and must not keep it after returning.
  search::SearchOutcome outcome = runner(ctx, trimmed, [&](search::Report r) {
    // The comparison has to come before fed is replaced, or no group would ever count as changed.
    // Feeding also comes before the listener, which can therefore already see the new sources in
    // the downloads.
    rememberSearchJobsTransient(p, searchGroupsToJobsSince(fed, r.Groups));
    fed = r.Groups;
    if (!on_update) return;
    InteractiveSearchReport update = interactiveSearchReport(r);
    enrichSearchOwnership(p, update);
    on_update(update);
  });

  // r points into outcome, from which only the error is moved below, so the report stays readable
  // for the final log record.
  const search::Report& r = outcome.report;
  // Runs whether or not the search ended in an error, so a cancelled search still leaves its finds
  // in the catalog. A failed write is logged and does not alter the search's own outcome.
  if (auto changed = rememberSearchGroups(p, r.Groups); !changed) {
    p.logger.Warn("interactive search results could not be persisted in durable content catalog",
                  {{"query", trimmed}, {"error", changed.error()}});
  } else if (*changed > 0) {
    p.logger.Info("durable content catalog updated",
                  {{"changed_entries", *changed}, {"catalog_entries", p.catalog->Len()}});
  }

  InteractiveSearchOutcome out{interactiveSearchReport(r), std::move(outcome.error)};
  enrichSearchOwnership(p, out.report);
  if (out.ok()) {
    p.logger.Info("interactive search completed", {{"query", r.Query},
                                                   {"sent_peers", r.SentPeers},
                                                   {"sent_over", search::RouteName(r.SentOver)},
                                                   {"query_hit_packets", r.QueryHitPackets},
                                                   {"raw_results", r.RawResults},
                                                   {"result_groups", r.Groups.size()},
                                                   {"malformed_hits", r.MalformedHits},
                                                   {"dropped_inbound", r.DroppedInbound},
                                                   {"elapsed", r.CompletedAt - r.StartedAt}});
  }
  return out;
}

}  // namespace detail

InteractiveSearchOutcome App::SearchNowWithUpdates(const Context& ctx, std::string_view query,
                                                   const InteractiveSearchUpdate& on_update) {
  // The runner captures this plain pointer. That is enough because runInteractiveSearch calls the
  // runner before it returns and does not store it.
  detail::AppParts* p = parts_.get();
  return detail::runInteractiveSearch(
      *p, ctx, query,
      [p](const Context& c, std::string_view q, const search::ReportCallback& cb) {
        return p->search->RunWithUpdates(c, q, *p->sender, cb);
      },
      on_update);
}

InteractiveSearchOutcome App::SearchFreshWithUpdates(const Context& ctx, std::string_view query,
                                                     const InteractiveSearchUpdate& on_update) {
  detail::AppParts* p = parts_.get();
  return detail::runInteractiveSearch(
      *p, ctx, query,
      [p](const Context& c, std::string_view q, const search::ReportCallback& cb) {
        return p->search->RunFreshWithUpdates(c, q, *p->sender, cb);
      },
      on_update);
}

InteractiveSearchOutcome App::SearchMoreWithUpdates(const Context& ctx, std::string_view query,
                                                    const InteractiveSearchUpdate& on_update) {
  detail::AppParts* p = parts_.get();
  return detail::runInteractiveSearch(
      *p, ctx, query,
      [p](const Context& c, std::string_view q, const search::ReportCallback& cb) {
        // Unlike the other three runners, this one hands no sender to the search.
        return p->search->RunMoreWithUpdates(c, q, cb);
      },
      on_update);
}

InteractiveSearchOutcome App::SearchNewestWithUpdates(const Context& ctx,
                                                      const InteractiveSearchUpdate& on_update) {
  detail::AppParts* p = parts_.get();
  // The fixed criteria text passes through the same trimming and check as a typed query. The
  // runner then ignores its text argument, since RunWhatsNewWithUpdates takes none.
  return detail::runInteractiveSearch(
      *p, ctx, gnutella::kWhatsNewCriteria,
      [p](const Context& c, std::string_view, const search::ReportCallback& cb) {
        return p->search->RunWhatsNewWithUpdates(c, *p->sender, cb);
      },
      on_update);
}

InteractiveSearchOutcome App::SearchNow(const Context& ctx, std::string_view query) {
  return SearchNowWithUpdates(ctx, query);
}

Result<std::vector<InteractiveSearchResult>> App::KnownContentBySHA1(std::string_view sha1) const {
  auto jobs = parts_->catalog->FindBySHA1(sha1);
  if (!jobs) return Fail(jobs.error());
  std::vector<InteractiveSearchResult> out;
  out.reserve(jobs->size());
  int rank = 0;
  // A content ID is a SHA-1 together with a size, so one hash can match several catalog entries;
  // each gets a result and a rank of its own.
  for (const downloads::Job& job : *jobs) {
    const downloads::ContentID id = downloads::ContentIDOf(job);
    InteractiveSearchResult& res = out.emplace_back();
    res.Rank = ++rank;
    res.ContentID = id.String();
    res.Name = job.Name;
    res.Size = job.Size;
    res.SHA1 = job.SHA1;
    res.Sources = static_cast<int>(job.Sources.size());
    for (const downloads::Source& s : job.Sources) {
      if (res.Endpoints.size() < kInteractiveResultEndpoints) res.Endpoints.push_back(s.Endpoint);
      // Stopping here loses no endpoints only because their limit, 8, is below the 64 for details.
      // Sources was set from the full list beforehand, so it still counts the rest.
      if (res.SourceDetails.size() == kInteractiveResultSourceDetails) break;
      res.SourceDetails.push_back(detail::storedSource(s));
    }
    res.Owned = detail::contentOwnedCached(*parts_, id);
    res.Downloadable = !job.Sources.empty() && !res.Owned;
  }
  return out;
}

Result<std::map<std::string, bool>> App::CheckContentOwnership(
    std::span<const std::string> ids) const {
  if (!parts_->sharing) return Fail("sharing engine is unavailable");
  // Counts the texts as given, before duplicates and unreadable IDs drop out: 5000 entries pass,
  // and 5001 copies of one ID are refused.
  if (ids.size() > kMaxOwnershipBatch) {
    return Fail(fmt::format("ownership batch too large: {}", ids.size()));
  }
  std::map<std::string, bool> owned;
  for (const std::string& text : ids) {
    auto id = downloads::ParseContentID(TrimSpace(text));
    if (!id) continue;
    // Keys are the canonical form, not the caller's spelling, and an ID that cannot be parsed has
    // no key at all. Two spellings of one ID share an entry, and the sharing engine is asked only
    // for the first.
    auto [at, added] = owned.try_emplace(id->String(), false);
    if (added) at->second = parts_->sharing->HasContent(id->SHA1, id->Size);
  }
  return owned;
}

// Catalog, identity and sources are all checked before anything is stored, so a refused job leaves
// the catalog untouched. The identity is checked before its text is used as the key in the later
// messages.
Result<> App::RememberInteractiveDownload(const downloads::Job& job) {
  if (!parts_->catalog) return Fail("content catalog is unavailable");
  const downloads::ContentID id = downloads::ContentIDOf(job);
  if (auto valid = id.Validate(); !valid) return Fail(valid.error());
  const std::string key = id.String();
  if (job.Sources.empty()) return Fail(fmt::format("content {} has no live download sources", key));
  if (auto stored = parts_->catalog->RememberMany({job}); !stored) {
    return Fail(fmt::format("remember live search result {}", key), stored.error());
  }
  parts_->logger.Debug("live GUI search result promoted to durable catalog",
                       {{"content_id", key}, {"sources", job.Sources.size()}});
  return {};
}

}  // namespace marlix::core
