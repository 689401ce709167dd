/*
 * Carries one run of the shell from start to end on the calling thread. Everything whose failure
 * ends the run is set up first, so an early return leaves the bound object's hooks uncalled. Then
 * Startup runs, the server serves, and the thread blocks in the window's loop or on the stop
 * signal. Teardown refuses calls, ends the shell context and calls Shutdown before it drops the
 * raise listener, the window and the server.
 */
#include "shell/shell.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "shell/call.h"
#include "shell/detail/stop_signal.h"
#include "shell/detail/window.h"
#include "shell/page_server.h"
#include "shell/raise_channel.h"

namespace marlix::shell {
namespace {

// Flushes at once: stdout to a pipe or file is fully buffered, and the address would stay unseen
// while the run blocks.
void printToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<> RunShell(const Context& ctx, const ShellOptions& options, BoundObject& bound) {
  const Logger& log = options.logger;
  auto print = options.print ? options.print : printToStdout;

  auto table = CallTable::Make(bound.Operations());
  if (!table) return Fail("bind operations", table.error());
  auto calls = std::make_shared<const CallTable>(std::move(*table));

  auto server = PageServer::Bind({.page = options.page,
                                  .state_dir = options.state_dir,
                                  .logger = log,
                                  .cut_first_answers = options.cut_first_answers},
                                 calls);
  if (!server) return Fail("start page server", server.error());
  // Installed before Startup, so a stop that comes early stays as a byte in the pipe and ends the
  // later wait at once.
  auto stop = detail::StopSignal::Install(ctx);
  if (!stop) return Fail("watch stop signals", stop.error());

  std::unique_ptr<detail::NativeWindow> window;
  if (options.window_mode == WindowMode::kAuto)
    window = detail::NativeWindow::Open(options.window, options.state_dir / "webview", log);
  // Open may give null even under kAuto, so from here on the window pointer, not the mode, decides
  // how the run goes.
  std::shared_ptr<Desktop> desktop =
      window ? window->desktop() : std::make_shared<detail::HeadlessDesktop>();

  // A second start is answered from here until the window is gone; once the run has ended, it
  // learns that this one is stopping.
  std::atomic<bool> ended{false};
  std::unique_ptr<RaiseListener> raise_listener;
  if (!options.raise_channel.empty()) {
    auto on_raise = [&ended, &log, w = window.get(), address = (*server)->LaunchURL()] {
      if (ended) return RaiseAnswer::Stopping();
      if (w == nullptr) {
        log.Info("a second start was given the page's address");
        return RaiseAnswer::Address(address);
      }
      return w->Raise() ? RaiseAnswer::Raised() : RaiseAnswer::Stopping();
    };
    auto listener = RaiseListener::Listen(options.raise_channel, std::move(on_raise), log);
    if (listener)
      raise_listener = std::move(*listener);
    else
      log.Warn("a second start will not reach this run", {{"error", listener.error()}});
  }

  // Not derived from `ctx`: when the caller's context ends, this one stays live until calls are
  // refused.
  auto [shell_ctx, cancel] = WithCancel(Context::Background());
  ShellContext shell{shell_ctx, desktop};
  bound.Startup(shell);
  (*server)->Serve();

  if (window) {
    log.Info("window opened", {{"address", (*server)->Origin() + "/"}});
    window->Run((*server)->LaunchURL(), (*server)->Origin(), (*stop)->fd());
  } else {
    log.Info("running without a window", {{"address", (*server)->Origin() + "/"}});
    print(fmt::format(
        "Marlix runs without a window. Open this address in a browser on this machine:\n\n"
        "    {}\n\n"
        "Stop it with Ctrl+C.\n",
        (*server)->LaunchURL()));
    (*stop)->Wait();
  }

  ended = true;

  int sig = detail::StopSignal::Received();
  if (sig != 0) {
    log.Info("stop signal received", {{"signal", sig}});
  } else if (ctx.Done()) {
    log.Info("shell run ended by its caller");
  } else {
    log.Info("window closed");
  }
  if (!window) print("Marlix is stopping.\n");

  (*server)->RefuseCalls();
  cancel();
  bound.Shutdown(shell);
  // The raise handler holds a raw pointer to the window, so the listener goes first.
  raise_listener.reset();
  window.reset();
  (*server)->Stop();
  return {};
}

}  // namespace marlix::shell
