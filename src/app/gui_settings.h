// The user's choices that outlive the process (role and connection targets, listen port,
// network mode, shared folders, transfer limits, hidden file extensions, table column widths,
// theme, expert options): gui-settings.json in the data folder.
//
// The file has grown through 14 versions. A file of an older version is read field by
// field, each field only from the version that introduced it, and is written as version 14
// at the next save. A missing key, or a value out of its range, keeps that field's default;
// a file that cannot be read as settings at all is moved aside (and logged) and the defaults
// serve.
//
// Thread-safety: the functions keep no state; callers serialise writers of one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "core/settings_table.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::app {

inline constexpr std::string_view kSettingsFileName = "gui-settings.json";
inline constexpr std::int64_t kSettingsVersion = 14;

// table key -> column key -> width in pixels.
using ColumnWidths = std::map<std::string, std::map<std::string, std::int64_t>>;

// The record of the file; the JSON keys are the field names, written in this order.
struct GUISettings {
  std::int64_t version = kSettingsVersion;
  // The defaults and ranges of the ranged fields are the settings table's rows of the same key
  // (core/settings_table.h).
  std::int64_t peer_target = core::SettingFor("peer_target").default_value;  // leaf
  std::int64_t ultrapeer_target = core::SettingFor("ultrapeer_target").default_value;
  std::vector<std::string> hidden_extensions = {".torrent", ".exe"};
  std::int64_t search_batch_size = core::SettingFor("search_batch_size").default_value;
  std::string peer_mode{core::SettingFor("peer_mode").default_choice};
  std::int64_t listen_port = core::SettingFor("listen_port").default_value;
  bool upnp_enabled = false;
  std::string network_mode{core::SettingFor("network_mode").default_choice};
  std::vector<std::string> shared_folders;  // absolute; the downloads folder is not listed
  std::int64_t max_concurrent_downloads =
      core::SettingFor("max_concurrent_downloads").default_value;
  std::int64_t max_concurrent_uploads = core::SettingFor("max_concurrent_uploads").default_value;
  std::int64_t download_speed_limit_kib =
      core::SettingFor("download_speed_limit_kib").default_value;
  std::int64_t upload_speed_limit_kib = core::SettingFor("upload_speed_limit_kib").default_value;
  ColumnWidths table_column_widths;  // left out of the file when empty
  std::string appearance_theme{core::SettingFor("appearance_theme").default_choice};
  bool search_monitor_enabled = false;
  bool expert_mode = false;
  bool download_complete_sound_enabled = true;

  friend bool operator==(const GUISettings&, const GUISettings&) = default;
};

// The values a fresh install runs on until its first save (no file at start).
inline constexpr std::int64_t kFreshPeerTarget = 8;
inline constexpr std::int64_t kFreshListenPort = 55555;
inline constexpr std::string_view kFreshNetworkMode = "dual";

// The resizable tables of the page and their columns, the vocabulary of column widths.
const std::map<std::string, std::vector<std::string>, std::less<>>& KnownTableColumns();

// Reads the settings. A missing file gives the defaults. Any other read failure: "read GUI
// settings: <cause>". A record with keys left out (written by hand) takes the defaults for
// those keys: without "version" it is read as the current version. Text that is not a
// settings record (not a JSON object, a key of the wrong type, a version outside 1..14, a
// peer target outside 1..8, over 16 MiB) is moved to "<path>.corrupt-<Unix ns of clock>"
// with a WARN record on `logger` naming the copy (a failed move is logged too) and the
// defaults are returned. The result has version 14.
Result<GUISettings> LoadGUISettings(const std::filesystem::path& path, const Logger& logger = {},
                                    const Clock& clock = SystemClock());

// Checks `settings` (the first violated rule's message, the settings table's text: "listen
// port must be between 1024 and 65535", ...), normalises its own copy (version 14, lists
// normalised, modes and theme trimmed and lower-cased, widths filtered) and replaces the file with
// it atomically: the old file stays in place until the new one is complete. Errors: the rule's
// message, "create GUI settings directory: <cause>", "create temporary GUI settings: <cause>",
// "write GUI settings: <cause>", "sync GUI settings: <cause>", "close GUI settings: <cause>",
// "publish GUI settings: <cause>".
Result<> SaveGUISettings(const std::filesystem::path& path, GUISettings settings);

// The file's bytes for an already normalised record: two-space indentation, map keys in
// ascending order, a final line feed.
std::string EncodeGUISettings(const GUISettings& settings);

// The node's identity as the page shows it; empty in the answers of settings operations.
struct SharedIdentity {
  std::string node_id;
  std::string short_id;
  std::string nickname;

  friend bool operator==(const SharedIdentity&, const SharedIdentity&) = default;
};

// The settings as the page sees them (one JSON object, the page's key order): the two lists
// null when empty, the widths left out when empty, "identity" as given.
void WriteSettingsStatus(JsonWriter& w, const GUISettings& settings,
                         const SharedIdentity& identity = {});

// Each entry trimmed and lower-cased, "." put in front; entries longer than 20 bytes, with a
// character after the dot other than a-z, 0-9, "-" and "_", or "." alone are dropped, as are
// repeats; the rest sorted.
std::vector<std::string> NormalizeHiddenExtensions(const std::vector<std::string>& list);

// Each entry trimmed (blank ones and those holding a NUL dropped), made absolute against the
// working folder and cleaned, then trimmed and cleaned again until neither changes it;
// repeats dropped (paths compare exactly: Linux names are case-sensitive); sorted.
std::vector<std::string> NormalizeSharedFolders(const std::vector<std::string>& list);

// The widths of known tables and columns that lie in 48..1000; a table without any left is
// dropped.
ColumnWidths FilterColumnWidths(const ColumnWidths& widths);

}  // namespace marlix::app
