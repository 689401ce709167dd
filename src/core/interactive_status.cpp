// The facade's status side: the combined snapshot and the small reads and switches it
// forwards to the components. The facade adds no lock: each component locks itself.
#include "core/app.h"
#include "core/detail/app_parts.h"
#include "core/interactive_snapshot.h"

namespace marlix::core {

// A component this core was built without leaves its member at the default value, so
// CatalogEntries reads 0 both without a catalog and with an empty one.
core::InteractiveSnapshot App::InteractiveStatusSnapshot(
    const InteractiveSnapshotOptions& o) const {
  const detail::AppParts& p = *parts_;
  // The qualifier is needed: inside a member of App the plain name finds the method
  // InteractiveSnapshot before the struct.
  core::InteractiveSnapshot s;
  if (p.network) s.Network = o.NetworkPeers ? p.network->Snapshot() : p.network->Summary();
  if (p.ultrapeer) {
    // The diagnostics flag goes to both calls, so it works without the leaf rows:
    // {.InboundDiagnostics = true} alone ends in Summary(true).
    s.Ultrapeer = o.UltrapeerLeaves ? p.ultrapeer->Detail(o.InboundDiagnostics)
                                    : p.ultrapeer->Summary(o.InboundDiagnostics);
  }
  // Limit 0: the status never carries the file list, which the folder pages serve.
  if (p.sharing) s.Sharing = o.SharedDetails ? p.sharing->Snapshot(0) : p.sharing->Summary();
  if (p.downloads) s.Downloads = p.downloads->TakeSnapshot();
  if (p.catalog) s.CatalogEntries = p.catalog->Len();
  // Assigning Stats alone, rather than the whole observability snapshot, is what keeps the search
  // events out.
  if (p.observer) s.Observability.Stats = p.observer->StatsSnapshot();
  if (p.guess) s.GUESS = p.guess->Snapshot();
  if (p.nat) s.NAT = p.nat->Snapshot();
  return s;
}

core::InteractiveSnapshot App::InteractiveSnapshot() const {
  return InteractiveStatusSnapshot({.NetworkPeers = true,
                                    .UltrapeerLeaves = true,
                                    .InboundDiagnostics = true,
                                    .SharedDetails = true});
}

// Without a sharing engine the caller gets a default page, not an error, unlike the changing calls
// below.
sharing::FolderPage App::SharedFolderPage(std::string_view folder, int offset, int limit) const {
  if (!parts_->sharing) return {};
  return parts_->sharing->FolderPage(folder, offset, limit);
}

Result<> App::RescanSharedFiles() {
  if (!parts_->sharing) return Fail("sharing engine is unavailable");
  return parts_->sharing->Rescan();
}

// The given list is first combined with the configured downloads folder, so a caller cannot
// unshare that folder by leaving it out: an empty list still shares the downloads folder.
Result<> App::SetSharedFolders(std::span<const std::string> folders) {
  if (!parts_->sharing) return Fail("sharing engine is unavailable");
  const std::vector<std::string> effective =
      EffectiveSharedFolders(parts_->cfg.DownloadsDir, folders);
  return parts_->sharing->SetFolders(effective);
}

Result<sharing::Identity> App::SetMarlixNickname(std::string_view nickname) {
  if (!parts_->sharing) return Fail("sharing identity is unavailable");
  return parts_->sharing->SetNickname(nickname);
}

void App::ClearSearchMonitor() { parts_->observer->ClearSearchMonitor(); }

void App::SetSearchMonitorEnabled(bool on) { parts_->observer->SetSearchMonitorEnabled(on); }

bool App::SearchMonitorEnabled() const { return parts_->observer->SearchMonitorEnabled(); }

std::optional<std::vector<observability::SearchEvent>> App::SearchMonitorSnapshot() const {
  return parts_->observer->SearchMonitorSnapshot();
}

observability::Stats App::ObservabilityStats() const { return parts_->observer->StatsSnapshot(); }

guess::Stats App::GUESSStats() const { return parts_->guess->Snapshot(); }

// An empty list can mean that there is no protection component or that it had nothing to report.
std::vector<protection::ObservedOriginDiagnostic> App::ObservedDirectOriginIPs(
    double min_risk_percent, int limit) const {
  if (!parts_->protection) return {};
  return parts_->protection->ObservedOrigins(min_risk_percent, limit);
}

// The pointer is borrowed: the core's parts keep ownership, so the caller must not delete it or
// use it after the core is gone. It is null when the core holds no register.
quarantine::Quarantine* App::QuarantineRegister() const { return parts_->quarantine.get(); }

}  // namespace marlix::core
