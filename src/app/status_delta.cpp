#include "app/status_delta.h"

#include <algorithm>
#include <tuple>

#include "base/json_writer.h"

namespace marlix::app {
namespace {

// Elements equal apart from their age: the page advances ages between answers itself.
auto peerWithoutAge(const GUIPeerStatus& p) {
  return std::tie(p.address, p.hostname, p.client, p.vendor, p.proven, p.role, p.last_hop_qrp,
                  p.qrp_ready, p.qrp_table_size, p.rtt_millis, p.direction, p.address_family);
}
auto leafWithoutAge(const GUIUltrapeerLeaf& l) {
  return std::tie(l.address, l.client, l.vendor, l.qrp_ready, l.qrp_table_size, l.qrp_fill_percent,
                  l.qrp_pass_percent, l.hops_flow, l.query_tx, l.query_filtered,
                  l.dense_qrp_filtered, l.rtt_millis, l.role, l.direction, l.address_family);
}
auto wishWithoutAge(const GUIWantedDownload& d) {
  return std::tie(d.sha1, d.name, d.size, d.added_unix, d.last_attempt_unix, d.next_attempt_unix,
                  d.attempts, d.last_error);
}

template <class T, class Key>
bool sameIgnoringAge(const std::vector<T>& a, const std::vector<T>& b, Key key) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](const T& x, const T& y) { return key(x) == key(y); });
}

}  // namespace

GUIStatusDelta fullGUIStatusDelta(std::uint64_t revision, std::shared_ptr<const GUIStatus> status) {
  GUIStatusDelta d{.revision = revision, .full = true, .sections = {}, .status = std::move(status)};
  d.sections.set();
  return d;
}

GUIStatusDelta incrementalGUIStatusDelta(std::uint64_t revision, const GUIStatus& prev,
                                         std::shared_ptr<const GUIStatus> current) {
  GUIStatusDelta d{.revision = revision, .full = false, .sections = {}, .status = current};
  const GUIStatus& cur = *current;
  using enum StatusSection;
  auto mark = [&d](StatusSection s, bool changed) {
    if (changed) d.Set(s);
  };
  d.Set(kCore);
  mark(kEndpointEstimate, prev.endpoint_estimate != cur.endpoint_estimate);
  mark(kNetwork,
       prev.network.pool != cur.network.pool || prev.network.auto_role != cur.network.auto_role);
  mark(kNetworkPeers, !sameIgnoringAge(prev.network.peers, cur.network.peers, peerWithoutAge));
  mark(kUltrapeer, prev.ultrapeer.server != cur.ultrapeer.server);
  mark(kInboundDiagnostics,
       prev.ultrapeer.inbound_diagnostics != cur.ultrapeer.inbound_diagnostics);
  mark(kUltrapeerLeaves,
       !sameIgnoringAge(prev.ultrapeer.leaves, cur.ultrapeer.leaves, leafWithoutAge));
  mark(kNat, prev.nat != cur.nat);
  mark(kDownloads, prev.downloads.summary != cur.downloads.summary);
  mark(kDownloadItems, prev.downloads.items != cur.downloads.items);
  mark(kWanted, !sameIgnoringAge(prev.downloads.wanted, cur.downloads.wanted, wishWithoutAge));
  mark(kCompleted, prev.downloads.completed != cur.downloads.completed);
  mark(kSettings, prev.settings != cur.settings);
  mark(kShared, prev.shared.summary != cur.shared.summary);
  mark(kSharedFolders, prev.shared.folders != cur.shared.folders);
  mark(kSharedFolderSummaries, prev.shared.folder_summaries != cur.shared.folder_summaries);
  mark(kSharedSessions, prev.shared.sessions != cur.shared.sessions);
  return d;
}

void WriteGUIStatusDelta(JsonWriter& w, const GUIStatusDelta& d) {
  using enum StatusSection;
  w.BeginObject();
  w.Key("revision").Uint(d.revision);
  w.Key("full").Bool(d.full);
  if (!d.status) {
    w.EndObject();
    return;
  }
  const GUIStatus& s = *d.status;
  if (d.Has(kCore)) {
    w.Key("core").BeginObject();
    WriteGUIStatusCoreFields(w, s.core);
    w.EndObject();
  }
  if (d.Has(kEndpointEstimate))
    WriteGUIEndpointEstimate(w.Key("endpoint_estimate"), s.endpoint_estimate);
  if (d.Has(kNetwork)) WriteGUINetworkStatus(w.Key("network"), s.network, false);
  if (d.Has(kNetworkPeers)) WriteGUIPeerStatuses(w.Key("network_peers"), s.network.peers);
  if (d.Has(kUltrapeer)) WriteGUIUltrapeerStatus(w.Key("ultrapeer"), s.ultrapeer, false);
  if (d.Has(kInboundDiagnostics))
    WriteGUIInboundDiagnostics(w.Key("inbound_diagnostics"), s.ultrapeer.inbound_diagnostics);
  if (d.Has(kUltrapeerLeaves))
    WriteGUIUltrapeerLeaves(w.Key("ultrapeer_leaves"), s.ultrapeer.leaves);
  if (d.Has(kNat)) WriteGUINATStatus(w.Key("nat"), s.nat);
  if (d.Has(kDownloads)) WriteGUIDownloadSummary(w.Key("downloads"), s.downloads.summary);
  if (d.Has(kDownloadItems)) WriteGUIDownloadItems(w.Key("download_items"), s.downloads.items);
  if (d.Has(kWanted)) WriteGUIWantedDownloads(w.Key("wanted"), s.downloads.wanted);
  if (d.Has(kCompleted)) WriteGUICompletedDownloads(w.Key("completed"), s.downloads.completed);
  if (d.Has(kSettings)) WriteGUISettingsStatus(w.Key("settings"), s.settings);
  if (d.Has(kShared)) WriteGUISharedSummary(w.Key("shared"), s.shared.summary);
  if (d.Has(kSharedFolders)) WriteGUISharedFolders(w.Key("shared_folders"), s.shared.folders);
  if (d.Has(kSharedFolderSummaries))
    WriteGUISharedFolderSummaries(w.Key("shared_folder_summaries"), s.shared.folder_summaries);
  if (d.Has(kSharedSessions)) WriteGUIUploadSessions(w.Key("shared_sessions"), s.shared.sessions);
  w.EndObject();
}

}  // namespace marlix::app
