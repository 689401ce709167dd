// The page's settings operations, shared folders and peer actions.
#include <fmt/format.h>

#include "app/data_root.h"
#include "app/desktop_app.h"
#include "app/detail/settings_rules.h"
#include "base/project_root.h"
#include "base/text.h"

namespace marlix::app {
namespace fs = std::filesystem;
using detail::inRange;
using detail::trimLower;
namespace {

const core::SettingRule& settingRule(std::string_view key) { return core::SettingFor(key); }

constexpr std::string_view kDiagnosticsView = "network-diagnostics";
constexpr std::string_view kNetworkView = "network";
constexpr std::string_view kPickerTitle = "Choose folder to share";

// The cleaned absolute form of a folder as the settings keep it; "" for a blank path.
std::string cleanFolder(std::string_view path) {
  auto kept = NormalizeSharedFolders({std::string(path)});
  return kept.empty() ? std::string() : kept.front();
}

// The rules of a folder to share, whether the window's picker chose it or the user typed its
// path: what a picker answers, an absolute path of an existing folder, kept in the settings'
// clean form. "" for a blank path (a cancelled picker). A relative path (or "~") would be
// read against the program's working folder, which the user never chose, and a NUL would
// cut the path the system checks short of the one kept: both are refused.
Result<std::string> checkedSharedFolder(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return std::string();
  if (trimmed.find('\0') != std::string_view::npos)
    return Fail("folder path must not contain a NUL character");
  if (!fs::path(trimmed).is_absolute())
    return Fail(fmt::format("folder path must be absolute: {}", Quote(trimmed)));
  const std::string folder = cleanFolder(trimmed);
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) return Fail(fmt::format("no such folder: {}", Quote(folder)));
  if (!fs::is_directory(st)) return Fail(fmt::format("not a folder: {}", Quote(folder)));
  return folder;
}

}  // namespace

Result<GUISettings> DesktopApp::changeSettings(
    Apply order, const std::function<void(GUISettings&)>& edit,
    const std::function<Result<>(const GUISettings&)>& live) {
  std::lock_guard setters(setters_mu_);
  const GUISettings old = Settings();
  GUISettings next = old;
  edit(next);
  switch (order) {
    case Apply::kFileOnly:
      if (auto saved = SaveGUISettings(settings_path_, next); !saved) return Fail(saved.error());
      break;
    case Apply::kSaveFirst:
      if (auto saved = SaveGUISettings(settings_path_, next); !saved) return Fail(saved.error());
      if (live) {
        if (auto applied = live(next); !applied) return Fail(applied.error());
      }
      break;
    case Apply::kLiveFirst:
      if (auto applied = live(next); !applied) return Fail(applied.error());
      if (auto saved = SaveGUISettings(settings_path_, next); !saved) {
        if (auto undone = live(old); !undone)
          logger_.Warn("undo of a live setting failed", {{"error", undone.error()}});
        return Fail(saved.error());
      }
      break;
  }
  std::unique_lock lock(mu_);
  settings_ = next;
  return next;
}

Result<GUISettings> DesktopApp::SetSearchBatchSize(std::int64_t n) {
  if (auto ok = settingRule("search_batch_size").Check(n); !ok) return Fail(ok.error());
  return changeSettings(Apply::kFileOnly, [n](GUISettings& s) { s.search_batch_size = n; });
}

Result<GUISettings> DesktopApp::SetSearchMonitorEnabled(bool on) {
  return changeSettings(
      Apply::kSaveFirst, [on](GUISettings& s) { s.search_monitor_enabled = on; },
      [this](const GUISettings& s) -> Result<> {
        core_->SetSearchMonitorEnabled(s.search_monitor_enabled && s.expert_mode);
        return {};
      });
}

Result<GUISettings> DesktopApp::SetExpertMode(bool on) {
  auto stored = changeSettings(
      Apply::kSaveFirst, [on](GUISettings& s) { s.expert_mode = on; },
      [this](const GUISettings& s) -> Result<> {
        core_->SetSearchMonitorEnabled(s.search_monitor_enabled && s.expert_mode);
        return {};
      });
  if (stored && !on) {
    std::unique_lock lock(mu_);
    if (active_view_ == kDiagnosticsView) active_view_ = kNetworkView;
  }
  return stored;
}

Result<GUISettings> DesktopApp::SetDownloadCompleteSoundEnabled(bool on) {
  return changeSettings(Apply::kFileOnly,
                        [on](GUISettings& s) { s.download_complete_sound_enabled = on; });
}

Result<GUISettings> DesktopApp::SetAppearanceTheme(std::string_view theme) {
  if (auto ok = settingRule("appearance_theme").Check(theme); !ok) return Fail(ok.error());
  std::string t = trimLower(theme);
  return changeSettings(Apply::kFileOnly, [&t](GUISettings& s) { s.appearance_theme = t; });
}

Result<GUISettings> DesktopApp::SetTableColumnWidths(
    std::string_view table, const std::map<std::string, std::int64_t>& widths) {
  const auto& known = KnownTableColumns();
  auto columns = known.find(table);
  if (columns == known.end()) return Fail("unknown table layout");
  for (const auto& [column, width] : widths) {
    if (std::find(columns->second.begin(), columns->second.end(), column) == columns->second.end())
      return Fail(fmt::format("unknown column {} for table {}", Quote(column), Quote(table)));
    if (!inRange(width, 48, 1000))
      return Fail(fmt::format("column width for {} must be between 48 and 1000 pixels", column));
  }
  return changeSettings(Apply::kFileOnly, [&](GUISettings& s) {
    if (widths.empty()) {
      s.table_column_widths.erase(std::string(table));
    } else {
      s.table_column_widths[std::string(table)] = widths;
    }
  });
}

Result<GUISettings> DesktopApp::ResetTableColumnWidths() {
  return changeSettings(Apply::kFileOnly, [](GUISettings& s) { s.table_column_widths.clear(); });
}

Result<GUISettings> DesktopApp::SetTransferLimits(std::int64_t max_downloads,
                                                  std::int64_t max_uploads) {
  if (auto ok = settingRule("max_concurrent_downloads").Check(max_downloads); !ok)
    return Fail(ok.error());
  if (auto ok = settingRule("max_concurrent_uploads").Check(max_uploads); !ok)
    return Fail(ok.error());
  return changeSettings(
      Apply::kLiveFirst,
      [&](GUISettings& s) {
        s.max_concurrent_downloads = max_downloads;
        s.max_concurrent_uploads = max_uploads;
      },
      [this](const GUISettings& s) {
        return core_->SetTransferLimits(s.max_concurrent_downloads, s.max_concurrent_uploads);
      });
}

Result<GUISettings> DesktopApp::SetBandwidthLimits(std::int64_t download_kib,
                                                   std::int64_t upload_kib) {
  if (auto ok = settingRule("download_speed_limit_kib").Check(download_kib); !ok)
    return Fail(ok.error());
  if (auto ok = settingRule("upload_speed_limit_kib").Check(upload_kib); !ok)
    return Fail(ok.error());
  return changeSettings(
      Apply::kLiveFirst,
      [&](GUISettings& s) {
        s.download_speed_limit_kib = download_kib;
        s.upload_speed_limit_kib = upload_kib;
      },
      [this](const GUISettings& s) {
        return core_->SetBandwidthLimits(s.download_speed_limit_kib, s.upload_speed_limit_kib);
      });
}

Result<GUISettings> DesktopApp::SetNetworkRoleSettings(std::string_view mode,
                                                       std::int64_t listen_port, bool upnp,
                                                       std::string_view network_mode) {
  if (auto ok = settingRule("peer_mode").Check(mode); !ok) return Fail(ok.error());
  if (auto ok = settingRule("listen_port").Check(listen_port); !ok) return Fail(ok.error());
  if (auto ok = settingRule("network_mode").Check(network_mode); !ok) return Fail(ok.error());
  const std::string m = trimLower(mode);
  const std::string nm = trimLower(network_mode);

  std::lock_guard setters(setters_mu_);
  const GUISettings old = Settings();
  GUISettings next = old;
  next.peer_mode = m;
  next.listen_port = listen_port;
  next.upnp_enabled = upnp;
  next.network_mode = nm;
  if (auto saved = SaveGUISettings(settings_path_, next); !saved) return Fail(saved.error());
  // Only the role changes live; the port, UPnP and the network mode wait for the next start.
  if (auto role = core_->SetNetworkRoleMode(m, next.peer_target, next.ultrapeer_target); !role) {
    if (auto restored = SaveGUISettings(settings_path_, old); !restored)
      return Fail(
          Error(fmt::format("apply live network role policy: {}; restore previous "
                            "settings: {}",
                            role.error().message(), restored.error().message())));
    return Fail("apply live network role policy", role.error());
  }
  std::unique_lock lock(mu_);
  settings_ = next;
  return next;
}

Result<GUISettings> DesktopApp::SetHiddenExtensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> list = NormalizeHiddenExtensions(extensions);
  return changeSettings(Apply::kFileOnly,
                        [&list](GUISettings& s) { s.hidden_extensions = std::move(list); });
}

Result<GUISettings> DesktopApp::ResetHiddenExtensions() {
  return SetHiddenExtensions(GUISettings{}.hidden_extensions);
}

Result<GUISettings> DesktopApp::ChooseSharedFolder() {
  std::optional<shell::ShellContext> shell;
  {
    std::shared_lock lock(mu_);
    shell = shell_;
  }
  if (!shell) return Fail("GUI directory picker is unavailable");
  // No lock is held while the user picks.
  auto picked = shell->desktop->ChooseFolder(kPickerTitle);
  if (!picked) return Fail(picked.error());
  return shareFolder(*picked);
}

Result<GUISettings> DesktopApp::AddSharedFolder(std::string_view path) {
  if (TrimSpace(path).empty()) return Fail("folder path is empty");
  return shareFolder(path);
}

Result<GUISettings> DesktopApp::shareFolder(std::string_view given) {
  auto checked = checkedSharedFolder(given);
  if (!checked) return Fail(checked.error());
  const std::string folder = std::move(*checked);
  if (folder.empty()) return Settings();
  auto shared_folders = [this](const GUISettings& s) {
    return core_->SetSharedFolders(s.shared_folders);
  };
  return changeSettings(
      Apply::kLiveFirst,
      [&folder](GUISettings& s) {
        std::vector<std::string> list = s.shared_folders;
        list.push_back(folder);
        s.shared_folders = NormalizeSharedFolders(list);
      },
      shared_folders);
}

Result<GUISettings> DesktopApp::RemoveSharedFolder(std::string_view path) {
  const std::string target = cleanFolder(path);
  // Folder names are case-sensitive here: only the downloads folder itself is refused.
  if (!target.empty() && target == cleanFolder(downloads_dir_.string()))
    return Fail("the Downloads folder is shared automatically and cannot be removed");
  return changeSettings(
      Apply::kLiveFirst,
      [&target](GUISettings& s) {
        std::vector<std::string> kept;
        for (const auto& f : s.shared_folders)
          if (cleanFolder(f) != target) kept.push_back(f);
        s.shared_folders = NormalizeSharedFolders(kept);
      },
      [this](const GUISettings& s) { return core_->SetSharedFolders(s.shared_folders); });
}

Result<> DesktopApp::SetPeerTarget(std::int64_t n) {
  const bool ultrapeer = core_->IsUltrapeer();
  if (auto ok = settingRule(ultrapeer ? "ultrapeer_target" : "peer_target").Check(n); !ok)
    return ok;

  std::lock_guard setters(setters_mu_);
  const std::int64_t previous = core_->PeerTarget();
  const GUISettings old = Settings();
  GUISettings next = old;
  (ultrapeer ? next.ultrapeer_target : next.peer_target) = n;
  if (auto set = core_->SetPeerTarget(n); !set) return set;
  auto undoTarget = [&] {
    if (auto undone = core_->SetPeerTarget(previous); !undone)
      logger_.Warn("undo of the peer target failed", {{"error", undone.error()}});
  };
  if (next.peer_mode == "auto") {
    if (auto targets = core_->SetAutoRoleTargets(next.peer_target, next.ultrapeer_target);
        !targets) {
      undoTarget();
      return targets;
    }
  }
  if (auto saved = SaveGUISettings(settings_path_, next); !saved) {
    undoTarget();
    if (old.peer_mode == "auto") {
      if (auto undone = core_->SetAutoRoleTargets(old.peer_target, old.ultrapeer_target); !undone)
        logger_.Warn("undo of the automatic role targets failed", {{"error", undone.error()}});
    }
    return saved;
  }
  std::unique_lock lock(mu_);
  settings_ = next;
  return {};
}

Result<std::string> DesktopApp::SetDownloadPriority(std::string_view content_id,
                                                    std::string_view priority) {
  return core_->SetDownloadPriority(content_id, priority);
}

Result<std::string> DesktopApp::SetUploadPriority(std::string_view sha1, std::int64_t size,
                                                  std::string_view priority) {
  return core_->SetUploadPriority(sha1, size, priority);
}

Result<> DesktopApp::RescanSharedFiles() { return core_->RescanSharedFiles(); }

Result<SharedIdentity> DesktopApp::SetMarlixNickname(std::string_view nickname) {
  return core_->SetMarlixNickname(nickname);
}

Result<std::string> DesktopApp::AddManualUltrapeer(std::string_view endpoint) {
  const std::string_view trimmed = TrimSpace(endpoint);
  if (trimmed.empty()) return Fail("ultrapeer endpoint is empty");
  return core_->AddManualUltrapeer(trimmed);
}

Result<> DesktopApp::DisconnectPeer(std::string_view role, std::string_view address) {
  return core_->DisconnectPeer(role, address);
}

}  // namespace marlix::app
