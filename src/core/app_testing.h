// A core built in a scratch folder for tests: every folder under the root, host caches and
// port mapping off, no seeds, a free loopback port, short waits.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.h"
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
  c.ShutdownTimeout = 5s;
  c.StatusInterval = 100ms;
  return c;
}

}  // namespace marlix::testing
