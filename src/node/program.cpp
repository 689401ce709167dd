#include "node/program.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "base/instance_lock.h"
#include "base/log.h"
#include "core/app.h"
#include "node/config_file.h"

namespace marlix::node {
namespace {

namespace fs = std::filesystem;

void printUsage(std::FILE* to, std::string_view name) {
  fmt::print(
      to,
      "usage: {} <configuration.json>\n"
      "\n"
      "Runs a Marlix node without a window until its RunFor has passed or SIGINT or\n"
      "SIGTERM arrives. The configuration is one JSON object; keys left out keep their\n"
      "defaults, unknown keys are refused. Durations are text such as \"10s\" or \"1m30s\";\n"
      "content identities are \"SHA1:SIZE\". PeerFile defaults to {} in DataDir.\n"
      "\n"
      "Keys:\n",
      name, kSeedFileName);
  for (const ConfigKey& k : ConfigKeys()) fmt::print(to, "  {:<26} {}\n", k.name, k.kind);
}

int fail(std::string_view name, std::string_view what) {
  fmt::print(stderr, "{}: {}\n", name, what);
  return 2;
}

}  // namespace

int RunNodeProgram(std::string_view name, int argc, char** argv, const core::AppOptions& options) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    printUsage(stdout, name);
    return 0;
  }
  if (argc != 2) {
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
  std::thread waiter([&done, &stop_signals, cancel = cancel] {
    const timespec tick{0, 200'000'000};
    while (!done.load()) {
      if (::sigtimedwait(&stop_signals, nullptr, &tick) > 0) cancel();
    }
  });
  Result<> ran = (*app)->Run(ctx);
  done.store(true);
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
