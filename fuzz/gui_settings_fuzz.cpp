// The desktop program's settings, gui-settings.json, loaded as at start. A file that is not
// settings is set aside and the defaults serve; whatever loads is within the settings
// table's ranges and already normalised (modes and theme trimmed and lower-cased, lists and
// widths as their normalisers leave them), so the first save writes exactly what was loaded,
// and that file loads as the same settings.
#include <filesystem>
#include <string>

#include "app/gui_settings.h"
#include "base/clock.h"
#include "base/text.h"
#include "core/settings_table.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::app;

namespace {

std::string trimLower(std::string_view s) { return AsciiToLower(TrimSpace(s)); }

void checkLoaded(const GUISettings& s) {
  MARLIX_FUZZ_CHECK(s.version == kSettingsVersion);
  for (auto [key, value] : {std::pair<std::string_view, std::int64_t>{"peer_target", s.peer_target},
                            {"ultrapeer_target", s.ultrapeer_target},
                            {"search_batch_size", s.search_batch_size},
                            {"listen_port", s.listen_port},
                            {"max_concurrent_downloads", s.max_concurrent_downloads},
                            {"max_concurrent_uploads", s.max_concurrent_uploads},
                            {"download_speed_limit_kib", s.download_speed_limit_kib},
                            {"upload_speed_limit_kib", s.upload_speed_limit_kib}}) {
    MARLIX_FUZZ_CHECK(core::SettingFor(key).Accepts(value));
  }
  for (auto [key, word] : {std::pair<std::string_view, std::string_view>{"peer_mode", s.peer_mode},
                           {"network_mode", s.network_mode},
                           {"appearance_theme", s.appearance_theme}}) {
    MARLIX_FUZZ_CHECK(core::SettingFor(key).Accepts(word) && word == trimLower(word));
  }
  // The built-in list stands as it is until the first save sorts it.
  MARLIX_FUZZ_CHECK(NormalizeHiddenExtensions(s.hidden_extensions) == s.hidden_extensions ||
                    s.hidden_extensions == GUISettings{}.hidden_extensions);
  MARLIX_FUZZ_CHECK(NormalizeSharedFolders(s.shared_folders) == s.shared_folders);
  for (const std::string& folder : s.shared_folders)
    MARLIX_FUZZ_CHECK(folder.find('\0') == std::string::npos);
  MARLIX_FUZZ_CHECK(FilterColumnWidths(s.table_column_widths) == s.table_column_widths);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  dir.Fresh();
  const auto path = dir.Write(kSettingsFileName, {data, size});

  auto loaded = LoadGUISettings(path, Logger{}, clock);
  MARLIX_FUZZ_CHECK(loaded.has_value());
  if (!std::filesystem::exists(path)) {
    // Set aside whole: the defaults serve, and the user's text is kept beside.
    MARLIX_FUZZ_CHECK(*loaded == GUISettings{});
    MARLIX_FUZZ_CHECK(fuzz::ScratchDir::SetAsideBeside(path));
  } else {
    MARLIX_FUZZ_CHECK(!fuzz::ScratchDir::SetAsideBeside(path));
    MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(path) == AsText({data, size}));
  }
  checkLoaded(*loaded);

  // The first save: what was loaded passes the save's checks and is written as it is (the
  // built-in list of hidden extensions sorted), and what was written loads as the same.
  const auto saved = path.parent_path() / "saved" / kSettingsFileName;
  auto r = SaveGUISettings(saved, *loaded);
  MARLIX_FUZZ_CHECK(r.has_value());
  GUISettings want = *loaded;
  want.hidden_extensions = NormalizeHiddenExtensions(want.hidden_extensions);
  const std::string bytes = fuzz::ScratchDir::ReadBack(saved);
  MARLIX_FUZZ_CHECK(bytes == EncodeGUISettings(want));
  auto again = LoadGUISettings(saved, Logger{}, clock);
  MARLIX_FUZZ_CHECK(again.has_value() && *again == want);
  MARLIX_FUZZ_CHECK(std::filesystem::exists(saved));
  return 0;
}
