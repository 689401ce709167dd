/*
 * Turns a network name and a "host:port" text into a connected TcpConn. Dial checks its arguments
 * first, fixes one absolute deadline for the look-up and all attempts, then walks the resolved
 * addresses. For each it takes a slice of the remaining time from attemptDeadline and has
 * connectOne run a non-blocking connect within it. The first connection made ends the walk.
 */
#include "net/dial.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "net/socket_core.h"

namespace marlix::net {
namespace {

// Connects one socket, waiting until `deadline` or the end of `ctx`.
Result<std::unique_ptr<TcpConn>> connectOne(const Context& ctx, const Endpoint& ep,
                                            Deadline deadline) {
  const bool v6 = !ep.ip.Is4();
  sockaddr_storage ss;
  auto len = SockaddrFor(ep, v6, &ss);
  if (!len) return Fail(len.error());
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  auto made = SocketCore::Make(fd);
  if (!made) return Fail(made.error());
  std::unique_ptr<SocketCore> core = std::move(*made);
  if (auto r = core->SetDeadline(SocketCore::kWrite, deadline); !r) return Fail(r.error());
  {
    SocketCore::Op op(*core);
    // Wakes the Wait below when the context ends, so that the loop gets to look at ctx.Err(). The
    // callback refers to the local core, so this block must end before core is moved out.
    ContextCallback wake = ctx.OnDone([&core] { core->Wake(SocketCore::kWrite); });
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0) {
      // An interrupted connect carries on in the background, so EINTR is waited out just like
      // EINPROGRESS.
      if (errno != EINPROGRESS && errno != EINTR) return Fail(SysError("connect", errno));
      for (;;) {
        if (auto err = ctx.Err()) return Fail(*err);
        if (core->DeadlinePassed(SocketCore::kWrite)) return Fail(ErrTimeout());
        if (auto w = core->Wait(SocketCore::kWrite, POLLOUT); !w) return Fail(w.error());
        pollfd p{fd, POLLOUT, 0};
        // Wait may return because of a wake alone. SO_ERROR also reads 0 while the connect is
        // pending, so without this poll an unfinished connect would pass for a success.
        if (::poll(&p, 1, 0) <= 0) continue;
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0)
          return Fail(SysError("getsockopt", errno));
        if (so_error != 0) return Fail(SysError("connect", so_error));
        break;
      }
    }
  }
  // The attempt's deadline would otherwise stay on the connection and fail its later writes.
  if (auto r = core->SetDeadline(SocketCore::kWrite, kNoDeadline); !r) return Fail(r.error());
  return TcpConn::FromSocket(std::move(core));
}

}  // namespace

Deadline attemptDeadline(SteadyTime now, Deadline deadline, std::size_t addresses_left) {
  if (!deadline) return deadline;
  const auto left = *deadline - now;
  // With 30 s left and 3 addresses the share is 10 s. With 9 s and 6 addresses it is 1.5 s, raised
  // to 2 s; with 1 s left it is that whole second.
  auto share = left / static_cast<long>(std::max<std::size_t>(addresses_left, 1));
  const auto min_time = std::chrono::duration_cast<SteadyTime::duration>(kMinAttemptTime);
  if (share < min_time) share = std::min(left, min_time);
  return now + share;
}

Result<std::unique_ptr<TcpConn>> Dial(const Context& ctx, std::string_view network,
                                      std::string_view address, Duration timeout,
                                      Resolver* resolver) {
  auto fail = [&](const Error& cause) {
    return Fail(fmt::format("dial {} {}", network, address), cause);
  };
  LookupFamily family;
  if (network == "tcp") {
    family = LookupFamily::kAny;
  } else if (network == "tcp4") {
    family = LookupFamily::kIPv4;
  } else if (network == "tcp6") {
    family = LookupFamily::kIPv6;
  } else {
    return fail(Error(fmt::format("unknown network \"{}\"", network)));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto port = ParsePort(hp->port);
  if (!port) return fail(port.error());

  Deadline deadline;
  if (timeout > Duration::zero())
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<SteadyTime::duration>(timeout);
  // The caller's context ends the dial with its own error; our time-out with ErrTimeout.
  auto interrupted = [&]() -> std::optional<Error> {
    if (auto err = ctx.Err()) return err;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return ErrTimeout();
    return std::nullopt;
  };

  auto ips = (resolver ? *resolver : SystemResolver()).LookupHost(ctx, hp->host, family, deadline);
  if (!ips) {
    // The look-up may have failed only because the dial ended, so that cause is reported first.
    if (auto err = interrupted()) return fail(*err);
    return fail(ips.error());
  }

  std::optional<Error> first_error;
  for (std::size_t i = 0; i < ips->size(); ++i) {
    if (auto err = interrupted()) return fail(*err);
    // Computed afresh on each pass, so time a fast failure left unused is shared among the
    // remaining addresses.
    const Deadline attempt =
        attemptDeadline(std::chrono::steady_clock::now(), deadline, ips->size() - i);
    auto conn = connectOne(ctx, Endpoint{(*ips)[i], *port}, attempt);
    if (conn) return conn;
    if (!first_error) first_error = conn.error();
  }
  return fail(first_error ? *first_error : Error("no suitable address found"));
}

}  // namespace marlix::net
