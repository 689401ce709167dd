/*
 * Builds the text of a Linux launcher entry and writes it into the user's desktop and application
 * menu folders. UserShortcutFolders fills only the two folders of a plan; program and icon must be
 * set before CreateShortcuts gets it. The entry is built once, before the disk is touched, so a
 * path the format cannot carry leaves nothing written.
 */
#include "app/shortcuts.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace marlix::app {
namespace fs = std::filesystem;
namespace {

bool hasControl(std::string_view s) {
  // Read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and count
  // as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A value of the string type: the backslash escaped.
std::string escapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One argument of the Exec key: quoted, with the characters the key reserves escaped, then
// escaped again as a string value; "%" doubled, as field codes start with it.
std::string execArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    // Both rounds of escaping add up: a dollar sign becomes \$ here and \\$ after escapeValue, and
    // one backslash ends up as four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escapeValue(quoted);
}

Result<> writeEntry(const fs::path& dir, const std::string& entry) {
  if (auto made = EnsureDir(dir); !made) return made;
  AtomicWriteOptions options;
  options.mode = static_cast<fs::perms>(0755);
  return WriteFileAtomic(dir / kShortcutFileName, AsBytes(entry), options);
}

}  // namespace

ShortcutPlan UserShortcutFolders() {
  ShortcutPlan plan;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path home_dir = home ? fs::path(TrimSpace(home)) : fs::path();
  // A relative HOME counts as unset, so the folders never depend on the working directory.
  if (!home_dir.is_absolute()) home_dir.clear();
  if (!home_dir.empty()) plan.desktop_dir = home_dir / "Desktop";
  if (fs::path data(xdg ? TrimSpace(xdg) : ""); data.is_absolute())
    plan.applications_dir = data / "applications";
  else if (!home_dir.empty())
    plan.applications_dir = home_dir / ".local" / "share" / "applications";
  return plan;
}

Result<std::string> DesktopEntry(const fs::path& program, const fs::path& icon) {
  const std::string exe = program.string();
  const std::string dir = program.parent_path().string();
  // A newline in a path would end its line and turn the rest into further keys. The folder needs
  // no check of its own, being part of the program path.
  if (exe.empty() || hasControl(exe) || hasControl(icon.string()))
    return Fail("program path cannot be written into a desktop entry");
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Marlix\n"
      "Comment=Marlix Gnutella client\n";
  entry += "Exec=" + execArgument(exe) + "\n";
  entry += "Path=" + escapeValue(dir) + "\n";
  if (!icon.empty()) entry += "Icon=" + escapeValue(icon.string()) + "\n";
  entry +=
      "Terminal=false\n"
      "Categories=Network;FileTransfer;P2P;\n";
  return entry;
}

Result<> CreateShortcuts(const ShortcutPlan& plan, bool desktop, bool start_menu) {
  auto entry = DesktopEntry(plan.program, plan.icon);
  if (!entry) return Fail(entry.error());
  if (desktop) {
    if (plan.desktop_dir.empty()) return Fail("desktop folder is unavailable");
    if (auto r = writeEntry(plan.desktop_dir, *entry); !r) return r;
  }
  // A failure here leaves the desktop entry already written in place.
  if (start_menu) {
    if (plan.applications_dir.empty()) return Fail("application menu folder is unavailable");
    if (auto r = writeEntry(plan.applications_dir, *entry); !r) return r;
  }
  return {};
}

}  // namespace marlix::app
