// The window shell: runs the page of a bound object in a native window, or, without a display,
// behind a loopback address the user opens in a browser.
//
//   RunShell(Context(), {.page = MarlixPageFiles(), .state_dir = data_dir, .logger = log}, app);
//
// One run: the object's operations are read and the page server bound; Startup is called;
// then the window shows the page (WebKitGTK, when DISPLAY or WAYLAND_DISPLAY is set and GTK
// starts) or the page's address is printed, and a second start is answered (ShellOptions::
// raise_channel); the run ends when the window closes, on SIGINT or
// SIGTERM, or when the caller's context ends. Calls are then refused, the shell context ends,
// Shutdown is called and the server stops.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "shell/bound_object.h"
#include "shell/page_files.h"

namespace marlix::shell {

struct WindowOptions {
  std::string title = "Marlix";
  int width = 1280;
  int height = 820;
  // Small enough for an 800x600 screen with the window manager's frame and a desktop panel.
  int min_width = 760;
  int min_height = 520;
  bool maximised = true;
  // The window's icon as PNG bytes; none when empty.
  ByteView icon;
};

enum class WindowMode {
  kAuto,  // a window when a display is there, else the printed address
  kNone,  // never a window (servers, tests)
};

struct ShellOptions {
  WindowOptions window;
  std::span<const PageFile> page;  // must hold "index.html"
  // The program's data folder: the page server's port is kept here, the web view's storage
  // below "webview".
  std::filesystem::path state_dir;
  Logger logger;
  WindowMode window_mode = WindowMode::kAuto;
  // Where the text for the user goes when there is no window (the page's address with its
  // secret: printed for the user, never logged). Standard output when unset.
  std::function<void(std::string_view)> print;
  // Where this run answers a second start on the same data folder (RaiseListener): its window
  // comes forward, or, without one, the page's address is handed over. None when empty. The
  // caller holds the data folder's instance lock (a socket already there is then stale).
  std::filesystem::path raise_channel;
  // Tests only: the page server cuts off its first this many answers (PageServerOptions).
  int cut_first_answers = 0;
};

// Runs until the window closes, a SIGINT or SIGTERM arrives or `ctx` ends; the hooks have
// run by then. Fails only when the run cannot start (bad operations, no page, no port), and
// then calls neither hook. One run at a time per process (signals are process-wide), on the
// thread that is to own the window: GTK runs on the thread that started it, so that is the
// program's main thread.
Result<> RunShell(const Context& ctx, const ShellOptions& options, BoundObject& bound);

}  // namespace marlix::shell
