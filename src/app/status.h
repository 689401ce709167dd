// The status record the page polls every second: the core's snapshots, with what the page
// derives from them (ages as whole seconds, percentages, time left), and the field list of
// each record, which writes its JSON (wall times as Unix seconds), tells whether it changed
// for a delta, and counts its texts for the size estimate.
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
#include <tuple>
#include <vector>

#include "app/gui_settings.h"
#include "base/clock.h"
#include "base/record_fields.h"
#include "census/records.h"
#include "downloads/records.h"
#include "nat/records.h"
#include "peers/records.h"
#include "sharing/records.h"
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

// ---- Records and their field lists (the page's JSON keys, in order) ----
//
// Where the page shows a component's record as it stands, the status holds that record and
// only its field list is declared here; a GUI record exists where the page adds or derives
// fields, and holds the component's record rather than a copy of its fields.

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

inline constexpr auto kStatusCoreFields =
    std::tuple{Field("app_version", &GUIStatusCore::app_version),
               Field("core_state", &GUIStatusCore::core_state),
               Field("core_error", &GUIStatusCore::core_error),
               Field("root", &GUIStatusCore::root),
               Field("downloads_dir", &GUIStatusCore::downloads_dir),
               Field("uptime_seconds", &GUIStatusCore::uptime_seconds),
               Field("connected_seconds", &GUIStatusCore::connected_seconds),
               Field("catalog_entries", &GUIStatusCore::catalog_entries),
               Field("search_busy", &GUIStatusCore::search_busy)};

// The endpoint estimate with the age of its observation.
struct GUIEndpointEstimate {
  census::NetworkEndpointEstimate estimate;
  std::int64_t age_seconds = 0;

  friend bool operator==(const GUIEndpointEstimate&, const GUIEndpointEstimate&) = default;
};

inline constexpr auto kEndpointEstimateFields = std::tuple{
    Field("available", &GUIEndpointEstimate::estimate, &census::NetworkEndpointEstimate::Available),
    Field("nodes", &GUIEndpointEstimate::estimate, &census::NetworkEndpointEstimate::Nodes),
    Field("observed_unix", &GUIEndpointEstimate::estimate,
          &census::NetworkEndpointEstimate::ObservedAt),
    Field("age_seconds", &GUIEndpointEstimate::age_seconds),
    Field("source", &GUIEndpointEstimate::estimate, &census::NetworkEndpointEstimate::Source),
    Field("contributors", &GUIEndpointEstimate::estimate,
          &census::NetworkEndpointEstimate::Contributors)};

// The automatic role's status with its durations in whole seconds.
struct GUIAutoRoleStatus {
  census::AutoNetworkRoleStatus role;
  std::int64_t healthy_seconds = 0;
  std::int64_t required_healthy_seconds = 0;
  std::int64_t promotion_in_seconds = 0;

  friend bool operator==(const GUIAutoRoleStatus&, const GUIAutoRoleStatus&) = default;
};

inline constexpr auto kAutoRoleFields = std::tuple{
    Field("enabled", &GUIAutoRoleStatus::role, &census::AutoNetworkRoleStatus::Enabled),
    Field("active_role", &GUIAutoRoleStatus::role, &census::AutoNetworkRoleStatus::ActiveRole),
    Field("healthy_seconds", &GUIAutoRoleStatus::healthy_seconds),
    Field("required_healthy_seconds", &GUIAutoRoleStatus::required_healthy_seconds),
    Field("public_inbound_proven", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::PublicInboundProven),
    Field("last_public_inbound_unix", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::LastPublicInboundAt),
    Field("proven_peers", &GUIAutoRoleStatus::role, &census::AutoNetworkRoleStatus::ProvenPeers),
    Field("measured_rtt_peers", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::MeasuredRTTPeers),
    Field("average_rtt_millis", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::AverageRTTMillis),
    Field("connection_quality_ok", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::ConnectionQualityOK),
    Field("network_need_known", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::NetworkNeedKnown),
    Field("network_needs_ultrapeer", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::NetworkNeedsUltrapeer),
    Field("network_need_source", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::NetworkNeedSource),
    Field("ultrapeers", &GUIAutoRoleStatus::role, &census::AutoNetworkRoleStatus::Ultrapeers),
    Field("leaves", &GUIAutoRoleStatus::role, &census::AutoNetworkRoleStatus::Leaves),
    Field("leaves_per_ultrapeer", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::LeavesPerUltrapeer),
    Field("ultrapeer_needed_peers", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::UltrapeerNeededPeers),
    Field("promotion_unix", &GUIAutoRoleStatus::role, &census::AutoNetworkRoleStatus::PromotionAt),
    Field("promotion_in_seconds", &GUIAutoRoleStatus::promotion_in_seconds),
    Field("promotion_eligible", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::PromotionEligible),
    Field("automatic_ultrapeer", &GUIAutoRoleStatus::role,
          &census::AutoNetworkRoleStatus::AutomaticUltrapeer),
    Field("decision", &GUIAutoRoleStatus::role, &census::AutoNetworkRoleStatus::Decision)};

// A pool session's row with how long it has been connected.
struct GUIPeerStatus {
  peers::PeerSnapshot peer;
  std::int64_t connected_seconds = 0;
};

inline constexpr auto kPeerFields =
    std::tuple{Field("address", &GUIPeerStatus::peer, &peers::PeerSnapshot::Address),
               Field("hostname", &GUIPeerStatus::peer, &peers::PeerSnapshot::Hostname),
               Field("client", &GUIPeerStatus::peer, &peers::PeerSnapshot::UserAgent),
               Field("vendor", &GUIPeerStatus::peer, &peers::PeerSnapshot::VendorCode),
               Field("connected_seconds", &GUIPeerStatus::connected_seconds, FieldForm::kPageAged),
               Field("proven", &GUIPeerStatus::peer, &peers::PeerSnapshot::Proven),
               Field("role", &GUIPeerStatus::peer, &peers::PeerSnapshot::Role),
               Field("last_hop_qrp", &GUIPeerStatus::peer, &peers::PeerSnapshot::LastHopQRP),
               Field("qrp_ready", &GUIPeerStatus::peer, &peers::PeerSnapshot::QRPReady),
               Field("qrp_table_size", &GUIPeerStatus::peer, &peers::PeerSnapshot::QRPTableSize),
               Field("rtt_millis", &GUIPeerStatus::peer, &peers::PeerSnapshot::RTTMillis),
               Field("direction", &GUIPeerStatus::peer, &peers::PeerSnapshot::Direction),
               Field("address_family", &GUIPeerStatus::peer, &peers::PeerSnapshot::AddressFamily)};

// The pool's counters and texts as the page shows them ("peers" apart).
inline constexpr auto kPoolFields =
    std::tuple{Field("target", &peers::Snapshot::Target),
               Field("known_peers", &peers::Snapshot::KnownPeers),
               Field("cached_proven_peers", &peers::Snapshot::CachedProvenPeers),
               Field("cached_marlix_peers", &peers::Snapshot::CachedMarlixPeers),
               Field("cached_ipv4_peers", &peers::Snapshot::CachedIPv4Peers),
               Field("cached_ipv6_peers", &peers::Snapshot::CachedIPv6Peers),
               Field("connecting_peers", &peers::Snapshot::ConnectingPeers),
               Field("connected_peers", &peers::Snapshot::ConnectedPeers),
               Field("proven_peers", &peers::Snapshot::ProvenPeers),
               Field("connection_attempts", &peers::Snapshot::ConnectionAttempts),
               Field("successful_handshakes", &peers::Snapshot::SuccessfulHandshakes),
               Field("reconnects", &peers::Snapshot::Reconnects),
               Field("bootstrap_in_flight", &peers::Snapshot::BootstrapInFlight),
               Field("bootstrap_attempts", &peers::Snapshot::BootstrapAttempts),
               Field("bootstrap_successes", &peers::Snapshot::BootstrapSuccesses),
               Field("bootstrap_candidates", &peers::Snapshot::BootstrapCandidates),
               Field("last_bootstrap_error", &peers::Snapshot::LastBootstrapError),
               Field("advertised_endpoint", &peers::Snapshot::AdvertisedEndpoint),
               Field("public_ip_source", &peers::Snapshot::PublicIPSource),
               Field("advertised_ipv4_endpoint", &peers::Snapshot::AdvertisedIPv4Endpoint),
               Field("ipv4_source", &peers::Snapshot::IPv4Source),
               Field("advertised_ipv6_endpoint", &peers::Snapshot::AdvertisedIPv6Endpoint),
               Field("ipv6_source", &peers::Snapshot::IPv6Source),
               Field("network_mode", &peers::Snapshot::NetworkMode),
               Field("backbone_qrp_ready", &peers::Snapshot::BackboneQRPReady),
               Field("inter_qrp_received", &peers::Snapshot::InterQRPReceived),
               Field("inter_qrp_published", &peers::Snapshot::InterQRPPublished)};

// The peer pool: its snapshot (the rows moved out into `peers`, the fields the page does
// not show cleared), the automatic role and the rows.
struct GUINetworkStatus {
  peers::Snapshot pool;
  GUIAutoRoleStatus auto_role;
  std::vector<GUIPeerStatus> peers;
};

// "network" without its rows: the pool's target, the automatic role, the pool's others.
inline constexpr auto kNetworkSummaryFields = std::tuple{
    Field("", &GUINetworkStatus::pool, FieldSlice<0, 1>(kPoolFields), FieldForm::kInline),
    Field("auto_role", &GUINetworkStatus::auto_role, kAutoRoleFields),
    Field("", &GUINetworkStatus::pool,
          FieldSlice<1, std::tuple_size_v<decltype(kPoolFields)>>(kPoolFields),
          FieldForm::kInline)};
inline constexpr auto kNetworkFields = std::tuple_cat(
    kNetworkSummaryFields, std::tuple{Field("peers", &GUINetworkStatus::peers, kPeerFields)});

// An accepted connection's outcome as the page shows it.
inline constexpr auto kInboundDiagnosticFields =
    std::tuple{Field("at_unix", &ultrapeer::InboundDiagnosticEvent::At),
               Field("address", &ultrapeer::InboundDiagnosticEvent::Address),
               Field("client", &ultrapeer::InboundDiagnosticEvent::UserAgent),
               Field("role", &ultrapeer::InboundDiagnosticEvent::Role),
               Field("outcome", &ultrapeer::InboundDiagnosticEvent::Outcome),
               Field("reason", &ultrapeer::InboundDiagnosticEvent::Reason),
               Field("address_family", &ultrapeer::InboundDiagnosticEvent::AddressFamily)};

// A leaf's row with the vendor of its client, how long it has been connected, and its role.
struct GUIUltrapeerLeaf {
  ultrapeer::LeafSnapshot leaf;
  std::string vendor;
  std::int64_t connected_seconds = 0;
  std::string role;  // always "Leaf"
};

inline constexpr auto kUltrapeerLeafFields = std::tuple{
    Field("address", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::Address),
    Field("client", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::UserAgent),
    Field("vendor", &GUIUltrapeerLeaf::vendor),
    Field("connected_seconds", &GUIUltrapeerLeaf::connected_seconds, FieldForm::kPageAged),
    Field("qrp_ready", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::QRPReady),
    Field("qrp_table_size", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::QRPTableSize),
    Field("qrp_fill_percent", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::QRPFillPercent),
    Field("qrp_pass_percent", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::QRPPassPercent),
    Field("hops_flow", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::HopsFlow),
    Field("query_tx", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::QueryTX),
    Field("query_filtered", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::QueryFiltered),
    Field("dense_qrp_filtered", &GUIUltrapeerLeaf::leaf,
          &ultrapeer::LeafSnapshot::DenseQRPFiltered),
    Field("rtt_millis", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::RTTMillis),
    Field("role", &GUIUltrapeerLeaf::role),
    Field("direction", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::Direction),
    Field("address_family", &GUIUltrapeerLeaf::leaf, &ultrapeer::LeafSnapshot::AddressFamily)};

// The ultrapeer server: its snapshot without the two lists, and the lists.
struct GUIUltrapeerStatus {
  ultrapeer::Snapshot server;
  std::vector<ultrapeer::InboundDiagnosticEvent> inbound_diagnostics;
  std::vector<GUIUltrapeerLeaf> leaves;
};

// A queued download with how far it is and how long it has left.
struct GUIDownloadItem {
  downloads::QueueItem item;
  double percent = 0;
  // The bytes still missing at the smoothed live speed, rounded up; -1 (written as null)
  // when unknown: not downloading, no speed, or no size.
  std::int64_t seconds_left = -1;
};

inline constexpr auto kDownloadItemFields = std::tuple{
    Field("content_id", &GUIDownloadItem::item, &downloads::QueueItem::ContentID),
    Field("name", &GUIDownloadItem::item, &downloads::QueueItem::Name),
    Field("position", &GUIDownloadItem::item, &downloads::QueueItem::Position),
    Field("active", &GUIDownloadItem::item, &downloads::QueueItem::Active),
    Field("paused", &GUIDownloadItem::item, &downloads::QueueItem::Paused),
    Field("completed", &GUIDownloadItem::item, &downloads::QueueItem::Completed),
    Field("size", &GUIDownloadItem::item, &downloads::QueueItem::Size),
    Field("percent", &GUIDownloadItem::percent),
    Field("sources", &GUIDownloadItem::item, &downloads::QueueItem::Sources),
    Field("active_sources", &GUIDownloadItem::item, &downloads::QueueItem::ActiveSources),
    Field("live_bps", &GUIDownloadItem::item, &downloads::QueueItem::LiveBps),
    Field("seconds_left", &GUIDownloadItem::seconds_left, FieldForm::kNullNegative),
    Field("priority", &GUIDownloadItem::item, &downloads::QueueItem::Priority)};

// A wish with how long until its next attempt.
struct GUIWantedDownload {
  downloads::WantedSHA wish;
  std::int64_t retry_in_seconds = 0;
};

inline constexpr auto kWantedDownloadFields = std::tuple{
    Field("sha1", &GUIWantedDownload::wish, &downloads::WantedSHA::SHA1),
    Field("name", &GUIWantedDownload::wish, &downloads::WantedSHA::Name, FieldForm::kOmitEmpty),
    Field("size", &GUIWantedDownload::wish, &downloads::WantedSHA::Size, FieldForm::kOmitEmpty),
    Field("added_unix", &GUIWantedDownload::wish, &downloads::WantedSHA::AddedAt),
    Field("last_attempt_unix", &GUIWantedDownload::wish, &downloads::WantedSHA::LastAttempt),
    Field("next_attempt_unix", &GUIWantedDownload::wish, &downloads::WantedSHA::NextAttempt),
    Field("attempts", &GUIWantedDownload::wish, &downloads::WantedSHA::Attempts),
    Field("last_error", &GUIWantedDownload::wish, &downloads::WantedSHA::LastError),
    Field("retry_in_seconds", &GUIWantedDownload::retry_in_seconds, FieldForm::kPageAged)};

inline constexpr auto kCompletedDownloadFields =
    std::tuple{Field("id", &downloads::CompletedItem::ID),
               Field("content_id", &downloads::CompletedItem::ContentID),
               Field("name", &downloads::CompletedItem::Name),
               Field("path", &downloads::CompletedItem::Path),
               Field("size", &downloads::CompletedItem::Size),
               Field("completed_unix", &downloads::CompletedItem::CompletedAt)};

// "downloads" without its three lists: four counts, then the totals.
inline constexpr auto kDownloadSummaryFields =
    std::tuple{Field("queued", &downloads::Snapshot::Queued),
               Field("paused", &downloads::Snapshot::Paused),
               Field("active", &downloads::Snapshot::Active),
               Field("active_downloads", &downloads::Snapshot::ActiveDownloads),
               Field("completed_jobs", &downloads::Snapshot::CompletedJobs),
               Field("failed_jobs", &downloads::Snapshot::FailedJobs),
               Field("downloaded_bytes", &downloads::Snapshot::DownloadedBytes)};

// The manager's snapshot (its lists moved out into `items` and `completed`) and the wishes.
struct GUIDownloadStatus {
  downloads::Snapshot summary;
  std::vector<GUIDownloadItem> items;
  std::vector<GUIWantedDownload> wanted;
  std::vector<downloads::CompletedItem> completed;
};

// The whole "downloads": the summary's four counts, the three lists, then the totals.
inline constexpr auto kDownloadStatusFields =
    std::tuple{Field("", &GUIDownloadStatus::summary, FieldSlice<0, 4>(kDownloadSummaryFields),
                     FieldForm::kInline),
               Field("items", &GUIDownloadStatus::items, kDownloadItemFields),
               Field("wanted", &GUIDownloadStatus::wanted, kWantedDownloadFields),
               Field("completed", &GUIDownloadStatus::completed, kCompletedDownloadFields),
               Field("", &GUIDownloadStatus::summary, FieldSlice<4, 7>(kDownloadSummaryFields),
                     FieldForm::kInline)};

// The settings section: the settings with the node's identity.
struct GUISettingsStatus {
  GUISettings settings;
  SharedIdentity identity;

  friend bool operator==(const GUISettingsStatus&, const GUISettingsStatus&) = default;
};

// A shared folder's totals, and whether it is the downloads folder (shared automatically).
struct GUISharedFolderSummary {
  sharing::FolderSummary folder;
  bool automatic = false;  // left out when false
};

inline constexpr auto kSharedFolderSummaryFields =
    std::tuple{Field("path", &GUISharedFolderSummary::folder, &sharing::FolderSummary::Path),
               Field("files", &GUISharedFolderSummary::folder, &sharing::FolderSummary::Files),
               Field("bytes", &GUISharedFolderSummary::folder, &sharing::FolderSummary::Bytes),
               Field("automatic", &GUISharedFolderSummary::automatic, FieldForm::kOmitEmpty)};

inline constexpr auto kUploadRangeFields = std::tuple{Field("start", &sharing::UploadRange::Start),
                                                      Field("end", &sharing::UploadRange::End)};

inline constexpr auto kUploadSessionFields =
    std::tuple{Field("id", &sharing::UploadSession::ID),
               Field("name", &sharing::UploadSession::Name),
               Field("sha1", &sharing::UploadSession::SHA1),
               Field("size", &sharing::UploadSession::Size),
               Field("peer", &sharing::UploadSession::Peer),
               Field("client", &sharing::UploadSession::Client),
               Field("status", &sharing::UploadSession::Status),
               Field("priority", &sharing::UploadSession::Priority, FieldForm::kOmitEmpty),
               Field("started_unix", &sharing::UploadSession::StartedAt),
               Field("updated_unix", &sharing::UploadSession::UpdatedAt),
               Field("completed_unix", &sharing::UploadSession::CompletedAt),
               Field("requests", &sharing::UploadSession::Requests),
               Field("sent_bytes", &sharing::UploadSession::SentBytes),
               Field("speed_bps", &sharing::UploadSession::SpeedBps),
               Field("completed_bytes", &sharing::UploadSession::CompletedBytes),
               Field("ranges", &sharing::UploadSession::Ranges, kUploadRangeFields),
               Field("current_ranges", &sharing::UploadSession::CurrentRanges, kUploadRangeFields),
               Field("partial", &sharing::UploadSession::Partial, FieldForm::kOmitEmpty)};

// "shared" without its three lists: the view's head, then the upload totals.
inline constexpr auto kSharedSummaryFields = std::tuple{
    Field("enabled", &sharing::Snapshot::Enabled),
    Field("files", &sharing::Snapshot::Files),
    Field("bytes", &sharing::Snapshot::Bytes),
    Field("status", &sharing::Snapshot::Status),
    Field("description", &sharing::Snapshot::Description),
    Field("answering", &sharing::Snapshot::Answering),
    Field("active_uploads", &sharing::Snapshot::Uploads, &sharing::UploadStats::Active),
    Field("active_requests", &sharing::Snapshot::Uploads, &sharing::UploadStats::ActiveRequests),
    Field("uploads", &sharing::Snapshot::Uploads, &sharing::UploadStats::Completed),
    Field("uploaded_bytes", &sharing::Snapshot::Uploads, &sharing::UploadStats::UploadedBytes),
    Field("total_speed_bps", &sharing::Snapshot::Uploads, &sharing::UploadStats::TotalSpeedBps),
    Field("requests", &sharing::Snapshot::Uploads, &sharing::UploadStats::Requests)};

// The sharing view (its lists moved out into the three lists here, the files dropped) and
// the folders' totals marked.
struct GUISharedStatus {
  sharing::Snapshot summary;
  std::vector<std::string> folders;  // written as null when empty (no details)
  std::vector<GUISharedFolderSummary> folder_summaries;
  std::vector<sharing::UploadSession> sessions;
};

inline constexpr auto kSharedFoldersField =
    Field("folders", &GUISharedStatus::folders, FieldForm::kNullEmpty);
inline constexpr auto kSharedStatusFields = std::tuple{
    Field("", &GUISharedStatus::summary, FieldSlice<0, 6>(kSharedSummaryFields),
          FieldForm::kInline),
    kSharedFoldersField,
    Field("folder_summaries", &GUISharedStatus::folder_summaries, kSharedFolderSummaryFields),
    Field("", &GUISharedStatus::summary, FieldSlice<6, 12>(kSharedSummaryFields),
          FieldForm::kInline),
    Field("sessions", &GUISharedStatus::sessions, kUploadSessionFields)};

inline constexpr auto kMetadataFields = std::tuple{Field("name", &sharing::MetadataField::Name),
                                                   Field("value", &sharing::MetadataField::Value)};

// One file of a shared folder's page.
inline constexpr auto kSharedFileFields =
    std::tuple{Field("index", &sharing::File::Index),
               Field("name", &sharing::File::Name),
               Field("path", &sharing::File::Path),
               Field("size", &sharing::File::Size),
               Field("sha1", &sharing::File::SHA1),
               Field("metadata", &sharing::File::Metadata, kMetadataFields, FieldForm::kOmitEmpty),
               Field("search_hits", &sharing::File::SearchHits),
               Field("uploads", &sharing::File::Uploads)};

// One page of a shared folder's files, as the sharing engine bounded it ("items" written as
// [] when empty).
using GUISharedFolderPage = sharing::FolderPage;

inline constexpr auto kSharedFolderPageFields =
    std::tuple{Field("folder", &sharing::FolderPage::Folder),
               Field("offset", &sharing::FolderPage::Offset),
               Field("limit", &sharing::FolderPage::Limit),
               Field("total", &sharing::FolderPage::Total),
               Field("bytes", &sharing::FolderPage::Bytes),
               Field("items", &sharing::FolderPage::Items, kSharedFileFields)};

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
// The pool's snapshot with its rows moved out and aged; the fields the page does not show
// are cleared from `pool`.
GUINetworkStatus guiNetworkStatus(Time now, peers::Snapshot pool, GUIAutoRoleStatus auto_role);
GUIUltrapeerStatus guiUltrapeerStatus(Time now, ultrapeer::Snapshot server);
GUIDownloadStatus guiDownloadStatus(downloads::Snapshot downloads,
                                    std::vector<downloads::WantedSHA> wanted, Time now);
GUIDownloadItem guiDownloadItem(downloads::QueueItem item);
GUIWantedDownload guiWantedDownload(Time now, downloads::WantedSHA wish);
GUISharedStatus guiSharedStatus(std::string_view downloads_dir, sharing::Snapshot snapshot);
// The file with its blank metadata fields dropped.
sharing::File guiSharedFile(sharing::File file);
GUISharedFolderPage guiSharedFolderPage(sharing::FolderPage page);

// ---- JSON: the sections as their field lists write them ----

void WriteGUIStatus(JsonWriter& w, const GUIStatus& s);
// "ultrapeer" or, without lists, its summary (the server writes its own record).
void WriteGUIUltrapeerStatus(JsonWriter& w, const GUIUltrapeerStatus& u, bool with_lists);
void WriteGUISettingsStatus(JsonWriter& w, const GUISettingsStatus& s);
void WriteGUISharedFolderPage(JsonWriter& w, const GUISharedFolderPage& p);

}  // namespace marlix::app
