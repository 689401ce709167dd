// A view of a connection whose deadlines never pass a cap: the leaf handshake sets its own
// deadline from its time-out, and through this view that deadline is the one the whole
// handshake was given when the connection was accepted.
//
// Internal to the ultrapeer server.
#pragma once

#include <algorithm>

#include "net/conn.h"

namespace marlix::ultrapeer {

// Every deadline set through it is the earlier of the one asked for and `cap`; "no
// deadline" is `cap`. Everything else passes straight to the connection, which it does
// not own and which must outlive it.
// Thread-safety: as net::Conn.
class cappedConn final : public net::Conn {
 public:
  cappedConn(net::Conn& conn, SteadyTime cap) : conn_(conn), cap_(cap) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return conn_.Read(buf); }
  Result<> Write(ByteView data) override { return conn_.Write(data); }
  Result<std::size_t> TryWritev(std::span<const ByteView> parts) override {
    return conn_.TryWritev(parts);
  }
  Result<> WaitWritable() override { return conn_.WaitWritable(); }
  Result<> SetReadDeadline(net::Deadline t) override { return conn_.SetReadDeadline(capped(t)); }
  Result<> SetWriteDeadline(net::Deadline t) override { return conn_.SetWriteDeadline(capped(t)); }
  Result<> SetDeadline(net::Deadline t) override { return conn_.SetDeadline(capped(t)); }
  Result<> Close() override { return conn_.Close(); }
  Result<std::size_t> SendFile(int in_fd, std::int64_t offset, std::size_t count) override {
    return conn_.SendFile(in_fd, offset, count);
  }
  net::Endpoint LocalEndpoint() const override { return conn_.LocalEndpoint(); }
  net::Endpoint RemoteEndpoint() const override { return conn_.RemoteEndpoint(); }

 private:
  net::Deadline capped(net::Deadline t) const { return t ? std::min(*t, cap_) : cap_; }

  net::Conn& conn_;
  const SteadyTime cap_;
};

}  // namespace marlix::ultrapeer
