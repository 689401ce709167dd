#include "app/response_size.h"

#include <string_view>

namespace marlix::app {
namespace {

std::int64_t textBytes(std::string_view s) { return static_cast<std::int64_t>(s.size()); }

template <class T, class Fn>
std::int64_t sumBytes(const std::vector<T>& list, Fn each) {
  std::int64_t total = 0;
  for (const auto& e : list) total += each(e);
  return total;
}

// The pool's eight texts, counted wherever the network section is.
std::int64_t networkTexts(const peers::Snapshot& p) {
  return textBytes(p.LastBootstrapError) + textBytes(p.AdvertisedEndpoint) +
         textBytes(p.PublicIPSource) + textBytes(p.AdvertisedIPv4Endpoint) +
         textBytes(p.IPv4Source) + textBytes(p.AdvertisedIPv6Endpoint) + textBytes(p.IPv6Source) +
         textBytes(p.NetworkMode);
}

// The settings' texts and lists; the column widths are counted by the full status only.
std::int64_t settingsTexts(const GUISettingsStatus& s) {
  return textBytes(s.settings.peer_mode) + textBytes(s.settings.network_mode) +
         textBytes(s.settings.appearance_theme) + textBytes(s.identity.node_id) +
         textBytes(s.identity.short_id) + textBytes(s.identity.nickname) +
         TextListBytes(s.settings.hidden_extensions) + TextListBytes(s.settings.shared_folders);
}

std::int64_t columnWidthBytes(const ColumnWidths& widths) {
  std::int64_t total = 0;
  for (const auto& [table, columns] : widths) {
    total += 10 + textBytes(table);
    for (const auto& [column, width] : columns) total += 18 + textBytes(column);
  }
  return total;
}

std::int64_t coreTexts(const GUIStatusCore& c) {
  return textBytes(c.app_version) + textBytes(c.core_state) + textBytes(c.core_error) +
         textBytes(c.root) + textBytes(c.downloads_dir);
}

std::int64_t peerBytes(const std::vector<GUIPeerStatus>& list) {
  return sumBytes(list, [](const GUIPeerStatus& p) {
    return 238 + textBytes(p.address) + textBytes(p.hostname) + textBytes(p.client) +
           textBytes(p.vendor) + textBytes(p.role) + textBytes(p.direction) +
           textBytes(p.address_family);
  });
}

std::int64_t diagnosticBytes(const std::vector<GUIInboundUltrapeerDiagnostic>& list) {
  return sumBytes(list, [](const GUIInboundUltrapeerDiagnostic& d) {
    return 188 + textBytes(d.address) + textBytes(d.client) + textBytes(d.role) +
           textBytes(d.outcome) + textBytes(d.reason) + textBytes(d.address_family);
  });
}

std::int64_t leafBytes(const std::vector<GUIUltrapeerLeaf>& list) {
  return sumBytes(list, [](const GUIUltrapeerLeaf& l) {
    return 268 + textBytes(l.address) + textBytes(l.client) + textBytes(l.vendor) +
           textBytes(l.role) + textBytes(l.direction) + textBytes(l.address_family);
  });
}

std::int64_t itemBytes(const std::vector<GUIDownloadItem>& list) {
  return sumBytes(list, [](const GUIDownloadItem& d) {
    return 196 + textBytes(d.content_id) + textBytes(d.name);
  });
}

std::int64_t wishBytes(const std::vector<GUIWantedDownload>& list) {
  return sumBytes(list, [](const GUIWantedDownload& d) {
    return 198 + textBytes(d.sha1) + textBytes(d.name) + textBytes(d.last_error);
  });
}

std::int64_t completedBytes(const std::vector<GUICompletedDownload>& list) {
  return sumBytes(list, [](const GUICompletedDownload& d) {
    return 168 + textBytes(d.id) + textBytes(d.content_id) + textBytes(d.name) + textBytes(d.path);
  });
}

std::int64_t folderSummaryBytes(const std::vector<GUISharedFolderSummary>& list) {
  return sumBytes(list, [](const GUISharedFolderSummary& f) { return 98 + textBytes(f.path); });
}

std::int64_t sessionBytes(const std::vector<GUIUploadSession>& list) {
  return sumBytes(list, [](const GUIUploadSession& s) {
    return 266 + textBytes(s.name) + textBytes(s.sha1) + textBytes(s.peer) + textBytes(s.client) +
           textBytes(s.status) +
           48 * static_cast<std::int64_t>(s.ranges.size() + s.current_ranges.size());
  });
}

}  // namespace

std::int64_t TextListBytes(const std::vector<std::string>& list) {
  return 2 + sumBytes(list, [](const std::string& s) { return textBytes(s) + 3; });
}

std::int64_t estimateGUIStatusResponseBytes(const GUIStatus& s) {
  std::int64_t n = 4166 + coreTexts(s.core) + textBytes(s.endpoint_estimate.source) +
                   networkTexts(s.network.pool) + textBytes(s.ultrapeer.server.NetworkMode) +
                   textBytes(s.nat.state) + textBytes(s.nat.external_ip) + textBytes(s.nat.error) +
                   settingsTexts(s.settings) +
                   columnWidthBytes(s.settings.settings.table_column_widths) +
                   textBytes(s.shared.summary.status) + textBytes(s.shared.summary.description) +
                   TextListBytes(s.shared.folders);
  n += peerBytes(s.network.peers) + diagnosticBytes(s.ultrapeer.inbound_diagnostics) +
       leafBytes(s.ultrapeer.leaves) + itemBytes(s.downloads.items) +
       wishBytes(s.downloads.wanted) + completedBytes(s.downloads.completed) +
       folderSummaryBytes(s.shared.folder_summaries) + sessionBytes(s.shared.sessions);
  return n;
}

std::int64_t estimateGUIStatusDeltaResponseBytes(const GUIStatusDelta& d) {
  using enum StatusSection;
  if (!d.status) return 96;
  const GUIStatus& s = *d.status;
  std::int64_t n = d.Has(kCore) ? 234 + coreTexts(s.core) : 96;
  if (d.Has(kEndpointEstimate)) n += 114 + textBytes(s.endpoint_estimate.source);
  if (d.Has(kNetwork))
    n += 724 + networkTexts(s.network.pool) + textBytes(s.network.auto_role.network_need_source) +
         textBytes(s.network.auto_role.decision);
  if (d.Has(kNetworkPeers)) n += peerBytes(s.network.peers);
  if (d.Has(kUltrapeer)) n += 674 + textBytes(s.ultrapeer.server.NetworkMode);
  if (d.Has(kInboundDiagnostics)) n += diagnosticBytes(s.ultrapeer.inbound_diagnostics);
  if (d.Has(kUltrapeerLeaves)) n += leafBytes(s.ultrapeer.leaves);
  if (d.Has(kNat))
    n += 102 + textBytes(s.nat.state) + textBytes(s.nat.external_ip) + textBytes(s.nat.error);
  if (d.Has(kDownloads)) n += 160;
  if (d.Has(kDownloadItems)) n += itemBytes(s.downloads.items);
  if (d.Has(kWanted)) n += wishBytes(s.downloads.wanted);
  if (d.Has(kCompleted)) n += completedBytes(s.downloads.completed);
  if (d.Has(kSettings)) n += 524 + settingsTexts(s.settings);
  if (d.Has(kShared))
    n += 262 + textBytes(s.shared.summary.status) + textBytes(s.shared.summary.description);
  if (d.Has(kSharedFolders)) n += TextListBytes(s.shared.folders);
  if (d.Has(kSharedFolderSummaries)) n += folderSummaryBytes(s.shared.folder_summaries);
  if (d.Has(kSharedSessions)) n += sessionBytes(s.shared.sessions);
  return n;
}

std::int64_t estimateGUINetworkActivityResponseBytes(const GUINetworkActivity& a) {
  return 774 + textBytes(a.census.Status) + textBytes(a.census.LimitReason) +
         textBytes(a.census.LastError) +
         sumBytes(a.searches, [](const observability::SearchEvent& e) {
           return 182 + textBytes(e.ID) + textBytes(e.Query) + textBytes(e.Peer);
         });
}

std::int64_t estimateGUISharedFolderPageResponseBytes(const GUISharedFolderPage& p) {
  return 162 + textBytes(p.folder) + sumBytes(p.items, [](const GUISharedFile& f) {
           return 182 + textBytes(f.name) + textBytes(f.path) + textBytes(f.sha1) +
                  sumBytes(f.metadata, [](const GUIMetadataPair& m) {
                    return 40 + textBytes(m.name) + textBytes(m.value);
                  });
         });
}

}  // namespace marlix::app
