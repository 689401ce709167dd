// A TCP connection with deadlines that another thread can move, and a Close that wakes
// whoever is blocked on it.
#pragma once

#include <memory>
#include <string>

#include "net/conn.h"

namespace marlix::net {

class SocketCore;

// Made by Dial and TcpListener::Accept. TCP_NODELAY is on from the start: the protocol
// sends small messages that must not wait for the next one.
//
// Errors carry the operation and both endpoints ("read tcp 127.0.0.1:5000->
// 127.0.0.1:6346: i/o timeout"); the peer's clean close on Read is ErrEndOfStream itself.
// Thread-safety: as Conn (one reader and one writer at a time; Close, CloseWrite, the
// setters and getters from any thread). Destroy only when no other thread uses it.
class TcpConn final : public Conn {
 public:
  ~TcpConn() override;

  // Reads what is available (at least one byte), waiting for it within the read deadline.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Writes everything within the write deadline. A failure may come after part of the
  // data was sent.
  Result<> Write(ByteView data) override;

  // One sendmsg without waiting; the deadline is not consulted (no clock is read).
  Result<std::size_t> TryWritev(std::span<const ByteView> parts) override;
  Result<> WaitWritable() override;
  // sendfile(2), waiting for the socket within the write deadline.
  Result<std::size_t> SendFile(int in_fd, std::int64_t offset, std::size_t count) override;

  Result<> SetReadDeadline(Deadline t) override;
  Result<> SetWriteDeadline(Deadline t) override;
  Result<> SetDeadline(Deadline t) override;
  Result<> Close() override;
  // Shuts the sending direction (the peer reads end of stream); reading goes on.
  Result<> CloseWrite();
  Result<> SetNoDelay(bool on);
  // Turns TCP keep-alive probes on: the first after `period` without traffic, then one
  // every `period` (whole seconds, at least one).
  Result<> SetKeepAlive(Duration period);

  Endpoint LocalEndpoint() const override { return local_; }
  Endpoint RemoteEndpoint() const override { return remote_; }

  // Internal to net/ (Dial, TcpListener): wraps a connected socket.
  static Result<std::unique_ptr<TcpConn>> FromSocket(std::unique_ptr<SocketCore> core);

 private:
  TcpConn(std::unique_ptr<SocketCore> core, Endpoint local, Endpoint remote);
  Error opError(std::string_view op, const Error& cause) const;

  std::unique_ptr<SocketCore> core_;
  const Endpoint local_;
  const Endpoint remote_;
};

}  // namespace marlix::net
