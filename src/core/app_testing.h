// A core built in a scratch folder for tests: every folder under the root, host caches and
// port mapping off, no seeds, a free loopback port, short waits.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/eventually_testing.h"
#include "core/app.h"
#include "core/config.h"

namespace marlix::testing {

// A TCP port no socket of this machine is bound to right now.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

inline core::Config CoreTestConfig(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  core::Config c = core::DefaultConfig();
  c.DataDir = (root / "data").string();
  c.DownloadsDir = (root / "downloads").string();
  c.LogDir = (root / "logs").string();
  c.PeerFile = (root / "data" / "bootstrap-peers.txt").string();
  c.ListenPort = FreeLoopbackPort();
  c.NetworkMode = "ipv4";
  c.UPnPEnabled = false;
  c.BootstrapEnabled = false;
  c.UDPBootstrapEnabled = false;
  // Only a guard against a stop that hangs: a clean stop never comes near it.
  c.ShutdownTimeout = kHangGuard;
  c.StatusInterval = 100ms;
  return c;
}

// Runs a core on a thread of its own. Every way out of a test ends the run: an assertion
// that leaves early cancels it as Stop does, and the wait for its end is bounded (a run that
// never ends aborts the test binary with a message, since nothing else could end the wait).
class RunningApp {
 public:
  explicit RunningApp(core::App& app) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    result_ = std::async(std::launch::async, [&app, ctx = ctx] { return app.Run(ctx); });
  }
  ~RunningApp() {
    if (result_.valid()) (void)Stop();
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  // Cancels the run and returns its result.
  Result<> Stop() {
    cancel_();
    return Wait();
  }
  // Waits for a run that ends by itself and returns its result.
  Result<> Wait() { return GetWithinGuard(result_, "the core's run"); }

 private:
  CancelFunc cancel_;
  std::future<Result<>> result_;
};

}  // namespace marlix::testing
