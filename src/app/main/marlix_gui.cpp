// marlix-gui: finds the data root, builds the application object for it and shows the page
// in the main window (or, without a display, behind the loopback address it prints), until
// the window closes or SIGINT/SIGTERM arrives. No arguments. Started again on a data root
// where it already runs, it brings that window forward and ends with status 0; when the
// running one has no window, it prints that one's page address (or why nothing can come
// forward) and ends with status 2.
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "app/data_root.h"
#include "app/desktop_app.h"
#include "base/instance_lock.h"
#include "core/desktop_port.h"
#include "shell/raise_channel.h"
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

// Another program holds the data root (`refusal` says which): its window comes forward, or
// the user learns where its page is, or why nothing could come forward.
int secondStart(const std::filesystem::path& data_dir, const Error& refusal) {
  auto answer = shell::AskRunningToRaise(data_dir / shell::kRaiseChannelFileName);
  if (answer && answer->kind == shell::RaiseAnswer::Kind::kRaised) {
    fmt::print("Marlix is already running on this data folder; its window was brought forward.\n");
    std::fflush(stdout);
    return 0;
  }
  if (answer && answer->kind == shell::RaiseAnswer::Kind::kAddress) {
    fmt::print(
        "Marlix is already running on this data folder, without a window. Open this address in "
        "a browser on this machine:\n\n    {}\n\n",
        answer->address);
    std::fflush(stdout);
    return 2;
  }
  printError("Marlix GUI initialization error:", refusal);
  if (answer) {
    fmt::print(stderr, "It is stopping; start Marlix again once it has stopped.\n");
  } else if (answer.error().Is(shell::ErrNoRaiseChannel())) {
    fmt::print(stderr,
               "It has no window to bring forward (it may be marlix-node, or still starting).\n");
  } else {
    fmt::print(stderr, "Its window could not be brought forward: {}\n", answer.error().message());
  }
  std::fflush(stderr);
  return 2;
}

int run() {
  // A log line or the address printed to an output nobody reads any more (a pager the user
  // quit) must fail as a write, not end the program. A library set up before the first log
  // line sets the signal aside today; the program does not rely on that. The programs it
  // starts get the signal back at its default.
  ::signal(SIGPIPE, SIG_IGN);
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
                              .new_core = core::NewDesktopCore,
                              .icon = icon,
                              .update_check = updatecheck::CheckerOptions{}});
  if (!app) {
    if (app.error().Is(ErrInstanceLockHeld())) return secondStart(*root / kDataFolder, app.error());
    printError("Marlix GUI initialization error:", app.error());
    return 2;
  }

  shell::ShellOptions options;
  options.page = page;
  options.state_dir = *root / kDataFolder;
  options.logger = (*app)->logger();
  options.window.icon = icon;
  options.raise_channel = *root / kDataFolder / shell::kRaiseChannelFileName;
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
