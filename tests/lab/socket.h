// A socket descriptor that closes on destruction, for tests and benchmarks that drive the
// kernel's sockets directly (inside a lab namespace or on loopback).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace marlix::lab {

// Thread-safety: Shutdown may be called from another thread while one blocks on the
// socket; everything else belongs to one thread.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Wakes a thread blocked on the socket; the descriptor stays valid until destruction.
  void Shutdown() const {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Ends the connection with a reset, as a crashed peer or a pulled cable does.
  void Reset() {
    if (fd_ < 0) return;
    linger l{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

}  // namespace marlix::lab
