/*
 * Writes one network activity record as a single JSON object, straight into the caller's
 * JsonWriter and in a fixed key order. The public writer opens the object and names each section;
 * a helper per section then writes that section's value. Nothing is kept between calls.
 */
#include "app/network_activity.h"

#include "base/json_writer.h"

namespace marlix::app {
namespace {

// Like the other helpers here, writes one complete object and no key of its own, so the caller
// must have just written a key or be inside an array.
void writeStats(JsonWriter& w, const observability::Stats& s) {
  w.BeginObject();
  w.Key("started_unix").Int(UnixSeconds(s.StartedAt));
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

// A text field added here or in writeSearch also has to be added to
// estimateGUINetworkActivityResponseBytes, which lists these texts by hand.
void writeCensus(JsonWriter& w, const census::NetworkCensusSnapshot& c) {
  w.BeginObject();
  w.Key("status").String(c.Status);
  w.Key("started_unix").Int(UnixSeconds(c.StartedAt));
  w.Key("completed_unix").Int(UnixSeconds(c.CompletedAt));
  w.Key("seeds").Int(c.Seeds);
  w.Key("probes_attempted").Int(c.ProbesAttempted);
  w.Key("hosts_responded").Int(c.HostsResponded);
  w.Key("crawler_responses").Int(c.CrawlerResponses);
  w.Key("ultrapeers_observed").Int(c.UltrapeersObserved);
  w.Key("leaves_observed").Int(c.LeavesObserved);
  w.Key("nodes_observed").Int(c.NodesObserved);
  w.Key("ipv4_observed").Int(c.IPv4Observed);
  w.Key("ipv6_observed").Int(c.IPv6Observed);
  w.Key("limited").Bool(c.Limited);
  if (!c.LimitReason.empty()) w.Key("limit_reason").String(c.LimitReason);
  w.Key("crawler_pings_sent").Int(c.CrawlerPingsSent);
  w.Key("pong_reports").Int(c.PongReports);
  w.Key("reported_shared_files").Uint(c.ReportedSharedFiles);
  w.Key("reported_shared_bytes").Uint(c.ReportedSharedBytes);
  w.Key("pong_ipv4_reports").Int(c.PongIPv4Reports);
  w.Key("pong_ipv6_reports").Int(c.PongIPv6Reports);
  if (!c.LastError.empty()) w.Key("last_error").String(c.LastError);
  w.EndObject();
}

void writeSearch(JsonWriter& w, const observability::SearchEvent& e) {
  w.BeginObject();
  w.Key("id").String(e.ID);
  w.Key("query").String(e.Query);
  w.Key("first_seen_unix").Int(UnixSeconds(e.FirstSeen));
  w.Key("last_seen_unix").Int(UnixSeconds(e.LastSeen));
  w.Key("peer").String(e.Peer);
  w.Key("ttl").Uint(e.TTL);
  w.Key("hops").Uint(e.Hops);
  w.Key("seen").Uint(e.Seen);
  w.Key("distinct_peers").Int(e.DistinctPeers);
  w.EndObject();
}

}  // namespace

// Sets the status alone and leaves the other fields at their defaults, so the two optional texts
// are left out when this record is written.
census::NetworkCensusSnapshot UnavailableNetworkCensus() {
  census::NetworkCensusSnapshot c;
  c.Status = census::kStatusUnavailable;
  return c;
}

// Each Key must be followed by exactly one value before the next Key; that is why every helper
// closes what it opens.
void WriteGUINetworkActivity(JsonWriter& w, const GUINetworkActivity& a) {
  w.BeginObject();
  w.Key("stats");
  writeStats(w, a.stats);
  w.Key("guess");
  guess::WriteStats(w, a.guess);
  w.Key("census");
  writeCensus(w, a.census);
  // The array is written even when there are no searches, so readers find "searches": [] and need
  // no check for a missing key.
  w.Key("searches").BeginArray();
  for (const auto& e : a.searches) writeSearch(w, e);
  w.EndArray();
  w.EndObject();
}

}  // namespace marlix::app
