// The census's published records: the counts of a crawl, the census record of the current
// or last crawl, the estimates of the network's size and split, and the automatic role
// choice's status, with the texts their fields take and their JSON writers. Plain values
// (thread-safety: as any value), so a reader of them need not include the census state or
// the automatic role.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::census {

// A crawl's status: "running" while it goes on, then exactly one of the other four.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusComplete = "complete";
inline constexpr std::string_view kStatusPartial = "partial";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusIdle = "idle";
// The census record's status when the core has no census state.
inline constexpr std::string_view kStatusUnavailable = "unavailable";

// The counts of a crawl, shared by its record and the census record.
struct CrawlCounts {
  std::string Status;
  Time StartedAt;
  Time CompletedAt;
  std::int64_t Seeds = 0;  // distinct usable seeds
  std::int64_t ProbesAttempted = 0;
  std::int64_t HostsResponded = 0;    // distinct endpoints whose connection opened
  std::int64_t CrawlerResponses = 0;  // distinct endpoints that gave a crawler answer
  std::int64_t UltrapeersObserved = 0;
  std::int64_t LeavesObserved = 0;
  std::int64_t NodesObserved = 0;  // both sets together, each endpoint once
  std::int64_t IPv4Observed = 0;
  std::int64_t IPv6Observed = 0;
  std::int64_t ProbeDialFailures = 0;
  std::int64_t ProbeIOFailures = 0;
  std::int64_t ProbeProtocolFailures = 0;  // and any unknown kind
  std::int64_t ProbeNon200Responses = 0;
  std::int64_t ProbeMissingCrawlerHeaders = 0;
  std::string ProbeNon200StatusSummary;  // "403=1,503=3"
  std::int64_t Probe593Responses = 0;
  std::int64_t Probe593WithHeaders = 0;
  std::int64_t Probe593PeersHeaders = 0;
  std::int64_t Probe593LeavesHeaders = 0;
  std::int64_t Probe593PeerEntries = 0;
  std::int64_t Probe593LeafEntries = 0;
  bool Limited = false;
  std::string LimitReason;

  friend bool operator==(const CrawlCounts&, const CrawlCounts&) = default;
};

// The state and counters of the current or last crawl: the crawl's own counts (Status
// "idle", "running", "complete", "partial", "cancelled", or "unavailable" when the core has
// no census state; Seeds is, at Start, the number of proven addresses taken, then the
// crawl's distinct usable seeds), the crawler ping sample and the cooldown.
struct NetworkCensusSnapshot : CrawlCounts {
  // The crawler ping sample taken before the crawl.
  std::int64_t CrawlerPingsSent = 0;
  std::int64_t PongReports = 0;
  std::uint64_t ReportedSharedFiles = 0;
  std::uint64_t ReportedSharedBytes = 0;  // reported kilobytes times 1024
  std::int64_t PongIPv4Reports = 0;
  std::int64_t PongIPv6Reports = 0;
  // Seconds until Start accepts a new crawl; filled only in the copy Snapshot returns.
  std::int64_t CooldownSeconds = 0;
  std::string LastError;

  friend bool operator==(const NetworkCensusSnapshot&, const NetworkCensusSnapshot&) = default;
};

// Where an estimate comes from.
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceExchange = "marlix-exchange";
inline constexpr std::string_view kSourceUltrapeer = "marlix-ultrapeer";

// An estimate of the number of nodes; unavailable means every other field is zero.
struct NetworkEndpointEstimate {
  bool Available = false;
  std::int64_t Nodes = 0;
  Time ObservedAt;
  std::string Source;
  std::int64_t Contributors = 0;  // observations combined; 1 for "local"

  friend bool operator==(const NetworkEndpointEstimate&, const NetworkEndpointEstimate&) = default;
};

// The split into ultrapeers and leaves; unavailable means every other field is zero.
struct NetworkTopologyEstimate {
  bool Available = false;
  std::int64_t Ultrapeers = 0;
  std::int64_t Leaves = 0;
  Time ObservedAt;
  std::string Source;

  friend bool operator==(const NetworkTopologyEstimate&, const NetworkTopologyEstimate&) = default;
};

// The snapshot as a JSON object with its keys ("status", "started_at", ...), leaving out
// an empty status summary, limit reason and last error.
void WriteNetworkCensusSnapshot(JsonWriter& w, const NetworkCensusSnapshot& s);
// {"available", "nodes", "observed_at", "source", "contributors"}.
void WriteNetworkEndpointEstimate(JsonWriter& w, const NetworkEndpointEstimate& e);

// The roles the automatic choice holds the node in.
inline constexpr std::string_view kRoleLeaf = "leaf";
inline constexpr std::string_view kRoleUltrapeer = "ultrapeer";

// What the automatic role choice decided at its last evaluation, and why (Decision, one line
// for the page).
struct AutoNetworkRoleStatus {
  bool Enabled = false;
  std::string ActiveRole;  // "leaf" or "ultrapeer"
  Time HealthySince;
  Duration StableFor{};  // how long the leaf has been healthy
  Duration RequiredStableFor{};
  bool PublicInboundProven = false;  // a public inbound connection within 6 hours
  Time LastPublicInboundAt;
  int ProvenPeers = 0;
  int MeasuredRTTPeers = 0;
  std::int64_t AverageRTTMillis = 0;
  bool ConnectionQualityOK = false;
  bool NetworkNeedKnown = false;
  bool NetworkNeedsUltrapeer = false;
  std::string NetworkNeedSource;
  std::int64_t Ultrapeers = 0;  // of the topology estimate; 0 without one
  std::int64_t Leaves = 0;
  double LeavesPerUltrapeer = 0;
  int UltrapeerNeededPeers = 0;
  Time PromotionAt;
  bool PromotionEligible = false;
  Time LastPromotionAt;
  Time LastDemotionAt;
  bool AutomaticUltrapeer = false;  // an ultrapeer by automatic promotion
  std::string Decision;

  friend bool operator==(const AutoNetworkRoleStatus&, const AutoNetworkRoleStatus&) = default;
};

// The status handed out when the core has no automatic-role state.
AutoNetworkRoleStatus UnavailableAutoNetworkRoleStatus();

}  // namespace marlix::census
