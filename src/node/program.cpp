#include "node/program.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/instance_lock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "core/app.h"
#include "node/config_file.h"

namespace marlix::node {
namespace {

namespace fs = std::filesystem;

// Wraps `text` at `width` columns, each line after `indent` spaces.
void printWrapped(std::FILE* to, std::string_view text, std::size_t indent, std::size_t width) {
  std::string line;
  auto flush = [&] {
    if (!line.empty()) fmt::print(to, "{:{}}{}\n", "", indent, line);
    line.clear();
  };
  for (std::string_view word : Split(text, ' ')) {
    if (word.empty()) continue;
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) flush();
    if (!line.empty()) line += ' ';
    line += word;
  }
  flush();
}

void printUsage(std::FILE* to, std::string_view name) {
  fmt::print(to,
             "usage: {0} <configuration.json>\n"
             "       {0} --print-config\n"
             "       {0} --help\n"
             "\n"
             "Runs a Marlix node without a window until its RunFor has passed or SIGINT or\n"
             "SIGTERM arrives. --print-config writes every key with its default value, a\n"
             "complete configuration to edit.\n",
             name);
}

void printHelp(std::string_view name) {
  printUsage(stdout, name);
  fmt::print(
      "\n"
      "The configuration is one JSON object; keys left out keep their defaults, unknown keys\n"
      "are refused. Durations are text such as \"10s\", \"1m30s\" or \"250ms\"; content\n"
      "identities are \"SHA1:SIZE\". The configuration is checked whole before anything is\n"
      "created on disk; every broken rule is reported with its key.\n"
      "\n"
      "Environment: MARLIX_DATA_DIR, MARLIX_DOWNLOADS_DIR and MARLIX_LOG_DIR, when set and not\n"
      "empty, replace the default folders \"data\", \"downloads\" and \"logs\" (relative to the\n"
      "working folder); keys in the file still win.\n"
      "\n"
      "Exit status: 0 after a clean stop, 1 when the run failed, 2 when it could not start.\n"
      "\n"
      "Keys (default as --print-config writes it):\n");
  const core::Config defaults = core::DefaultConfig();
  for (const ConfigKey& k : ConfigKeys()) {
    fmt::print("\n  {} ({}; default {})\n", k.name, k.kind, ConfigValueText(defaults, k.name));
    printWrapped(stdout, k.meaning, 6, 92);
    printWrapped(stdout, fmt::format("Allowed: {}", k.allowed), 6, 92);
  }
}

int fail(std::string_view name, std::string_view what) {
  fmt::print(stderr, "{}: {}\n", name, what);
  return 2;
}

// Every broken rule of the configuration on a line of its own, behind the key to change.
std::string violationsText(const std::filesystem::path& path,
                           const std::vector<core::ConfigViolation>& found) {
  std::string out = fmt::format("configuration {} is not valid:", path.string());
  for (const core::ConfigViolation& v : found) {
    std::string keys;
    for (std::string_view field : v.fields) keys += (keys.empty() ? "" : ", ") + std::string(field);
    out += fmt::format("\n  {}: {}", keys, v.error.message());
  }
  return out;
}

}  // namespace

int RunNodeProgram(std::string_view name, int argc, char** argv, const core::AppOptions& options) {
  const std::string_view arg = argc == 2 ? std::string_view(argv[1]) : std::string_view();
  if (arg == "--help" || arg == "-h") {
    printHelp(name);
    return 0;
  }
  if (arg == "--print-config") {
    fmt::print("{}", ConfigText(core::DefaultConfig()));
    return 0;
  }
  if (argc != 2 || arg.starts_with("-")) {
    printUsage(stderr, name);
    return 2;
  }

  // Every thread started from here on inherits the mask: the signals reach only the
  // waiter below, which turns them into the end of the run.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto cfg = ReadConfigFile(argv[1]);
  if (!cfg) return fail(name, cfg.error().message());
  // Checked whole before the first folder is made: a wrong file leaves nothing behind.
  if (auto found = cfg->Violations(); !found.empty())
    return fail(name, violationsText(argv[1], found));

  // The lock first: nothing of a data folder another program runs on is touched.
  std::error_code ec;
  fs::create_directories(cfg->DataDir, ec);
  if (ec) return fail(name, fmt::format("create data folder {}: {}", cfg->DataDir, ec.message()));
  const fs::path lock_path = fs::path(cfg->DataDir) / kInstanceLockFileName;
  auto lock = InstanceLock::Acquire(lock_path);
  if (!lock) {
    if (lock.error().Is(ErrInstanceLockHeld())) {
      return fail(name, fmt::format("another Marlix program is running on {} (PID {})",
                                    cfg->DataDir, InstanceLockHolder(lock_path)));
    }
    return fail(name, lock.error().message());
  }
  auto log = NewLogger(cfg->LogDir);
  if (!log) return fail(name, log.error().message());

  auto app = core::NewApp(log->logger, *cfg, options);
  if (!app) {
    log->logger.Error("headless core could not start", {{"error", app.error()}});
    (void)log->close();
    return fail(name, app.error().message());
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> done{false};
  // Sleeps in sigwait until a stop signal comes, never waking on its own. The end of the run
  // wakes it with one of those signals sent to this thread alone, told apart by `done`.
  std::thread waiter([&done, &stop_signals, cancel = cancel] {
    SetCurrentThreadName("stop-signals");
    for (;;) {
      int got = 0;
      // sigwait fails only for a set it cannot wait on, which this one is not.
      if (::sigwait(&stop_signals, &got) != 0 || done.load()) return;
      cancel();
    }
  });
  Result<> ran = (*app)->Run(ctx);
  done.store(true);
  // The waiter may have ended on a signal of its own already; a signal that reaches it then
  // goes nowhere.
  (void)::pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  const int status = ran ? 0 : 1;

  // Workers stuck past the shutdown timeout still use the core: end the process without
  // destroying anything.
  if ((*app)->ActiveWorkers() > 0) {
    std::fflush(nullptr);
    ::_exit(status);
  }
  app->reset();
  (void)log->close();
  return status;
}

}  // namespace marlix::node
