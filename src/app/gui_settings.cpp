/*
 * Converts the settings record between its JSON text and memory, and keeps the file in step. A
 * load goes from bytes to a `FileRecord`, through the version and peer target checks, and then
 * field by field into a record of defaults; a save checks the rules, normalises, encodes and
 * replaces the file. The two differ in strictness: an out-of-range port costs a load that one
 * field, but makes a save fail. Both use the same rules and the same normalising functions, so a
 * saved record reads back as saved. One writer produces the file and the page's view.
 */
#include "app/gui_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>

#include "app/detail/settings_rules.h"
#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/project_root.h"
#include "base/text.h"

namespace marlix::app {
namespace fs = std::filesystem;
namespace {

// A file over this size is no settings file of ours; reading it whole would only cost memory.
constexpr std::size_t kMaxSettingsBytes = 16 << 20;

// Both ends are accepted: 48 and 1000 stay, 47 and 1001 go. A width outside is dropped, not
// clamped.
constexpr std::int64_t kMinWidth = 48;
constexpr std::int64_t kMaxWidth = 1000;
// The leading dot counts: a dot and 19 letters make 20 bytes and pass, one letter more fails.
constexpr std::size_t kMaxExtensionBytes = 20;

using detail::inRange;
using detail::trimLower;

// Load and save both find their rules here, so a value is judged by the same row when it is
// written and when it is read back.
const core::SettingRule& fileRule(std::string_view key) { return core::SettingFor(key); }

// What the file holds, each key as it stands. A missing key or a null leaves the value
// below: the current version, the default peer target and the default sound switch (what a
// hand-written file leaves out takes its default), a zero that no range accepts for the
// other numbers and texts, and an absent list unset.
struct FileRecord {
  // Starting at the current version lets a file without the key pass every `v >= n` test in
  // `fromFile`.
  std::int64_t version = kSettingsVersion;
  // A bad peer target rejects the whole file, so a zero here would send a file aside merely for
  // leaving the key out.
  std::int64_t peer_target = GUISettings{}.peer_target;
  std::int64_t ultrapeer_target = 0;
  // Optional because absent and empty differ: an absent list keeps the default extensions, while
  // [] hides nothing.
  std::optional<std::vector<std::string>> hidden_extensions;
  std::int64_t search_batch_size = 0;
  std::string peer_mode;
  std::int64_t listen_port = 0;
  bool upnp_enabled = false;
  std::string network_mode;
  std::optional<std::vector<std::string>> shared_folders;
  // Zero means unlimited for this and the three limits below. The rules accept it and it is also
  // the default, so a missing key gives the same result either way.
  std::int64_t max_concurrent_downloads = 0;
  std::int64_t max_concurrent_uploads = 0;
  std::int64_t download_speed_limit_kib = 0;
  std::int64_t upload_speed_limit_kib = 0;
  ColumnWidths table_column_widths;
  std::string appearance_theme;
  bool search_monitor_enabled = false;
  bool expert_mode = false;
  // The default is true; starting from false would turn the sound off for a version 14 file that
  // lacks the key.
  bool download_complete_sound_enabled = GUISettings{}.download_complete_sound_enabled;
};

// A list of texts; a null element reads as "".
Result<> readTextList(const nlohmann::json& obj, std::string_view key,
                      std::optional<std::vector<std::string>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(JsonWantError(key, "an array"));
  std::vector<std::string> list;
  for (const auto& v : *it) {
    if (v.is_null()) {
      // The empty text keeps the file readable; both list normalisers drop blank entries later.
      list.emplace_back();
      continue;
    }
    if (!v.is_string()) return Fail(JsonWantError(key, "an array of strings"));
    list.push_back(v.get<std::string>());
  }
  // Set only after the whole array has been read, so a bad element leaves `out` as it was. An
  // empty array still sets it, which is how [] stays distinct from a missing key.
  out = std::move(list);
  return {};
}

// Widths go into `out` as they are read, so a failure can leave some behind; `decodeFile` then
// discards the whole record. Names and ranges are not judged here but in `FilterColumnWidths`.
Result<> readWidths(const nlohmann::json& obj, std::string_view key, ColumnWidths& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(JsonWantError(key, "an object"));
  for (const auto& [table, columns] : it->items()) {
    // The row is made before the null test, so a null table gives an empty row, which the filter
    // later leaves out.
    auto& row = out[table];
    if (columns.is_null()) continue;
    if (!columns.is_object()) return Fail(JsonWantError(key, "an object of objects"));
    for (const auto& [column, width] : columns.items()) {
      // A null width leaves this zero in place, and zero lies below 48, so the filter drops that
      // column instead of the file being rejected.
      std::int64_t w = 0;
      if (auto r = ReadJsonInt(columns, column, w); !r)
        return Fail(Error::Wrap(std::string(key), r.error()));
      row[column] = w;
    }
  }
  return {};
}

Result<FileRecord> decodeFile(std::string_view text) {
  // With exceptions turned off, malformed text, the empty text included, comes back as a discarded
  // value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("not JSON");
  FileRecord f;
  if (!j.is_object()) return Fail("not an object");
  Result<> r;
  // Keeps the first error. The argument is evaluated before the call, so later keys are still read
  // after a failure, but their results no longer count.
  auto step = [&r](Result<> next) {
    if (r) r = std::move(next);
  };
  // The version plays no part in these reads: a key of the wrong type rejects the file even if its
  // version is too old for that key to be used. The order decides which error is reported when
  // several keys are wrong. Keys not asked for here are ignored.
  step(ReadJsonInt(j, "version", f.version));
  step(ReadJsonInt(j, "peer_target", f.peer_target));
  step(ReadJsonInt(j, "ultrapeer_target", f.ultrapeer_target));
  step(readTextList(j, "hidden_extensions", f.hidden_extensions));
  step(ReadJsonInt(j, "search_batch_size", f.search_batch_size));
  step(ReadJsonText(j, "peer_mode", f.peer_mode));
  step(ReadJsonInt(j, "listen_port", f.listen_port));
  step(ReadJsonBool(j, "upnp_enabled", f.upnp_enabled));
  step(ReadJsonText(j, "network_mode", f.network_mode));
  step(readTextList(j, "shared_folders", f.shared_folders));
  step(ReadJsonInt(j, "max_concurrent_downloads", f.max_concurrent_downloads));
  step(ReadJsonInt(j, "max_concurrent_uploads", f.max_concurrent_uploads));
  step(ReadJsonInt(j, "download_speed_limit_kib", f.download_speed_limit_kib));
  step(ReadJsonInt(j, "upload_speed_limit_kib", f.upload_speed_limit_kib));
  step(readWidths(j, "table_column_widths", f.table_column_widths));
  step(ReadJsonText(j, "appearance_theme", f.appearance_theme));
  step(ReadJsonBool(j, "search_monitor_enabled", f.search_monitor_enabled));
  step(ReadJsonBool(j, "expert_mode", f.expert_mode));
  step(ReadJsonBool(j, "download_complete_sound_enabled", f.download_complete_sound_enabled));
  if (!r) return Fail(r.error());
  return f;
}

// Each field from the version that introduced it on, when its value is accepted.
GUISettings fromFile(const FileRecord& f) {
  // Whatever is not taken below keeps its default. That includes `version`, which stays at the
  // current one: the file's own number is used for the tests and not copied.
  GUISettings s;
  const std::int64_t v = f.version;
  // A number or a word of the file, when the key's rule accepts it.
  auto take = [](std::string_view key, auto value, auto& field) {
    // Texts arrive as string views and take the other branch. They are stored in the normal form,
    // so " Leaf " becomes "leaf".
    if constexpr (std::is_same_v<decltype(value), std::int64_t>) {
      if (fileRule(key).Accepts(value)) field = value;
    } else {
      if (fileRule(key).Accepts(value)) field = trimLower(value);
    }
  };
  // Needs no rule here, because `LoadGUISettings` has already rejected a record whose peer target
  // is out of range.
  s.peer_target = f.peer_target;
  // A key in a file older than the version that introduced it is ignored: 36 in a version 4 file
  // leaves the default 32. A new field needs such a test with its own version.
  if (v >= 5) take("ultrapeer_target", f.ultrapeer_target, s.ultrapeer_target);
  if (v >= 2 && f.hidden_extensions)
    s.hidden_extensions = NormalizeHiddenExtensions(*f.hidden_extensions);
  if (v >= 3) take("search_batch_size", f.search_batch_size, s.search_batch_size);
  if (v >= 4) {
    take("peer_mode", std::string_view(f.peer_mode), s.peer_mode);
    take("listen_port", f.listen_port, s.listen_port);
    s.upnp_enabled = f.upnp_enabled;
  }
  if (v >= 6) take("network_mode", std::string_view(f.network_mode), s.network_mode);
  // Unlike the hidden extensions, an absent list here simply becomes an empty one, which is also
  // the default.
  if (v >= 7)
    s.shared_folders =
        NormalizeSharedFolders(f.shared_folders.value_or(std::vector<std::string>{}));
  if (v >= 8) {
    take("max_concurrent_downloads", f.max_concurrent_downloads, s.max_concurrent_downloads);
    take("max_concurrent_uploads", f.max_concurrent_uploads, s.max_concurrent_uploads);
  }
  if (v >= 9) s.table_column_widths = FilterColumnWidths(f.table_column_widths);
  if (v >= 10) take("appearance_theme", std::string_view(f.appearance_theme), s.appearance_theme);
  if (v >= 11) s.search_monitor_enabled = f.search_monitor_enabled;
  if (v >= 12) s.expert_mode = f.expert_mode;
  if (v >= 13) {
    take("download_speed_limit_kib", f.download_speed_limit_kib, s.download_speed_limit_kib);
    take("upload_speed_limit_kib", f.upload_speed_limit_kib, s.upload_speed_limit_kib);
  }
  if (v >= 14) s.download_complete_sound_enabled = f.download_complete_sound_enabled;
  return s;
}

// The first broken rule, in the file's check order, with the settings table's text.
Result<> validate(const GUISettings& s) {
  // Only the first entry spells out its type; the others convert to it. The order is visible to
  // callers: with both a bad peer target and a bad port, the peer target is the one reported.
  for (auto [key, value] : {std::pair<std::string_view, std::int64_t>{"peer_target", s.peer_target},
                            {"ultrapeer_target", s.ultrapeer_target},
                            {"search_batch_size", s.search_batch_size},
                            {"max_concurrent_downloads", s.max_concurrent_downloads},
                            {"max_concurrent_uploads", s.max_concurrent_uploads},
                            {"download_speed_limit_kib", s.download_speed_limit_kib},
                            {"upload_speed_limit_kib", s.upload_speed_limit_kib}}) {
    if (auto ok = fileRule(key).Check(value); !ok) return ok;
  }
  if (auto ok = fileRule("peer_mode").Check(s.peer_mode); !ok) return ok;
  if (auto ok = fileRule("listen_port").Check(s.listen_port); !ok) return ok;
  // The theme is not among these rules; `SaveGUISettings` checks it after them, so its message
  // comes last.
  return fileRule("network_mode").Check(s.network_mode);
}

void writeTextList(JsonWriter& w, const std::vector<std::string>& list, bool null_when_empty) {
  // The file must hold [] for an empty list: a null would read back as a missing key and bring the
  // default hidden extensions back.
  if (list.empty() && null_when_empty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeWidths(JsonWriter& w, const ColumnWidths& widths) {
  w.BeginObject();
  // The maps iterate in ascending key order, so equal widths give equal text.
  for (const auto& [table, columns] : widths) {
    w.Key(table).BeginObject();
    for (const auto& [column, width] : columns) w.Key(column).Int(width);
    w.EndObject();
  }
  w.EndObject();
}

// The file's record (`identity` null) or the page's view of it: the view has no version,
// null for empty lists, and the identity after the shared folders.
void writeSettings(JsonWriter& w, const GUISettings& s, const SharedIdentity* identity) {
  const bool view = identity != nullptr;
  w.BeginObject();
  // Writes the number the record carries; `SaveGUISettings` sets it to the current version before
  // encoding.
  if (!view) w.Key("version").Int(s.version);
  w.Key("peer_target").Int(s.peer_target);
  w.Key("ultrapeer_target").Int(s.ultrapeer_target);
  w.Key("hidden_extensions");
  writeTextList(w, s.hidden_extensions, view);
  w.Key("search_batch_size").Int(s.search_batch_size);
  w.Key("peer_mode").String(s.peer_mode);
  w.Key("listen_port").Int(s.listen_port);
  w.Key("upnp_enabled").Bool(s.upnp_enabled);
  w.Key("network_mode").String(s.network_mode);
  w.Key("shared_folders");
  writeTextList(w, s.shared_folders, view);
  if (view) {
    w.Key("identity").BeginObject();
    w.Key("node_id").String(identity->node_id);
    w.Key("short_id").String(identity->short_id);
    w.Key("nickname").String(identity->nickname);
    w.EndObject();
  }
  w.Key("max_concurrent_downloads").Int(s.max_concurrent_downloads);
  w.Key("max_concurrent_uploads").Int(s.max_concurrent_uploads);
  w.Key("download_speed_limit_kib").Int(s.download_speed_limit_kib);
  w.Key("upload_speed_limit_kib").Int(s.upload_speed_limit_kib);
  // Leaving the key out loses nothing, since a missing key reads back as an empty map.
  if (!s.table_column_widths.empty()) {
    w.Key("table_column_widths");
    writeWidths(w, s.table_column_widths);
  }
  w.Key("appearance_theme").String(s.appearance_theme);
  w.Key("search_monitor_enabled").Bool(s.search_monitor_enabled);
  w.Key("expert_mode").Bool(s.expert_mode);
  w.Key("download_complete_sound_enabled").Bool(s.download_complete_sound_enabled);
  w.EndObject();
}

// Expects text already lower-cased: a capital letter fails, as does any byte outside ASCII, so
// ".ü" is refused.
bool extensionCharOK(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

const std::map<std::string, std::vector<std::string>, std::less<>>& KnownTableColumns() {
  // Built at the first call, which C++ makes safe between threads, and then shared by reference.
  // Widths are matched against these names, so renaming one here drops the widths saved under the
  // old name at the next load.
  static const std::map<std::string, std::vector<std::string>, std::less<>> columns = {
      {"search-all", {"name", "type", "size", "sources", "sha1", "owned"}},
      {"search-audio",
       {"name", "artist", "album", "bitrate", "duration", "type", "size", "sources", "sha1",
        "owned"}},
      {"search-video",
       {"name", "resolution", "bitrate", "duration", "type", "size", "sources", "sha1", "owned"}},
      {"shared", {"name", "type", "size", "metadata", "search_hits", "uploads", "sha1"}},
      {"network",
       {"address", "role", "client", "status", "ping", "connected", "routing", "action"}},
      {"monitor", {"last_seen", "query", "routing", "seen", "peers", "via"}},
  };
  return columns;
}

Result<GUISettings> LoadGUISettings(const fs::path& path, const Logger& logger,
                                    const Clock& clock) {
  auto text = ReadFileText(path, kMaxSettingsBytes);
  if (!text && text.error().Is(ErrorCode::kNotExist)) return GUISettings{};
  // Other failures say nothing about the content, so the file is left where it is and the caller
  // gets the error. An over-size file goes on to be moved aside.
  if (!text && !text.error().Is(ErrFileTooLarge())) return Fail("read GUI settings", text.error());
  // The size error takes the place of a decoding error, so oversize and malformed files share one
  // path from here on.
  Result<FileRecord> file = text ? decodeFile(*text) : Fail(text.error());
  // This check and the next turn a decoded record into a failure. Both test `file` first, so the
  // earliest reason is the one logged.
  if (file && !inRange(file->version, 1, kSettingsVersion))
    file = Fail(fmt::format("unsupported version {}", file->version));
  if (const auto& target = fileRule("peer_target"); file && !target.Accepts(file->peer_target))
    file = Fail(fmt::format("peer target {} is outside {}", file->peer_target, target.RangeText()));
  // The result of the move is dropped on purpose: whether or not the copy could be made, the
  // caller goes on with the defaults.
  if (!file) {
    (void)SetAsideUnreadableFile(logger, path, file.error(),
                                 {.what = "GUI settings",
                                  .outcome = "using the default settings",
                                  .lost = "every setting made in the page"},
                                 clock.Now());
    return GUISettings{};
  }
  return fromFile(*file);
}

std::string EncodeGUISettings(const GUISettings& s) {
  JsonWriter w({.indent = 2});
  writeSettings(w, s, nullptr);
  // The writer's text ends at the closing brace, so the final line feed is added here.
  return w.Take() + "\n";
}

Result<> SaveGUISettings(const fs::path& path, GUISettings s) {
  // The rules run before the disk is touched, so a refused record leaves the old file alone and
  // creates no folder.
  if (auto ok = validate(s); !ok) return ok;
  s.version = kSettingsVersion;
  // The rules accept blanks and capitals around a known word, so the text still has to be brought
  // to its stored form after the check.
  s.peer_mode = trimLower(s.peer_mode);
  s.network_mode = trimLower(s.network_mode);
  // Lists and widths do not make a save fail: entries that do not qualify are dropped without an
  // error.
  s.hidden_extensions = NormalizeHiddenExtensions(s.hidden_extensions);
  s.shared_folders = NormalizeSharedFolders(s.shared_folders);
  s.table_column_widths = FilterColumnWidths(s.table_column_widths);
  if (auto ok = fileRule("appearance_theme").Check(s.appearance_theme); !ok) return ok;
  s.appearance_theme = trimLower(s.appearance_theme);

  const std::string bytes = EncodeGUISettings(s);
  // A bare file name has an empty parent path, which names no folder to create; "." stands for the
  // working folder.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto made = EnsureDir(dir); !made) return Fail("create GUI settings directory", made.error());
  AtomicWriteOptions options;
  options.temp_prefix = ".gui-settings-";
  options.step_names = {.create = "create temporary GUI settings",
                        .write = "write GUI settings",
                        .sync = "sync GUI settings",
                        .close = "close GUI settings",
                        .replace = "publish GUI settings"};
  return WriteFileAtomic(path, AsBytes(bytes), options);
}

void WriteSettingsStatus(JsonWriter& w, const GUISettings& s, const SharedIdentity& identity) {
  // The pointer is not null even for an identity of empty texts, so this call gets the page's
  // view.
  writeSettings(w, s, &identity);
}

std::vector<std::string> NormalizeHiddenExtensions(const std::vector<std::string>& list) {
  // The set sorts and drops repeats, so "EXE" and ".exe" end as one entry.
  std::set<std::string> kept;
  for (const auto& entry : list) {
    std::string ext = trimLower(entry);
    if (ext.empty()) continue;
    // Done before the length test so that the dot is counted. "tar.gz" becomes ".tar.gz" and then
    // fails on its second dot.
    if (ext.front() != '.') ext.insert(ext.begin(), '.');
    if (ext.size() > kMaxExtensionBytes || ext.size() == 1) continue;
    if (!std::all_of(ext.begin() + 1, ext.end(), extensionCharOK)) continue;
    kept.insert(std::move(ext));
  }
  return {kept.begin(), kept.end()};
}

std::vector<std::string> NormalizeSharedFolders(const std::vector<std::string>& list) {
  std::set<std::string> kept;
  for (const auto& entry : list) {
    std::string_view trimmed = TrimSpace(entry);
    if (trimmed.empty()) continue;
    // The system reads a path only up to a NUL: the folder shared would not be the one kept.
    if (trimmed.find('\0') != std::string_view::npos) continue;
    std::error_code ec;
    // A relative entry depends on the working folder of this process. With the error code the call
    // reports a system failure without throwing, and that entry is skipped.
    fs::path abs = fs::absolute(fs::path(trimmed), ec);
    if (ec) continue;
    // Cleaning can leave blanks at the end ("/srv/a /" is "/srv/a "), which the next
    // normalisation would trim: the folder kept is the one every later load keeps.
    kept.insert(TrimmedCleanPath(abs.string()));
  }
  return {kept.begin(), kept.end()};
}

ColumnWidths FilterColumnWidths(const ColumnWidths& widths) {
  ColumnWidths out;
  const auto& known = KnownTableColumns();
  for (const auto& [table, columns] : widths) {
    auto it = known.find(table);
    if (it == known.end()) continue;
    std::map<std::string, std::int64_t> kept;
    for (const auto& [column, width] : columns) {
      // Names must match exactly: "Name" is not "name".
      if (std::find(it->second.begin(), it->second.end(), column) == it->second.end()) continue;
      if (inRange(width, kMinWidth, kMaxWidth)) kept[column] = width;
    }
    // Tables left without a width are dropped, so the result can be empty as a whole and
    // `writeSettings` then omits the key.
    if (!kept.empty()) out[table] = std::move(kept);
  }
  return out;
}

}  // namespace marlix::app
