// The page's settings operations, shared folders and peer actions.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/data_root.h"
#include "app/desktop_app.h"
#include "app/detail/page_operations.h"
#include "app/detail/settings_rules.h"
#include "app/response_size.h"
#include "app/status.h"
#include "base/json_writer.h"
#include "base/project_root.h"
#include "base/text.h"
#include "core/settings_table.h"
#include "observability/gui_transport_telemetry.h"
#include "sharing/identity.h"

namespace marlix::app {
namespace fs = std::filesystem;
namespace obs = observability;
using detail::inRange;
using detail::trimLower;
using Order = detail::SettingsStore::Order;
using Save = detail::SettingsStore::Save;
namespace {

const core::SettingRule& settingRule(std::string_view key) { return core::SettingFor(key); }

constexpr std::string_view kPickerTitle = "Choose folder to share";

// The cleaned absolute form of a folder as the settings keep it; "" for a blank path.
std::string cleanFolder(std::string_view path) {
  // Uses the settings' own list normalization on a list of one, so the result can be compared with
  // stored folders as plain text. A blank path yields an empty list.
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
  // The cleaned path is the one checked below, because it is the one that gets stored.
  const std::string folder = cleanFolder(trimmed);
  std::error_code ec;
  // The form with an error code does not throw, and it follows symbolic links, so a link to a
  // folder is accepted. Whatever makes the lookup fail, a denied permission included, is answered
  // with "no such folder".
  const fs::file_status st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) return Fail(fmt::format("no such folder: {}", Quote(folder)));
  if (!fs::is_directory(st)) return Fail(fmt::format("not a folder: {}", Quote(folder)));
  return folder;
}

// Column widths as the page sends them: an object of integers (null: none).
Result<std::map<std::string, std::int64_t>> columnWidths(const shell::Args& args, std::size_t i) {
  // `i` counts from 0 and the messages from 1, so a bad value at index 1 is reported as "argument
  // 2".
  const nlohmann::json& v = args[i];
  std::map<std::string, std::int64_t> out;
  // Null gives an empty map, which `SetTableColumnWidths` takes as a request to drop the table's
  // stored widths.
  if (v.is_null()) return out;
  if (!v.is_object())
    return Fail(fmt::format("argument {}: want an object, got {}", i + 1, v.type_name()));
  for (const auto& [column, width] : v.items()) {
    // A number written with a fraction is refused even when it is whole: 120 passes, 120.0 does
    // not.
    if (!width.is_number_integer())
      return Fail(fmt::format("argument {}: width of {} must be an integer", i + 1, column));
    // An unsigned number too large for the signed type turns negative here, and the range check in
    // `SetTableColumnWidths` then refuses it.
    out[column] = width.get<std::int64_t>();
  }
  return out;
}

}  // namespace

// The value is checked before the store is touched, so a refused one changes nothing. With
// `kFileOnly` there is no step for the running core, here and in the other setters that use it.
Result<GUISettings> DesktopApp::SetSearchBatchSize(std::int64_t n) {
  if (auto ok = settingRule("search_batch_size").Check(n); !ok) return Fail(ok.error());
  return settings_.Update(Order::kFileOnly, [n](GUISettings& s) { s.search_batch_size = n; });
}

Result<GUISettings> DesktopApp::SetSearchMonitorEnabled(bool on) {
  return settings_.Update(
      Order::kSaveFirst, [on](GUISettings& s) { s.search_monitor_enabled = on; },
      [this](const GUISettings& s) -> Result<> {
        // The core watches searches only when both flags are set. Turning the monitor on outside
        // expert mode stores the wish but leaves the core's monitor off until expert mode comes
        // on.
        core_->SetSearchMonitorEnabled(s.search_monitor_enabled && s.expert_mode);
        return {};
      });
}

Result<GUISettings> DesktopApp::SetExpertMode(bool on) {
  auto stored = settings_.Update(
      Order::kSaveFirst, [on](GUISettings& s) { s.expert_mode = on; },
      [this](const GUISettings& s) -> Result<> {
        // The same condition as in `SetSearchMonitorEnabled`; the two must stay alike. Leaving
        // expert mode stops the monitor without clearing its own flag, so entering it again brings
        // the monitor back.
        core_->SetSearchMonitorEnabled(s.search_monitor_enabled && s.expert_mode);
        return {};
      });
  // The page leaves diagnostics only once the change is stored. If the update fails, expert mode
  // is still on and the view stays.
  if (stored && !on) page_.LeaveDiagnostics();
  return stored;
}

Result<GUISettings> DesktopApp::SetDownloadCompleteSoundEnabled(bool on) {
  return settings_.Update(Order::kFileOnly,
                          [on](GUISettings& s) { s.download_complete_sound_enabled = on; });
}

Result<GUISettings> DesktopApp::SetAppearanceTheme(std::string_view theme) {
  if (auto ok = settingRule("appearance_theme").Check(theme); !ok) return Fail(ok.error());
  // The rule above judges the text as given, while the settings keep the trimmed lower-case form.
  std::string t = trimLower(theme);
  return settings_.Update(Order::kFileOnly, [&t](GUISettings& s) { s.appearance_theme = t; });
}

Result<GUISettings> DesktopApp::SetTableColumnWidths(
    std::string_view table, const std::map<std::string, std::int64_t>& widths) {
  const auto& known = KnownTableColumns();
  auto columns = known.find(table);
  if (columns == known.end()) return Fail("unknown table layout");
  // Every column is checked before anything is stored, so one unknown name or bad width refuses
  // the whole map.
  for (const auto& [column, width] : widths) {
    if (std::find(columns->second.begin(), columns->second.end(), column) == columns->second.end())
      return Fail(fmt::format("unknown column {} for table {}", Quote(column), Quote(table)));
    if (!inRange(width, 48, 1000))
      return Fail(fmt::format("column width for {} must be between 48 and 1000 pixels", column));
  }
  return settings_.Update(Order::kFileOnly, [&](GUISettings& s) {
    // The map replaces the table's entry and is not merged into it. If name 100 and size 80 are
    // stored and only name 200 is sent, size loses its width. An empty map removes the entry
    // altogether.
    if (widths.empty()) {
      s.table_column_widths.erase(std::string(table));
    } else {
      s.table_column_widths[std::string(table)] = widths;
    }
  });
}

Result<GUISettings> DesktopApp::ResetTableColumnWidths() {
  return settings_.Update(Order::kFileOnly, [](GUISettings& s) { s.table_column_widths.clear(); });
}

// Both limits pass their rules before either is applied, so a bad second value cannot leave the
// first one changed.
Result<GUISettings> DesktopApp::SetTransferLimits(std::int64_t max_downloads,
                                                  std::int64_t max_uploads) {
  if (auto ok = settingRule("max_concurrent_downloads").Check(max_downloads); !ok)
    return Fail(ok.error());
  if (auto ok = settingRule("max_concurrent_uploads").Check(max_uploads); !ok)
    return Fail(ok.error());
  return settings_.Update(
      Order::kLiveFirst,
      [&](GUISettings& s) {
        s.max_concurrent_downloads = max_downloads;
        s.max_concurrent_uploads = max_uploads;
      },
      [this](const GUISettings& s) {
        // The core takes plain ints. The rules checked above bound the new values, so a rule
        // widened past the int range would make these casts unsafe.
        return core_->SetTransferLimits(static_cast<int>(s.max_concurrent_downloads),
                                        static_cast<int>(s.max_concurrent_uploads));
      });
}

Result<GUISettings> DesktopApp::SetBandwidthLimits(std::int64_t download_kib,
                                                   std::int64_t upload_kib) {
  if (auto ok = settingRule("download_speed_limit_kib").Check(download_kib); !ok)
    return Fail(ok.error());
  if (auto ok = settingRule("upload_speed_limit_kib").Check(upload_kib); !ok)
    return Fail(ok.error());
  return settings_.Update(
      Order::kLiveFirst,
      [&](GUISettings& s) {
        s.download_speed_limit_kib = download_kib;
        s.upload_speed_limit_kib = upload_kib;
      },
      [this](const GUISettings& s) {
        // Both limits go to the core in KiB, in full width and without conversion.
        return core_->SetBandwidthLimits(s.download_speed_limit_kib, s.upload_speed_limit_kib);
      });
}

// Writes its own sequence with `Change`: save the new settings, switch the live role, and put the
// old settings back if the switch fails.
Result<GUISettings> DesktopApp::SetNetworkRoleSettings(std::string_view mode,
                                                       std::int64_t listen_port, bool upnp,
                                                       std::string_view network_mode) {
  if (auto ok = settingRule("peer_mode").Check(mode); !ok) return Fail(ok.error());
  if (auto ok = settingRule("listen_port").Check(listen_port); !ok) return Fail(ok.error());
  if (auto ok = settingRule("network_mode").Check(network_mode); !ok) return Fail(ok.error());
  // The rules have seen the texts as given; from here on only the trimmed lower-case forms are
  // used, both in the settings and for the core.
  const std::string m = trimLower(mode);
  const std::string nm = trimLower(network_mode);

  return settings_.Change(
      [&](const GUISettings& old, GUISettings& next, const Save& save) -> Result<> {
        next.peer_mode = m;
        next.listen_port = listen_port;
        next.upnp_enabled = upnp;
        next.network_mode = nm;
        // Saving comes first, so when it fails the running core has not been touched and there is
        // nothing to undo.
        if (auto saved = save(next); !saved) return saved;
        // Only the role changes live; the port, UPnP and the network mode wait for the next start.
        if (auto role = core_->SetNetworkRoleMode(m, static_cast<int>(next.peer_target),
                                                  static_cast<int>(next.ultrapeer_target));
            !role) {
          // The core refused the role, so the previous settings are written back. If that fails as
          // well, the error carries both messages, because the file may then hold a role that the
          // core does not run.
          if (auto restored = save(old); !restored)
            return Fail(
                Error(fmt::format("apply live network role policy: {}; restore previous "
                                  "settings: {}",
                                  role.error().message(), restored.error().message())));
          // The caller gets a failure even when the old settings were restored, since the
          // requested change did not happen.
          return Fail("apply live network role policy", role.error());
        }
        return {};
      });
}

Result<GUISettings> DesktopApp::SetHiddenExtensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> list = NormalizeHiddenExtensions(extensions);
  // The list is moved out inside the change, so the change may run only once: a second run would
  // no longer find the extensions in it.
  return settings_.Update(Order::kFileOnly,
                          [&list](GUISettings& s) { s.hidden_extensions = std::move(list); });
}

Result<GUISettings> DesktopApp::ResetHiddenExtensions() {
  // The defaults are read from a fresh `GUISettings`, so they are defined in one place, and they
  // go through the same normalization as a list from the page.
  return SetHiddenExtensions(GUISettings{}.hidden_extensions);
}

Result<GUISettings> DesktopApp::ChooseSharedFolder() {
  // A copy of the shell is taken for this call. It is empty when no window is bound, and then
  // there is nothing to show a picker on.
  const std::optional<shell::ShellContext> shell = lifecycle_.Shell();
  if (!shell) return Fail("GUI directory picker is unavailable");
  // No lock is held while the user picks.
  auto picked = shell->desktop->ChooseFolder(kPickerTitle);
  if (!picked) return Fail(picked.error());
  // A cancelled picker answers with a blank path, which `shareFolder` turns into the unchanged
  // settings and not an error.
  return shareFolder(*picked);
}

Result<GUISettings> DesktopApp::AddSharedFolder(std::string_view path) {
  // Blank text typed by the user is an error here. It has to be caught before `shareFolder`, which
  // would take it for a cancelled picker and report success.
  if (TrimSpace(path).empty()) return Fail("folder path is empty");
  return shareFolder(path);
}

// The common end of both ways to add a folder. It checks the path first, then gives the core and
// the settings the same new list.
Result<GUISettings> DesktopApp::shareFolder(std::string_view given) {
  auto checked = checkedSharedFolder(given);
  if (!checked) return Fail(checked.error());
  const std::string folder = std::move(*checked);
  if (folder.empty()) return Settings();
  auto shared_folders = [this](const GUISettings& s) {
    return core_->SetSharedFolders(s.shared_folders);
  };
  return settings_.Update(
      Order::kLiveFirst,
      [&folder](GUISettings& s) {
        // The folder is added to a copy and the whole list is normalized again, so what is stored
        // keeps the form that `RemoveSharedFolder` compares against.
        std::vector<std::string> list = s.shared_folders;
        list.push_back(folder);
        s.shared_folders = NormalizeSharedFolders(list);
      },
      shared_folders);
}

Result<GUISettings> DesktopApp::RemoveSharedFolder(std::string_view path) {
  // The path is only cleaned, not checked on disk, so a folder that has since been deleted or
  // unplugged can still be removed from the list.
  const std::string target = cleanFolder(path);
  // Folder names are case-sensitive here: only the downloads folder itself is refused.
  if (!target.empty() && target == cleanFolder(downloads_dir_.string()))
    return Fail("the Downloads folder is shared automatically and cannot be removed");
  return settings_.Update(
      Order::kLiveFirst,
      [&target](GUISettings& s) {
        // Stored entries are cleaned before the comparison too, so an entry matches even if it was
        // written differently. A path that is not in the list removes nothing and is not an error.
        std::vector<std::string> kept;
        for (const auto& f : s.shared_folders)
          if (cleanFolder(f) != target) kept.push_back(f);
        s.shared_folders = NormalizeSharedFolders(kept);
      },
      [this](const GUISettings& s) { return core_->SetSharedFolders(s.shared_folders); });
}

// Changes the target of the role the core has now. The running core goes first and the file last,
// so each later failure has to undo the live steps before it.
Result<> DesktopApp::SetPeerTarget(std::int64_t n) {
  // The role is read once, so the rule that is checked and the field that is changed belong
  // together even if the core switches roles meanwhile. For an ordinary peer, n = 5 sets
  // `peer_target` and leaves `ultrapeer_target` alone.
  const bool ultrapeer = core_->IsUltrapeer();
  if (auto ok = settingRule(ultrapeer ? "ultrapeer_target" : "peer_target").Check(n); !ok)
    return ok;

  auto stored = settings_.Change([&](const GUISettings& old, GUISettings& next,
                                     const Save& save) -> Result<> {
    // Must be read before the core takes the new target, since it is the value an undo goes back
    // to.
    const std::int64_t previous = core_->PeerTarget();
    (ultrapeer ? next.ultrapeer_target : next.peer_target) = n;
    if (auto set = core_->SetPeerTarget(static_cast<int>(n)); !set) return set;
    // The undo does its best: if it fails too, that is logged, and the caller still gets the error
    // that caused it.
    auto undoTarget = [&] {
      if (auto undone = core_->SetPeerTarget(static_cast<int>(previous)); !undone)
        logger_.Warn("undo of the peer target failed", {{"error", undone.error()}});
    };
    // In automatic mode the core also holds a target for each role, to be used when it switches,
    // so both are passed along with the current one.
    if (next.peer_mode == "auto") {
      if (auto targets = core_->SetAutoRoleTargets(static_cast<int>(next.peer_target),
                                                   static_cast<int>(next.ultrapeer_target));
          !targets) {
        undoTarget();
        return targets;
      }
    }
    // Only now is the file written. If that fails, the current target is put back, and in
    // automatic mode both role targets as well, taken from the old settings.
    if (auto saved = save(next); !saved) {
      undoTarget();
      if (old.peer_mode == "auto") {
        if (auto undone = core_->SetAutoRoleTargets(static_cast<int>(old.peer_target),
                                                    static_cast<int>(old.ultrapeer_target));
            !undone)
          logger_.Warn("undo of the automatic role targets failed", {{"error", undone.error()}});
      }
      return saved;
    }
    return {};
  });
  // Callers learn only whether it worked; the updated settings are dropped here, unlike in the
  // other setters.
  if (!stored) return Fail(stored.error());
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
  auto id = core_->SetMarlixNickname(nickname);
  if (!id) return Fail(id.error());
  // Built from the core's answer and not from the argument, so the page shows the nickname the
  // core really kept.
  return SharedIdentity{id->NodeID, id->ShortID(), id->Nickname};
}

Result<std::string> DesktopApp::AddManualUltrapeer(std::string_view endpoint) {
  const std::string_view trimmed = TrimSpace(endpoint);
  if (trimmed.empty()) return Fail("ultrapeer endpoint is empty");
  // The core receives the trimmed endpoint; whether it is well formed is left to the core to
  // decide.
  return core_->AddManualUltrapeer(trimmed);
}

Result<> DesktopApp::DisconnectPeer(std::string_view role, std::string_view address) {
  return core_->DisconnectPeer(role, address);
}

GUISharedFolderPage DesktopApp::GetSharedFolderFiles(std::string_view folder, std::int64_t offset,
                                                     std::int64_t limit) {
  // The call is recorded before any work, with the length of the folder name as its request size.
  // The two numbers are not counted.
  transport_telemetry_->RecordCall(obs::kRouteGetSharedFolderFiles, folder.size());
  // Bounded before narrowing, so a huge number cannot wrap into a small one.
  const auto narrow = [](std::int64_t n) {
    // Cast directly, 4294967301 (2^32 + 5) would become 5; clamped, it becomes 2147483647.
    // Negative numbers stay negative, so this is not a check of the page's bounds.
    return static_cast<int>(std::clamp<std::int64_t>(n, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
  };
  GUISharedFolderPage page =
      guiSharedFolderPage(core_->SharedFolderPage(folder, narrow(offset), narrow(limit)));
  // Estimating the size means going over the page, so it is skipped while telemetry is off.
  if (transport_telemetry_->Enabled())
    transport_telemetry_->RecordResponse(obs::kRouteGetSharedFolderFiles,
                                         estimateGUISharedFolderPageResponseBytes(page));
  return page;
}

// Ties the names the page calls to the methods above. The helpers take the number of arguments and
// a reader for each, so a handler sees typed values. The handlers capture `this`, so the app must
// outlive the list.
void DesktopApp::appendSettingsOperations(std::vector<shell::Operation>& ops) {
  using namespace detail;
  using Text = const std::string&;
  // The page takes every setting's label, unit, range and error text from the settings
  // table rather than keeping its own.
  ops.push_back({"GetSettingRules", 0, [](const Args&) -> Result<JsonText> {
                   JsonWriter w;
                   core::WriteSettingRules(w);
                   return JsonText::From(w);
                 }});
  ops.push_back(
      one("SetSearchBatchSize", kInt, [this](std::int64_t n) { return SetSearchBatchSize(n); }));
  ops.push_back(one("SetSearchMonitorEnabled", kBool,
                    [this](bool on) { return SetSearchMonitorEnabled(on); }));
  ops.push_back(one("SetExpertMode", kBool, [this](bool on) { return SetExpertMode(on); }));
  ops.push_back(one("SetDownloadCompleteSoundEnabled", kBool,
                    [this](bool on) { return SetDownloadCompleteSoundEnabled(on); }));
  ops.push_back(one("SetAppearanceTheme", kText, [this](Text t) { return SetAppearanceTheme(t); }));
  // `columnWidths` stands where the other entries name a ready-made reader, so a malformed object
  // is refused before the setter runs.
  ops.push_back(two("SetTableColumnWidths", kText, columnWidths,
                    [this](Text table, const std::map<std::string, std::int64_t>& w) {
                      return SetTableColumnWidths(table, w);
                    }));
  ops.push_back(none("ResetTableColumnWidths", [this] { return ResetTableColumnWidths(); }));
  ops.push_back(two("SetTransferLimits", kInt, kInt,
                    [this](std::int64_t d, std::int64_t u) { return SetTransferLimits(d, u); }));
  ops.push_back(two("SetBandwidthLimits", kInt, kInt,
                    [this](std::int64_t d, std::int64_t u) { return SetBandwidthLimits(d, u); }));
  // Its four arguments are read by hand, in the order the page sends them. The first one of the
  // wrong type ends the call with its error, before any setting is looked at.
  ops.push_back({"SetNetworkRoleSettings", 4, [this](const Args& args) -> Result<JsonText> {
                   auto mode = args.String(0);
                   if (!mode) return Fail(mode.error());
                   auto port = args.Int(1);
                   if (!port) return Fail(port.error());
                   auto upnp = args.Bool(2);
                   if (!upnp) return Fail(upnp.error());
                   auto network = args.String(3);
                   if (!network) return Fail(network.error());
                   return answer(SetNetworkRoleSettings(*mode, *port, *upnp, *network));
                 }});
  ops.push_back(one("SetHiddenExtensions", kTexts,
                    [this](const std::vector<std::string>& l) { return SetHiddenExtensions(l); }));
  ops.push_back(none("ResetHiddenExtensions", [this] { return ResetHiddenExtensions(); }));
  ops.push_back(none("ChooseSharedFolder", [this] { return ChooseSharedFolder(); }));
  ops.push_back(one("AddSharedFolder", kText, [this](Text p) { return AddSharedFolder(p); }));
  ops.push_back(one("RemoveSharedFolder", kText, [this](Text p) { return RemoveSharedFolder(p); }));
  ops.push_back(one("SetPeerTarget", kInt, [this](std::int64_t n) { return SetPeerTarget(n); }));
  // Priorities, sharing and peers.
  ops.push_back(two("SetDownloadPriority", kText, kText,
                    [this](Text id, Text p) { return SetDownloadPriority(id, p); }));
  ops.push_back(three(
      "SetUploadPriority", kText, kInt, kText,
      [this](Text sha1, std::int64_t size, Text p) { return SetUploadPriority(sha1, size, p); }));
  // The method returns a plain page and not a `Result`, so only reading the arguments can fail
  // here, and the page is written out with its own writer.
  ops.push_back({"GetSharedFolderFiles", 3, [this](const Args& args) -> Result<JsonText> {
                   auto folder = args.String(0);
                   if (!folder) return Fail(folder.error());
                   auto offset = args.Int(1);
                   if (!offset) return Fail(offset.error());
                   auto limit = args.Int(2);
                   if (!limit) return Fail(limit.error());
                   return written(GetSharedFolderFiles(*folder, *offset, *limit),
                                  WriteGUISharedFolderPage);
                 }});
  ops.push_back(none("RescanSharedFiles", [this] { return RescanSharedFiles(); }));
  ops.push_back(one("SetMarlixNickname", kText, [this](Text n) { return SetMarlixNickname(n); }));
  ops.push_back(one("AddManualUltrapeer", kText, [this](Text e) { return AddManualUltrapeer(e); }));
  ops.push_back(two("DisconnectPeer", kText, kText,
                    [this](Text role, Text address) { return DisconnectPeer(role, address); }));
}

}  // namespace marlix::app
