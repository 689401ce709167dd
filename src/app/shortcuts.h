// The first-run shortcuts on Linux: a desktop entry "marlix.desktop" (the freedesktop.org
// launcher file) on the user's desktop and in the application menu.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace marlix::app {

inline constexpr std::string_view kShortcutFileName = "marlix.desktop";

struct ShortcutPlan {
  std::filesystem::path program;           // absolute path of the program
  std::filesystem::path icon;              // an image file; no icon when empty
  std::filesystem::path desktop_dir;       // the user's desktop folder
  std::filesystem::path applications_dir;  // the application menu's folder of the user
};

// The user's desktop and application menu folders: $HOME/Desktop, and
// $XDG_DATA_HOME/applications (an absolute XDG_DATA_HOME) or
// $HOME/.local/share/applications. Empty paths when HOME is not set.
ShortcutPlan UserShortcutFolders();

// The desktop entry that starts `program` in its own folder, with the icon when given.
// Fails for paths the format cannot carry (control characters).
Result<std::string> DesktopEntry(const std::filesystem::path& program,
                                 const std::filesystem::path& icon);

// Writes the entry into each folder asked for (made with its parents when missing;
// executable, as desktops ask of launchers they trust), replacing an existing one.
// Errors: "desktop folder is unavailable", "application menu folder is unavailable", the
// entry's or the write's error.
Result<> CreateShortcuts(const ShortcutPlan& plan, bool desktop, bool start_menu);

}  // namespace marlix::app
