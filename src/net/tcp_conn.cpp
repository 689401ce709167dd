#include "net/tcp_conn.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "net/socket_core.h"

namespace marlix::net {
namespace {

// Parts one TryWritev passes to the kernel at most (the system's IOV_MAX).
constexpr std::size_t kMaxWriteParts = 1024;

// sendfile(2) has no MSG_NOSIGNAL: a write to a peer that has gone raises SIGPIPE, which
// ends a process that has not set it aside (a test binary, or the desktop program), so a
// peer that resets in the middle of an upload would end the program. For the life of this
// object the signal is blocked on the calling thread; one raised meanwhile is taken back
// before it is unblocked, and the call fails with EPIPE as any other write does.
class sigpipeHeld {
 public:
  sigpipeHeld() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~sigpipeHeld() {
    // Only a broken pipe raises it; otherwise nothing is waiting and no call is made.
    if (broken_) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipeHeld(const sigpipeHeld&) = delete;
  sigpipeHeld& operator=(const sigpipeHeld&) = delete;

  void NoteError(int err) { broken_ = broken_ || err == EPIPE; }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool broken_ = false;
};

}  // namespace

Result<std::unique_ptr<TcpConn>> TcpConn::FromSocket(std::unique_ptr<SocketCore> core) {
  const int fd = core->fd();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  Endpoint local, remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (auto e = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)) local = *e;
  }
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Fail(SysError("getpeername", errno));
  if (auto e = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)) remote = *e;
  int one = 1;
  // Best effort: without it messages only wait longer.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<TcpConn>(new TcpConn(std::move(core), local, remote));
}

TcpConn::TcpConn(std::unique_ptr<SocketCore> core, Endpoint local, Endpoint remote)
    : core_(std::move(core)), local_(local), remote_(remote) {}

TcpConn::~TcpConn() = default;

Error TcpConn::opError(std::string_view op, const Error& cause) const {
  return Error::Wrap(fmt::format("{} tcp {}->{}", op, local_.String(), remote_.String()), cause);
}

Result<std::size_t> TcpConn::Read(std::span<std::uint8_t> buf) {
  SocketCore::Op op(*core_);
  if (!op) return Fail(opError("read", ErrClosed()));
  if (buf.empty()) return 0;
  auto n = core_->Retry(SocketCore::kRead,
                        [&] { return ::recv(core_->fd(), buf.data(), buf.size(), 0); });
  if (!n) return Fail(opError("read", n.error()));
  if (*n == 0) return Fail(ErrEndOfStream());
  return static_cast<std::size_t>(*n);
}

Result<> TcpConn::Write(ByteView data) {
  SocketCore::Op op(*core_);
  if (!op) return Fail(opError("write", ErrClosed()));
  while (!data.empty()) {
    auto n = core_->Retry(SocketCore::kWrite, [&] {
      return ::send(core_->fd(), data.data(), data.size(), MSG_NOSIGNAL);
    });
    if (!n) return Fail(opError("write", n.error()));
    data = data.subspan(static_cast<std::size_t>(*n));
  }
  return {};
}

Result<std::size_t> TcpConn::TryWritev(std::span<const ByteView> parts) {
  SocketCore::Op op(*core_);
  if (!op) return Fail(opError("write", ErrClosed()));
  std::array<iovec, kMaxWriteParts> iov;
  std::size_t n = 0;
  for (ByteView part : parts) {
    if (n == iov.size()) break;
    if (part.empty()) continue;
    iov[n++] = {const_cast<std::uint8_t*>(part.data()), part.size()};
  }
  if (n == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  for (;;) {
    const ssize_t sent = ::sendmsg(core_->fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    // A Close from another thread can make the call fail with an unrelated errno.
    if (core_->closed()) return Fail(opError("write", ErrClosed()));
    return Fail(opError("write", SysError("", err)));
  }
}

Result<> TcpConn::WaitWritable() {
  SocketCore::Op op(*core_);
  if (!op || core_->closed()) return Fail(opError("write", ErrClosed()));
  if (core_->DeadlinePassed(SocketCore::kWrite)) return Fail(opError("write", ErrTimeout()));
  if (auto w = core_->Wait(SocketCore::kWrite, POLLOUT); !w)
    return Fail(opError("write", w.error()));
  if (core_->closed()) return Fail(opError("write", ErrClosed()));
  if (core_->DeadlinePassed(SocketCore::kWrite)) return Fail(opError("write", ErrTimeout()));
  return {};
}

Result<std::size_t> TcpConn::SendFile(int in_fd, std::int64_t offset, std::size_t count) {
  SocketCore::Op op(*core_);
  if (!op) return Fail(opError("write", ErrClosed()));
  std::size_t sent = 0;
  off_t pos = static_cast<off_t>(offset);
  sigpipeHeld held;
  while (sent < count) {
    auto n = core_->Retry(SocketCore::kWrite, [&] {
      const ssize_t r = ::sendfile(core_->fd(), in_fd, &pos, count - sent);
      if (r < 0) held.NoteError(errno);
      return r;
    });
    if (!n) return Fail(opError("sendfile", n.error()));
    if (*n == 0) break;  // the file ended
    sent += static_cast<std::size_t>(*n);
  }
  return sent;
}

Result<> TcpConn::SetReadDeadline(Deadline t) {
  if (auto r = core_->SetDeadline(SocketCore::kRead, t); !r)
    return Fail(opError("set read deadline", r.error()));
  return {};
}

Result<> TcpConn::SetWriteDeadline(Deadline t) {
  if (auto r = core_->SetDeadline(SocketCore::kWrite, t); !r)
    return Fail(opError("set write deadline", r.error()));
  return {};
}

Result<> TcpConn::SetDeadline(Deadline t) {
  if (auto r = SetReadDeadline(t); !r) return r;
  return SetWriteDeadline(t);
}

Result<> TcpConn::Close() {
  if (auto r = core_->Close(); !r) return Fail(opError("close", r.error()));
  return {};
}

Result<> TcpConn::CloseWrite() {
  SocketCore::Op op(*core_);
  if (!op) return Fail(opError("close write", ErrClosed()));
  if (::shutdown(core_->fd(), SHUT_WR) != 0)
    return Fail(opError("close write", SysError("", errno)));
  return {};
}

Result<> TcpConn::SetNoDelay(bool on) {
  SocketCore::Op op(*core_);
  if (!op) return Fail(opError("set no delay", ErrClosed()));
  int v = on ? 1 : 0;
  if (::setsockopt(core_->fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
    return Fail(opError("set no delay", SysError("", errno)));
  return {};
}

Result<> TcpConn::SetKeepAlive(Duration period) {
  SocketCore::Op op(*core_);
  if (!op) return Fail(opError("set keep-alive", ErrClosed()));
  const int one = 1;
  const int secs = static_cast<int>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  const int fd = core_->fd();
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0)
    return Fail(opError("set keep-alive", SysError("", errno)));
  return {};
}

}  // namespace marlix::net
