/*
 * Works out which sections of the status differ between two snapshots and writes the marked ones
 * as JSON. A delta pairs a set of section bits with a shared pointer to the whole current status,
 * so building one copies no records. The comparison sets the bits, and the writer follows them
 * without comparing again. Long lists have bits of their own, apart from their summaries, so one
 * changed row does not resend the totals.
 */
#include "app/status_delta.h"

#include "base/json_writer.h"
#include "base/record_fields.h"

namespace marlix::app {
// Sets all section bits, so no earlier status is needed. A null status is accepted here: the
// writer then emits just the revision and the full flag.
GUIStatusDelta fullGUIStatusDelta(std::uint64_t revision, std::shared_ptr<const GUIStatus> status) {
  GUIStatusDelta d{.revision = revision, .full = true, .sections = {}, .status = std::move(status)};
  d.sections.set();
  return d;
}

GUIStatusDelta incrementalGUIStatusDelta(std::uint64_t revision, const GUIStatus& prev,
                                         std::shared_ptr<const GUIStatus> current) {
  // `current` is copied, not moved, because the next line still dereferences it. It must not be
  // null; `prev` is needed only during the call.
  GUIStatusDelta d{.revision = revision, .full = false, .sections = {}, .status = current};
  const GUIStatus& cur = *current;
  using enum StatusSection;
  auto mark = [&d](StatusSection s, bool changed) {
    if (changed) d.Set(s);
  };
  // Marked without comparing, so even a delta between equal snapshots carries the core record with
  // its running uptime.
  d.Set(kCore);
  // The age here is not a page-aged field, so an estimate that merely grows from 59 to 60 seconds
  // old is sent again.
  mark(kEndpointEstimate,
       !SameFields(prev.endpoint_estimate, cur.endpoint_estimate, kEndpointEstimateFields));
  mark(kNetwork, !SameFields(prev.network, cur.network, kNetworkSummaryFields));
  // Rows whose only change is their age count as unchanged: the page ages them itself.
  mark(kNetworkPeers, !SameRecords(prev.network.peers, cur.network.peers, kPeerFields));
  mark(kUltrapeer, prev.ultrapeer.server != cur.ultrapeer.server);
  mark(kInboundDiagnostics,
       !SameRecords(prev.ultrapeer.inbound_diagnostics, cur.ultrapeer.inbound_diagnostics,
                    kInboundDiagnosticFields));
  mark(kUltrapeerLeaves,
       !SameRecords(prev.ultrapeer.leaves, cur.ultrapeer.leaves, kUltrapeerLeafFields));
  mark(kNat, !SameFields(prev.nat, cur.nat, nat::kManagerSnapshotFields));
  mark(kDownloads,
       !SameFields(prev.downloads.summary, cur.downloads.summary, kDownloadSummaryFields));
  mark(kDownloadItems,
       !SameRecords(prev.downloads.items, cur.downloads.items, kDownloadItemFields));
  // The retry countdown is page-aged, so its ticking alone does not resend the wishes.
  mark(kWanted, !SameRecords(prev.downloads.wanted, cur.downloads.wanted, kWantedDownloadFields));
  mark(kCompleted,
       !SameRecords(prev.downloads.completed, cur.downloads.completed, kCompletedDownloadFields));
  mark(kSettings, prev.settings != cur.settings);
  mark(kShared, !SameFields(prev.shared.summary, cur.shared.summary, kSharedSummaryFields));
  // Plain vector comparison: the same folders in another order count as a change.
  mark(kSharedFolders, prev.shared.folders != cur.shared.folders);
  mark(kSharedFolderSummaries,
       !SameRecords(prev.shared.folder_summaries, cur.shared.folder_summaries,
                    kSharedFolderSummaryFields));
  mark(kSharedSessions,
       !SameRecords(prev.shared.sessions, cur.shared.sessions, kUploadSessionFields));
  return d;
}

void WriteGUIStatusDelta(JsonWriter& w, const GUIStatusDelta& d) {
  using enum StatusSection;
  w.BeginObject();
  w.Key("revision").Uint(d.revision);
  w.Key("full").Bool(d.full);
  // Without a status the section bits are ignored, and the object must still be closed before
  // returning.
  if (!d.status) {
    w.EndObject();
    return;
  }
  const GUIStatus& s = *d.status;
  if (d.Has(kCore)) WriteRecord(w.Key("core"), s.core, kStatusCoreFields);
  if (d.Has(kEndpointEstimate))
    WriteRecord(w.Key("endpoint_estimate"), s.endpoint_estimate, kEndpointEstimateFields);
  if (d.Has(kNetwork)) WriteRecord(w.Key("network"), s.network, kNetworkSummaryFields);
  if (d.Has(kNetworkPeers)) WriteRecords(w.Key("network_peers"), s.network.peers, kPeerFields);
  // False leaves out the two lists, which have their own bits and keys below.
  if (d.Has(kUltrapeer)) WriteGUIUltrapeerStatus(w.Key("ultrapeer"), s.ultrapeer, false);
  if (d.Has(kInboundDiagnostics))
    WriteRecords(w.Key("inbound_diagnostics"), s.ultrapeer.inbound_diagnostics,
                 kInboundDiagnosticFields);
  if (d.Has(kUltrapeerLeaves))
    WriteRecords(w.Key("ultrapeer_leaves"), s.ultrapeer.leaves, kUltrapeerLeafFields);
  if (d.Has(kNat)) nat::WriteJSON(w.Key("nat"), s.nat);
  if (d.Has(kDownloads))
    WriteRecord(w.Key("downloads"), s.downloads.summary, kDownloadSummaryFields);
  if (d.Has(kDownloadItems))
    WriteRecords(w.Key("download_items"), s.downloads.items, kDownloadItemFields);
  if (d.Has(kWanted)) WriteRecords(w.Key("wanted"), s.downloads.wanted, kWantedDownloadFields);
  if (d.Has(kCompleted))
    WriteRecords(w.Key("completed"), s.downloads.completed, kCompletedDownloadFields);
  if (d.Has(kSettings)) WriteGUISettingsStatus(w.Key("settings"), s.settings);
  if (d.Has(kShared)) WriteRecord(w.Key("shared"), s.shared.summary, kSharedSummaryFields);
  // Writes the field's value under this flat key instead of its own "folders"; an empty list
  // becomes null.
  if (d.Has(kSharedFolders))
    WriteFieldValue(w.Key("shared_folders"), s.shared, kSharedFoldersField);
  if (d.Has(kSharedFolderSummaries))
    WriteRecords(w.Key("shared_folder_summaries"), s.shared.folder_summaries,
                 kSharedFolderSummaryFields);
  if (d.Has(kSharedSessions))
    WriteRecords(w.Key("shared_sessions"), s.shared.sessions, kUploadSessionFields);
  w.EndObject();
}

}  // namespace marlix::app
