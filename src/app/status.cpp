#include "app/status.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/project_root.h"
#include "base/text.h"
#include "gnutella/node_id.h"

namespace marlix::app {
namespace {

constexpr std::string_view kLeafRole = "Leaf";

// Seconds from `then` to `now`, 0 for an unset time or one in the future.
std::int64_t secondsSince(Time now, Time then) {
  return IsZero(then) ? 0 : WholeSeconds(now - then);
}

std::string cleanLower(std::string_view path) {
  if (path.empty()) return {};
  return AsciiToLower(CleanPath(std::filesystem::path(path)).string());
}

std::vector<GUIUploadRange> guiRanges(const std::vector<sharing::UploadRange>& ranges) {
  std::vector<GUIUploadRange> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back({r.Start, r.End});
  return out;
}

}  // namespace

bool KnownGUIView(std::string_view view) {
  for (auto known : {kViewSearch, kViewDownloads, kViewUploads, kViewShared, kViewNetwork,
                     kViewNetworkDiagnostics, kViewStats, kViewSettings})
    if (view == known) return true;
  return false;
}

std::int64_t WholeSeconds(Duration d) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

GUIEndpointEstimate guiEndpointEstimate(Time now, census::NetworkEndpointEstimate e) {
  GUIEndpointEstimate out;
  out.available = e.Available;
  out.nodes = e.Nodes;
  out.observed_unix = UnixSeconds(e.ObservedAt);
  out.age_seconds = e.Available ? secondsSince(now, e.ObservedAt) : 0;
  out.source = std::move(e.Source);
  out.contributors = e.Contributors;
  return out;
}

GUIAutoRoleStatus guiAutoRoleStatus(Time now, census::AutoNetworkRoleStatus s) {
  GUIAutoRoleStatus out;
  out.enabled = s.Enabled;
  out.active_role = std::move(s.ActiveRole);
  out.healthy_seconds = secondsSince(now, s.HealthySince);
  // Not clamped: the configured duration as it stands.
  out.required_healthy_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(s.RequiredStableFor).count();
  out.public_inbound_proven = s.PublicInboundProven;
  out.last_public_inbound_unix = UnixSeconds(s.LastPublicInboundAt);
  out.proven_peers = s.ProvenPeers;
  out.measured_rtt_peers = s.MeasuredRTTPeers;
  out.average_rtt_millis = s.AverageRTTMillis;
  out.connection_quality_ok = s.ConnectionQualityOK;
  out.network_need_known = s.NetworkNeedKnown;
  out.network_needs_ultrapeer = s.NetworkNeedsUltrapeer;
  out.network_need_source = std::move(s.NetworkNeedSource);
  out.ultrapeers = s.Ultrapeers;
  out.leaves = s.Leaves;
  out.leaves_per_ultrapeer = s.LeavesPerUltrapeer;
  out.ultrapeer_needed_peers = s.UltrapeerNeededPeers;
  out.promotion_unix = UnixSeconds(s.PromotionAt);
  out.promotion_in_seconds = IsZero(s.PromotionAt) ? 0 : WholeSeconds(s.PromotionAt - now);
  out.promotion_eligible = s.PromotionEligible;
  out.automatic_ultrapeer = s.AutomaticUltrapeer;
  out.decision = std::move(s.Decision);
  return out;
}

GUINetworkStatus guiNetworkStatus(Time now, peers::Snapshot pool, GUIAutoRoleStatus auto_role) {
  GUINetworkStatus out;
  out.peers.reserve(pool.Peers.size());
  for (auto& p : pool.Peers) {
    out.peers.push_back({.address = std::move(p.Address),
                         .hostname = std::move(p.Hostname),
                         .client = std::move(p.UserAgent),
                         .vendor = std::move(p.VendorCode),
                         .connected_seconds = secondsSince(now, p.ConnectedAt),
                         .proven = p.Proven,
                         .role = std::move(p.Role),
                         .last_hop_qrp = p.LastHopQRP,
                         .qrp_ready = p.QRPReady,
                         .qrp_table_size = p.QRPTableSize,
                         .rtt_millis = p.RTTMillis,
                         .direction = std::move(p.Direction),
                         .address_family = std::move(p.AddressFamily)});
  }
  // What the page does not show must not make the section look changed.
  pool.Peers.clear();
  pool.BootstrapEnabled = false;
  pool.LastBootstrapAt = Time{};
  pool.PeerStoreWriteError.clear();
  pool.PeerStoreWriteErrorAt = Time{};
  // Shown as the core's connected time, which every poll carries anyway.
  pool.OnlineSince = Time{};
  out.pool = std::move(pool);
  out.auto_role = std::move(auto_role);
  return out;
}

GUIUltrapeerStatus guiUltrapeerStatus(Time now, ultrapeer::Snapshot server) {
  GUIUltrapeerStatus out;
  if (server.InboundDiagnostics) {
    out.inbound_diagnostics.reserve(server.InboundDiagnostics->size());
    for (auto& d : *server.InboundDiagnostics)
      out.inbound_diagnostics.push_back({.at_unix = UnixSeconds(d.At),
                                         .address = std::move(d.Address),
                                         .client = std::move(d.UserAgent),
                                         .role = std::move(d.Role),
                                         .outcome = std::move(d.Outcome),
                                         .reason = std::move(d.Reason),
                                         .address_family = std::move(d.AddressFamily)});
  }
  if (server.Leaves) {
    out.leaves.reserve(server.Leaves->size());
    for (auto& l : *server.Leaves) {
      std::string vendor = gnutella::VendorCodeForUserAgent(l.UserAgent);
      out.leaves.push_back({.address = std::move(l.Address),
                            .client = std::move(l.UserAgent),
                            .vendor = std::move(vendor),
                            .connected_seconds = secondsSince(now, l.ConnectedAt),
                            .qrp_ready = l.QRPReady,
                            .qrp_table_size = l.QRPTableSize,
                            .qrp_fill_percent = l.QRPFillPercent,
                            .qrp_pass_percent = l.QRPPassPercent,
                            .hops_flow = l.HopsFlow,
                            .query_tx = l.QueryTX,
                            .query_filtered = l.QueryFiltered,
                            .dense_qrp_filtered = l.DenseQRPFiltered,
                            .rtt_millis = l.RTTMillis,
                            .role = std::string(kLeafRole),
                            .direction = std::move(l.Direction),
                            .address_family = std::move(l.AddressFamily)});
    }
  }
  server.InboundDiagnostics.reset();
  server.Leaves.reset();
  out.server = std::move(server);
  return out;
}

namespace {

// Remaining bytes over the live speed, which is already smoothed per source (and drops a
// source silent for a few seconds, so a stalled download reads unknown, not years).
std::int64_t secondsLeft(const downloads::QueueItem& item) {
  if (!item.Active || item.Paused || item.Size < 1 || !(item.LiveBps > 0)) return -1;
  const std::int64_t remaining = std::max<std::int64_t>(0, item.Size - item.Completed);
  const double seconds = std::ceil(static_cast<double>(remaining) / item.LiveBps);
  // Past a century the figure means nothing and would not fit the integer.
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  return seconds > kLongest ? -1 : static_cast<std::int64_t>(seconds);
}

}  // namespace

GUIDownloadItem guiDownloadItem(downloads::QueueItem item) {
  double percent = 0;
  if (item.Size >= 1 && item.Completed >= 1)
    percent = std::min(
        100.0, static_cast<double>(item.Completed) * 100.0 / static_cast<double>(item.Size));
  const std::int64_t seconds_left = secondsLeft(item);
  return {.content_id = std::move(item.ContentID),
          .name = std::move(item.Name),
          .position = item.Position,
          .active = item.Active,
          .paused = item.Paused,
          .completed = item.Completed,
          .size = item.Size,
          .percent = percent,
          .sources = item.Sources,
          .active_sources = item.ActiveSources,
          .live_bps = item.LiveBps,
          .seconds_left = seconds_left,
          .priority = std::move(item.Priority)};
}

GUIWantedDownload guiWantedDownload(Time now, downloads::WantedSHA wish) {
  return {.sha1 = std::move(wish.SHA1),
          .name = std::move(wish.Name),
          .size = wish.Size,
          .added_unix = UnixSeconds(wish.AddedAt),
          .last_attempt_unix = UnixSeconds(wish.LastAttempt),
          .next_attempt_unix = UnixSeconds(wish.NextAttempt),
          .attempts = wish.Attempts,
          .last_error = std::move(wish.LastError),
          .retry_in_seconds = IsZero(wish.NextAttempt) ? 0 : WholeSeconds(wish.NextAttempt - now)};
}

GUIDownloadStatus guiDownloadStatus(downloads::Snapshot d, std::vector<downloads::WantedSHA> wanted,
                                    Time now) {
  GUIDownloadStatus out;
  out.summary = {.queued = d.Queued,
                 .paused = d.Paused,
                 .active = d.Active,
                 .active_downloads = d.ActiveDownloads,
                 .completed_jobs = d.CompletedJobs,
                 .failed_jobs = d.FailedJobs,
                 .downloaded_bytes = d.DownloadedBytes};
  out.items.reserve(d.Queue.size());
  for (auto& item : d.Queue) out.items.push_back(guiDownloadItem(std::move(item)));
  out.wanted.reserve(wanted.size());
  for (auto& wish : wanted) out.wanted.push_back(guiWantedDownload(now, std::move(wish)));
  out.completed.reserve(d.CompletedFiles.size());
  for (auto& c : d.CompletedFiles)
    out.completed.push_back({.id = std::move(c.ID),
                             .content_id = std::move(c.ContentID),
                             .name = std::move(c.Name),
                             .path = std::move(c.Path),
                             .size = c.Size,
                             .completed_unix = UnixSeconds(c.CompletedAt)});
  return out;
}

GUISharedStatus guiSharedStatus(std::string_view downloads_dir, sharing::Snapshot s) {
  GUISharedStatus out;
  const std::string downloads = cleanLower(downloads_dir);
  out.folder_summaries.reserve(s.FolderSummaries.size());
  for (auto& f : s.FolderSummaries) {
    const bool automatic = !downloads.empty() && cleanLower(f.Path) == downloads;
    out.folder_summaries.push_back(
        {.path = std::move(f.Path), .files = f.Files, .bytes = f.Bytes, .automatic = automatic});
  }
  out.sessions.reserve(s.Uploads.Sessions.size());
  for (auto& u : s.Uploads.Sessions)
    out.sessions.push_back({.id = u.ID,
                            .name = std::move(u.Name),
                            .sha1 = std::move(u.SHA1),
                            .size = u.Size,
                            .peer = std::move(u.Peer),
                            .client = std::move(u.Client),
                            .status = std::move(u.Status),
                            .priority = std::move(u.Priority),
                            .started_unix = UnixSeconds(u.StartedAt),
                            .updated_unix = UnixSeconds(u.UpdatedAt),
                            .completed_unix = UnixSeconds(u.CompletedAt),
                            .requests = u.Requests,
                            .sent_bytes = u.SentBytes,
                            .speed_bps = u.SpeedBps,
                            .completed_bytes = u.CompletedBytes,
                            .ranges = guiRanges(u.Ranges),
                            .current_ranges = guiRanges(u.CurrentRanges),
                            .partial = u.Partial});
  out.folders = std::move(s.Folders);
  out.summary = {.enabled = s.Enabled,
                 .files = s.Files,
                 .bytes = s.Bytes,
                 .status = std::move(s.Status),
                 .description = std::move(s.Description),
                 .answering = s.Answering,
                 .active_uploads = s.Uploads.Active,
                 .active_requests = s.Uploads.ActiveRequests,
                 .uploads = s.Uploads.Completed,
                 .uploaded_bytes = s.Uploads.UploadedBytes,
                 .total_speed_bps = s.Uploads.TotalSpeedBps,
                 .requests = s.Uploads.Requests};
  return out;
}

GUISharedFile guiSharedFile(sharing::File f) {
  GUISharedFile out{.index = f.Index,
                    .name = std::move(f.Name),
                    .path = std::move(f.Path),
                    .size = f.Size,
                    .sha1 = std::move(f.SHA1),
                    .metadata = {},
                    .search_hits = f.SearchHits,
                    .uploads = f.Uploads};
  for (auto& m : f.Metadata) {
    if (TrimSpace(m.Name).empty() || TrimSpace(m.Value).empty()) continue;
    out.metadata.push_back({std::move(m.Name), std::move(m.Value)});
  }
  return out;
}

GUISharedFolderPage guiSharedFolderPage(sharing::FolderPage page) {
  GUISharedFolderPage out{.folder = std::move(page.Folder),
                          .offset = page.Offset,
                          .limit = page.Limit,
                          .total = page.Total,
                          .bytes = page.Bytes,
                          .items = {}};
  out.items.reserve(page.Items.size());
  for (auto& f : page.Items) out.items.push_back(guiSharedFile(std::move(f)));
  return out;
}

}  // namespace marlix::app
