/*
 * Adds up estimated answer sizes from fixed amounts and text lengths. Small helpers cover one list
 * type each and are shared by the full status and the delta, so both count a list the same way.
 * The full status adds every section, while the delta adds only the sections its flags name. The
 * field tables passed to TextBytes decide which texts of a record count.
 */
#include "app/response_size.h"

#include <string_view>

#include "base/record_fields.h"

namespace marlix::app {
namespace {

// Counts bytes, not characters, and ignores what JSON escaping would add. The cast keeps the sums
// signed, like the results.
std::int64_t textBytes(std::string_view s) { return static_cast<std::int64_t>(s.size()); }

// An empty list gives 0; any amount for the list itself has to be added by the caller.
template <class T, class Fn>
std::int64_t sumBytes(const std::vector<T>& list, Fn each) {
  std::int64_t total = 0;
  for (const auto& e : list) total += each(e);
  return total;
}

// The settings' texts and lists; the column widths are counted by the full status only.
std::int64_t settingsTexts(const GUISettingsStatus& s) {
  return textBytes(s.settings.peer_mode) + textBytes(s.settings.network_mode) +
         textBytes(s.settings.appearance_theme) + textBytes(s.identity.node_id) +
         textBytes(s.identity.short_id) + textBytes(s.identity.nickname) +
         TextListBytes(s.settings.hidden_extensions) + TextListBytes(s.settings.shared_folders);
}

// Both levels add up: a table "peers" with columns "ip" and "port" gives 10 + 5, then 18 + 2 and
// 18 + 4, so 57. The width's value is not looked at.
std::int64_t columnWidthBytes(const ColumnWidths& widths) {
  std::int64_t total = 0;
  for (const auto& [table, columns] : widths) {
    total += 10 + textBytes(table);
    for (const auto& [column, width] : columns) total += 18 + textBytes(column);
  }
  return total;
}

// Each element of a list: its fixed amount plus its texts.
template <class T, class Fields>
std::int64_t listBytes(const std::vector<T>& list, std::int64_t fixed, const Fields& fields) {
  // With a fixed amount of 40 and two elements holding 5 and 7 bytes of text, the result is 45 +
  // 47 = 92. Capturing by reference is fine because sumBytes finishes before this returns.
  return sumBytes(list, [&](const T& e) { return fixed + TextBytes(e, fields); });
}

// The fixed amount belongs to the element's JSON form; when fields are added to or removed from
// that form, it has to be adjusted, here and in the list helpers below.
std::int64_t peerBytes(const std::vector<GUIPeerStatus>& list) {
  return listBytes(list, 238, kPeerFields);
}

std::int64_t diagnosticBytes(const std::vector<ultrapeer::InboundDiagnosticEvent>& list) {
  return listBytes(list, 188, kInboundDiagnosticFields);
}

std::int64_t leafBytes(const std::vector<GUIUltrapeerLeaf>& list) {
  return listBytes(list, 268, kUltrapeerLeafFields);
}

std::int64_t itemBytes(const std::vector<GUIDownloadItem>& list) {
  return listBytes(list, 196, kDownloadItemFields);
}

std::int64_t wishBytes(const std::vector<GUIWantedDownload>& list) {
  return listBytes(list, 198, kWantedDownloadFields);
}

std::int64_t completedBytes(const std::vector<downloads::CompletedItem>& list) {
  return listBytes(list, 168, kCompletedDownloadFields);
}

std::int64_t folderSummaryBytes(const std::vector<GUISharedFolderSummary>& list) {
  return listBytes(list, 98, kSharedFolderSummaryFields);
}

std::int64_t sessionBytes(const std::vector<sharing::UploadSession>& list) {
  // Does not use listBytes because the amount per session varies with its ranges: 2 ranges and 1
  // current range give 266 + 48 * 3 = 410, plus the texts.
  return sumBytes(list, [](const sharing::UploadSession& s) {
    return 266 + TextBytes(s, kUploadSessionFields) +
           48 * static_cast<std::int64_t>(s.Ranges.size() + s.CurrentRanges.size());
  });
}

}  // namespace

// {"ab", "cde"} gives 2 + (2 + 3) + (3 + 3) = 13, and an empty list gives 2.
std::int64_t TextListBytes(const std::vector<std::string>& list) {
  return 2 + sumBytes(list, [](const std::string& s) { return textBytes(s) + 3; });
}

// The large base stands for the fixed part of all sections together; the delta estimate splits
// that into an amount per section, so a change to a section's fixed fields concerns both
// functions.
std::int64_t estimateGUIStatusResponseBytes(const GUIStatus& s) {
  std::int64_t n =
      4166 + TextBytes(s.core, kStatusCoreFields) +
      TextBytes(s.endpoint_estimate, kEndpointEstimateFields) +
      TextBytes(s.network, kNetworkSummaryFields) + textBytes(s.ultrapeer.server.NetworkMode) +
      TextBytes(s.nat, nat::kManagerSnapshotFields) + settingsTexts(s.settings) +
      columnWidthBytes(s.settings.settings.table_column_widths) +
      TextBytes(s.shared.summary, kSharedSummaryFields) + TextListBytes(s.shared.folders);
  n += peerBytes(s.network.peers) + diagnosticBytes(s.ultrapeer.inbound_diagnostics) +
       leafBytes(s.ultrapeer.leaves) + itemBytes(s.downloads.items) +
       wishBytes(s.downloads.wanted) + completedBytes(s.downloads.completed) +
       folderSummaryBytes(s.shared.folder_summaries) + sessionBytes(s.shared.sessions);
  return n;
}

std::int64_t estimateGUIStatusDeltaResponseBytes(const GUIStatusDelta& d) {
  using enum StatusSection;
  // Must come before the dereference below: a delta may carry no status, and then the base is the
  // whole estimate.
  if (!d.status) return 96;
  const GUIStatus& s = *d.status;
  // The core section replaces the base of 96 instead of adding to it. Without it, a delta with the
  // downloads section and one item holding 30 bytes of text gives 96 + 160 + (196 + 30) = 482.
  std::int64_t n = d.Has(kCore) ? 234 + TextBytes(s.core, kStatusCoreFields) : 96;
  if (d.Has(kEndpointEstimate)) n += 114 + TextBytes(s.endpoint_estimate, kEndpointEstimateFields);
  if (d.Has(kNetwork))
    n += 724 + TextBytes(s.network, kNetworkSummaryFields) +
         TextBytes(s.network.auto_role, kAutoRoleFields);
  if (d.Has(kNetworkPeers)) n += peerBytes(s.network.peers);
  if (d.Has(kUltrapeer)) n += 674 + textBytes(s.ultrapeer.server.NetworkMode);
  if (d.Has(kInboundDiagnostics)) n += diagnosticBytes(s.ultrapeer.inbound_diagnostics);
  if (d.Has(kUltrapeerLeaves)) n += leafBytes(s.ultrapeer.leaves);
  if (d.Has(kNat)) n += 102 + TextBytes(s.nat, nat::kManagerSnapshotFields);
  // The section's own fields only; its three lists have flags of their own and are counted below,
  // so a delta can carry one without the others.
  if (d.Has(kDownloads)) n += 160;
  if (d.Has(kDownloadItems)) n += itemBytes(s.downloads.items);
  if (d.Has(kWanted)) n += wishBytes(s.downloads.wanted);
  if (d.Has(kCompleted)) n += completedBytes(s.downloads.completed);
  if (d.Has(kSettings)) n += 524 + settingsTexts(s.settings);
  if (d.Has(kShared)) n += 262 + TextBytes(s.shared.summary, kSharedSummaryFields);
  if (d.Has(kSharedFolders)) n += TextListBytes(s.shared.folders);
  if (d.Has(kSharedFolderSummaries)) n += folderSummaryBytes(s.shared.folder_summaries);
  if (d.Has(kSharedSessions)) n += sessionBytes(s.shared.sessions);
  return n;
}

// A search event whose ID, query and peer take 8, 12 and 20 bytes adds 182 + 40 = 222.
std::int64_t estimateGUINetworkActivityResponseBytes(const GUINetworkActivity& a) {
  return 774 + textBytes(a.census.Status) + textBytes(a.census.LimitReason) +
         textBytes(a.census.LastError) +
         sumBytes(a.searches, [](const observability::SearchEvent& e) {
           return 182 + textBytes(e.ID) + textBytes(e.Query) + textBytes(e.Peer);
         });
}

// Nests two sums: each file on the page adds its own amount and that of its metadata entries, so a
// file with 3 entries gives 182 + 3 * 40 = 302 before texts. Only the page's items count, not the
// whole folder.
std::int64_t estimateGUISharedFolderPageResponseBytes(const GUISharedFolderPage& p) {
  return 162 + TextBytes(p, kSharedFolderPageFields) +
         sumBytes(p.Items, [](const sharing::File& f) {
           return 182 + TextBytes(f, kSharedFileFields) +
                  listBytes(f.Metadata, 40, kMetadataFields);
         });
}

}  // namespace marlix::app
