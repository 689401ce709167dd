// marlix-gui: finds the data root, builds the application object for it and shows the page
// in the main window (or, without a display, behind the loopback address it prints), until
// the window closes or SIGINT/SIGTERM arrives. No arguments.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "app/app_core.h"
#include "app/data_root.h"
#include "app/desktop_app.h"
#include "shell/shell.h"

namespace marlix::app {
namespace {

ByteView pageFile(std::span<const shell::PageFile> page, std::string_view name) {
  for (const auto& f : page)
    if (f.name == name) return f.data;
  return {};
}

void printError(std::string_view prefix, const Error& e) {
  fmt::print(stderr, "{} {}\n", prefix, e.message());
  std::fflush(stderr);
}

int run() {
  auto root = ResolveDataRoot();
  if (!root) {
    printError("Marlix GUI root error:", root.error());
    return 2;
  }
  // Parts that find their own files (the quarantine) follow the root found here.
  ::setenv(std::string(kRootEnv).c_str(), root->c_str(), 1);

  const auto page = shell::MarlixPageFiles();
  const ByteView icon = pageFile(page, "marlix-logo.png");
  auto app = DesktopApp::New({.root = *root,
                              .new_core = NewAppCore,
                              .icon = icon,
                              .update_check = updatecheck::CheckerOptions{}});
  if (!app) {
    printError("Marlix GUI initialization error:", app.error());
    return 2;
  }

  shell::ShellOptions options;
  options.page = page;
  options.state_dir = *root / kDataFolder;
  options.logger = (*app)->logger();
  options.window.icon = icon;
  auto ran = shell::RunShell(Context(), options, **app);
  int status = 0;
  if (!ran) {
    printError("Marlix GUI error:", ran.error());
    status = 1;
  }
  // A core that did not stop in time keeps running threads: end the process without
  // destroying anything they use.
  if ((*app)->CoreRunning()) {
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}

}  // namespace
}  // namespace marlix::app

int main() { return marlix::app::run(); }
