// The traffic collector's published records: its counters, one monitored query and the two
// together, with their JSON writers. Plain values (thread-safety: as any value), so a
// reader of them need not include the collector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::observability {

// Counters since the collector was built; they only rise (wrapping at 2^64).
struct Stats {
  Time StartedAt{};
  std::uint64_t UniqueUltrapeers = 0;  // distinct addresses reported as connected
  std::uint64_t MessagesIn = 0;
  std::uint64_t MessagesOut = 0;
  std::uint64_t ProtocolBytesIn = 0;   // payload + 23 per received message
  std::uint64_t ProtocolBytesOut = 0;  // payload + 23 per sent message
  std::uint64_t QueriesObserved = 0;
  std::uint64_t QueryHitsObserved = 0;
  std::uint64_t PingsObserved = 0;
  std::uint64_t PongsObserved = 0;
  std::uint64_t UniqueSearchesObserved = 0;  // query IDs not among the last `capacity` seen

  friend bool operator==(const Stats&, const Stats&) = default;
};

// One monitored query.
struct SearchEvent {
  std::string ID;     // the message ID, 32 lower-case hexadecimal digits
  std::string Query;  // display text of the first copy's criteria
  Time FirstSeen{};
  Time LastSeen{};
  std::string Peer;                // sender of the latest copy, as the connection component gave it
  std::uint8_t TTL = 0;            // of the latest copy
  std::uint8_t Hops = 0;           // of the latest copy
  std::uint64_t Seen = 0;          // copies received
  std::int64_t DistinctPeers = 0;  // distinct non-empty senders

  friend bool operator==(const SearchEvent&, const SearchEvent&) = default;
};

struct Snapshot {
  observability::Stats Stats;
  // Newest LastSeen first; nullopt (JSON null) while the monitor is off.
  std::optional<std::vector<SearchEvent>> Searches;
};

// JSON objects with the keys of the records: "started_at", "unique_ultrapeers",
// "messages_in", "messages_out", "protocol_bytes_in", "protocol_bytes_out",
// "queries_observed", "query_hits_observed", "pings_observed", "pongs_observed",
// "unique_searches_observed"; "id", "query", "first_seen", "last_seen", "peer", "ttl",
// "hops", "seen", "distinct_peers"; "stats", "searches". Times in UTC RFC 3339.
void WriteJSON(JsonWriter& w, const Stats& s);
void WriteJSON(JsonWriter& w, const SearchEvent& e);
void WriteJSON(JsonWriter& w, const Snapshot& s);

}  // namespace marlix::observability
