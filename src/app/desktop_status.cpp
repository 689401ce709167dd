// The status poll, its deltas and the network activity of the application object.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "app/desktop_app.h"
#include "app/detail/page_operations.h"
#include "app/network_activity.h"
#include "app/response_size.h"
#include "app/status.h"
#include "app/status_delta.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/text.h"
#include "core/interactive_snapshot.h"
#include "downloads/records.h"
#include "observability/gui_transport_telemetry.h"

namespace marlix::app {
namespace obs = observability;

Result<> DesktopApp::SetActiveView(std::string_view view) { return page_.SetView(view); }

// Assembles one poll's status in three steps: copy state, settings and view in one nested read,
// ask the core for a snapshot sized to that view, then convert each part. The core is called after
// the reads have ended, so a slow snapshot does not hold up a settings change. GetStatus and
// GetStatusDelta both build through here, and the result is shared as const.
std::shared_ptr<const GUIStatus> DesktopApp::buildStatus() {
  std::string state, error, view;
  Time started_at;
  GUISettings settings;
  // One moment of the three parts, taken in the lock order (app/desktop_app.h).
  lifecycle_.Read([&](const detail::CoreLifecycle::Fields& core) {
    state = core.state;
    error = core.error;
    started_at = core.started_at;
    settings_.Read([&](const GUISettings& stored) {
      settings = stored;
      view = page_.View();
    });
  });
  // The core gathers the costly lists only for the views that show them.
  core::InteractiveSnapshot snap = core_->InteractiveStatusSnapshot({
      .NetworkPeers = view == kViewNetwork,
      .UltrapeerLeaves = view == kViewNetwork,
      .InboundDiagnostics = view == kViewStats || view == kViewNetworkDiagnostics,
      .SharedDetails = view == kViewShared || view == kViewUploads,
  });
  // SharedDetails is asked for by the shared view too, so upload sessions may have come along;
  // they are removed for the views that do not show them.
  if (view != kViewUploads) snap.Sharing.Uploads.Sessions.clear();

  const Time now = clock_->Now();
  auto s = std::make_shared<GUIStatus>();
  std::vector<downloads::WantedSHA> wishes = wanted().Snapshot();
  for (auto& wish : wishes) wish = backfillWantedMetadata(std::move(wish));
  // Taken out now because snap.Network is moved from just below, while connected_seconds needs the
  // time at the end.
  const Time online_since = snap.Network.OnlineSince;
  s->downloads = guiDownloadStatus(std::move(snap.Downloads), std::move(wishes), now);
  s->network = guiNetworkStatus(now, std::move(snap.Network),
                                guiAutoRoleStatus(now, core_->AutoNetworkRoleStatus()));
  s->ultrapeer = guiUltrapeerStatus(now, std::move(snap.Ultrapeer));
  s->endpoint_estimate = guiEndpointEstimate(now, core_->NetworkEndpointEstimate());
  s->nat = std::move(snap.NAT);
  // A reference into snap.Sharing, so it must be read before that part is moved into
  // guiSharedStatus.
  const sharing::Identity& identity = snap.Sharing.Identity;
  s->settings = {.settings = std::move(settings),
                 .identity = {identity.NodeID, identity.ShortID(), identity.Nickname}};
  s->shared = guiSharedStatus(downloads_dir_.string(), std::move(snap.Sharing));

  // Must be worked out before state is moved into the record. Without a start time, or in the
  // stopped state, both durations are 0.
  const bool counting = !IsZero(started_at) && state != kCoreStopped;
  s->core = {
      .app_version = std::string(kAppVersion),
      .core_state = std::move(state),
      .core_error = std::move(error),
      .root = options_.root.string(),
      .downloads_dir = downloads_dir_.string(),
      .uptime_seconds = counting ? WholeSeconds(now - started_at) : 0,
      .connected_seconds = counting && !IsZero(online_since) ? WholeSeconds(now - online_since) : 0,
      .catalog_entries = snap.CatalogEntries,
      .search_busy = searches_.Running() > 0};
  return s;
}

// Fills in a missing name or size from content the core knows under the same SHA-1. With a known
// size, records of other sizes are skipped; with none, the records must agree: 700 and 700 fill it
// in, 700 and 900 leave the wish as it is. Of the usable records the first with a name wins, else
// the first.
downloads::WantedSHA DesktopApp::backfillWantedMetadata(downloads::WantedSHA wish) {
  if (!core_) return wish;
  if (!TrimSpace(wish.Name).empty() && wish.Size >= 1) return wish;
  auto known = core_->KnownContentBySHA1(wish.SHA1);
  if (!known || known->empty()) return wish;
  const core::InteractiveSearchResult* chosen = nullptr;
  for (const auto& r : *known) {
    if (wish.Size >= 1) {
      if (r.Size != wish.Size) continue;
    } else if (chosen && r.Size != chosen->Size) {
      return wish;  // more than one size: nothing can be said
    }
    if (!chosen || (TrimSpace(chosen->Name).empty() && !TrimSpace(r.Name).empty())) chosen = &r;
  }
  if (!chosen) return wish;
  auto filled = wanted().BackfillMetadata(wish.SHA1, chosen->Name, chosen->Size);
  // An empty record: the wish went meanwhile.
  if (filled && (filled->Changed || !filled->Wanted.SHA1.empty())) return std::move(filled->Wanted);
  return wish;
}

std::shared_ptr<const GUIStatus> DesktopApp::GetStatus() {
  transport_telemetry_->RecordCall(obs::kRouteGetStatus, 0);
  auto status = buildStatus();
  if (transport_telemetry_->Enabled())
    transport_telemetry_->RecordResponse(obs::kRouteGetStatus,
                                         estimateGUIStatusResponseBytes(*status));
  return status;
}

// Each call takes the next revision, whoever asks. If two callers both hold revision 7, the first
// gets the changes as revision 8 and the second, now behind, gets the full status as 9.
GUIStatusDelta DesktopApp::GetStatusDelta(std::uint64_t since) {
  transport_telemetry_->RecordCall(obs::kRouteGetStatus, 0);
  std::shared_ptr<const GUIStatus> status = buildStatus();
  // Building stays outside the lock. Comparing with the cached status and replacing it must happen
  // under one hold, so that no other poll comes between.
  MutexLock lock(status_mu_);
  GUIStatusDelta delta;
  if (!status_cache_) {
    status_revision_ = 1;
    delta = fullGUIStatusDelta(1, status);
  } else {
    const std::uint64_t last = status_revision_;
    status_revision_ = last + 1;
    delta = since == last ? incrementalGUIStatusDelta(last + 1, *status_cache_, status)
                          : fullGUIStatusDelta(last + 1, status);
  }
  status_cache_ = std::move(status);
  if (transport_telemetry_->Enabled())
    transport_telemetry_->RecordResponse(obs::kRouteGetStatus,
                                         estimateGUIStatusDeltaResponseBytes(delta));
  return delta;
}

GUINetworkActivity DesktopApp::GetNetworkActivity() {
  transport_telemetry_->RecordCall(obs::kRouteGetNetworkActivity, 0);
  GUINetworkActivity a;
  a.stats = core_->ObservabilityStats();
  a.guess = core_->GUESSStats();
  bool monitor_shown = false;
  // The view is read inside the settings read, so the three conditions are judged together. If the
  // snapshot fails, searches keeps its default and the other figures are still answered.
  settings_.Read([&](const GUISettings& s) {
    monitor_shown =
        s.expert_mode && s.search_monitor_enabled && page_.View() == kViewNetworkDiagnostics;
  });
  if (monitor_shown) {
    if (auto searches = core_->SearchMonitorSnapshot()) a.searches = std::move(*searches);
  }
  a.census = core_->NetworkCensusSnapshot();
  if (transport_telemetry_->Enabled())
    transport_telemetry_->RecordResponse(obs::kRouteGetNetworkActivity,
                                         estimateGUINetworkActivityResponseBytes(a));
  return a;
}

void DesktopApp::ClearSearchMonitor() { core_->ClearSearchMonitor(); }

// Tens of kilobytes reached by doubling cost a copy at every step, and freeing the chain gave
// the heap's top back to the kernel for the next poll to fault it in again. The room left over
// the last answer takes the page server's envelope and an answer grown a little since.
Result<shell::JsonText> DesktopApp::writeStatusDelta(const GUIStatusDelta& delta) {
  // Full and incremental answers have separate hints because their sizes differ. A last answer of
  // 40000 bytes reserves 40000 + 5000 + 64 = 45064. Relaxed order is enough: no other data depends
  // on the hint, and a stale one affects just the room reserved.
  std::atomic<std::size_t>& hint = status_answer_bytes_[delta.full ? 1 : 0];
  JsonWriter w;
  if (const std::size_t last = hint.load(std::memory_order_relaxed); last > 0)
    w.Reserve(last + last / 8 + 64);
  WriteGUIStatusDelta(w, delta);
  hint.store(w.str().size(), std::memory_order_relaxed);
  return shell::JsonText::From(w);
}

// The operations capture this, so the list must not be used after the application object is gone.
void DesktopApp::appendStatusOperations(std::vector<shell::Operation>& ops) {
  using namespace detail;
  ops.push_back(
      one("SetActiveView", kText, [this](const std::string& v) { return SetActiveView(v); }));
  ops.push_back(
      {"GetStatus", 0, [this](const Args&) { return written(*GetStatus(), WriteGUIStatus); }});
  ops.push_back(one("GetStatusDelta", kUint, [this](std::uint64_t since) {
    return writeStatusDelta(GetStatusDelta(since));
  }));
  ops.push_back({"GetNetworkActivity", 0, [this](const Args&) {
                   return written(GetNetworkActivity(), WriteGUINetworkActivity);
                 }});
  ops.push_back(none("ClearSearchMonitor", [this]() -> Result<> {
    ClearSearchMonitor();
    return {};
  }));
}

}  // namespace marlix::app
