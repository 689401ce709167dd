// The page's form of one search: the report a search tab shows, its grouped results, their
// sources and metadata, written as the JSON the page reads (and sends back when it queues a
// shown result). Also the report that puts the results already known locally for a SHA-1 (the
// seed) in front of the live results of the network, and the client names behind vendor codes.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "search/records.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::core {
struct InteractiveSearchMetadata;
struct InteractiveSearchReport;
struct InteractiveSearchResult;
struct InteractiveSearchSource;
}  // namespace marlix::core

namespace marlix::app {

// A result, its sources and their metadata are the records the search module publishes; the
// desktop writes them as they are.
using GUISearchMetadata = search::ResultMetadata;
using GUISearchSource = search::ResultSource;
using GUISearchResult = search::ResultRecord;

struct GUISearchReport {
  std::string query{};
  double elapsed_seconds = 0;
  std::int64_t sent_peers = 0;
  std::int64_t query_hit_packets = 0;
  std::int64_t raw_results = 0;
  std::int64_t malformed_hits = 0;
  std::uint64_t dropped_inbound = 0;
  std::int64_t result_groups = 0;
  std::vector<GUISearchResult> results{};
  // How the query went out: "links", "guess", or "" while it waits for ultrapeers and when it
  // reached nobody.
  std::string sent_over{};
  // The wait for proven ultrapeers, while it lasts and when it gave up.
  bool waiting_for_peers = false;
  std::int64_t proven_peers = 0;
  std::int64_t required_peers = 0;
  // For a text kept off the links (asked over GUESS only): whole seconds until it may go out
  // over them again, from the conversion on; 0 otherwise.
  std::int64_t links_free_in_seconds = 0;

  friend bool operator==(const GUISearchReport&, const GUISearchReport&) = default;
};

// The page's form of a report of the core. The elapsed time runs from the search's start to
// its end, or to `now` while it runs; 0 without a start, and never below 0.
GUISearchReport ConvertSearchReport(const core::InteractiveSearchReport& report, Time now);
// Results of the core as the page shows them: the vendor codes named, the sources cleaned.
std::vector<GUISearchResult> ConvertInteractiveResults(
    std::span<const core::InteractiveSearchResult> results);
// Sources with their texts trimmed, the servent ID upper-cased and the vendor named; none
// dropped.
std::vector<GUISearchSource> GUISearchSources(
    std::span<const core::InteractiveSearchSource> sources);
// Metadata pairs with both sides trimmed, those with a blank side dropped, at most
// search::kMaxSourceMetadata.
std::vector<GUISearchMetadata> GUISearchMetadataOf(
    std::span<const core::InteractiveSearchMetadata> metadata);

// The client name of a vendor code: trimmed and upper-cased, then the name of a known
// four-letter code; any other code as upper-cased; empty for a blank code.
std::string VendorName(std::string_view code);
// The names of `codes`, blank ones dropped, duplicates (ignoring case) dropped, at most
// search::kMaxResultClients.
std::vector<std::string> VendorNames(std::span<const std::string> codes);

// The seed's results, then the live report's, merged by search::MergeResults. The counters are
// the live report's; the query is the seed's when the live one is blank; the elapsed time is
// the larger. A seed without query and results gives the live report unchanged.
GUISearchReport MergeGUISearchReports(const GUISearchReport& seed, const GUISearchReport& live);

void WriteJSON(JsonWriter& w, const GUISearchMetadata& m);
void WriteJSON(JsonWriter& w, const GUISearchSource& s);
void WriteJSON(JsonWriter& w, const GUISearchResult& r);
void WriteJSON(JsonWriter& w, const GUISearchReport& r);

}  // namespace marlix::app
