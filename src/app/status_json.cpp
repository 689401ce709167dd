// The JSON of the status record and of its sections, written by the records' field lists.
#include "app/status.h"
#include "base/json_writer.h"
#include "base/record_fields.h"

namespace marlix::app {

// The snapshot's fields are written in two halves so that inbound_diagnostics can sit between
// them, with leaves at the very end; the key-order test pins these positions. With with_lists
// false both lists are left out, which is the shape the ultrapeer section of a delta has.
void WriteGUIUltrapeerStatus(JsonWriter& w, const GUIUltrapeerStatus& u, bool with_lists) {
  const ultrapeer::Snapshot& s = u.server;
  w.BeginObject();
  ultrapeer::WriteSnapshotListening(w, s);
  if (with_lists)
    WriteRecords(w.Key("inbound_diagnostics"), u.inbound_diagnostics, kInboundDiagnosticFields);
  ultrapeer::WriteSnapshotCounters(w, s);
  if (with_lists) WriteRecords(w.Key("leaves"), u.leaves, kUltrapeerLeafFields);
  w.EndObject();
}

void WriteGUISettingsStatus(JsonWriter& w, const GUISettingsStatus& s) {
  WriteSettingsStatus(w, s.settings, s.identity);
}

void WriteGUISharedFolderPage(JsonWriter& w, const GUISharedFolderPage& p) {
  WriteRecord(w, p, kSharedFolderPageFields);
}

// The core fields go straight into the outer object, whereas a delta nests them under "core". The
// calls follow the key order the page's test expects, so moving one changes the answer.
void WriteGUIStatus(JsonWriter& w, const GUIStatus& s) {
  w.BeginObject();
  WriteFields(w, s.core, kStatusCoreFields);
  WriteRecord(w.Key("endpoint_estimate"), s.endpoint_estimate, kEndpointEstimateFields);
  WriteRecord(w.Key("network"), s.network, kNetworkFields);
  WriteGUIUltrapeerStatus(w.Key("ultrapeer"), s.ultrapeer, true);
  nat::WriteJSON(w.Key("nat"), s.nat);
  WriteRecord(w.Key("downloads"), s.downloads, kDownloadStatusFields);
  WriteGUISettingsStatus(w.Key("settings"), s.settings);
  WriteRecord(w.Key("shared"), s.shared, kSharedStatusFields);
  w.EndObject();
}

}  // namespace marlix::app
