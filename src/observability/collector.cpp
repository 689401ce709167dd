#include "observability/collector.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/query.h"

namespace marlix::observability {
namespace {

std::string displayText(std::string criteria) {
  if (criteria == gnutella::kWhatsNewCriteria) return std::string(kWhatsNewDisplay);
  if (criteria == kURNOnlyCriteria) return std::string(kURNOnlyDisplay);
  return criteria;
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
  if (!s.Searches) {
    w.Null();
  } else {
    w.BeginArray();
    for (const SearchEvent& e : *s.Searches) WriteJSON(w, e);
    w.EndArray();
  }
  w.EndObject();
}

Collector::Collector(int capacity, const Clock& clock)
    : clock_(&clock),
      started_at_(clock.Now()),
      capacity_(capacity < 1 ? kDefaultCapacity : capacity) {
  unique_search_ids_.reserve(static_cast<std::size_t>(capacity_));
  monitor_.reserve(static_cast<std::size_t>(capacity_));
}

void Collector::RecordConnected(std::string_view peer) {
  peer = TrimSpace(peer);
  if (peer.empty()) return;
  MutexLock lock(unique_peers_mu_);
  unique_peers_.emplace(peer);
}

void Collector::RecordInbound(std::string_view peer, const gnutella::Message& m) {
  messages_in_.fetch_add(1, std::memory_order_relaxed);
  bytes_in_.fetch_add(m.Payload.size() + gnutella::kHeaderSize, std::memory_order_relaxed);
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
    case gnutella::kTypeQuery:
      queries_.fetch_add(1, std::memory_order_relaxed);
      recordUniqueSearch(m.Header.ID);
      if (monitor_enabled_.load()) recordSearch(peer, m);
      break;
    default:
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
  for (const gnutella::Message* m : sent) bytes += m->Payload.size() + gnutella::kHeaderSize;
  messages_out_.fetch_add(sent.size(), std::memory_order_relaxed);
  bytes_out_.fetch_add(bytes, std::memory_order_relaxed);
}

void Collector::recordUniqueSearch(const gnutella::MessageID& id) {
  MutexLock lock(unique_search_mu_);
  if (!unique_search_ids_.insert(id).second) return;
  if (unique_search_order_.size() == static_cast<std::size_t>(capacity_)) {
    unique_search_ids_.erase(unique_search_order_.front());
    unique_search_order_.pop_front();
  }
  unique_search_order_.push_back(id);
  unique_searches_.fetch_add(1, std::memory_order_relaxed);
}

void Collector::recordSearch(std::string_view peer, const gnutella::Message& m) {
  auto payload = gnutella::ParseQueryPayload(m.Payload);
  if (!payload) return;  // counted, not monitored
  const gnutella::MessageID& key = m.Header.ID;
  const Time now = clock_->Now();

  MutexLock lock(monitor_mu_);
  if (auto it = monitor_.find(key); it != monitor_.end()) {
    monitorEntry& entry = it->second;
    SearchEvent& e = entry.event;
    if (!entry.peersSeeded) {
      // The first copy's sender is still the event's; from here on the set counts.
      entry.peersSeeded = true;
      if (!e.Peer.empty()) entry.peers.emplace(e.Peer);
    }
    e.LastSeen = now;
    ++e.Seen;
    e.Peer = std::string(peer);
    e.TTL = m.Header.TTL;
    e.Hops = m.Header.Hops;
    if (!peer.empty() && entry.peers.emplace(peer).second)
      e.DistinctPeers = static_cast<std::int64_t>(entry.peers.size());
    return;
  }
  if (monitor_order_.size() == static_cast<std::size_t>(capacity_)) {
    // First in, first out: the entry inserted longest ago goes, however recently seen.
    monitor_.erase(monitor_order_.front());
    monitor_order_.pop_front();
  }
  monitor_order_.push_back(key);
  monitorEntry entry;
  entry.event = SearchEvent{.ID = {},
                            .Query = displayText(std::move(payload->Criteria)),
                            .FirstSeen = now,
                            .LastSeen = now,
                            .Peer = std::string(peer),
                            .TTL = m.Header.TTL,
                            .Hops = m.Header.Hops,
                            .Seen = 1,
                            .DistinctPeers = peer.empty() ? 0 : 1};
  monitor_.emplace(key, std::move(entry));
}

void Collector::SetSearchMonitorEnabled(bool on) {
  monitor_enabled_.store(on);
  if (!on) ClearSearchMonitor();
}

void Collector::ClearSearchMonitor() {
  MutexLock lock(monitor_mu_);
  monitor_order_.clear();
  monitor_.clear();
}

Stats Collector::StatsSnapshot() const {
  Stats s;
  {
    MutexLock lock(unique_peers_mu_);
    s.UniqueUltrapeers = unique_peers_.size();
  }
  s.MessagesIn = messages_in_.load(std::memory_order_relaxed);
  s.MessagesOut = messages_out_.load(std::memory_order_relaxed);
  s.ProtocolBytesIn = bytes_in_.load(std::memory_order_relaxed);
  s.ProtocolBytesOut = bytes_out_.load(std::memory_order_relaxed);
  s.QueriesObserved = queries_.load(std::memory_order_relaxed);
  s.QueryHitsObserved = query_hits_.load(std::memory_order_relaxed);
  s.PingsObserved = pings_.load(std::memory_order_relaxed);
  s.PongsObserved = pongs_.load(std::memory_order_relaxed);
  s.UniqueSearchesObserved = unique_searches_.load(std::memory_order_relaxed);
  s.StartedAt = started_at_;
  return s;
}

std::optional<std::vector<SearchEvent>> Collector::SearchMonitorSnapshot() const {
  if (!monitor_enabled_.load()) return std::nullopt;
  std::vector<SearchEvent> events;
  {
    MutexLock lock(monitor_mu_);
    events.reserve(monitor_order_.size());
    for (const gnutella::MessageID& key : monitor_order_) {
      events.push_back(monitor_.at(key).event);
      events.back().ID = EncodeHex(key);
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const SearchEvent& a, const SearchEvent& b) {
    return a.LastSeen > b.LastSeen;
  });
  return events;
}

Snapshot Collector::Snapshot() const {
  observability::Snapshot s;
  s.Stats = StatsSnapshot();
  s.Searches = SearchMonitorSnapshot();
  return s;
}

}  // namespace marlix::observability
