/*
 * Turns snapshots of the network, ultrapeer, download and sharing state into the structures the
 * GUI shows. The converters take their input by value, work out figures such as ages, countdowns
 * and percentages, and move the records into the result. Lists carried apart are then cleared from
 * the snapshot before the rest of it is moved in as well. Figures are computed before the record
 * they read is moved, an order that must be kept. Time comes in as a parameter, so one status can
 * be built against a single instant.
 */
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

// Brings a folder path to one form for comparison. An empty path stays empty, which
// guiSharedStatus relies on to tell that no downloads folder is given.
std::string cleanLower(std::string_view path) {
  if (path.empty()) return {};
  return AsciiToLower(CleanPath(std::filesystem::path(path)).string());
}

}  // namespace

// The match is exact, so letter case and spaces count. A new view is refused until it is added to
// this list.
bool KnownGUIView(std::string_view view) {
  for (auto known : {kViewSearch, kViewDownloads, kViewUploads, kViewShared, kViewNetwork,
                     kViewNetworkDiagnostics, kViewStats, kViewSettings})
    if (view == known) return true;
  return false;
}

std::int64_t WholeSeconds(Duration d) {
  // The cast cuts toward zero: 1.9 s gives 1, so a countdown reads 0 during its last second. A
  // negative span, such as a deadline already past, gives 0.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

GUIEndpointEstimate guiEndpointEstimate(Time now, census::NetworkEndpointEstimate e) {
  // An unavailable estimate has age 0, the same as one observed just now, so the age means
  // something only together with Available.
  const std::int64_t age_seconds = e.Available ? secondsSince(now, e.ObservedAt) : 0;
  return {.estimate = std::move(e), .age_seconds = age_seconds};
}

GUIAutoRoleStatus guiAutoRoleStatus(Time now, census::AutoNetworkRoleStatus s) {
  GUIAutoRoleStatus out;
  out.healthy_seconds = secondsSince(now, s.HealthySince);
  // Not clamped: the configured duration as it stands.
  out.required_healthy_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(s.RequiredStableFor).count();
  // 0 stands both for no promotion planned and for one whose time has come; PromotionAt in the
  // role tells them apart.
  out.promotion_in_seconds = IsZero(s.PromotionAt) ? 0 : WholeSeconds(s.PromotionAt - now);
  out.role = std::move(s);
  return out;
}

GUINetworkStatus guiNetworkStatus(Time now, peers::Snapshot pool, GUIAutoRoleStatus auto_role) {
  GUINetworkStatus out;
  out.peers.reserve(pool.Peers.size());
  for (auto& p : pool.Peers) {
    // Taken before the braces below, whose members are initialised in order: a call placed after
    // the move would read a peer already moved from.
    const std::int64_t connected_seconds = secondsSince(now, p.ConnectedAt);
    out.peers.push_back({.peer = std::move(p), .connected_seconds = connected_seconds});
  }
  // What the page does not show is not kept in the status.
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
  // Diagnostics and leaves may each be absent; the result then keeps its default diagnostics and
  // an empty list.
  if (server.InboundDiagnostics) out.inbound_diagnostics = std::move(*server.InboundDiagnostics);
  if (server.Leaves) {
    out.leaves.reserve(server.Leaves->size());
    for (auto& l : *server.Leaves) {
      std::string vendor = gnutella::VendorCodeForUserAgent(l.UserAgent);
      const std::int64_t connected_seconds = secondsSince(now, l.ConnectedAt);
      out.leaves.push_back({.leaf = std::move(l),
                            .vendor = std::move(vendor),
                            .connected_seconds = connected_seconds,
                            .role = std::string(kLeafRole)});
    }
  }
  // Moving the contents out leaves both members set, so they are reset to keep emptied shells out
  // of the server part.
  server.InboundDiagnostics.reset();
  server.Leaves.reset();
  out.server = std::move(server);
  return out;
}

namespace {

// Remaining bytes over the live speed, which is already smoothed per source (and drops a
// source silent for a few seconds, so a stalled download reads unknown, not years).
std::int64_t secondsLeft(const downloads::QueueItem& item) {
  // -1 means unknown: the item is inactive or paused, its size is not known, or nothing is
  // arriving. The negated comparison would turn away a NaN speed too.
  if (!item.Active || item.Paused || item.Size < 1 || !(item.LiveBps > 0)) return -1;
  const std::int64_t remaining = std::max<std::int64_t>(0, item.Size - item.Completed);
  // Rounded up, so 0 appears only when no bytes remain: 1,000 bytes at 300 a second take 3.33 s
  // and give 4.
  const double seconds = std::ceil(static_cast<double>(remaining) / item.LiveBps);
  // Past a century the figure means nothing and would not fit the integer.
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  return seconds > kLongest ? -1 : static_cast<std::int64_t>(seconds);
}

}  // namespace

GUIDownloadItem guiDownloadItem(downloads::QueueItem item) {
  double percent = 0;
  // Without a known size the percentage stays 0, which also avoids dividing by zero. 250 of 1,000
  // bytes give 25, and a count beyond the size is held at 100.
  if (item.Size >= 1 && item.Completed >= 1)
    percent = std::min(
        100.0, static_cast<double>(item.Completed) * 100.0 / static_cast<double>(item.Size));
  const std::int64_t seconds_left = secondsLeft(item);
  return {.item = std::move(item), .percent = percent, .seconds_left = seconds_left};
}

GUIWantedDownload guiWantedDownload(Time now, downloads::WantedSHA wish) {
  // 0 covers both a wish with no attempt scheduled and one whose attempt is due.
  const std::int64_t retry_in_seconds =
      IsZero(wish.NextAttempt) ? 0 : WholeSeconds(wish.NextAttempt - now);
  return {.wish = std::move(wish), .retry_in_seconds = retry_in_seconds};
}

GUIDownloadStatus guiDownloadStatus(downloads::Snapshot d, std::vector<downloads::WantedSHA> wanted,
                                    Time now) {
  GUIDownloadStatus out;
  out.items.reserve(d.Queue.size());
  for (auto& item : d.Queue) out.items.push_back(guiDownloadItem(std::move(item)));
  out.wanted.reserve(wanted.size());
  for (auto& wish : wanted) out.wanted.push_back(guiWantedDownload(now, std::move(wish)));
  out.completed = std::move(d.CompletedFiles);
  // The loop moved the items out one by one, which leaves the queue at its old length with hollow
  // entries until it is cleared.
  d.Queue.clear();
  d.CompletedFiles.clear();
  out.summary = std::move(d);
  return out;
}

GUISharedStatus guiSharedStatus(std::string_view downloads_dir, sharing::Snapshot s) {
  GUISharedStatus out;
  const std::string downloads = cleanLower(downloads_dir);
  out.folder_summaries.reserve(s.FolderSummaries.size());
  for (auto& f : s.FolderSummaries) {
    // The test for an empty downloads folder keeps a shared folder with an empty path from being
    // marked automatic.
    const bool automatic = !downloads.empty() && cleanLower(f.Path) == downloads;
    out.folder_summaries.push_back({.folder = std::move(f), .automatic = automatic});
  }
  out.sessions = std::move(s.Uploads.Sessions);
  out.folders = std::move(s.Folders);
  // The lists are carried apart, and the files are no part of the status.
  s.Uploads.Sessions.clear();
  s.Folders.clear();
  s.FolderSummaries.clear();
  s.Items.clear();
  out.summary = std::move(s);
  return out;
}

sharing::File guiSharedFile(sharing::File f) {
  // A field needs both a name and a value that are more than white space; the ones kept stay in
  // order and untrimmed.
  std::erase_if(f.Metadata, [](const sharing::MetadataField& m) {
    return TrimSpace(m.Name).empty() || TrimSpace(m.Value).empty();
  });
  return f;
}

GUISharedFolderPage guiSharedFolderPage(sharing::FolderPage page) {
  // Each file is moved out and assigned back to its own place, so the page keeps its order and
  // length.
  for (auto& f : page.Items) f = guiSharedFile(std::move(f));
  return page;
}

}  // namespace marlix::app
