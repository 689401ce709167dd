// A view of a connection whose deadlines never pass a cap: the leaf handshake sets its own
// deadline from its time-out, and through this view that deadline is the one the whole
// handshake was given when the connection was accepted.
//
// Internal to the ultrapeer server.
#pragma once

#include <algorithm>

#include "net/conn.h"
#include "net/forwarding_conn.h"

namespace marlix::ultrapeer {

// Every deadline set through it is the earlier of the one asked for and `cap`; "no
// deadline" is `cap`. Everything else passes straight to the connection, which it does
// not own and which must outlive it.
// Thread-safety: as net::Conn.
class cappedConn final : public net::ForwardingConn {
 public:
  cappedConn(net::Conn& conn, SteadyTime cap) : ForwardingConn(conn), cap_(cap) {}

  Result<> SetReadDeadline(net::Deadline t) override { return inner().SetReadDeadline(capped(t)); }
  Result<> SetWriteDeadline(net::Deadline t) override {
    return inner().SetWriteDeadline(capped(t));
  }
  Result<> SetDeadline(net::Deadline t) override { return inner().SetDeadline(capped(t)); }

 private:
  net::Deadline capped(net::Deadline t) const { return t ? std::min(*t, cap_) : cap_; }

  const SteadyTime cap_;
};

}  // namespace marlix::ultrapeer
