// The server's listener part: the listeners Run opened, while it runs.
//
// Thread-safety: every method is safe from any thread. mu_ guards the list and is a leaf
// lock: nothing is held when it is taken, and nothing is taken under it.
#pragma once

#include <memory>
#include <vector>

#include "base/mutex.h"
#include "net/endpoint.h"
#include "net/tcp_listener.h"

namespace marlix::ultrapeer::detail {

class ListenerSet {
 public:
  // Keeps the listeners Run opened, until Clear.
  void Set(std::vector<std::unique_ptr<net::TcpListener>> listeners) EXCLUDES(mu_);
  // Drops the listeners (Run, on its way out, once they are closed).
  void Clear() EXCLUDES(mu_);
  // Closes every listener: their accept loops end.
  void CloseAll() const EXCLUDES(mu_);
  // The local endpoints of the listeners.
  std::vector<net::Endpoint> Endpoints() const EXCLUDES(mu_);

  // What a status says of the listeners.
  struct Status {
    bool listening = false;
    bool ipv4 = false;
    bool ipv6 = false;
  };
  Status Listening() const EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::vector<std::unique_ptr<net::TcpListener>> listeners_ GUARDED_BY(mu_);
};

}  // namespace marlix::ultrapeer::detail
