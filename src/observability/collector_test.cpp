/*
 * Feeds hand-made messages to a Collector and checks the two things it reports: running counters,
 * and a bounded list of recent searches that can be switched off. Small helpers build messages
 * with a chosen ID and payload, so expected byte counts can be worked out by hand as payload plus
 * a 23-byte header. Where time matters, a FakeClock is advanced by the test, which fixes both the
 * timestamps and the order of the list. Single-purpose tests come first. A long random run then
 * compares the collector with a simple model of its search tables, and a final test records from
 * several threads at once.
 */
#include "observability/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "gnutella/query.h"

namespace marlix::observability {
namespace {

using namespace std::chrono_literals;
using gnutella::Message;

// Puts n in the first byte and 0xFF in the ninth, so IDs differ only by n. In hex, idOf(7) reads
// 07, seven zero bytes, ff, then seven more zero bytes, which is the form the expected event IDs
// take.
gnutella::MessageID idOf(std::uint8_t n) {
  gnutella::MessageID id{};
  id[0] = n;
  id[8] = 0xFF;
  return id;
}

// The payload is two zero bytes, the criteria and a closing NUL, so its size is the criteria
// length plus 3. "abc" gives 6 bytes, and 29 with the header.
Message query(std::uint8_t id, std::string_view criteria, std::uint8_t ttl = 3,
              std::uint8_t hops = 1) {
  Bytes payload = {0x00, 0x00};
  payload.insert(payload.end(), criteria.begin(), criteria.end());
  payload.push_back(0);
  return gnutella::MakeMessage(idOf(id), gnutella::kTypeQuery, ttl, hops, std::move(payload));
}

// The payload is only filler of the wanted size, so this suits tests that count messages and bytes
// and do not need its contents read. Every message made here shares the ID idOf(0).
Message ofType(std::uint8_t type, std::size_t payload_size) {
  return gnutella::MakeMessage(idOf(0), type, 1, 0, Bytes(payload_size, 0x41));
}

// Returns the display texts in snapshot order. The monitor must be on: value() throws when the
// snapshot is empty because the monitor is off.
std::vector<std::string> queriesIn(const Collector& c) {
  std::vector<std::string> out;
  const auto events = c.SearchMonitorSnapshot();
  for (const SearchEvent& e : events.value()) out.push_back(e.Query);
  return out;
}

TEST(CollectorTest, CapacityBelowOneMeansDefault) {
  FakeClock clock;
  // Zero and a negative number both fall back to 500, while 1 is the smallest capacity kept as
  // given.
  for (auto [given, want] : {std::pair{0, 500}, {-5, 500}, {3, 3}, {1, 1}}) {
    EXPECT_EQ(Collector(given, clock).capacity(), want) << given;
  }
}

TEST(CollectorTest, CountsEachMessageByType) {
  struct Case {
    const char* name;
    Message message;
    Stats want;  // StartedAt and the unique-peer count are not compared
    std::size_t monitored;
  };
  // Expected bytes are payload plus 23: a pong of 14 gives 37, a query hit of 100 gives 123. Types
  // without a counter of their own, such as 0x40, still raise the message and byte totals.
  const Case cases[] = {
      {"ping",
       ofType(gnutella::kTypePing, 0),
       {.MessagesIn = 1, .ProtocolBytesIn = 23, .PingsObserved = 1},
       0},
      {"pong",
       ofType(gnutella::kTypePong, 14),
       {.MessagesIn = 1, .ProtocolBytesIn = 37, .PongsObserved = 1},
       0},
      {"query hit",
       ofType(gnutella::kTypeQueryHit, 100),
       {.MessagesIn = 1, .ProtocolBytesIn = 123, .QueryHitsObserved = 1},
       0},
      {"route table update",
       ofType(gnutella::kTypeRouteTableUpdate, 6),
       {.MessagesIn = 1, .ProtocolBytesIn = 29},
       0},
      {"vendor", ofType(gnutella::kTypeVendor, 8), {.MessagesIn = 1, .ProtocolBytesIn = 31}, 0},
      {"push", ofType(0x40, 26), {.MessagesIn = 1, .ProtocolBytesIn = 49}, 0},
      {"query",
       query(1, "abc"),
       {.MessagesIn = 1, .ProtocolBytesIn = 29, .QueriesObserved = 1, .UniqueSearchesObserved = 1},
       1},
      // No criteria at all: counted and unique, never monitored.
      {"unreadable query",
       gnutella::MakeMessage(idOf(2), gnutella::kTypeQuery, 1, 0, Bytes(3, 0)),
       {.MessagesIn = 1, .ProtocolBytesIn = 26, .QueriesObserved = 1, .UniqueSearchesObserved = 1},
       0},
  };
  // Alone, and with the payload's fields and keys already read by another consumer.
  enum class Keys { kNone, kUnread, kFieldsRead, kKeysRead };
  // Each case runs four times on a new collector, so nothing carries over, and the result must not
  // depend on whether a shared routing object was passed or what had been read from it.
  for (const Case& c : cases) {
    for (Keys keys : {Keys::kNone, Keys::kUnread, Keys::kFieldsRead, Keys::kKeysRead}) {
      FakeClock clock;
      Collector collector(3, clock);
      const gnutella::LazyQueryRouting shared(c.message.Payload);
      // The results are thrown away; the calls are made so that the lazy object has already done
      // its work before the collector receives it.
      if (keys == Keys::kFieldsRead) (void)shared.Fields();
      if (keys == Keys::kKeysRead) (void)shared.Get();
      if (keys == Keys::kNone) {
        collector.RecordInbound("203.0.113.5:6346", c.message);
      } else {
        collector.RecordInbound("203.0.113.5:6346", c.message, shared);
      }
      // The start time comes from the clock, while the expected Stats leave it at its default, so
      // it is cleared to let the remaining fields be compared in one step.
      Stats got = collector.StatsSnapshot();
      got.StartedAt = {};
      EXPECT_EQ(got, c.want) << c.name << " " << int(keys);
      EXPECT_EQ(collector.SearchMonitorSnapshot()->size(), c.monitored) << c.name;
    }
  }
}

TEST(CollectorTest, OutboundAndConnectedCountOnlyTheirOwn) {
  FakeClock clock;
  Collector c(3, clock);
  c.RecordOutbound("leaf:198.51.100.7:6346", query(1, "abc"));
  c.RecordOutbound("", ofType(gnutella::kTypePing, 0));
  // Five calls give two peers: surrounding blanks are trimmed, so the first two are the same, and
  // the blank and empty names are ignored.
  for (std::string_view peer :
       {"203.0.113.5:6346", " 203.0.113.5:6346\t", "   ", "", "[2001:db8::1]:6346"})
    c.RecordConnected(peer);
  // The whole Stats is compared, so this also proves that the outbound query and ping left the
  // observed-query and observed-ping counters at zero. An empty peer name does not stop an
  // outbound message from being counted.
  EXPECT_EQ(c.StatsSnapshot(), (Stats{.StartedAt = clock.Now(),
                                      .UniqueUltrapeers = 2,
                                      .MessagesOut = 2,
                                      .ProtocolBytesOut = 29 + 23}));
  EXPECT_TRUE(c.SearchMonitorSnapshot()->empty());
}

TEST(CollectorTest, OutboundBatchCountsAsEachMessage) {
  FakeClock clock;
  // Both collectors share one clock that never moves, so their start times match and the full
  // Stats can be compared without clearing a field.
  Collector one_by_one(3, clock), batched(3, clock);
  const std::vector<gnutella::Message> sent = {query(1, "abc"), ofType(gnutella::kTypePing, 0),
                                               query(2, "a longer text")};
  // The pointers refer to elements of `sent`, which is const and outlives the calls, so they stay
  // valid.
  std::vector<const gnutella::Message*> pointers;
  for (const auto& m : sent) {
    one_by_one.RecordOutbound("leaf:198.51.100.7:6346", m);
    pointers.push_back(&m);
  }
  batched.RecordOutboundBatch("leaf:198.51.100.7:6346", pointers);
  // An empty batch must add nothing; the total below stays at 3.
  batched.RecordOutboundBatch("leaf:198.51.100.7:6346", {});
  EXPECT_EQ(batched.StatsSnapshot(), one_by_one.StatsSnapshot());
  EXPECT_EQ(batched.StatsSnapshot().MessagesOut, 3u);
  EXPECT_TRUE(batched.SearchMonitorSnapshot()->empty());
}

TEST(CollectorTest, RepeatedQueryKeepsFirstCopyAndCountsPeers) {
  FakeClock clock;
  Collector c(3, clock);
  const Time first = clock.Now();
  // All four copies carry ID 7 but differ in text, TTL and hops, which shows for each field of the
  // event whether it comes from the first copy or the latest.
  c.RecordInbound("A", query(7, "first words", 4, 0));
  clock.Advance(1s);
  c.RecordInbound("A", query(7, "other words", 3, 1));
  clock.Advance(1s);
  c.RecordInbound("", query(7, "third", 2, 2));  // counted, but no peer to remember
  clock.Advance(1s);
  c.RecordInbound("B", query(7, "fourth", 1, 3));

  auto events = c.SearchMonitorSnapshot().value();
  ASSERT_EQ(events.size(), 1u);
  // ID, text and FirstSeen stay from the first copy. LastSeen, Peer, TTL and Hops come from the
  // fourth, three seconds later. Seen counts all four copies, but DistinctPeers is 2, for A and B,
  // since the copy without a sender adds no peer.
  EXPECT_EQ(events[0], (SearchEvent{.ID = "0700000000000000ff00000000000000",
                                    .Query = "first words",
                                    .FirstSeen = first,
                                    .LastSeen = first + 3s,
                                    .Peer = "B",
                                    .TTL = 1,
                                    .Hops = 3,
                                    .Seen = 4,
                                    .DistinctPeers = 2}));
  EXPECT_EQ(c.StatsSnapshot().UniqueSearchesObserved, 1u);
  EXPECT_EQ(c.StatsSnapshot().QueriesObserved, 4u);
}

// The sender set is kept only from a query's second copy on; the count must be the same
// whatever the first sender was.
TEST(CollectorTest, DistinctPeersOverSenderSequences) {
  struct Case {
    std::vector<std::string_view> senders;
    std::int64_t want;
  };
  // In the last case the senders are A, none, B, C and B again: five copies, but three distinct
  // names.
  const Case kCases[] = {
      {{"A"}, 1},          {{""}, 0},       {{"", ""}, 0},        {{"", "A", "A"}, 1},
      {{"", "A", "B"}, 2}, {{"A", "A"}, 1}, {{"A", "B", "A"}, 2}, {{"A", "", "B", "C", "B"}, 3},
  };
  for (const Case& tc : kCases) {
    FakeClock clock;
    Collector c(3, clock);
    // The ID is the same for every sender, so however long the sequence is, the monitor must hold
    // exactly one event.
    for (std::string_view sender : tc.senders) c.RecordInbound(sender, query(9, "words"));
    auto events = c.SearchMonitorSnapshot().value();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].DistinctPeers, tc.want) << ::testing::PrintToString(tc.senders);
    // Peer follows the latest copy even when that copy had no sender, so an empty name replaces an
    // earlier one.
    EXPECT_EQ(events[0].Peer, tc.senders.back());
    EXPECT_EQ(events[0].Seen, tc.senders.size());
  }
}

TEST(CollectorTest, FirstInFirstOutRings) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ids;
    std::vector<std::string> monitor;  // newest first
    std::uint64_t unique;
  };
  // With a capacity of 3, the sequence 1, 2, 3, 4, 1 runs like this: 4 pushes out 1, then the
  // returning 1 pushes out 2. That leaves 3, 4 and 1, and five IDs counted as new.
  const Case cases[] = {
      // 1 is evicted though it was seen last but one: eviction is by insertion, not use.
      {"evicts oldest insertion", {1, 2, 3, 1, 4}, {"q4", "q3", "q2"}, 4},
      // 1 had left the unique ring when it came back, so it counts again.
      {"returning id counts again", {1, 2, 3, 4, 1}, {"q1", "q4", "q3"}, 5},
      {"repeat inside the ring", {1, 2, 1}, {"q1", "q2"}, 2},
      {"exactly full", {1, 2, 3}, {"q3", "q2", "q1"}, 3},
  };
  for (const Case& tc : cases) {
    FakeClock clock;
    Collector c(3, clock);
    for (std::uint8_t id : tc.ids) {
      // A second between messages gives each a different LastSeen, so the newest-first order is
      // decided by time alone and not by the rule for ties.
      clock.Advance(1s);
      // A returning ID keeps the display text of its first copy while it is monitored.
      c.RecordInbound("A", query(id, "q" + std::to_string(id)));
    }
    EXPECT_EQ(queriesIn(c), tc.monitor) << tc.name;
    EXPECT_EQ(c.StatsSnapshot().UniqueSearchesObserved, tc.unique) << tc.name;
  }
}

TEST(CollectorTest, EqualLastSeenKeepsInsertionOrder) {
  FakeClock clock;  // never advanced: every entry has the same LastSeen
  Collector c(3, clock);
  // The fourth ID pushes out 5, the oldest. The other three tie on time and come out oldest
  // insertion first, the reverse of what newest-first would suggest.
  for (std::uint8_t id : {5, 6, 7, 8}) c.RecordInbound("A", query(id, "q" + std::to_string(id)));
  EXPECT_EQ(queriesIn(c), (std::vector<std::string>{"q6", "q7", "q8"}));
}

TEST(CollectorTest, DisplayText) {
  // Blanks are trimmed at the ends but kept inside, and the special texts are matched after
  // trimming and with case respected. In the source, "\\" is one backslash, which gets the lookup
  // label; the next case holds two backslashes and is shown unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"  WhatIsNewXOXO \t", "What's New"}, {"whatisnewxoxo", "whatisnewxoxo"},
      {"\\", "SHA-1 / URN lookup"},         {" \\\\ ", "\\\\"},
      {"  free   jazz  ", "free   jazz"},
  };
  for (auto [criteria, want] : cases) {
    FakeClock clock;
    Collector c(3, clock);
    c.RecordInbound("A", query(1, criteria));
    EXPECT_EQ(queriesIn(c), std::vector<std::string>{want}) << criteria;
  }
}

TEST(CollectorTest, MonitorSwitch) {
  FakeClock clock;
  Collector c(3, clock);
  EXPECT_TRUE(c.SearchMonitorEnabled());
  c.RecordInbound("A", query(1, "before"));
  // Kept to show that switching the monitor off changes none of the counters.
  const Stats counted = c.StatsSnapshot();

  c.SetSearchMonitorEnabled(false);
  EXPECT_FALSE(c.SearchMonitorEnabled());
  // Off is reported as no value at all, which callers can tell apart from an enabled monitor with
  // an empty list.
  EXPECT_FALSE(c.SearchMonitorSnapshot().has_value());
  EXPECT_FALSE(c.Snapshot().Searches.has_value());
  EXPECT_EQ(c.StatsSnapshot(), counted);
  c.RecordInbound("A", query(2, "while off"));  // counted, not monitored

  c.SetSearchMonitorEnabled(true);
  c.RecordInbound("A", query(3, "after"));
  // Only the last query is listed: "before" was dropped by switching off, and "while off" was
  // never stored. All three still count as observed.
  EXPECT_EQ(queriesIn(c), std::vector<std::string>{"after"});
  EXPECT_EQ(c.StatsSnapshot().QueriesObserved, 3u);

  c.ClearSearchMonitor();
  EXPECT_TRUE(c.SearchMonitorSnapshot()->empty());
  // Clearing empties the list but leaves the unique count at 3.
  EXPECT_EQ(c.StatsSnapshot().UniqueSearchesObserved, 3u);
  // The rings restart cleanly after a clear.
  for (std::uint8_t id : {4, 5, 6, 7}) c.RecordInbound("A", query(id, "q" + std::to_string(id)));
  EXPECT_EQ(c.SearchMonitorSnapshot()->size(), 3u);
}

TEST(CollectorTest, SnapshotJSON) {
  // This Unix time is 2026-01-05 09:30:12 UTC, the value expected in all three time fields below,
  // since the clock is not advanced.
  FakeClock clock(FromUnixSeconds(1767605412));
  Collector c(3, clock);
  c.RecordInbound("leaf:198.51.100.7:6346", query(0xAB, "<b>jazz</b>", 2, 5));
  JsonWriter w;
  WriteJSON(w, c.Snapshot());
  EXPECT_EQ(w.str(),
            R"({"stats":{"started_at":"2026-01-05T09:30:12Z","unique_ultrapeers":0,)"
            R"("messages_in":1,"messages_out":0,"protocol_bytes_in":37,"protocol_bytes_out":0,)"
            R"("queries_observed":1,"query_hits_observed":0,"pings_observed":0,)"
            R"("pongs_observed":0,"unique_searches_observed":1},"searches":[)"
            R"({"id":"ab00000000000000ff00000000000000","query":"\u003cb\u003ejazz\u003c/b\u003e",)"
            R"("first_seen":"2026-01-05T09:30:12Z","last_seen":"2026-01-05T09:30:12Z",)"
            R"("peer":"leaf:198.51.100.7:6346","ttl":2,"hops":5,"seen":1,"distinct_peers":1}]})");
  // With the monitor off, "searches" must be null and not an empty array, while the counters are
  // still written.
  c.SetSearchMonitorEnabled(false);
  JsonWriter off;
  WriteJSON(off, c.Snapshot());
  EXPECT_TRUE(off.str().ends_with(R"("unique_searches_observed":1},"searches":null})"))
      << off.str();
}

// What the collector's search tables must report, in the plainest form: a queue of the
// unique IDs with a set of them, and the monitor as a queue of keys and a map of events,
// each with the set of every non-empty sender.
class plainSearches {
 public:
  // The capacity must be at least 1. With 0, the first query would find the empty queue already
  // "full" and call front() on it.
  explicit plainSearches(std::size_t capacity) : capacity_(capacity) {}

  // Takes the same message, sender and time as the collector. Counting comes first and does not
  // depend on the monitor; the monitored list is touched only if the monitor is on and the payload
  // can be read.
  void Inbound(std::string_view peer, const Message& m, Time now, bool monitor_on) {
    ++stats.MessagesIn;
    stats.ProtocolBytesIn += m.Payload.size() + gnutella::kHeaderSize;
    switch (m.Header.Type) {
      case gnutella::kTypePing:
        ++stats.PingsObserved;
        return;
      case gnutella::kTypePong:
        ++stats.PongsObserved;
        return;
      case gnutella::kTypeQueryHit:
        ++stats.QueryHitsObserved;
        return;
      case gnutella::kTypeQuery:
        break;
      default:
        return;
    }
    ++stats.QueriesObserved;
    const gnutella::MessageID& id = m.Header.ID;
    // insert() reports whether the ID was absent. The set may hold one ID too many until the
    // oldest is removed; that one cannot be the new ID, which was not in the queue. A repeat does
    // not move its ID, so eviction goes by first arrival.
    if (unique_ids_.insert(id).second) {
      if (unique_order_.size() == capacity_) {
        unique_ids_.erase(unique_order_.front());
        unique_order_.pop_front();
      }
      unique_order_.push_back(id);
      ++stats.UniqueSearchesObserved;
    }
    if (!monitor_on) return;
    auto payload = gnutella::ParseQueryPayload(m.Payload);
    // An unreadable payload leaves the monitor alone even if its ID is already listed: Seen and
    // LastSeen do not change, though the query was counted above.
    if (!payload) return;
    // A repeat updates the event in place and keeps its position in monitor_order_, so being seen
    // again does not protect it from eviction. Query and FirstSeen are left as the first copy set
    // them.
    if (auto it = monitor_.find(id); it != monitor_.end()) {
      SearchEvent& e = it->second.event;
      e.LastSeen = now;
      ++e.Seen;
      e.Peer = std::string(peer);
      e.TTL = m.Header.TTL;
      e.Hops = m.Header.Hops;
      // Empty senders are kept out of the set, so its size can be used directly as DistinctPeers.
      if (!peer.empty()) it->second.peers.emplace(peer);
      e.DistinctPeers = static_cast<std::int64_t>(it->second.peers.size());
      return;
    }
    // Room is made before the new ID is added, and the queue and map lose the same ID, so the two
    // never exceed the capacity or disagree.
    if (monitor_order_.size() == capacity_) {
      monitor_.erase(monitor_order_.front());
      monitor_order_.pop_front();
    }
    monitor_order_.push_back(id);
    // The model trims nothing itself: the text is what ParseQueryPayload returns, apart from the
    // two exact matches replaced below.
    std::string query = payload->Criteria;
    if (query == "WhatIsNewXOXO") query = "What's New";
    if (query == "\\") query = "SHA-1 / URN lookup";
    entry& made = monitor_[id];
    made.event = SearchEvent{.ID = EncodeHex(id),
                             .Query = query,
                             .FirstSeen = now,
                             .LastSeen = now,
                             .Peer = std::string(peer),
                             .TTL = m.Header.TTL,
                             .Hops = m.Header.Hops,
                             .Seen = 1,
                             .DistinctPeers = peer.empty() ? 0 : 1};
    if (!peer.empty()) made.peers.emplace(peer);
  }

  // The unique-ID tables and the counters are left alone. After a clear, an ID still in the unique
  // queue is therefore monitored as a new event with Seen 1, but is not counted as unique again.
  void Clear() {
    monitor_order_.clear();
    monitor_.clear();
  }

  std::vector<SearchEvent> Events() const {
    std::vector<SearchEvent> out;
    for (const gnutella::MessageID& id : monitor_order_) out.push_back(monitor_.at(id).event);
    // The sort must be stable: events with equal LastSeen have to stay in insertion order, as the
    // collector reports them.
    std::stable_sort(out.begin(), out.end(), [](const SearchEvent& a, const SearchEvent& b) {
      return a.LastSeen > b.LastSeen;
    });
    return out;
  }

  Stats stats;  // StartedAt and the unique-peer count left alone

 private:
  struct entry {
    SearchEvent event;
    std::set<std::string, std::less<>> peers;
  };

  const std::size_t capacity_;
  // This queue and the set hold the same IDs; the queue gives the eviction order, the set a quick
  // membership test.
  std::deque<gnutella::MessageID> unique_order_;
  std::set<gnutella::MessageID> unique_ids_;
  // Kept apart from the unique-ID queue because the contents can differ: clearing, switching off
  // and unreadable payloads affect only the monitor.
  std::deque<gnutella::MessageID> monitor_order_;
  std::map<gnutella::MessageID, entry> monitor_;
};

// Spreads n over two bytes, low byte first, because the largest pool has 1501 IDs and one byte
// would make them collide. For example, 1500 is 0x05DC and gives 0xDC, then 0x05. The payload is
// passed on as it is, so it may be malformed.
Message rawQuery(std::uint16_t n, Bytes payload, std::uint8_t ttl, std::uint8_t hops) {
  gnutella::MessageID id{};
  id[0] = static_cast<std::uint8_t>(n);
  id[1] = static_cast<std::uint8_t>(n >> 8);
  id[9] = 0xC3;
  return gnutella::MakeMessage(id, gnutella::kTypeQuery, ttl, hops, std::move(payload));
}

// Random traffic through the collector and the plain model, compared after every step:
// IDs from a pool a few times the capacity (repeats inside the tables, returns after
// eviction), senders that repeat, blank and longer than any short-text room, criteria that
// cannot be read, display texts of both kinds, ties in time, and the monitor switched off
// and cleared now and then (so entries are reused in every state). Messages of other kinds
// come between the queries, and a message's payload may have been read by another consumer.
TEST(CollectorTest, SearchTablesMatchAPlainModel) {
  const std::vector<std::string> peers = {"",
                                          "A",
                                          "B",
                                          "203.0.113.5:6346",
                                          "leaf:198.51.100.7:6346",
                                          "[2001:db8:85a3::8a2e:370:7334]:6346"};
  std::vector<Bytes> payloads;
  for (std::string_view criteria :
       {"jazz", " free   jazz ", "WhatIsNewXOXO", "\\",
        "a criteria text far longer than a short string", "caf\xC3\xA9"}) {
    Bytes p = {0xE0, 0x00};
    p.insert(p.end(), criteria.begin(), criteria.end());
    p.push_back(0);
    p.push_back(0x1C);  // what follows the criteria is never read
    payloads.push_back(std::move(p));
  }
  // Unreadable: too short, no NUL, blank, not UTF-8.
  payloads.push_back({0xE0, 0x00});
  // There is text but no closing NUL, so the criteria has no end.
  payloads.push_back({0xE0, 0x00, 'a', 'b'});
  payloads.push_back({0xE0, 0x00, ' ', '\t', 0});
  // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is not a valid second byte.
  payloads.push_back({0xE0, 0x00, 0xC3, 0x28, 0});
  const std::vector<std::uint8_t> other_types = {gnutella::kTypePing, gnutella::kTypePong,
                                                 gnutella::kTypeQueryHit, gnutella::kTypeVendor};

  struct Run {
    int capacity;
    int steps;
    int compare_every;
  };
  // Small capacities are compared after every step. At 500, where each comparison copies and sorts
  // up to 500 events, it is done every 61 steps.
  for (const Run run :
       {Run{1, 3000, 1}, Run{2, 3000, 1}, Run{3, 5000, 1}, Run{16, 8000, 1}, Run{500, 12000, 61}}) {
    // The seed is fixed for each capacity, so a failing run can be repeated.
    std::mt19937 rng(53u + static_cast<unsigned>(run.capacity));
    FakeClock clock;
    Collector collector(run.capacity, clock);
    plainSearches model(static_cast<std::size_t>(run.capacity));
    bool monitor_on = true;
    // Capacity 1 draws from 4 IDs and capacity 500 from 1501, so IDs both repeat while stored and
    // come back after eviction.
    const auto pool = static_cast<std::uint32_t>(run.capacity * 3 + 1);
    for (int step = 0; step < run.steps; ++step) {
      // Out of 1000 values, four flip the switch, four clear the monitor, and the other 992 send a
      // message.
      const std::uint32_t roll = rng() % 1000;
      if (roll < 4) {
        monitor_on = !monitor_on;
        collector.SetSearchMonitorEnabled(monitor_on);
        // The model is cleared on a flip in either direction. Switching off empties the monitor,
        // and nothing is stored while it is off, so it is still empty when switched on.
        model.Clear();
      } else if (roll < 8) {
        collector.ClearSearchMonitor();
        model.Clear();
      } else {
        // Time moves for about one message in three, so many neighbouring events share a LastSeen
        // and the tie order is tested too.
        if (rng() % 3 == 0) clock.Advance(1s);
        Message m =
            rawQuery(static_cast<std::uint16_t>(rng() % pool), payloads[rng() % payloads.size()],
                     static_cast<std::uint8_t>(rng() % 8), static_cast<std::uint8_t>(rng() % 8));
        // Only the type is changed, so the message keeps its query payload, whose size must still
        // be added to the byte total.
        if (rng() % 5 == 0) m.Header.Type = other_types[rng() % other_types.size()];
        const std::string& peer = peers[rng() % peers.size()];
        const gnutella::LazyQueryRouting shared(m.Payload);
        // Case 0 passes no shared object. Case 1 reads the fields and then falls through to read
        // the keys, case 2 reads only the keys, and the remaining value passes the object unread.
        switch (rng() % 4) {
          case 0:
            collector.RecordInbound(peer, m);
            break;
          case 1:
            (void)shared.Fields();
            [[fallthrough]];
          case 2:
            (void)shared.Get();
            [[fallthrough]];
          default:
            collector.RecordInbound(peer, m, shared);
        }
        model.Inbound(peer, m, clock.Now(), monitor_on);
      }
      // The last step is always compared, even when it is not a multiple of compare_every.
      if (step % run.compare_every != 0 && step != run.steps - 1) continue;
      Stats stats = collector.StatsSnapshot();
      stats.StartedAt = {};
      ASSERT_EQ(stats, model.stats) << run.capacity << " step " << step;
      const auto events = collector.SearchMonitorSnapshot();
      ASSERT_EQ(events.has_value(), monitor_on);
      if (events) {
        ASSERT_EQ(*events, model.Events()) << run.capacity << " step " << step;
      }
    }
  }
}

TEST(CollectorTest, ConcurrentReadersLoseNoCount) {
  Collector c;
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while threads run. The collector
    // is captured by reference and outlives them, since all are joined below.
    threads.emplace_back([&c, t] {
      const std::string peer = "peer-" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        // Every thread sends the same IDs, 0 to 250. 2000 rounds cover them all, so each ID must
        // end up with all eight senders.
        c.RecordInbound(peer, query(static_cast<std::uint8_t>(i % 251), "q"));
        c.RecordInbound(peer, ofType(gnutella::kTypePing, 0));
        // Snapshots are taken while other threads record, so reading and writing overlap.
        if (i % 100 == 0) (void)c.Snapshot();
      }
    });
  }
  // The totals are exact only once every thread has finished.
  for (auto& t : threads) t.join();
  const Stats s = c.StatsSnapshot();
  EXPECT_EQ(s.MessagesIn, 2u * kThreads * kEach);
  // A query of "q" is 23 + 4 bytes, a ping 23.
  EXPECT_EQ(s.ProtocolBytesIn, (27u + 23u) * kThreads * kEach);
  EXPECT_EQ(s.QueriesObserved, 1u * kThreads * kEach);
  EXPECT_EQ(s.PingsObserved, 1u * kThreads * kEach);
  EXPECT_EQ(s.UniqueSearchesObserved, 251u);  // all fit in the ring of 500
  auto events = c.SearchMonitorSnapshot().value();
  ASSERT_EQ(events.size(), 251u);
  std::uint64_t seen = 0;
  for (const SearchEvent& e : events) {
    seen += e.Seen;
    EXPECT_EQ(e.DistinctPeers, kThreads);
  }
  // Summed over all events, Seen must be 16000, one for each query sent, so no repeat was lost.
  EXPECT_EQ(seen, 1u * kThreads * kEach);
}

}  // namespace
}  // namespace marlix::observability
