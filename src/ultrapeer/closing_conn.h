// A connection that a context's end closes, for as long as the connection lives: the
// listener hands HTTP connections to the upload handler through it, so that a newcomer
// displacing one ends the handler's work on it while the handler alone owns it.
//
// Internal to the ultrapeer server.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "net/conn.h"
#include "net/forwarding_conn.h"

namespace marlix::ultrapeer {

// Owns `conn` and closes it when `done` ends (at once if it has ended already). The close
// is unregistered when the wrapper is destroyed, before the connection is: a context that
// ends meanwhile either finished its close first (the unregistering waits for it) or never
// sees the connection. Everything else passes straight to the connection.
// Thread-safety: as net::Conn.
class closingConn final : public net::ForwardingConn {
 public:
  closingConn(std::unique_ptr<net::Conn> conn, const Context& done)
      : ForwardingConn(std::move(conn)),
        close_on_done_(done.OnDone([raw = &inner()] { (void)raw->Close(); })) {}

 private:
  // A member of this class, while the connection belongs to the base: members are destroyed
  // before the base, so the close is unregistered before the connection goes.
  ContextCallback close_on_done_;
};

}  // namespace marlix::ultrapeer
