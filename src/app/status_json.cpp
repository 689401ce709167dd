// The JSON of the status record and of its sections.
#include <string_view>
#include <utility>

#include "app/status.h"
#include "base/json_writer.h"

namespace marlix::app {
namespace {

template <class T, class Fn>
void writeList(JsonWriter& w, const std::vector<T>& list, Fn write_one) {
  w.BeginArray();
  for (const auto& item : list) write_one(w, item);
  w.EndArray();
}

void writeRanges(JsonWriter& w, const std::vector<GUIUploadRange>& ranges) {
  writeList(w, ranges, [](JsonWriter& w, const GUIUploadRange& r) {
    w.BeginObject().Key("start").Int(r.start).Key("end").Int(r.end).EndObject();
  });
}

}  // namespace

void WriteGUIStatusCoreFields(JsonWriter& w, const GUIStatusCore& c) {
  w.Key("app_version").String(c.app_version);
  w.Key("core_state").String(c.core_state);
  w.Key("core_error").String(c.core_error);
  w.Key("root").String(c.root);
  w.Key("downloads_dir").String(c.downloads_dir);
  w.Key("uptime_seconds").Int(c.uptime_seconds);
  w.Key("connected_seconds").Int(c.connected_seconds);
  w.Key("catalog_entries").Int(c.catalog_entries);
  w.Key("search_busy").Bool(c.search_busy);
}

void WriteGUIEndpointEstimate(JsonWriter& w, const GUIEndpointEstimate& e) {
  w.BeginObject();
  w.Key("available").Bool(e.available);
  w.Key("nodes").Int(e.nodes);
  w.Key("observed_unix").Int(e.observed_unix);
  w.Key("age_seconds").Int(e.age_seconds);
  w.Key("source").String(e.source);
  w.Key("contributors").Int(e.contributors);
  w.EndObject();
}

namespace {
void writeAutoRole(JsonWriter& w, const GUIAutoRoleStatus& a) {
  w.BeginObject();
  w.Key("enabled").Bool(a.enabled);
  w.Key("active_role").String(a.active_role);
  w.Key("healthy_seconds").Int(a.healthy_seconds);
  w.Key("required_healthy_seconds").Int(a.required_healthy_seconds);
  w.Key("public_inbound_proven").Bool(a.public_inbound_proven);
  w.Key("last_public_inbound_unix").Int(a.last_public_inbound_unix);
  w.Key("proven_peers").Int(a.proven_peers);
  w.Key("measured_rtt_peers").Int(a.measured_rtt_peers);
  w.Key("average_rtt_millis").Int(a.average_rtt_millis);
  w.Key("connection_quality_ok").Bool(a.connection_quality_ok);
  w.Key("network_need_known").Bool(a.network_need_known);
  w.Key("network_needs_ultrapeer").Bool(a.network_needs_ultrapeer);
  w.Key("network_need_source").String(a.network_need_source);
  w.Key("ultrapeers").Int(a.ultrapeers);
  w.Key("leaves").Int(a.leaves);
  w.Key("leaves_per_ultrapeer").Double(a.leaves_per_ultrapeer);
  w.Key("ultrapeer_needed_peers").Int(a.ultrapeer_needed_peers);
  w.Key("promotion_unix").Int(a.promotion_unix);
  w.Key("promotion_in_seconds").Int(a.promotion_in_seconds);
  w.Key("promotion_eligible").Bool(a.promotion_eligible);
  w.Key("automatic_ultrapeer").Bool(a.automatic_ultrapeer);
  w.Key("decision").String(a.decision);
  w.EndObject();
}
}  // namespace

void WriteGUINetworkStatus(JsonWriter& w, const GUINetworkStatus& n, bool with_peers) {
  const peers::Snapshot& p = n.pool;
  w.BeginObject();
  w.Key("target").Int(p.Target);
  w.Key("auto_role");
  writeAutoRole(w, n.auto_role);
  w.Key("known_peers").Int(p.KnownPeers);
  w.Key("cached_proven_peers").Int(p.CachedProvenPeers);
  w.Key("cached_marlix_peers").Int(p.CachedMarlixPeers);
  w.Key("cached_ipv4_peers").Int(p.CachedIPv4Peers);
  w.Key("cached_ipv6_peers").Int(p.CachedIPv6Peers);
  w.Key("connecting_peers").Int(p.ConnectingPeers);
  w.Key("connected_peers").Int(p.ConnectedPeers);
  w.Key("proven_peers").Int(p.ProvenPeers);
  w.Key("connection_attempts").Uint(p.ConnectionAttempts);
  w.Key("successful_handshakes").Uint(p.SuccessfulHandshakes);
  w.Key("reconnects").Uint(p.Reconnects);
  w.Key("bootstrap_in_flight").Bool(p.BootstrapInFlight);
  w.Key("bootstrap_attempts").Uint(p.BootstrapAttempts);
  w.Key("bootstrap_successes").Uint(p.BootstrapSuccesses);
  w.Key("bootstrap_candidates").Uint(p.BootstrapCandidates);
  w.Key("last_bootstrap_error").String(p.LastBootstrapError);
  w.Key("advertised_endpoint").String(p.AdvertisedEndpoint);
  w.Key("public_ip_source").String(p.PublicIPSource);
  w.Key("advertised_ipv4_endpoint").String(p.AdvertisedIPv4Endpoint);
  w.Key("ipv4_source").String(p.IPv4Source);
  w.Key("advertised_ipv6_endpoint").String(p.AdvertisedIPv6Endpoint);
  w.Key("ipv6_source").String(p.IPv6Source);
  w.Key("network_mode").String(p.NetworkMode);
  w.Key("backbone_qrp_ready").Int(p.BackboneQRPReady);
  w.Key("inter_qrp_received").Uint(p.InterQRPReceived);
  w.Key("inter_qrp_published").Uint(p.InterQRPPublished);
  if (with_peers) {
    w.Key("peers");
    WriteGUIPeerStatuses(w, n.peers);
  }
  w.EndObject();
}

void WriteGUIUltrapeerStatus(JsonWriter& w, const GUIUltrapeerStatus& u, bool with_lists) {
  const ultrapeer::Snapshot& s = u.server;
  w.BeginObject();
  ultrapeer::WriteSnapshotListening(w, s);
  if (with_lists) {
    w.Key("inbound_diagnostics");
    WriteGUIInboundDiagnostics(w, u.inbound_diagnostics);
  }
  ultrapeer::WriteSnapshotCounters(w, s);
  if (with_lists) {
    w.Key("leaves");
    WriteGUIUltrapeerLeaves(w, u.leaves);
  }
  w.EndObject();
}

void WriteGUINATStatus(JsonWriter& w, const nat::ManagerSnapshot& n) {
  w.BeginObject();
  w.Key("enabled").Bool(n.enabled);
  w.Key("state").String(n.state);
  w.Key("external_ip").String(n.external_ip);
  w.Key("external_port").Int(n.external_port);
  w.Key("error").String(n.error);
  w.EndObject();
}

namespace {
void writeDownloadCounts(JsonWriter& w, const GUIDownloadSummary& d) {
  w.Key("queued").Int(d.queued);
  w.Key("paused").Int(d.paused);
  w.Key("active").Bool(d.active);
  w.Key("active_downloads").Int(d.active_downloads);
}

void writeDownloadTotals(JsonWriter& w, const GUIDownloadSummary& d) {
  w.Key("completed_jobs").Uint(d.completed_jobs);
  w.Key("failed_jobs").Uint(d.failed_jobs);
  w.Key("downloaded_bytes").Uint(d.downloaded_bytes);
}
}  // namespace

void WriteGUIDownloadSummary(JsonWriter& w, const GUIDownloadSummary& d) {
  w.BeginObject();
  writeDownloadCounts(w, d);
  writeDownloadTotals(w, d);
  w.EndObject();
}

namespace {
void writeSharedHead(JsonWriter& w, const GUISharedSummary& s) {
  w.Key("enabled").Bool(s.enabled);
  w.Key("files").Int(s.files);
  w.Key("bytes").Int(s.bytes);
  w.Key("status").String(s.status);
  w.Key("description").String(s.description);
  w.Key("answering").Bool(s.answering);
}

void writeSharedUploads(JsonWriter& w, const GUISharedSummary& s) {
  w.Key("active_uploads").Int(s.active_uploads);
  w.Key("active_requests").Int(s.active_requests);
  w.Key("uploads").Uint(s.uploads);
  w.Key("uploaded_bytes").Uint(s.uploaded_bytes);
  w.Key("total_speed_bps").Double(s.total_speed_bps);
  w.Key("requests").Uint(s.requests);
}
}  // namespace

void WriteGUISharedSummary(JsonWriter& w, const GUISharedSummary& s) {
  w.BeginObject();
  writeSharedHead(w, s);
  writeSharedUploads(w, s);
  w.EndObject();
}

void WriteGUISettingsStatus(JsonWriter& w, const GUISettingsStatus& s) {
  WriteSettingsStatus(w, s.settings, s.identity);
}

void WriteGUIPeerStatuses(JsonWriter& w, const std::vector<GUIPeerStatus>& list) {
  writeList(w, list, [](JsonWriter& w, const GUIPeerStatus& p) {
    w.BeginObject();
    w.Key("address").String(p.address);
    w.Key("hostname").String(p.hostname);
    w.Key("client").String(p.client);
    w.Key("vendor").String(p.vendor);
    w.Key("connected_seconds").Int(p.connected_seconds);
    w.Key("proven").Bool(p.proven);
    w.Key("role").String(p.role);
    w.Key("last_hop_qrp").Bool(p.last_hop_qrp);
    w.Key("qrp_ready").Bool(p.qrp_ready);
    w.Key("qrp_table_size").Int(p.qrp_table_size);
    w.Key("rtt_millis").Int(p.rtt_millis);
    w.Key("direction").String(p.direction);
    w.Key("address_family").String(p.address_family);
    w.EndObject();
  });
}

void WriteGUIInboundDiagnostics(JsonWriter& w,
                                const std::vector<GUIInboundUltrapeerDiagnostic>& list) {
  writeList(w, list, [](JsonWriter& w, const GUIInboundUltrapeerDiagnostic& d) {
    w.BeginObject();
    w.Key("at_unix").Int(d.at_unix);
    w.Key("address").String(d.address);
    w.Key("client").String(d.client);
    w.Key("role").String(d.role);
    w.Key("outcome").String(d.outcome);
    w.Key("reason").String(d.reason);
    w.Key("address_family").String(d.address_family);
    w.EndObject();
  });
}

void WriteGUIUltrapeerLeaves(JsonWriter& w, const std::vector<GUIUltrapeerLeaf>& list) {
  writeList(w, list, [](JsonWriter& w, const GUIUltrapeerLeaf& l) {
    w.BeginObject();
    w.Key("address").String(l.address);
    w.Key("client").String(l.client);
    w.Key("vendor").String(l.vendor);
    w.Key("connected_seconds").Int(l.connected_seconds);
    w.Key("qrp_ready").Bool(l.qrp_ready);
    w.Key("qrp_table_size").Int(l.qrp_table_size);
    w.Key("qrp_fill_percent").Double(l.qrp_fill_percent);
    w.Key("qrp_pass_percent").Int(l.qrp_pass_percent);
    w.Key("hops_flow").Int(l.hops_flow);
    w.Key("query_tx").Uint(l.query_tx);
    w.Key("query_filtered").Uint(l.query_filtered);
    w.Key("dense_qrp_filtered").Uint(l.dense_qrp_filtered);
    w.Key("rtt_millis").Int(l.rtt_millis);
    w.Key("role").String(l.role);
    w.Key("direction").String(l.direction);
    w.Key("address_family").String(l.address_family);
    w.EndObject();
  });
}

void WriteGUIDownloadItems(JsonWriter& w, const std::vector<GUIDownloadItem>& list) {
  writeList(w, list, [](JsonWriter& w, const GUIDownloadItem& d) {
    w.BeginObject();
    w.Key("content_id").String(d.content_id);
    w.Key("name").String(d.name);
    w.Key("position").Int(d.position);
    w.Key("active").Bool(d.active);
    w.Key("paused").Bool(d.paused);
    w.Key("completed").Int(d.completed);
    w.Key("size").Int(d.size);
    w.Key("percent").Double(d.percent);
    w.Key("sources").Int(d.sources);
    w.Key("active_sources").Int(d.active_sources);
    w.Key("live_bps").Double(d.live_bps);
    w.Key("seconds_left");
    if (d.seconds_left < 0) {
      w.Null();
    } else {
      w.Int(d.seconds_left);
    }
    w.Key("priority").String(d.priority);
    w.EndObject();
  });
}

void WriteGUIWantedDownloads(JsonWriter& w, const std::vector<GUIWantedDownload>& list) {
  writeList(w, list, [](JsonWriter& w, const GUIWantedDownload& d) {
    w.BeginObject();
    w.Key("sha1").String(d.sha1);
    if (!d.name.empty()) w.Key("name").String(d.name);
    if (d.size != 0) w.Key("size").Int(d.size);
    w.Key("added_unix").Int(d.added_unix);
    w.Key("last_attempt_unix").Int(d.last_attempt_unix);
    w.Key("next_attempt_unix").Int(d.next_attempt_unix);
    w.Key("attempts").Uint(d.attempts);
    w.Key("last_error").String(d.last_error);
    w.Key("retry_in_seconds").Int(d.retry_in_seconds);
    w.EndObject();
  });
}

void WriteGUICompletedDownloads(JsonWriter& w, const std::vector<GUICompletedDownload>& list) {
  writeList(w, list, [](JsonWriter& w, const GUICompletedDownload& d) {
    w.BeginObject();
    w.Key("id").String(d.id);
    w.Key("content_id").String(d.content_id);
    w.Key("name").String(d.name);
    w.Key("path").String(d.path);
    w.Key("size").Int(d.size);
    w.Key("completed_unix").Int(d.completed_unix);
    w.EndObject();
  });
}

void WriteGUISharedFolders(JsonWriter& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  writeList(w, list, [](JsonWriter& w, const std::string& f) { w.String(f); });
}

void WriteGUISharedFolderSummaries(JsonWriter& w, const std::vector<GUISharedFolderSummary>& list) {
  writeList(w, list, [](JsonWriter& w, const GUISharedFolderSummary& f) {
    w.BeginObject();
    w.Key("path").String(f.path);
    w.Key("files").Int(f.files);
    w.Key("bytes").Int(f.bytes);
    if (f.automatic) w.Key("automatic").Bool(true);
    w.EndObject();
  });
}

void WriteGUIUploadSessions(JsonWriter& w, const std::vector<GUIUploadSession>& list) {
  writeList(w, list, [](JsonWriter& w, const GUIUploadSession& s) {
    w.BeginObject();
    w.Key("id").Uint(s.id);
    w.Key("name").String(s.name);
    w.Key("sha1").String(s.sha1);
    w.Key("size").Int(s.size);
    w.Key("peer").String(s.peer);
    w.Key("client").String(s.client);
    w.Key("status").String(s.status);
    if (!s.priority.empty()) w.Key("priority").String(s.priority);
    w.Key("started_unix").Int(s.started_unix);
    w.Key("updated_unix").Int(s.updated_unix);
    w.Key("completed_unix").Int(s.completed_unix);
    w.Key("requests").Uint(s.requests);
    w.Key("sent_bytes").Int(s.sent_bytes);
    w.Key("speed_bps").Double(s.speed_bps);
    w.Key("completed_bytes").Int(s.completed_bytes);
    w.Key("ranges");
    writeRanges(w, s.ranges);
    w.Key("current_ranges");
    writeRanges(w, s.current_ranges);
    if (s.partial) w.Key("partial").Bool(true);
    w.EndObject();
  });
}

void WriteGUISharedFile(JsonWriter& w, const GUISharedFile& f) {
  w.BeginObject();
  w.Key("index").Uint(f.index);
  w.Key("name").String(f.name);
  w.Key("path").String(f.path);
  w.Key("size").Int(f.size);
  w.Key("sha1").String(f.sha1);
  if (!f.metadata.empty()) {
    w.Key("metadata");
    writeList(w, f.metadata, [](JsonWriter& w, const GUIMetadataPair& m) {
      w.BeginObject().Key("name").String(m.name).Key("value").String(m.value).EndObject();
    });
  }
  w.Key("search_hits").Uint(f.search_hits);
  w.Key("uploads").Uint(f.uploads);
  w.EndObject();
}

void WriteGUISharedFolderPage(JsonWriter& w, const GUISharedFolderPage& p) {
  w.BeginObject();
  w.Key("folder").String(p.folder);
  w.Key("offset").Int(p.offset);
  w.Key("limit").Int(p.limit);
  w.Key("total").Int(p.total);
  w.Key("bytes").Int(p.bytes);
  w.Key("items");
  w.BeginArray();
  for (const auto& f : p.items) WriteGUISharedFile(w, f);
  w.EndArray();
  w.EndObject();
}

void WriteGUIStatus(JsonWriter& w, const GUIStatus& s) {
  w.BeginObject();
  WriteGUIStatusCoreFields(w, s.core);
  w.Key("endpoint_estimate");
  WriteGUIEndpointEstimate(w, s.endpoint_estimate);
  w.Key("network");
  WriteGUINetworkStatus(w, s.network, true);
  w.Key("ultrapeer");
  WriteGUIUltrapeerStatus(w, s.ultrapeer, true);
  w.Key("nat");
  WriteGUINATStatus(w, s.nat);
  w.Key("downloads").BeginObject();
  writeDownloadCounts(w, s.downloads.summary);
  w.Key("items");
  WriteGUIDownloadItems(w, s.downloads.items);
  w.Key("wanted");
  WriteGUIWantedDownloads(w, s.downloads.wanted);
  w.Key("completed");
  WriteGUICompletedDownloads(w, s.downloads.completed);
  writeDownloadTotals(w, s.downloads.summary);
  w.EndObject();
  w.Key("settings");
  WriteGUISettingsStatus(w, s.settings);
  w.Key("shared").BeginObject();
  writeSharedHead(w, s.shared.summary);
  w.Key("folders");
  WriteGUISharedFolders(w, s.shared.folders);
  w.Key("folder_summaries");
  WriteGUISharedFolderSummaries(w, s.shared.folder_summaries);
  writeSharedUploads(w, s.shared.summary);
  w.Key("sessions");
  WriteGUIUploadSessions(w, s.shared.sessions);
  w.EndObject();
  w.EndObject();
}

}  // namespace marlix::app
