// A search as the desktop sees it: the progress and results the core hands over after every
// update of one of App's interactive searches, each result already checked against the
// files the node holds.
//
// The records are handed over in memory; the desktop converts them into its page records.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace marlix::core {

// At most this many endpoints and source details are listed per result; Sources and
// Vendors still count every source.
inline constexpr std::size_t kInteractiveResultEndpoints = 8;
inline constexpr std::size_t kInteractiveResultSourceDetails = 64;
// Longest query (after trimming) an interactive search takes.
inline constexpr std::size_t kMaxInteractiveQueryBytes = 512;
// Most content IDs one CheckContentOwnership call takes.
inline constexpr std::size_t kMaxOwnershipBatch = 5000;

struct InteractiveSearchMetadata {
  std::string Name;   // "name"
  std::string Value;  // "value"

  friend bool operator==(const InteractiveSearchMetadata&,
                         const InteractiveSearchMetadata&) = default;
};

// One host offering a result's file.
struct InteractiveSearchSource {
  std::string Endpoint;     // "endpoint": as received
  std::uint32_t Index = 0;  // "index"
  std::string ServentID;    // "servent_id": 32 upper-case hex digits; empty when all zero
  std::string Vendor;       // "vendor": trimmed, upper-cased
  std::string Nickname;     // "nickname", left out when empty: trimmed
  // "metadata", left out when empty: in order, both sides trimmed, pairs with a blank side
  // dropped. Sources read back from the catalog carry none.
  std::vector<InteractiveSearchMetadata> Metadata;

  friend bool operator==(const InteractiveSearchSource&, const InteractiveSearchSource&) = default;
};

// One grouped file.
struct InteractiveSearchResult {
  int Rank = 0;  // "rank": from 1, in the report's order
  // "content_id": canonical "SHA1:SIZE"; empty when the group has no SHA-1, no size, or the
  // pair is not a valid identity.
  std::string ContentID;
  std::string Name;       // "name"
  std::int64_t Size = 0;  // "size"
  std::string SHA1;       // "sha1": as received, not normalised
  int Sources = 0;        // "sources": every source
  // "endpoints": of the first kInteractiveResultEndpoints sources, in source order.
  std::vector<std::string> Endpoints;
  // "vendors": the distinct non-empty vendor codes (trimmed, upper-cased) over every
  // source, in order of first appearance. Empty when there is none (written as null, never
  // as an empty list).
  std::vector<std::string> Vendors;
  // "source_details": the first kInteractiveResultSourceDetails sources, in order.
  std::vector<InteractiveSearchSource> SourceDetails;
  bool Owned = false;  // "owned": the sharing engine holds the file
  // "downloadable": a content ID was formed, there is a source, and the file is not owned.
  bool Downloadable = false;

  friend bool operator==(const InteractiveSearchResult&, const InteractiveSearchResult&) = default;
};

// One search's state. The search's message ID is not carried over.
struct InteractiveSearchReport {
  std::string Query;                 // "query": trimmed
  Time StartedAt{};                  // "started_at"
  Time CompletedAt{};                // "completed_at": zero in progressive reports
  int SentPeers = 0;                 // "sent_peers"
  int QueryHitPackets = 0;           // "query_hit_packets"
  int RawResults = 0;                // "raw_results": before grouping
  int MalformedHits = 0;             // "malformed_hits"
  std::uint64_t DroppedInbound = 0;  // "dropped_inbound": hits that found the inbox full
  int ResultGroups = 0;              // "result_groups": always Results.size()
  std::vector<InteractiveSearchResult> Results;  // "results": in the search's group order
  // "sent_over": how the query went out: "links" (the node's Gnutella connections), "guess"
  // (UDP), or empty while it waits for proven ultrapeers and when it reached nobody.
  std::string SentOver;
  // "waiting_for_peers", "proven_peers", "required_peers": the wait for proven ultrapeers
  // before a search over the links, while it lasts and when it gave up; false, 0 and 0 once
  // the query went out.
  bool WaitingForPeers = false;
  int ProvenPeers = 0;
  int RequiredPeers = 0;
  // "classic_held_until": for a text already sent over the links within the reissue window and
  // so asked over GUESS only, when it may go out over the links again; zero otherwise.
  Time ClassicHeldUntil{};

  friend bool operator==(const InteractiveSearchReport&, const InteractiveSearchReport&) = default;
};

// Called with each progressive report and the final one, on the thread running the search,
// one at a time, never after the search returned.
using InteractiveSearchUpdate = std::function<void(const InteractiveSearchReport&)>;

// What a search found and the error that ended it (none for success). A search that failed
// or was cancelled part-way still carries what it found; one refused before it ran carries
// an empty report.
struct InteractiveSearchOutcome {
  InteractiveSearchReport report;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

}  // namespace marlix::core
