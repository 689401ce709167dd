// The registry of this node's live TCP connections, keyed by the remote IP, and the wrapper
// through which a registered connection is used. Enforcing a ban means closing every
// connection of the banned address, whichever component owns it; the registry is how the
// quarantine finds them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/conn.h"
#include "net/forwarding_conn.h"

namespace marlix::quarantine {

// Exposed for tests and sibling code; components reach the registry through Quarantine.

class connRegistry;

// A registered connection as its owner sees it. Every operation except Close passes straight
// to the wrapped connection. The first Close, and only the first, removes the connection
// from the registry and then closes it; every Close returns that one real close's result
// (so, unlike a bare connection, closing again does not fail with ErrClosed). Destroying the
// wrapper closes it the same way, so a connection dropped without Close never lingers in
// the registry.
// Thread-safety: as net::Conn; Close from any thread, any number of times.
class trackedConn final : public net::ForwardingConn {
 public:
  // The part shared between the wrapper and the registry: the registry may still be
  // closing the connection when its owner drops the wrapper.
  class State {
   public:
    State(std::unique_ptr<net::Conn> conn, std::string ip, std::weak_ptr<connRegistry> registry)
        : conn_(std::move(conn)), ip_(std::move(ip)), registry_(std::move(registry)) {}
    // Whether this call made the real close, and that close's result.
    std::pair<bool, Result<>> Close();
    net::Conn& conn() { return *conn_; }
    const std::string& ip() const { return ip_; }

   private:
    const std::unique_ptr<net::Conn> conn_;
    const std::string ip_;
    const std::weak_ptr<connRegistry> registry_;
    Mutex close_mu_;  // held through the real close: later callers wait for its result
    bool closed_ = false;
    Result<> close_result_;
  };

  // The base borrows the state's connection: state_ keeps it alive for the wrapper's whole
  // life (the registry may keep it longer).
  explicit trackedConn(std::shared_ptr<State> state)
      : ForwardingConn(state->conn()), state_(std::move(state)) {}
  ~trackedConn() override { state_->Close(); }

  Result<> Close() override { return state_->Close().second; }

  // The canonical IP of the remote end, the registry's key.
  const std::string& ip() const { return state_->ip(); }

 private:
  const std::shared_ptr<State> state_;
};

// The live registered connections and the per-IP counts of refused connections (in memory
// only).
// Thread-safety: every method is safe from any thread. mu_ is held only for map work, never
// while a connection closes.
class connRegistry : public std::enable_shared_from_this<connRegistry> {
 public:
  // Wraps `conn`, whose remote end is `ip` (canonical), and registers the wrapper.
  std::unique_ptr<trackedConn> Register(std::unique_ptr<net::Conn> conn, std::string ip);
  bool HasIP(const std::string& ip) const;
  // Closes every registered connection of `ip` and returns how many this call closed (one
  // its owner closed at the same moment is not counted twice).
  int CloseIP(const std::string& ip);
  std::size_t Size() const;

  void CountRefused(const std::string& ip);
  std::int64_t Refused(const std::string& ip) const;
  void ResetRefused(const std::string& ip);

 private:
  friend class trackedConn::State;
  void remove(const trackedConn::State* state);

  mutable Mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<trackedConn::State>>> by_ip_;
  std::unordered_map<std::string, std::int64_t> refused_;
};

}  // namespace marlix::quarantine
