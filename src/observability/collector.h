// The traffic collector: counts the Gnutella traffic of the whole node and keeps the search
// monitor, a bounded list of the queries that passed through the node (one entry per query
// message ID) for the diagnostics view. It has no thread, file or timer of its own; it only
// reacts to the connection components' callbacks and to snapshot requests. Nothing is
// persisted: a restart begins from zero.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "gnutella/message.h"
#include "gnutella/query_routing.h"
#include "observability/id_ring.h"
#include "observability/records.h"

namespace marlix::observability {

// The capacity the core builds its collector with, and what a capacity below 1 becomes.
inline constexpr int kDefaultCapacity = 500;
// Display texts of two kinds of query criteria (the What's New one is
// gnutella::kWhatsNewCriteria).
inline constexpr std::string_view kWhatsNewDisplay = "What's New";
inline constexpr std::string_view kURNOnlyCriteria = "\\";
inline constexpr std::string_view kURNOnlyDisplay = "SHA-1 / URN lookup";

// Thread-safety: every method is safe from any thread. RecordInbound runs on the reader
// thread of every connection at once, so counting a message other than a query takes no
// lock: the counters are independent atomics (a snapshot is not one atomic cut across
// them). A query's counts are kept under the search lock its tables take anyway. Two
// mutexes guard the peer set and the search tables (the unique-search ring and the monitor,
// taken once per query for both); neither is held with the other, and neither is held while
// calling out (a query's criteria and the time are read before the search lock is taken).
// The monitor switch is read without a lock: a query that passed it just before the
// monitor was switched off may still be recorded after the clearing.
class Collector {
 public:
  // Both rings hold `capacity` entries; below 1 means kDefaultCapacity. `clock` times the
  // monitor and must outlive the collector.
  explicit Collector(int capacity = kDefaultCapacity, const Clock& clock = SystemClock());
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  int capacity() const { return capacity_; }

  // A backbone connection completed its handshake. Blank text is ignored.
  void RecordConnected(std::string_view peer);
  // One received message, from a backbone peer (its address) or a hosted leaf ("leaf:" and
  // its address). Queries also go through the unique-search ring and, while the monitor is
  // on, into the monitor unless their criteria cannot be read.
  void RecordInbound(std::string_view peer, const gnutella::Message& m);
  // The same with the message's payload read as a query's by the caller, who shares the
  // parse with the message's other consumers. REQUIRES: `query` views m.Payload.
  void RecordInbound(std::string_view peer, const gnutella::Message& m,
                     const gnutella::LazyQueryRouting& query);
  // One sent message: counted, nothing else.
  void RecordOutbound(std::string_view peer, const gnutella::Message& m);
  // The messages of one write, counted as RecordOutbound counts each.
  void RecordOutboundBatch(std::string_view peer, std::span<const gnutella::Message* const> sent);

  // On at construction. Switching off also clears the monitor.
  void SetSearchMonitorEnabled(bool on);
  bool SearchMonitorEnabled() const { return monitor_enabled_.load(); }
  // Empties the monitor; counters, peers and the unique-search ring stay.
  void ClearSearchMonitor();

  observability::Stats StatsSnapshot() const;
  // The monitored queries, newest LastSeen first (ties in insertion order); nullopt while
  // the monitor is off.
  std::optional<std::vector<SearchEvent>> SearchMonitorSnapshot() const;
  observability::Snapshot Snapshot() const;

 private:
  // The event's ID text is left empty here and written when a snapshot copies it out: the
  // table is keyed by the ID's bytes, so a query costs no hex text of its own.
  struct monitorEntry {
    SearchEvent event;
    // The distinct non-empty senders, sorted, in the first `peerCount` strings (those past
    // it are room left by an earlier query, reused). Filled only from the second copy on
    // (the first sender is then still event.Peer): most queries pass once, and one sender
    // needs no set.
    std::vector<std::string> peers;
    std::size_t peerCount = 0;
    bool peersSeeded = false;
  };
  // The unique-search ring needs nothing but the IDs.
  struct noRecord {};

  void recordQuery(std::string_view peer, const gnutella::Message& m,
                   const gnutella::LazyQueryRouting& query);
  void recordSearchLocked(std::string_view peer, const gnutella::Message& m, std::uint32_t hash,
                          std::string_view criteria, Time now) REQUIRES(searches_mu_);

  const Clock* const clock_;
  const Time started_at_;
  const int capacity_;

  mutable Mutex unique_peers_mu_;
  std::unordered_set<std::string> unique_peers_ GUARDED_BY(unique_peers_mu_);

  // Received messages are counted once each, by kind: the total is the sum. Every reader
  // thread adds to these, so a query (the bulk of the traffic) adds to none of them.
  std::atomic<std::uint64_t> pings_{0};
  std::atomic<std::uint64_t> pongs_{0};
  std::atomic<std::uint64_t> query_hits_{0};
  std::atomic<std::uint64_t> other_in_{0};
  std::atomic<std::uint64_t> other_bytes_in_{0};  // of everything but queries
  std::atomic<std::uint64_t> messages_out_{0};
  std::atomic<std::uint64_t> bytes_out_{0};
  std::atomic<bool> monitor_enabled_{true};

  // One seeded hash of a query's ID serves both tables.
  const std::uint64_t id_seed_;
  mutable Mutex searches_mu_;
  // Written only under searches_mu_ (a load and a store, no read-modify-write), read by the
  // snapshots without it.
  std::atomic<std::uint64_t> queries_{0};
  std::atomic<std::uint64_t> query_bytes_in_{0};
  std::atomic<std::uint64_t> unique_searches_{0};
  // The last `capacity_` distinct query IDs.
  IDRing<noRecord> unique_ids_ GUARDED_BY(searches_mu_);
  // The monitor: at most `capacity_` entries, evicted first in, first out.
  IDRing<monitorEntry> monitor_ GUARDED_BY(searches_mu_);
};

}  // namespace marlix::observability
