// The GUESS client's published record: the counts of one search or of the process, and
// their JSON writer. A plain value (thread-safety: as any value), so a reader of them need
// not include the client or its settings.
#pragma once

#include <cstdint>

namespace marlix {
class JsonWriter;
}

namespace marlix::guess {

// Counts of the client: one search's (from Search) or the process's (from Snapshot).
struct Stats {
  std::int64_t HostsAttempted = 0;      // hosts taken into waves
  std::int64_t QueriesSent = 0;         // keyed queries sent
  std::int64_t QueryKeysRequested = 0;  // hosts for which a key request was made
  std::int64_t QueryKeyCacheHits = 0;   // hosts served from the key cache
  std::int64_t QueryKeysReceived = 0;   // query-key pongs that carried a key
  std::int64_t Acknowledgements = 0;    // pongs received for a running search
  std::int64_t QueryHits = 0;           // QUERY HITs passed to a running search
  // Search: endpoints carried by its acknowledgements, repeats included. Snapshot: distinct
  // endpoints learned from pongs that answered us (bounded by kMaxDiscoveredHosts).
  std::int64_t DiscoveredHosts = 0;
  std::int64_t DatagramsIn = 0;
  std::int64_t DatagramsOut = 0;
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// Writes `s` as one JSON object with the keys "hosts_attempted", "queries_sent",
// "query_keys_requested", "query_key_cache_hits", "query_keys_received",
// "acknowledgements", "query_hits", "discovered_hosts", "datagrams_in", "datagrams_out",
// "bytes_in", "bytes_out", in this order.
void WriteStats(JsonWriter& w, const Stats& s);

}  // namespace marlix::guess
