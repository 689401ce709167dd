// The ultrapeer server's status record as the core shows it, its JSON form and its
// one-line summary. The records are plain values (thread-safety: as any value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"

namespace marlix::ultrapeer {

// One accepted connection's outcome, for the status view. JSON keys in brackets.
struct InboundDiagnosticEvent {
  Time At;                    // ["at"]
  std::string Address;        // ["address"] remote endpoint text, "" without one
  std::string UserAgent;      // ["user_agent"] trimmed, first 160 bytes
  std::string Role;           // ["role"] "Unknown", "Ultrapeer" or "Leaf"
  std::string Outcome;        // ["outcome"] "FAILED", "DECLINED" or "ACCEPTED"
  std::string Reason;         // ["reason"] trimmed, first 240 bytes
  std::string AddressFamily;  // ["address_family"] "ipv4", "ipv6", "dns" or ""

  friend bool operator==(const InboundDiagnosticEvent&, const InboundDiagnosticEvent&) = default;
};

struct LeafSnapshot {
  std::string Address;                 // ["address"]
  std::string UserAgent;               // ["user_agent"]
  Time ConnectedAt;                    // ["connected_at"]
  bool QRPReady = false;               // ["qrp_ready"]
  int QRPTableSize = 0;                // ["qrp_table_size"] slots, even when not ready
  double QRPFillPercent = 0;           // ["qrp_fill_percent"] 0 when not ready
  int QRPPassPercent = 0;              // ["qrp_pass_percent"]
  int HopsFlow = 0;                    // ["hops_flow"] 255 when none was received
  std::uint64_t QueryTX = 0;           // ["query_tx"]
  std::uint64_t QueryFiltered = 0;     // ["query_filtered"]
  std::uint64_t DenseQRPFiltered = 0;  // ["dense_qrp_filtered"]
  std::int64_t RTTMillis = 0;          // ["rtt_millis"]
  std::string Direction = "IN";        // ["direction"]
  std::string AddressFamily;           // ["address_family"]

  friend bool operator==(const LeafSnapshot&, const LeafSnapshot&) = default;
};

// The server's status. Counters are read one after the other, so they are not one instant.
struct Snapshot {
  bool Enabled = false;
  int ListenPort = 0;
  bool Listening = false;
  bool ListeningIPv4 = false;
  bool ListeningIPv6 = false;
  std::string NetworkMode;
  int LeafSlots = 0;
  int LeavesConnected = 0;
  std::uint64_t LeavesSeen = 0;
  std::uint64_t IncomingConnections = 0;
  std::uint64_t InboundGnutellaAttempts = 0;
  std::uint64_t InboundUltrapeerAttempts = 0;
  std::uint64_t InboundUltrapeerDeclined = 0;
  std::uint64_t InboundUltrapeerAccepted = 0;
  std::uint64_t InboundLeafAccepted = 0;
  std::uint64_t InboundUnknownRejected = 0;
  // Oldest first; absent (JSON null) when not asked for.
  std::optional<std::vector<InboundDiagnosticEvent>> InboundDiagnostics;
  std::uint64_t HandshakeFailures = 0;
  int QRPReady = 0;  // leaves whose route table is ready
  std::uint64_t QRPUpdates = 0;
  std::uint64_t QueriesRouted = 0;
  std::uint64_t QueryHitsRouted = 0;
  std::uint64_t DuplicateQueries = 0;
  std::uint64_t DynamicQueriesStarted = 0;
  std::uint64_t DynamicQueriesStopped = 0;
  std::uint64_t DynamicBackboneSends = 0;
  std::uint64_t LastHopQueriesFiltered = 0;
  std::uint64_t InterQRPRebuilds = 0;
  std::uint64_t InterQRPMessages = 0;
  std::uint64_t LeafQueriesSent = 0;
  std::uint64_t LeafQueriesFiltered = 0;
  std::uint64_t LeafTXMessages = 0;
  std::uint64_t LeafTXPings = 0;
  std::uint64_t LeafTXPongs = 0;
  std::uint64_t LeafTXQRP = 0;
  std::uint64_t LeafTXQueries = 0;
  std::uint64_t LeafTXQueryHits = 0;
  std::uint64_t LeafTXPush = 0;
  std::uint64_t LeafTXOther = 0;
  std::uint64_t HopsFlowMessages = 0;
  std::uint64_t HopsFlowFiltered = 0;
  std::uint64_t DenseQRPFiltered = 0;
  std::uint64_t RoutingKeywordQueries = 0;
  std::uint64_t RoutingURNQueries = 0;
  std::uint64_t RoutingUnicodeQueries = 0;
  std::uint64_t RoutingWhatsNewQueries = 0;
  std::uint64_t RoutingInvalidQueries = 0;
  std::uint64_t LeafKeywordPassed = 0;
  std::uint64_t LeafKeywordFiltered = 0;
  std::uint64_t LeafURNPassed = 0;
  std::uint64_t LeafURNFiltered = 0;
  // By ConnectedAt, earliest first; absent (JSON null) when not asked for.
  std::optional<std::vector<LeafSnapshot>> Leaves;

  // "Leaf mode" with the role off; else "TCP <port> · leaves <n>/<slots> · listening" (or
  // "not listening").
  std::string Summary() const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The JSON object of the status, keys in the order of the fields above.
// The record's fields before its inbound diagnostics ("enabled" .. "inbound_unknown_rejected")
// and those between the diagnostics and the leaves ("handshake_failures", "qrp_ready" and the
// counters), in the record's order: for writers of other forms of the record that add or leave
// out its lists.
void WriteSnapshotListening(JsonWriter& w, const Snapshot& s);
void WriteSnapshotCounters(JsonWriter& w, const Snapshot& s);
void WriteSnapshot(JsonWriter& w, const Snapshot& s);
void WriteInboundDiagnosticEvent(JsonWriter& w, const InboundDiagnosticEvent& e);
void WriteLeafSnapshot(JsonWriter& w, const LeafSnapshot& l);

}  // namespace marlix::ultrapeer
