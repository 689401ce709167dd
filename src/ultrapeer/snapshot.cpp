// The server's status record, its JSON form and its one-line summary.
#include <fmt/format.h>

#include <algorithm>

#include "base/mutex.h"
#include "ultrapeer/detail/inbound_log.h"
#include "ultrapeer/detail/leaf_table.h"
#include "ultrapeer/detail/listener_set.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer {

// Gathers configuration, listener state, atomic counters and the hosted leaves into one plain
// value, and turns such a value into JSON or a line of text. The three public getters differ only
// in the two flags they pass to snapshot(), which decide whether leaf rows and inbound events are
// copied. A list that was not asked for stays an empty optional, and WriteSnapshot keeps that
// visible as null instead of []. The writers and the text summary work from the record alone and
// do not touch the server.
ultrapeer::Snapshot Server::Snapshot() const { return snapshot(true, true); }

// Leaf rows are always included here, so Leaves is set even with no leaf hosted; only the inbound
// events are optional.
ultrapeer::Snapshot Server::Detail(bool with_diagnostics) const {
  return snapshot(true, with_diagnostics);
}

// Leaves stays absent, but the leaf table is still walked, so LeavesConnected, LeavesSeen and
// QRPReady are as current as in Detail. Unlike Snapshot::Summary, this returns a record, not text.
ultrapeer::Snapshot Server::Summary(bool with_diagnostics) const {
  return snapshot(false, with_diagnostics);
}

namespace {

// Relaxed order is enough because each counter is a number of its own: the load cannot be torn,
// but it says nothing about the value of any other counter.
std::uint64_t loadCounter(const std::atomic<std::uint64_t>& c) {
  return c.load(std::memory_order_relaxed);
}

// The listener's and dispatcher's counters.
void loadInboundCounters(ultrapeer::Snapshot& s, const serverCounters& c) {
  // The total is loaded before the outcomes, so a connection handled in between may show up in an
  // outcome and not yet in the total. Don't derive one from the other by subtraction.
  s.IncomingConnections = loadCounter(c.incomingConnections);
  s.InboundGnutellaAttempts = loadCounter(c.inboundGnutellaAttempts);
  s.InboundUltrapeerAttempts = loadCounter(c.inboundUltrapeerAttempts);
  s.InboundUltrapeerDeclined = loadCounter(c.inboundUltrapeerDeclined);
  s.InboundUltrapeerAccepted = loadCounter(c.inboundUltrapeerAccepted);
  s.InboundLeafAccepted = loadCounter(c.inboundLeafAccepted);
  s.InboundUnknownRejected = loadCounter(c.inboundUnknownRejected);
}

// The counters of leaf hosting, routing and the publisher.
void loadRoutingCounters(ultrapeer::Snapshot& s, const serverCounters& c) {
  s.HandshakeFailures = loadCounter(c.handshakeFailures);
  s.QRPUpdates = loadCounter(c.qrpUpdates);
  s.QueriesRouted = loadCounter(c.queriesRouted);
  s.QueryHitsRouted = loadCounter(c.queryHitsRouted);
  s.DuplicateQueries = loadCounter(c.duplicateQueries);
  s.DynamicQueriesStarted = loadCounter(c.dynamicQueriesStarted);
  s.DynamicQueriesStopped = loadCounter(c.dynamicQueriesStopped);
  s.DynamicBackboneSends = loadCounter(c.dynamicBackboneSends);
  s.LastHopQueriesFiltered = loadCounter(c.lastHopQueriesFiltered);
  s.InterQRPRebuilds = loadCounter(c.interQRPRebuilds);
  s.InterQRPMessages = loadCounter(c.interQRPMessages);
  s.LeafQueriesSent = loadCounter(c.leafQueriesSent);
  s.LeafQueriesFiltered = loadCounter(c.leafQueriesFiltered);
  s.LeafTXMessages = loadCounter(c.leafTXMessages);
  s.LeafTXPings = loadCounter(c.leafTXPings);
  s.LeafTXPongs = loadCounter(c.leafTXPongs);
  s.LeafTXQRP = loadCounter(c.leafTXQRP);
  s.LeafTXQueries = loadCounter(c.leafTXQueries);
  s.LeafTXQueryHits = loadCounter(c.leafTXQueryHits);
  s.LeafTXPush = loadCounter(c.leafTXPush);
  s.LeafTXOther = loadCounter(c.leafTXOther);
  s.HopsFlowMessages = loadCounter(c.hopsFlowMessages);
  s.HopsFlowFiltered = loadCounter(c.hopsFlowFiltered);
  s.DenseQRPFiltered = loadCounter(c.denseQRPFiltered);
  s.RoutingKeywordQueries = loadCounter(c.routingKeywordQueries);
  s.RoutingURNQueries = loadCounter(c.routingURNQueries);
  s.RoutingUnicodeQueries = loadCounter(c.routingUnicodeQueries);
  s.RoutingWhatsNewQueries = loadCounter(c.routingWhatsNewQueries);
  s.RoutingInvalidQueries = loadCounter(c.routingInvalidQueries);
  s.LeafKeywordPassed = loadCounter(c.leafKeywordPassed);
  s.LeafKeywordFiltered = loadCounter(c.leafKeywordFiltered);
  s.LeafURNPassed = loadCounter(c.leafURNPassed);
  s.LeafURNFiltered = loadCounter(c.leafURNFiltered);
}

// One hosted leaf's row; only its route table's readiness unless `with_leaves`.
LeafSnapshot leafRow(leafPeer& leaf, bool with_leaves) {
  // Fields not assigned below keep their defaults from the struct; Direction stays "IN" that way.
  LeafSnapshot l;
  {
    // One hold of qrpMu covers all the reads of the route table, so readiness, size and
    // percentages describe the same state of it. The block ends before the other fields are
    // copied, which keeps the hold short.
    MutexLock qrp_lock(leaf.qrpMu);
    l.QRPReady = leaf.qrp.Ready();
    if (with_leaves) {
      l.QRPTableSize = leaf.qrp.Size();
      // FillPercent is asked only of a ready table; size and pass percentage are read either way.
      l.QRPFillPercent = l.QRPReady ? leaf.qrp.FillPercent() : 0;
      l.QRPPassPercent = leaf.qrp.DensePassPercent();
    }
  }
  // Without rows the caller looks at QRPReady alone, so the string copies below are spared.
  if (!with_leaves) return l;
  l.Address = leaf.address;
  l.UserAgent = leaf.userAgent;
  l.ConnectedAt = leaf.connectedAt;
  l.HopsFlow = static_cast<int>(leaf.hopsFlowValue());
  l.QueryTX = loadCounter(leaf.queryTX);
  l.QueryFiltered = loadCounter(leaf.queryFiltered);
  l.DenseQRPFiltered = loadCounter(leaf.denseFiltered);
  l.RTTMillis = leaf.rttMillis.load(std::memory_order_relaxed);
  l.AddressFamily = std::string(netmode::FamilyOfEndpoint(leaf.address));
  return l;
}

}  // namespace

ultrapeer::Snapshot Server::snapshot(bool with_leaves, bool with_diagnostics) const {
  ultrapeer::Snapshot s;
  s.Enabled = Enabled();
  s.ListenPort = cfg_.ListenPort;
  s.NetworkMode = cfg_.NetworkMode.text();
  s.LeafSlots = cfg_.LeafSlots;

  // Asked once, so that the three flags come from the same status and cannot contradict each
  // other.
  const detail::ListenerSet::Status listening = listeners_->Listening();
  s.Listening = listening.listening;
  s.ListeningIPv4 = listening.ipv4;
  s.ListeningIPv6 = listening.ipv6;
  loadInboundCounters(s, counters_);
  // emplace sets the optional even when there are no events, which gives [] in the JSON; without
  // the flag it stays unset and gives null.
  if (with_diagnostics) s.InboundDiagnostics.emplace(inbound_log_->Events());
  loadRoutingCounters(s, counters_);

  // Under the table's lock: a leaf read here has not departed, so its route table is whole.
  std::vector<LeafSnapshot> leaves;
  // The count, the total seen and the rows are taken in one Read, so with rows asked for, their
  // number equals LeavesConnected.
  leaf_table_->Read([&](const detail::LeafTable::Leaves& hosted, std::size_t seen) {
    s.LeavesConnected = static_cast<int>(hosted.size());
    s.LeavesSeen = seen;
    for (const auto& leaf : hosted) {
      // leafRow takes the leaf's qrpMu while the table's lock is held. Code that holds a qrpMu
      // must therefore not go on to take the table's lock, or the two can deadlock.
      LeafSnapshot l = leafRow(*leaf, with_leaves);
      // Counted with or without rows: three leaves of which two are ready give LeavesConnected 3
      // and QRPReady 2.
      if (l.QRPReady) ++s.QRPReady;
      if (with_leaves) leaves.push_back(std::move(l));
    }
  });
  if (with_leaves) {
    // Sorting works on the copies after Read has returned, so it does not lengthen the hold on the
    // table. Being stable, it leaves leaves with equal times in the table's order.
    std::stable_sort(leaves.begin(), leaves.end(),
                     [](const auto& a, const auto& b) { return a.ConnectedAt < b.ConnectedAt; });
    s.Leaves = std::move(leaves);
  }
  return s;
}

// With port 6346 and 3 of 32 slots taken, a listening server gives "TCP 6346 · leaves 3/32 ·
// listening". When Enabled is false the other fields are ignored.
std::string Snapshot::Summary() const {
  if (!Enabled) return "Leaf mode";
  return fmt::format("TCP {} \u00b7 leaves {}/{} \u00b7 {}", ListenPort, LeavesConnected, LeafSlots,
                     Listening ? "listening" : "not listening");
}

void WriteInboundDiagnosticEvent(JsonWriter& w, const InboundDiagnosticEvent& e) {
  w.BeginObject();
  w.Key("at").Time(e.At);
  w.Key("address").String(e.Address);
  w.Key("user_agent").String(e.UserAgent);
  w.Key("role").String(e.Role);
  w.Key("outcome").String(e.Outcome);
  w.Key("reason").String(e.Reason);
  w.Key("address_family").String(e.AddressFamily);
  w.EndObject();
}

// Writes a complete object, so the writer must be where a value may stand, such as inside an open
// array. A table that is not ready can show a size next to a fill of 0; qrp_ready tells that apart
// from an empty one.
void WriteLeafSnapshot(JsonWriter& w, const LeafSnapshot& l) {
  w.BeginObject();
  w.Key("address").String(l.Address);
  w.Key("user_agent").String(l.UserAgent);
  w.Key("connected_at").Time(l.ConnectedAt);
  w.Key("qrp_ready").Bool(l.QRPReady);
  w.Key("qrp_table_size").Int(l.QRPTableSize);
  w.Key("qrp_fill_percent").Double(l.QRPFillPercent);
  w.Key("qrp_pass_percent").Int(l.QRPPassPercent);
  w.Key("hops_flow").Int(l.HopsFlow);
  w.Key("query_tx").Uint(l.QueryTX);
  w.Key("query_filtered").Uint(l.QueryFiltered);
  w.Key("dense_qrp_filtered").Uint(l.DenseQRPFiltered);
  w.Key("rtt_millis").Int(l.RTTMillis);
  w.Key("direction").String(l.Direction);
  w.Key("address_family").String(l.AddressFamily);
  w.EndObject();
}

// Writes keys only, without braces: the caller opens the object before and closes it after.
void WriteSnapshotListening(JsonWriter& w, const Snapshot& s) {
  w.Key("enabled").Bool(s.Enabled);
  w.Key("listen_port").Int(s.ListenPort);
  w.Key("listening").Bool(s.Listening);
  w.Key("listening_ipv4").Bool(s.ListeningIPv4);
  w.Key("listening_ipv6").Bool(s.ListeningIPv6);
  w.Key("network_mode").String(s.NetworkMode);
  w.Key("leaf_slots").Int(s.LeafSlots);
  w.Key("leaves_connected").Int(s.LeavesConnected);
  w.Key("leaves_seen").Uint(s.LeavesSeen);
  w.Key("incoming_connections").Uint(s.IncomingConnections);
  w.Key("inbound_gnutella_attempts").Uint(s.InboundGnutellaAttempts);
  w.Key("inbound_ultrapeer_attempts").Uint(s.InboundUltrapeerAttempts);
  w.Key("inbound_ultrapeer_declined").Uint(s.InboundUltrapeerDeclined);
  w.Key("inbound_ultrapeer_accepted").Uint(s.InboundUltrapeerAccepted);
  w.Key("inbound_leaf_accepted").Uint(s.InboundLeafAccepted);
  w.Key("inbound_unknown_rejected").Uint(s.InboundUnknownRejected);
}

void WriteSnapshotCounters(JsonWriter& w, const Snapshot& s) {
  w.Key("handshake_failures").Uint(s.HandshakeFailures);
  w.Key("qrp_ready").Int(s.QRPReady);
  // A new counter needs a row here as well as its field and its load; a forgotten row compiles and
  // merely leaves the key out. Row order is output order. qrp_ready stands apart because it is a
  // signed int.
  const std::pair<std::string_view, std::uint64_t> counters[] = {
      {"qrp_updates", s.QRPUpdates},
      {"queries_routed", s.QueriesRouted},
      {"query_hits_routed", s.QueryHitsRouted},
      {"duplicate_queries", s.DuplicateQueries},
      {"dynamic_queries_started", s.DynamicQueriesStarted},
      {"dynamic_queries_stopped", s.DynamicQueriesStopped},
      {"dynamic_backbone_sends", s.DynamicBackboneSends},
      {"last_hop_queries_filtered", s.LastHopQueriesFiltered},
      {"inter_qrp_rebuilds", s.InterQRPRebuilds},
      {"inter_qrp_messages", s.InterQRPMessages},
      {"leaf_queries_sent", s.LeafQueriesSent},
      {"leaf_queries_filtered", s.LeafQueriesFiltered},
      {"leaf_tx_messages", s.LeafTXMessages},
      {"leaf_tx_pings", s.LeafTXPings},
      {"leaf_tx_pongs", s.LeafTXPongs},
      {"leaf_tx_qrp", s.LeafTXQRP},
      {"leaf_tx_queries", s.LeafTXQueries},
      {"leaf_tx_query_hits", s.LeafTXQueryHits},
      {"leaf_tx_push", s.LeafTXPush},
      {"leaf_tx_other", s.LeafTXOther},
      {"hops_flow_messages", s.HopsFlowMessages},
      {"hops_flow_filtered", s.HopsFlowFiltered},
      {"dense_qrp_filtered", s.DenseQRPFiltered},
      {"routing_keyword_queries", s.RoutingKeywordQueries},
      {"routing_urn_queries", s.RoutingURNQueries},
      {"routing_unicode_queries", s.RoutingUnicodeQueries},
      {"routing_whats_new_queries", s.RoutingWhatsNewQueries},
      {"routing_invalid_queries", s.RoutingInvalidQueries},
      {"leaf_keyword_passed", s.LeafKeywordPassed},
      {"leaf_keyword_filtered", s.LeafKeywordFiltered},
      {"leaf_urn_passed", s.LeafURNPassed},
      {"leaf_urn_filtered", s.LeafURNFiltered},
  };
  for (const auto& [key, value] : counters) w.Key(key).Uint(value);
}

void WriteSnapshot(JsonWriter& w, const Snapshot& s) {
  w.BeginObject();
  WriteSnapshotListening(w, s);
  // The key is already written, so both branches must produce exactly one value for it.
  w.Key("inbound_diagnostics");
  if (s.InboundDiagnostics) {
    w.BeginArray();
    for (const auto& e : *s.InboundDiagnostics) WriteInboundDiagnosticEvent(w, e);
    w.EndArray();
  } else {
    w.Null();
  }
  WriteSnapshotCounters(w, s);
  w.Key("leaves");
  // Tests whether the list is present, not whether it has entries: no hosted leaves gives [], rows
  // not asked for gives null.
  if (s.Leaves) {
    w.BeginArray();
    for (const auto& l : *s.Leaves) WriteLeafSnapshot(w, l);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace marlix::ultrapeer
