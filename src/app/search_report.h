// The page's form of one search: the report a search tab shows, its grouped results, their
// sources and metadata, written as the JSON the page reads (and sends back when it queues a
// shown result). Also the merge of the results already known locally for a SHA-1 (the seed)
// with the live results of the network, and the client names behind vendor codes.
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

// At most this many endpoints and client names, source details, and metadata pairs of a
// source are kept when results are merged or built.
inline constexpr std::size_t kMaxResultEndpoints = 8;
inline constexpr std::size_t kMaxResultClients = 8;
inline constexpr std::size_t kMaxResultSourceDetails = 64;
inline constexpr std::size_t kMaxSourceMetadata = 32;

struct GUISearchMetadata {
  std::string name{};
  std::string value{};

  friend bool operator==(const GUISearchMetadata&, const GUISearchMetadata&) = default;
};

struct GUISearchSource {
  std::string endpoint{};
  std::uint32_t index = 0;
  std::string id{};        // servent ID, upper-case hexadecimal; empty when unknown
  std::string client{};    // client name (see VendorName)
  std::string nickname{};  // omitted from the JSON when empty
  std::vector<GUISearchMetadata> metadata{};  // omitted from the JSON when empty

  friend bool operator==(const GUISearchSource&, const GUISearchSource&) = default;
};

struct GUISearchResult {
  std::int64_t rank = 0;
  std::string content_id{};  // "SHA1:SIZE", or empty
  std::string name{};
  std::int64_t size = 0;
  std::string sha1{};
  std::int64_t sources = 0;  // all sources, not only those listed
  std::vector<std::string> endpoints{};
  std::vector<std::string> clients{};
  std::vector<GUISearchSource> source_details{};
  bool owned = false;
  bool downloadable = false;

  friend bool operator==(const GUISearchResult&, const GUISearchResult&) = default;
};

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
// kMaxSourceMetadata.
std::vector<GUISearchMetadata> GUISearchMetadataOf(
    std::span<const core::InteractiveSearchMetadata> metadata);

// Whether two results show the same thing: every field but the rank, lists compared entry
// by entry, texts byte for byte.
bool SameResultContent(const GUISearchResult& a, const GUISearchResult& b);

// The key under which the page and the merge tell results apart: the content ID when there is
// one, else the upper-cased SHA-1, ":", the size and ":" and the lower-cased name.
std::string SearchResultKey(const GUISearchResult& r);

// The client name of a vendor code: trimmed and upper-cased, then the name of a known
// four-letter code; any other code as upper-cased; empty for a blank code.
std::string VendorName(std::string_view code);
// The names of `codes`, blank ones dropped, duplicates (ignoring case) dropped, at most
// kMaxResultClients.
std::vector<std::string> VendorNames(std::span<const std::string> codes);

// The entries of `existing` then `incoming`, trimmed, blank ones and those equal ignoring
// case to one already taken skipped, until `limit` are taken (0 or less: no limit).
std::vector<std::string> MergeStrings(std::span<const std::string> existing,
                                      std::span<const std::string> incoming, std::ptrdiff_t limit);
// Metadata pairs of `existing` then `incoming`, each side trimmed; a pair with a blank side,
// or whose name (ignoring case) is already taken, is skipped; at most `limit`.
std::vector<GUISearchMetadata> MergeGUISearchMetadata(std::span<const GUISearchMetadata> existing,
                                                      std::span<const GUISearchMetadata> incoming,
                                                      std::ptrdiff_t limit);
// Sources of `existing` then `incoming`, normalised (texts trimmed, the ID upper-cased) and
// merged by endpoint, index and ID ignoring case (and the client too when both endpoint and ID
// are blank): a later source fills the blank texts of the one kept and merges its metadata.
// The walk stops once `limit` sources are taken: later ones are not looked at.
std::vector<GUISearchSource> MergeGUISearchSources(std::span<const GUISearchSource> existing,
                                                   std::span<const GUISearchSource> incoming,
                                                   std::ptrdiff_t limit);

// The seed's results, then the live report's, merged by SearchResultKey in the order keys
// first appear. The counters are the live report's; the query is the seed's when the live
// one is blank; the elapsed time is the larger. A seed without query and results gives the
// live report unchanged.
GUISearchReport MergeGUISearchReports(const GUISearchReport& seed, const GUISearchReport& live);

void WriteJSON(JsonWriter& w, const GUISearchMetadata& m);
void WriteJSON(JsonWriter& w, const GUISearchSource& s);
void WriteJSON(JsonWriter& w, const GUISearchResult& r);
void WriteJSON(JsonWriter& w, const GUISearchReport& r);

}  // namespace marlix::app
