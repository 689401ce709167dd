// A listening TCP socket whose Accept ends when the listener is closed or the caller's
// context is done.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "net/tcp_conn.h"

namespace marlix::net {

class SocketCore;

// Thread-safety: one Accept at a time; Close and the getters from any thread. Destroy only
// when no Accept is running.
class TcpListener {
 public:
  // Listens on `network` "tcp4" or "tcp6" at `address`: "host:port" or ":port" (any
  // address of the family: 0.0.0.0 or ::); port 0 picks a free one. The host is an IP
  // literal of the network's family or a name resolved in it. SO_REUSEADDR is set, so a
  // restart can reuse the port at once; "tcp6" sets IPV6_V6ONLY, so one IPv4 and one IPv6
  // listener can share a port. Errors read "listen tcp4 <address>: <cause>".
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view network,
                                                     std::string_view address);
  ~TcpListener();

  // Waits for the next connection. Fails with an error that Is() ErrClosed once the
  // listener is closed (also when Close comes while waiting), and with the context's error
  // when the context is done.
  Result<std::unique_ptr<TcpConn>> Accept(const Context& ctx);

  // Stops listening and wakes a waiting Accept. ErrClosed when already closed.
  Result<> Close();

  Endpoint LocalEndpoint() const { return local_; }
  std::uint16_t Port() const { return local_.port; }
  // "ipv4" or "ipv6": the family of the local address.
  std::string_view Family() const;

 private:
  TcpListener(std::unique_ptr<SocketCore> core, Endpoint local, std::string_view network);

  std::unique_ptr<SocketCore> core_;
  const Endpoint local_;
  const std::string_view network_;  // a literal: "tcp4" or "tcp6"
};

}  // namespace marlix::net
