/*
 * Turns the node's message callbacks into counters and search tables, and copies those out as
 * plain records and JSON. A received query goes through recordQuery, which updates its counts, the
 * unique-ID ring and the monitor in one hold of the search lock. Other received kinds, and sent
 * messages, only add to relaxed atomics. The snapshot methods gather the counters and a sorted
 * copy of the monitor, and the WriteJSON overloads nest the same way the records do.
 */
#include "observability/collector.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/flat_index.h"
#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/query.h"

namespace marlix::observability {
namespace {

// The result views either a constant or the caller's own text, so it has to be copied before that
// text goes away, as recordSearchLocked does.
std::string_view displayText(std::string_view criteria) {
  if (criteria == gnutella::kWhatsNewCriteria) return kWhatsNewDisplay;
  if (criteria == kURNOnlyCriteria) return kURNOnlyDisplay;
  return criteria;
}

// Adds a non-empty `peer` to the entry's sorted senders; false when it was there.
template <class Entry>
bool addPeer(Entry& entry, std::string_view peer) {
  auto held = entry.peers.begin();
  // Searches only the first peerCount strings; those past them are leftovers in no useful order.
  const auto at = static_cast<std::size_t>(
      std::lower_bound(held, held + static_cast<std::ptrdiff_t>(entry.peerCount), peer) - held);
  // The bound is tested first because at peerCount there is either no string or a stale one that
  // could match by chance.
  if (at < entry.peerCount && entry.peers[at] == peer) return false;
  // The first spare string takes the text and turns into place.
  if (entry.peerCount == entry.peers.size()) entry.peers.emplace_back();
  // With "a" and "c" held, adding "b" gives at = 1: "b" is written to slot 2, and rotating slots 1
  // to 2 yields "a", "b", "c".
  entry.peers[entry.peerCount].assign(peer);
  // Taken again because emplace_back may have moved the strings and invalidated the earlier
  // iterator.
  held = entry.peers.begin();
  std::rotate(held + static_cast<std::ptrdiff_t>(at),
              held + static_cast<std::ptrdiff_t>(entry.peerCount),
              held + static_cast<std::ptrdiff_t>(entry.peerCount + 1));
  ++entry.peerCount;
  return true;
}

}  // namespace

void WriteJSON(JsonWriter& w, const Stats& s) {
  w.BeginObject();
  w.Key("started_at").Time(s.StartedAt);
  w.Key("unique_ultrapeers").Uint(s.UniqueUltrapeers);
  w.Key("messages_in").Uint(s.MessagesIn);
  w.Key("messages_out").Uint(s.MessagesOut);
  w.Key("protocol_bytes_in").Uint(s.ProtocolBytesIn);
  w.Key("protocol_bytes_out").Uint(s.ProtocolBytesOut);
  w.Key("queries_observed").Uint(s.QueriesObserved);
  w.Key("query_hits_observed").Uint(s.QueryHitsObserved);
  w.Key("pings_observed").Uint(s.PingsObserved);
  w.Key("pongs_observed").Uint(s.PongsObserved);
  w.Key("unique_searches_observed").Uint(s.UniqueSearchesObserved);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const SearchEvent& e) {
  w.BeginObject();
  w.Key("id").String(e.ID);
  w.Key("query").String(e.Query);
  w.Key("first_seen").Time(e.FirstSeen);
  w.Key("last_seen").Time(e.LastSeen);
  w.Key("peer").String(e.Peer);
  w.Key("ttl").Uint(e.TTL);
  w.Key("hops").Uint(e.Hops);
  w.Key("seen").Uint(e.Seen);
  w.Key("distinct_peers").Int(e.DistinctPeers);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const Snapshot& s) {
  w.BeginObject();
  w.Key("stats");
  WriteJSON(w, s.Stats);
  w.Key("searches");
  // Null means the monitor is off; a monitor that is on but empty is written as an empty array.
  if (!s.Searches) {
    w.Null();
  } else {
    w.BeginArray();
    for (const SearchEvent& e : *s.Searches) WriteJSON(w, e);
    w.EndArray();
  }
  w.EndObject();
}

// Members are initialised in the order of their declaration, so capacity_ must stay declared ahead
// of the two rings sized from it. A capacity of 0 or -3 becomes 500 before the cast to an unsigned
// size.
Collector::Collector(int capacity, const Clock& clock)
    : clock_(&clock),
      started_at_(clock.Now()),
      capacity_(capacity < 1 ? kDefaultCapacity : capacity),
      id_seed_(RandomHashSeed()),
      unique_ids_(static_cast<std::size_t>(capacity_)),
      monitor_(static_cast<std::size_t>(capacity_)) {}

// Trimming comes before the insert so that the same address with stray blanks counts once. Nothing
// removes a peer, so the set's size is the number of distinct peers since the start, not of those
// connected now.
void Collector::RecordConnected(std::string_view peer) {
  peer = TrimSpace(peer);
  if (peer.empty()) return;
  MutexLock lock(unique_peers_mu_);
  unique_peers_.emplace(peer);
}

void Collector::RecordInbound(std::string_view peer, const gnutella::Message& m) {
  RecordInbound(peer, m, gnutella::LazyQueryRouting(m.Payload));
}

void Collector::RecordInbound(std::string_view peer, const gnutella::Message& m,
                              const gnutella::LazyQueryRouting& query) {
  // Queries leave here, before the byte count below, so their bytes go only into query_bytes_in_
  // and StatsSnapshot can add the two sums without counting any twice.
  if (m.Header.Type == gnutella::kTypeQuery) {
    recordQuery(peer, m, query);
    return;
  }
  other_bytes_in_.fetch_add(m.Payload.size() + gnutella::kHeaderSize, std::memory_order_relaxed);
  switch (m.Header.Type) {
    case gnutella::kTypePing:
      pings_.fetch_add(1, std::memory_order_relaxed);
      break;
    case gnutella::kTypePong:
      pongs_.fetch_add(1, std::memory_order_relaxed);
      break;
    case gnutella::kTypeQueryHit:
      query_hits_.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      // These kinds have no figure of their own in Stats but still count towards MessagesIn.
      other_in_.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

void Collector::RecordOutbound(std::string_view, const gnutella::Message& m) {
  messages_out_.fetch_add(1, std::memory_order_relaxed);
  bytes_out_.fetch_add(m.Payload.size() + gnutella::kHeaderSize, std::memory_order_relaxed);
}

void Collector::RecordOutboundBatch(std::string_view,
                                    std::span<const gnutella::Message* const> sent) {
  if (sent.empty()) return;
  std::uint64_t bytes = 0;
  // Summing first costs two atomic adds for the whole batch instead of two for each message.
  for (const gnutella::Message* m : sent) bytes += m->Payload.size() + gnutella::kHeaderSize;
  messages_out_.fetch_add(sent.size(), std::memory_order_relaxed);
  bytes_out_.fetch_add(bytes, std::memory_order_relaxed);
}

void Collector::recordQuery(std::string_view peer, const gnutella::Message& m,
                            const gnutella::LazyQueryRouting& query) {
  std::optional<std::string_view> criteria;  // set when the query is to be monitored
  Time now{};
  if (monitor_enabled_.load()) {
    if (const auto& parsed = query.Fields()) {
      criteria = parsed->Criteria;
      now = clock_->Now();
    }  // else counted, not monitored
  }
  const gnutella::MessageID& id = m.Header.ID;
  const auto hash = static_cast<std::uint32_t>(HashBytes(id.data(), id.size(), id_seed_));

  // The lock makes these adds whole without a locked instruction of their own.
  auto add = [](std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    // Call this only with searches_mu_ held: two threads that both load 5 would both store 6, and
    // one count would be lost.
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  };
  MutexLock lock(searches_mu_);
  add(queries_, 1);
  add(query_bytes_in_, m.Payload.size() + gnutella::kHeaderSize);
  // An ID that has dropped out of the ring counts as new again. At capacity 500, a query repeated
  // after 500 other new IDs adds a second time to unique_searches_.
  if (unique_ids_.Find(id, hash) == nullptr) {
    unique_ids_.Add(id, hash);
    add(unique_searches_, 1);
  }
  if (criteria) recordSearchLocked(peer, m, hash, *criteria, now);
}

// A first copy from A gives Seen 1 and DistinctPeers 1 with no set built. A copy from B then seeds
// the set with A and adds B, giving 2 and 2; another from A gives Seen 3 and leaves DistinctPeers
// at 2.
void Collector::recordSearchLocked(std::string_view peer, const gnutella::Message& m,
                                   std::uint32_t hash, std::string_view criteria, Time now) {
  const gnutella::MessageID& key = m.Header.ID;
  if (monitorEntry* entry = monitor_.Find(key, hash)) {
    SearchEvent& e = entry->event;
    if (!entry->peersSeeded) {
      // The first copy's sender is still the event's; from here on the set counts.
      entry->peersSeeded = true;
      // Must run before e.Peer is overwritten below, or the first sender would be lost from the
      // set.
      if (!e.Peer.empty()) addPeer(*entry, e.Peer);
    }
    e.LastSeen = now;
    ++e.Seen;
    // Peer, TTL and Hops describe the latest copy, while Query and FirstSeen stay as the first one
    // set them.
    e.Peer.assign(peer);
    e.TTL = m.Header.TTL;
    e.Hops = m.Header.Hops;
    if (!peer.empty() && addPeer(*entry, peer))
      e.DistinctPeers = static_cast<std::int64_t>(entry->peerCount);
    return;
  }
  // First in, first out: a full monitor drops the entry inserted longest ago, however
  // recently seen. The reused entry's texts keep their room.
  monitorEntry& entry = monitor_.Add(key, hash);
  // The entry may still hold an earlier query's values, so each field that a snapshot copies out
  // has to be set here; one left out would carry over.
  SearchEvent& e = entry.event;
  e.Query.assign(displayText(criteria));
  e.FirstSeen = now;
  e.LastSeen = now;
  e.Peer.assign(peer);
  e.TTL = m.Header.TTL;
  e.Hops = m.Header.Hops;
  e.Seen = 1;
  e.DistinctPeers = peer.empty() ? 0 : 1;
  // Zeroing the count is enough to empty the set: the old strings become spares for addPeer.
  entry.peerCount = 0;
  entry.peersSeeded = false;
}

void Collector::SetSearchMonitorEnabled(bool on) {
  // The switch goes off before the clearing; the other way round, queries arriving in between
  // would refill the monitor.
  monitor_enabled_.store(on);
  if (!on) ClearSearchMonitor();
}

void Collector::ClearSearchMonitor() {
  MutexLock lock(searches_mu_);
  monitor_.Clear();
}

Stats Collector::StatsSnapshot() const {
  Stats s;
  {
    MutexLock lock(unique_peers_mu_);
    s.UniqueUltrapeers = unique_peers_.size();
  }
  s.MessagesOut = messages_out_.load(std::memory_order_relaxed);
  s.ProtocolBytesIn = other_bytes_in_.load(std::memory_order_relaxed) +
                      query_bytes_in_.load(std::memory_order_relaxed);
  s.ProtocolBytesOut = bytes_out_.load(std::memory_order_relaxed);
  s.QueriesObserved = queries_.load(std::memory_order_relaxed);
  s.QueryHitsObserved = query_hits_.load(std::memory_order_relaxed);
  s.PingsObserved = pings_.load(std::memory_order_relaxed);
  s.PongsObserved = pongs_.load(std::memory_order_relaxed);
  // Summed from the values already copied into s, so the total agrees with the kinds reported
  // beside it even while the counters move on.
  s.MessagesIn = s.QueriesObserved + s.QueryHitsObserved + s.PingsObserved + s.PongsObserved +
                 other_in_.load(std::memory_order_relaxed);
  s.UniqueSearchesObserved = unique_searches_.load(std::memory_order_relaxed);
  s.StartedAt = started_at_;
  return s;
}

std::optional<std::vector<SearchEvent>> Collector::SearchMonitorSnapshot() const {
  // If the monitor is switched off just after this test, the result is a list, possibly empty,
  // rather than nullopt.
  if (!monitor_enabled_.load()) return std::nullopt;
  std::vector<SearchEvent> events;
  {
    // Queries wait on this lock while the entries are copied; the sort runs after it is released.
    MutexLock lock(searches_mu_);
    events.reserve(monitor_.size());
    monitor_.ForEachOldestFirst(
        [&events](const gnutella::MessageID& id, const monitorEntry& entry) {
          events.push_back(entry.event);
          events.back().ID = EncodeHex(id);
        });
  }
  // The stable sort keeps the oldest-first order among equal times: A, B, C last seen at 10, 12,
  // 10 come out as B, A, C.
  std::stable_sort(events.begin(), events.end(), [](const SearchEvent& a, const SearchEvent& b) {
    return a.LastSeen > b.LastSeen;
  });
  return events;
}

Snapshot Collector::Snapshot() const {
  // The two parts are taken one after the other, so a query arriving in between can appear in
  // Searches without being in Stats.
  observability::Snapshot s;
  s.Stats = StatsSnapshot();
  s.Searches = SearchMonitorSnapshot();
  return s;
}

}  // namespace marlix::observability
