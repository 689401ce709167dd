// The status record the page polls every second: what the core's snapshots say, converted
// into the page's records (times as Unix seconds, ages as whole seconds), and its JSON.
//
// A record is built from snapshots the caller owns: strings and lists are moved out of
// them, never shared with the core's state. The costly lists (peers, leaves, inbound
// diagnostics, shared-folder details, upload sessions) are empty unless the view asked for
// them.
//
// Thread-safety: plain values; the functions keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui_settings.h"
#include "base/clock.h"
#include "census/auto_role.h"
#include "census/state.h"
#include "downloads/manager.h"
#include "downloads/wanted_store.h"
#include "nat/manager.h"
#include "peers/manager.h"
#include "sharing/engine.h"
#include "ultrapeer/snapshot.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::app {

inline constexpr std::string_view kAppVersion = "1.0.2";

// The page's views; the status gathers the costly lists only for the views that show them.
inline constexpr std::string_view kViewSearch = "search";
inline constexpr std::string_view kViewDownloads = "downloads";
inline constexpr std::string_view kViewUploads = "uploads";
inline constexpr std::string_view kViewShared = "shared";
inline constexpr std::string_view kViewNetwork = "network";
inline constexpr std::string_view kViewNetworkDiagnostics = "network-diagnostics";
inline constexpr std::string_view kViewStats = "stats";
inline constexpr std::string_view kViewSettings = "settings";

// Whether `view` is one of the eight views.
bool KnownGUIView(std::string_view view);

// Whole seconds of `d`, the fraction dropped, 0 when negative.
std::int64_t WholeSeconds(Duration d);

// ---- Records (JSON keys are the field names, written in this order) ----

struct GUIStatusCore {
  std::string app_version;
  std::string core_state;
  std::string core_error;
  std::string root;
  std::string downloads_dir;
  std::int64_t uptime_seconds = 0;
  // How long at least one ultrapeer session has stayed proven without a break; 0 offline.
  std::int64_t connected_seconds = 0;
  std::int64_t catalog_entries = 0;
  bool search_busy = false;

  friend bool operator==(const GUIStatusCore&, const GUIStatusCore&) = default;
};

struct GUIEndpointEstimate {
  bool available = false;
  std::int64_t nodes = 0;
  std::int64_t observed_unix = 0;
  std::int64_t age_seconds = 0;
  std::string source;
  std::int64_t contributors = 0;

  friend bool operator==(const GUIEndpointEstimate&, const GUIEndpointEstimate&) = default;
};

struct GUIAutoRoleStatus {
  bool enabled = false;
  std::string active_role;
  std::int64_t healthy_seconds = 0;
  std::int64_t required_healthy_seconds = 0;
  bool public_inbound_proven = false;
  std::int64_t last_public_inbound_unix = 0;
  std::int64_t proven_peers = 0;
  std::int64_t measured_rtt_peers = 0;
  std::int64_t average_rtt_millis = 0;
  bool connection_quality_ok = false;
  bool network_need_known = false;
  bool network_needs_ultrapeer = false;
  std::string network_need_source;
  std::int64_t ultrapeers = 0;
  std::int64_t leaves = 0;
  double leaves_per_ultrapeer = 0;
  std::int64_t ultrapeer_needed_peers = 0;
  std::int64_t promotion_unix = 0;
  std::int64_t promotion_in_seconds = 0;
  bool promotion_eligible = false;
  bool automatic_ultrapeer = false;
  std::string decision;

  friend bool operator==(const GUIAutoRoleStatus&, const GUIAutoRoleStatus&) = default;
};

struct GUIPeerStatus {
  std::string address;
  std::string hostname;
  std::string client;
  std::string vendor;
  std::int64_t connected_seconds = 0;
  bool proven = false;
  std::string role;
  bool last_hop_qrp = false;
  bool qrp_ready = false;
  std::int64_t qrp_table_size = 0;
  std::int64_t rtt_millis = 0;
  std::string direction;
  std::string address_family;

  friend bool operator==(const GUIPeerStatus&, const GUIPeerStatus&) = default;
};

// The peer pool: its snapshot's counters and texts as the page shows them (the rows, the
// bootstrap switch, the last bootstrap time and the host store's write error are cleared),
// the automatic role and the converted rows.
struct GUINetworkStatus {
  peers::Snapshot pool;
  GUIAutoRoleStatus auto_role;
  std::vector<GUIPeerStatus> peers;
};

struct GUIInboundUltrapeerDiagnostic {
  std::int64_t at_unix = 0;
  std::string address;
  std::string client;
  std::string role;
  std::string outcome;
  std::string reason;
  std::string address_family;

  friend bool operator==(const GUIInboundUltrapeerDiagnostic&,
                         const GUIInboundUltrapeerDiagnostic&) = default;
};

struct GUIUltrapeerLeaf {
  std::string address;
  std::string client;
  std::string vendor;
  std::int64_t connected_seconds = 0;
  bool qrp_ready = false;
  std::int64_t qrp_table_size = 0;
  double qrp_fill_percent = 0;
  std::int64_t qrp_pass_percent = 0;
  std::int64_t hops_flow = 0;
  std::uint64_t query_tx = 0;
  std::uint64_t query_filtered = 0;
  std::uint64_t dense_qrp_filtered = 0;
  std::int64_t rtt_millis = 0;
  std::string role;  // always "Leaf"
  std::string direction;
  std::string address_family;

  friend bool operator==(const GUIUltrapeerLeaf&, const GUIUltrapeerLeaf&) = default;
};

// The ultrapeer server: its snapshot without the two lists, and the converted lists.
struct GUIUltrapeerStatus {
  ultrapeer::Snapshot server;
  std::vector<GUIInboundUltrapeerDiagnostic> inbound_diagnostics;
  std::vector<GUIUltrapeerLeaf> leaves;
};

struct GUIDownloadItem {
  std::string content_id;
  std::string name;
  std::int64_t position = 0;
  bool active = false;
  bool paused = false;
  std::int64_t completed = 0;
  std::int64_t size = 0;
  double percent = 0;
  std::int64_t sources = 0;
  std::int64_t active_sources = 0;
  double live_bps = 0;
  // The bytes still missing at the smoothed live speed, rounded up; -1 (written as null)
  // when unknown: not downloading, no speed, or no size.
  std::int64_t seconds_left = -1;
  std::string priority;

  friend bool operator==(const GUIDownloadItem&, const GUIDownloadItem&) = default;
};

struct GUIWantedDownload {
  std::string sha1;
  std::string name;       // left out when empty
  std::int64_t size = 0;  // left out when 0
  std::int64_t added_unix = 0;
  std::int64_t last_attempt_unix = 0;
  std::int64_t next_attempt_unix = 0;
  std::uint64_t attempts = 0;
  std::string last_error;
  std::int64_t retry_in_seconds = 0;

  friend bool operator==(const GUIWantedDownload&, const GUIWantedDownload&) = default;
};

struct GUICompletedDownload {
  std::string id;
  std::string content_id;
  std::string name;
  std::string path;
  std::int64_t size = 0;
  std::int64_t completed_unix = 0;

  friend bool operator==(const GUICompletedDownload&, const GUICompletedDownload&) = default;
};

// "downloads" without its three lists.
struct GUIDownloadSummary {
  std::int64_t queued = 0;
  std::int64_t paused = 0;
  bool active = false;
  std::int64_t active_downloads = 0;
  std::uint64_t completed_jobs = 0;
  std::uint64_t failed_jobs = 0;
  std::uint64_t downloaded_bytes = 0;

  friend bool operator==(const GUIDownloadSummary&, const GUIDownloadSummary&) = default;
};

// Written with the summary's first four keys, the three lists, then the totals.
struct GUIDownloadStatus {
  GUIDownloadSummary summary;
  std::vector<GUIDownloadItem> items;
  std::vector<GUIWantedDownload> wanted;
  std::vector<GUICompletedDownload> completed;
};

// The settings section: the settings with the node's identity.
struct GUISettingsStatus {
  GUISettings settings;
  SharedIdentity identity;

  friend bool operator==(const GUISettingsStatus&, const GUISettingsStatus&) = default;
};

struct GUISharedFolderSummary {
  std::string path;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  bool automatic = false;  // left out when false

  friend bool operator==(const GUISharedFolderSummary&, const GUISharedFolderSummary&) = default;
};

struct GUIUploadRange {
  std::int64_t start = 0;
  std::int64_t end = 0;

  friend bool operator==(const GUIUploadRange&, const GUIUploadRange&) = default;
};

struct GUIUploadSession {
  std::uint64_t id = 0;
  std::string name;
  std::string sha1;
  std::int64_t size = 0;
  std::string peer;
  std::string client;
  std::string status;
  std::string priority;  // left out when empty
  std::int64_t started_unix = 0;
  std::int64_t updated_unix = 0;
  std::int64_t completed_unix = 0;
  std::uint64_t requests = 0;
  std::int64_t sent_bytes = 0;
  double speed_bps = 0;
  std::int64_t completed_bytes = 0;
  std::vector<GUIUploadRange> ranges;
  std::vector<GUIUploadRange> current_ranges;
  bool partial = false;  // left out when false

  friend bool operator==(const GUIUploadSession&, const GUIUploadSession&) = default;
};

// "shared" without its three lists.
struct GUISharedSummary {
  bool enabled = false;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::string status;
  std::string description;
  bool answering = false;  // the node can answer searches (it knows an address to give)
  std::int64_t active_uploads = 0;
  std::int64_t active_requests = 0;
  std::uint64_t uploads = 0;
  std::uint64_t uploaded_bytes = 0;
  double total_speed_bps = 0;
  std::uint64_t requests = 0;

  friend bool operator==(const GUISharedSummary&, const GUISharedSummary&) = default;
};

struct GUISharedStatus {
  GUISharedSummary summary;
  std::vector<std::string> folders;  // written as null when empty (no details)
  std::vector<GUISharedFolderSummary> folder_summaries;
  std::vector<GUIUploadSession> sessions;
};

struct GUIMetadataPair {
  std::string name;
  std::string value;

  friend bool operator==(const GUIMetadataPair&, const GUIMetadataPair&) = default;
};

// One file of a shared folder's page.
struct GUISharedFile {
  std::uint32_t index = 0;
  std::string name;
  std::string path;
  std::int64_t size = 0;
  std::string sha1;
  std::vector<GUIMetadataPair> metadata;  // left out when empty
  std::uint64_t search_hits = 0;
  std::uint64_t uploads = 0;

  friend bool operator==(const GUISharedFile&, const GUISharedFile&) = default;
};

// One page of a shared folder's files, as the sharing engine bounded it.
struct GUISharedFolderPage {
  std::string folder;  // as the engine reports it
  int offset = 0;
  int limit = 0;
  int total = 0;  // current files under the folder
  std::int64_t bytes = 0;
  std::vector<GUISharedFile> items;  // written as [] when empty
};

struct GUIStatus {
  GUIStatusCore core;
  GUIEndpointEstimate endpoint_estimate;
  GUINetworkStatus network;
  GUIUltrapeerStatus ultrapeer;
  nat::ManagerSnapshot nat;
  GUIDownloadStatus downloads;
  GUISettingsStatus settings;
  GUISharedStatus shared;
};

// ---- Conversions (`now` is read once per status build) ----

GUIEndpointEstimate guiEndpointEstimate(Time now, census::NetworkEndpointEstimate e);
GUIAutoRoleStatus guiAutoRoleStatus(Time now, census::AutoNetworkRoleStatus s);
// The pool's snapshot with its rows converted; the rows and the fields the page does not
// show are cleared from `pool`.
GUINetworkStatus guiNetworkStatus(Time now, peers::Snapshot pool, GUIAutoRoleStatus auto_role);
GUIUltrapeerStatus guiUltrapeerStatus(Time now, ultrapeer::Snapshot server);
GUIDownloadStatus guiDownloadStatus(downloads::Snapshot downloads,
                                    std::vector<downloads::WantedSHA> wanted, Time now);
GUIDownloadItem guiDownloadItem(downloads::QueueItem item);
GUIWantedDownload guiWantedDownload(Time now, downloads::WantedSHA wish);
GUISharedStatus guiSharedStatus(std::string_view downloads_dir, sharing::Snapshot snapshot);
GUISharedFile guiSharedFile(sharing::File file);
GUISharedFolderPage guiSharedFolderPage(sharing::FolderPage page);

// ---- JSON ----

void WriteGUIStatus(JsonWriter& w, const GUIStatus& s);
// The section objects and list elements, shared by the full record and its deltas.
void WriteGUIStatusCoreFields(JsonWriter& w, const GUIStatusCore& c);
void WriteGUIEndpointEstimate(JsonWriter& w, const GUIEndpointEstimate& e);
// "network" or, without `peers`, its summary.
void WriteGUINetworkStatus(JsonWriter& w, const GUINetworkStatus& n, bool with_peers);
// "ultrapeer" or, without lists, its summary.
void WriteGUIUltrapeerStatus(JsonWriter& w, const GUIUltrapeerStatus& u, bool with_lists);
void WriteGUINATStatus(JsonWriter& w, const nat::ManagerSnapshot& n);
void WriteGUIDownloadSummary(JsonWriter& w, const GUIDownloadSummary& d);
void WriteGUISharedSummary(JsonWriter& w, const GUISharedSummary& s);
void WriteGUISettingsStatus(JsonWriter& w, const GUISettingsStatus& s);
void WriteGUIPeerStatuses(JsonWriter& w, const std::vector<GUIPeerStatus>& list);
void WriteGUIInboundDiagnostics(JsonWriter& w,
                                const std::vector<GUIInboundUltrapeerDiagnostic>& list);
void WriteGUIUltrapeerLeaves(JsonWriter& w, const std::vector<GUIUltrapeerLeaf>& list);
void WriteGUIDownloadItems(JsonWriter& w, const std::vector<GUIDownloadItem>& list);
void WriteGUIWantedDownloads(JsonWriter& w, const std::vector<GUIWantedDownload>& list);
void WriteGUICompletedDownloads(JsonWriter& w, const std::vector<GUICompletedDownload>& list);
// null when empty.
void WriteGUISharedFolders(JsonWriter& w, const std::vector<std::string>& list);
void WriteGUISharedFolderSummaries(JsonWriter& w, const std::vector<GUISharedFolderSummary>& list);
void WriteGUIUploadSessions(JsonWriter& w, const std::vector<GUIUploadSession>& list);
void WriteGUISharedFile(JsonWriter& w, const GUISharedFile& f);
void WriteGUISharedFolderPage(JsonWriter& w, const GUISharedFolderPage& p);

}  // namespace marlix::app
