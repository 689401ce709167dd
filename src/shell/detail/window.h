// The two desktops of the shell: the native window (WebKitGTK) and the stand-in for a run
// without a display. GTK's types stay in window/window_gtk.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "shell/desktop.h"
#include "shell/open_external.h"
#include "shell/shell.h"

namespace marlix::shell::detail {

// Without a window: dialogs, the folder picker and the clipboard fail with ErrNoWindow (the
// page falls back on its own means); folders, files and web addresses still open.
class HeadlessDesktop final : public Desktop {
 public:
  Result<std::string> ClipboardText() override;
  Result<> SetClipboardText(std::string_view text) override;
  Result<std::string> AskQuestion(const Question& question) override;
  Result<std::string> ChooseFolder(std::string_view title) override;
  Result<> OpenFolder(std::string_view path) override { return opener_.OpenFolder(path); }
  Result<> OpenFile(std::string_view path) override { return opener_.OpenFile(path); }
  Result<> OpenURL(std::string_view url) override { return opener_.OpenURL(url); }

 private:
  ExternalOpener opener_;
};

// The main window with the page in a web view. Lives on the thread that opened it, which
// must be the thread that runs it.
//
// GTK and WebKit come with the window module (marlix-window.so, beside the program), loaded
// only when a window opens: a run without a display never maps them.
class NativeWindow {
 public:
  // Null, with the reason logged, when there is no display, the window module cannot load
  // or GTK cannot start on the display. `web_data_dir` keeps the web view's local storage
  // across runs.
  static std::unique_ptr<NativeWindow> Open(const WindowOptions& options,
                                            const std::filesystem::path& web_data_dir,
                                            const Logger& logger);
  NativeWindow() = default;
  virtual ~NativeWindow() = default;
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  // The window's services; they fail with ErrWindowClosed once the window has closed.
  virtual std::shared_ptr<Desktop> desktop() const = 0;

  // Shows the window, loads `url` (an address of `origin`) and runs GTK until the window
  // closes or `stop_fd` becomes readable. Pages of other origins open in the user's browser
  // when the user follows a link to them; nothing else leaves the origin.
  virtual void Run(const std::string& url, const std::string& origin, int stop_fd) = 0;

  // Brings the window forward (shown, out of its icon, asked to take the focus) on GTK's
  // thread, for a second start on the same data folder; false when the window has closed.
  // Safe from any thread until the destructor starts.
  virtual bool Raise() = 0;
};

// The window module's file name, and the function it exports: Open's work once a display is
// there (null, with the reason logged, when GTK cannot start on it).
inline constexpr char kWindowModuleFile[] = "marlix-window.so";
inline constexpr char kWindowModuleEntry[] = "MarlixOpenNativeWindow";
using OpenNativeWindowFunc = NativeWindow*(const WindowOptions& options,
                                           const std::filesystem::path& web_data_dir,
                                           const Logger& logger);

}  // namespace marlix::shell::detail
