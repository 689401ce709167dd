#include "net/tcp_listener.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket_core.h"

namespace marlix::net {
namespace {

// Pauses after a temporary accept failure, doubling up to the maximum.
constexpr Duration kAcceptRetryMin = std::chrono::milliseconds(5);
constexpr Duration kAcceptRetryMax = std::chrono::seconds(1);

}  // namespace

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view network,
                                                         std::string_view address) {
  auto fail = [&](const Error& cause) {
    return Fail(fmt::format("listen {} {}", network, address), cause);
  };
  bool v6;
  std::string_view net_name;
  if (network == "tcp4") {
    v6 = false;
    net_name = "tcp4";
  } else if (network == "tcp6") {
    v6 = true;
    net_name = "tcp6";
  } else {
    return fail(Error(fmt::format("unknown network \"{}\"", network)));
  }
  auto bound = BindSocket(address, v6, SOCK_STREAM);
  if (!bound) return fail(bound.error());
  if (::listen(bound->core->fd(), SOMAXCONN) != 0) return fail(SysError("listen", errno));
  return std::unique_ptr<TcpListener>(
      new TcpListener(std::move(bound->core), bound->local, net_name));
}

TcpListener::TcpListener(std::unique_ptr<SocketCore> core, Endpoint local, std::string_view network)
    : core_(std::move(core)), local_(local), network_(network) {}

TcpListener::~TcpListener() = default;

std::string_view TcpListener::Family() const { return FamilyOf(local_.ip); }

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(const Context& ctx) {
  auto fail = [&](const Error& cause) {
    return Fail(fmt::format("accept {} {}", network_, local_.String()), cause);
  };
  SocketCore::Op op(*core_);
  if (!op) return fail(ErrClosed());
  // Declared after `op`, so it is unregistered while the eventfd is still open.
  ContextCallback wake = ctx.OnDone([this] { core_->Wake(SocketCore::kRead); });
  // Running out of descriptors or memory is temporary: wait and try again rather than
  // give up the listener (which would take the node off the network).
  Duration pause{};
  auto backOff = [&] {
    pause = pause == Duration::zero() ? kAcceptRetryMin : std::min(pause * 2, kAcceptRetryMax);
    core_->Pause(SocketCore::kRead, pause);
  };
  for (;;) {
    if (core_->closed()) return fail(ErrClosed());
    if (auto err = ctx.Err()) return fail(*err);
    int fd = ::accept4(core_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto sock = SocketCore::Make(fd);
      if (!sock) {
        backOff();
        continue;
      }
      pause = Duration::zero();
      auto conn = TcpConn::FromSocket(std::move(*sock));
      // A peer that reset before we looked has no address: skip it, as the kernel would
      // have if the reset came earlier.
      if (!conn) continue;
      return conn;
    }
    int err = errno;
    switch (err) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        backOff();
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        if (auto w = core_->Wait(SocketCore::kRead, POLLIN); !w) return fail(w.error());
        continue;
      default:
        if (core_->closed()) return fail(ErrClosed());
        return fail(SysError("", err));
    }
  }
}

Result<> TcpListener::Close() {
  if (auto r = core_->Close(); !r)
    return Fail(fmt::format("close {} {}", network_, local_.String()), r.error());
  return {};
}

}  // namespace marlix::net
