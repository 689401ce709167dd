// UDP sockets with deadlines and a Close that wakes a blocked read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "net/conn.h"

namespace marlix::net {

class SocketCore;

// One received datagram.
struct Datagram {
  std::size_t size = 0;    // bytes placed in the buffer
  Endpoint from;           // the sender
  bool truncated = false;  // the datagram was longer than the buffer; the rest is lost
};

// Errors read "read udp4 0.0.0.0:40000: i/o timeout" and the like.
// Thread-safety: one reader and one sender at a time; Close, the setters and getters from
// any thread. Destroy only when no other thread uses it.
class UdpSocket {
 public:
  // Opens on `network` "udp4" or "udp6" at `address` ("host:port", ":port", or empty for
  // any address and a port the system picks). "udp6" sets IPV6_V6ONLY.
  static Result<std::unique_ptr<UdpSocket>> Open(std::string_view network,
                                                 std::string_view address);
  ~UdpSocket();

  // Sends one datagram within the write deadline. The address must belong to the
  // socket's family (IPv4-mapped addresses count as IPv4).
  Result<> SendTo(const Endpoint& to, ByteView data);
  // Waits for one datagram within the read deadline.
  Result<Datagram> ReadFrom(std::span<std::uint8_t> buf);

  Result<> SetReadDeadline(Deadline t);
  Result<> SetWriteDeadline(Deadline t);
  Result<> SetDeadline(Deadline t);
  // Wakes a blocked ReadFrom or SendTo, which then fail with an error that Is()
  // ErrClosed. ErrClosed when already closed.
  Result<> Close();

  Endpoint LocalEndpoint() const { return local_; }
  // "ipv4" or "ipv6".
  std::string_view Family() const { return v6_ ? kFamilyIPv6 : kFamilyIPv4; }

 private:
  UdpSocket(std::unique_ptr<SocketCore> core, Endpoint local, bool v6);
  Error opError(std::string_view op, const Error& cause) const;

  std::unique_ptr<SocketCore> core_;
  const Endpoint local_;
  const bool v6_;
};

}  // namespace marlix::net
