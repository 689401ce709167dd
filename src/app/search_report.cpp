/*
 * Turns the core's report of an interactive search into the plain records the page shows, merges
 * such reports, and writes them as JSON. Conversion goes downward: the report converts its
 * results, each result its vendors and sources, each source its metadata, with texts trimmed and
 * vendor codes named on the way. Merging works on reports already converted, so it compares
 * cleaned values. The JSON writers nest in the same order as the conversion. Nothing is shared
 * between calls but a constant vendor table.
 */
#include "app/search_report.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "base/text.h"
#include "core/interactive_search.h"

namespace marlix::app {
namespace {

// Both views point at string literals, so they stay valid for the whole run.
struct Vendor {
  std::string_view code;
  std::string_view name;
};

// Codes must be four upper-case characters, since VendorName upper-cases its input and looks up
// only that length; an entry in lower case would never match. The array size has to grow with the
// list.
constexpr std::array<Vendor, 13> kVendors = {{
    {"BEAR", "BearShare"},
    {"GNEW", "Gnewtellium"},
    {"GNOT", "Gnotella"},
    {"GNUC", "Gnucleus"},
    {"GNUT", "Gnut"},
    {"GTKG", "Gtk-Gnutella"},
    {"LIME", "LimeWire"},
    {"MRLX", "Marlix"},
    {"OPRA", "Opera"},
    {"PHEX", "Phex"},
    {"QTEL", "Qtella"},
    {"RAZA", "Shareaza"},
    {"XOLO", "Xolox"},
}};

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Writes a whole array as one value, so inside an object the caller writes the key just before the
// call.
void writeStrings(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

GUISearchReport ConvertSearchReport(const core::InteractiveSearchReport& report, Time now) {
  GUISearchReport out;
  // Without a start there is nothing to measure from, and elapsed_seconds keeps its default of 0.
  if (!IsZero(report.StartedAt)) {
    const Time end = IsZero(report.CompletedAt) ? now : report.CompletedAt;
    const Duration d = end - report.StartedAt;
    // Whole seconds and the rest are converted apart and then added; the rest is counted in
    // nanoseconds. 2500 ms gives 2 + 500000000 / 1e9 = 2.5.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    out.elapsed_seconds =
        static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
    // An end before the start, say by one second, would give -1; the page gets 0 instead.
    if (out.elapsed_seconds < 0) out.elapsed_seconds = 0;
  }
  out.query = report.Query;
  out.sent_peers = report.SentPeers;
  out.query_hit_packets = report.QueryHitPackets;
  out.raw_results = report.RawResults;
  out.malformed_hits = report.MalformedHits;
  out.dropped_inbound = report.DroppedInbound;
  out.result_groups = report.ResultGroups;
  out.results = ConvertInteractiveResults(report.Results);
  out.sent_over = report.SentOver;
  out.waiting_for_peers = report.WaitingForPeers;
  out.proven_peers = report.ProvenPeers;
  out.required_peers = report.RequiredPeers;
  // An unset or past hold leaves 0. As the hold must lie strictly after now, the rounded value is
  // at least 1, so 0 always means that no hold is running.
  if (!IsZero(report.ClassicHeldUntil) && report.ClassicHeldUntil > now) {
    // Rounded up: the page never says "now" while the window is still shut.
    out.links_free_in_seconds =
        std::chrono::ceil<std::chrono::seconds>(report.ClassicHeldUntil - now).count();
  }
  return out;
}

std::vector<GUISearchResult> ConvertInteractiveResults(
    std::span<const core::InteractiveSearchResult> results) {
  std::vector<GUISearchResult> out;
  out.reserve(results.size());
  for (const auto& r : results) {
    // The source count is copied as the core gives it, not taken from the length of
    // source_details, and may be larger. The endpoints of the result are copied untrimmed, unlike
    // those inside source_details.
    out.push_back({.rank = r.Rank,
                   .content_id = r.ContentID,
                   .name = r.Name,
                   .size = r.Size,
                   .sha1 = r.SHA1,
                   .sources = r.Sources,
                   .endpoints = r.Endpoints,
                   .clients = VendorNames(r.Vendors),
                   .source_details = GUISearchSources(r.SourceDetails),
                   .owned = r.Owned,
                   .downloadable = r.Downloadable});
  }
  return out;
}

std::vector<GUISearchSource> GUISearchSources(
    std::span<const core::InteractiveSearchSource> sources) {
  std::vector<GUISearchSource> out;
  out.reserve(sources.size());
  for (const auto& s : sources) {
    out.push_back({.endpoint = trimmed(s.Endpoint),
                   .index = s.Index,
                   .id = ToUpper(TrimSpace(s.ServentID)),
                   .client = VendorName(s.Vendor),
                   .nickname = trimmed(s.Nickname),
                   .metadata = GUISearchMetadataOf(s.Metadata)});
  }
  return out;
}

std::vector<GUISearchMetadata> GUISearchMetadataOf(
    std::span<const core::InteractiveSearchMetadata> metadata) {
  std::vector<GUISearchMetadata> out;
  for (const auto& m : metadata) {
    // The limit counts pairs kept, not pairs read, so a blank pair ahead of good ones takes no
    // slot.
    if (out.size() >= search::kMaxSourceMetadata) break;
    std::string_view name = TrimSpace(m.Name);
    std::string_view value = TrimSpace(m.Value);
    if (!name.empty() && !value.empty()) out.push_back({std::string(name), std::string(value)});
  }
  return out;
}

std::string VendorName(std::string_view code) {
  std::string upper = ToUpper(TrimSpace(code));
  // Blank codes leave here as an empty string and codes of another length as upper-cased text:
  // "limew" gives "LIMEW".
  if (upper.size() != 4) return upper;
  for (const auto& v : kVendors)
    if (v.code == upper) return std::string(v.name);
  return upper;
}

std::vector<std::string> VendorNames(std::span<const std::string> codes) {
  std::vector<std::string> names;
  names.reserve(codes.size());
  for (const auto& code : codes) {
    std::string name = VendorName(code);
    // Only blank codes give an empty name; an unknown code stays in the list as its own name.
    if (!name.empty()) names.push_back(std::move(name));
  }
  // Merging into an empty list is done for its side rules: it drops duplicates and applies the
  // limit. It runs after naming, so "LIME" and " lime " have both become "LimeWire" and count
  // once.
  return search::MergeStrings({}, names, search::kMaxResultClients);
}

GUISearchReport MergeGUISearchReports(const GUISearchReport& seed, const GUISearchReport& live) {
  // Here the live results skip MergeResults, and result_groups keeps the live value even if it
  // differs from the number of results.
  if (seed.query.empty() && seed.results.empty()) return live;
  // Starting from a copy of the live report keeps its counters, sent_over and waiting state; only
  // the fields set below can differ.
  GUISearchReport merged = live;
  if (merged.query.empty()) merged.query = seed.query;
  merged.elapsed_seconds = std::max(seed.elapsed_seconds, live.elapsed_seconds);
  merged.results = search::MergeResults(seed.results, live.results);
  // Recounted because merging can fold results together, which makes the live count wrong for the
  // new list.
  merged.result_groups = static_cast<std::int64_t>(merged.results.size());
  return merged;
}

void WriteJSON(JsonWriter& w, const GUISearchMetadata& m) {
  w.BeginObject().Key("name").String(m.name).Key("value").String(m.value).EndObject();
}

// The nickname and metadata keys are left out when empty, so a reader must treat them as optional;
// the other keys are always present.
void WriteJSON(JsonWriter& w, const GUISearchSource& s) {
  w.BeginObject();
  w.Key("endpoint").String(s.endpoint);
  w.Key("index").Uint(s.index);
  w.Key("id").String(s.id);
  w.Key("client").String(s.client);
  if (!s.nickname.empty()) w.Key("nickname").String(s.nickname);
  if (!s.metadata.empty()) {
    w.Key("metadata").BeginArray();
    for (const auto& m : s.metadata) WriteJSON(w, m);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const GUISearchResult& r) {
  w.BeginObject();
  w.Key("rank").Int(r.rank);
  w.Key("content_id").String(r.content_id);
  w.Key("name").String(r.name);
  w.Key("size").Int(r.size);
  w.Key("sha1").String(r.sha1);
  w.Key("sources").Int(r.sources);
  // The key and the array after it belong together; nothing may be written between them.
  w.Key("endpoints");
  writeStrings(w, r.endpoints);
  w.Key("clients");
  writeStrings(w, r.clients);
  w.Key("source_details").BeginArray();
  for (const auto& s : r.source_details) WriteJSON(w, s);
  w.EndArray();
  w.Key("owned").Bool(r.owned);
  w.Key("downloadable").Bool(r.downloadable);
  w.EndObject();
}

// Every field is written even when zero, false or empty. A field added to the report reaches the
// page only once it gets a key here, and the order of the keys is part of the expected text in the
// test.
void WriteJSON(JsonWriter& w, const GUISearchReport& r) {
  w.BeginObject();
  w.Key("query").String(r.query);
  w.Key("elapsed_seconds").Double(r.elapsed_seconds);
  w.Key("sent_peers").Int(r.sent_peers);
  w.Key("query_hit_packets").Int(r.query_hit_packets);
  w.Key("raw_results").Int(r.raw_results);
  w.Key("malformed_hits").Int(r.malformed_hits);
  w.Key("dropped_inbound").Uint(r.dropped_inbound);
  w.Key("result_groups").Int(r.result_groups);
  w.Key("results").BeginArray();
  for (const auto& res : r.results) WriteJSON(w, res);
  w.EndArray();
  w.Key("sent_over").String(r.sent_over);
  w.Key("waiting_for_peers").Bool(r.waiting_for_peers);
  w.Key("proven_peers").Int(r.proven_peers);
  w.Key("required_peers").Int(r.required_peers);
  w.Key("links_free_in_seconds").Int(r.links_free_in_seconds);
  w.EndObject();
}

}  // namespace marlix::app
