/*
 * Sends and receives single datagrams through a SocketCore, which owns the descriptor, the
 * deadlines and the closed state. Open binds and hands the core to the new object; SendTo and
 * ReadFrom then take an Op on it, which fails once the socket is closed, and pass one system call
 * to Retry for their direction. Failures after opening are wrapped with operation, family and
 * local endpoint, and the cause can still be matched with Is().
 */
#include "net/udp_socket.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/socket_core.h"

namespace marlix::net {

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(std::string_view network,
                                                   std::string_view address) {
  // No local endpoint exists yet, so opError cannot be used; the message carries the requested
  // network and address instead.
  auto fail = [&](const Error& cause) {
    return Fail(fmt::format("listen {} {}", network, address), cause);
  };
  bool v6;
  if (network == "udp4") {
    v6 = false;
  } else if (network == "udp6") {
    v6 = true;
  } else {
    return fail(Error(fmt::format("unknown network \"{}\"", network)));
  }
  auto bound = BindSocket(address, v6, SOCK_DGRAM);
  if (!bound) return fail(bound.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(bound->core), bound->local, v6));
}

UdpSocket::UdpSocket(std::unique_ptr<SocketCore> core, Endpoint local, bool v6)
    : core_(std::move(core)), local_(local), v6_(v6) {}

// Defined here because the header only forward-declares SocketCore, and unique_ptr needs the
// complete type to delete it.
UdpSocket::~UdpSocket() = default;

Error UdpSocket::opError(std::string_view op, const Error& cause) const {
  return Error::Wrap(fmt::format("{} {} {}", op, v6_ ? "udp6" : "udp4", local_.String()), cause);
}

Result<> UdpSocket::SendTo(const Endpoint& to, ByteView data) {
  SocketCore::Op op(*core_);
  if (!op) return Fail(opError("write", ErrClosed()));
  sockaddr_storage ss;
  // A destination of the other family is refused here, before any system call.
  auto len = SockaddrFor(to, v6_, &ss);
  if (!len) return Fail(opError("write", len.error()));
  auto n = core_->Retry(SocketCore::kWrite, [&] {
    return ::sendto(core_->fd(), data.data(), data.size(), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr*>(&ss), *len);
  });
  if (!n) return Fail(opError("write", n.error()));
  return {};
}

Result<Datagram> UdpSocket::ReadFrom(std::span<std::uint8_t> buf) {
  SocketCore::Op op(*core_);
  if (!op) return Fail(opError("read", ErrClosed()));
  sockaddr_storage ss{};
  socklen_t slen = 0;
  auto n = core_->Retry(SocketCore::kRead, [&] {
    // recvfrom overwrites slen with the address length, so each attempt must start again from the
    // full capacity.
    slen = sizeof ss;
    // MSG_TRUNC makes the kernel report the datagram's full length.
    return ::recvfrom(core_->fd(), buf.data(), buf.size(), MSG_TRUNC,
                      reinterpret_cast<sockaddr*>(&ss), &slen);
  });
  if (!n) return Fail(opError("read", n.error()));
  Datagram d;
  // With MSG_TRUNC the count can exceed the buffer: ten bytes read into four give n = 10, size 4
  // and truncated true. Without the min, callers would index past buf.
  d.size = std::min(static_cast<std::size_t>(*n), buf.size());
  d.truncated = static_cast<std::size_t>(*n) > buf.size();
  // A sender address that cannot be converted leaves d.from at its default; the read still
  // succeeds.
  if (auto from = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), slen)) d.from = *from;
  return d;
}

Result<> UdpSocket::SetReadDeadline(Deadline t) {
  if (auto r = core_->SetDeadline(SocketCore::kRead, t); !r)
    return Fail(opError("set read deadline", r.error()));
  return {};
}

Result<> UdpSocket::SetWriteDeadline(Deadline t) {
  if (auto r = core_->SetDeadline(SocketCore::kWrite, t); !r)
    return Fail(opError("set write deadline", r.error()));
  return {};
}

Result<> UdpSocket::SetDeadline(Deadline t) {
  // Not atomic: if the write half fails, the new read deadline stays in force.
  if (auto r = SetReadDeadline(t); !r) return r;
  return SetWriteDeadline(t);
}

Result<> UdpSocket::Close() {
  if (auto r = core_->Close(); !r) return Fail(opError("close", r.error()));
  return {};
}

}  // namespace marlix::net
