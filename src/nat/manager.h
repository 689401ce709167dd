// The port-mapping manager: maps the listen port once at start, tells the status display
// and the peer pool how that went, and removes the mapping at shut-down.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "nat/mapping.h"
#include "nat/records.h"
#include "net/endpoint.h"

namespace marlix::nat {

// The whole mapping attempt (discovery, description, SOAP) must finish within this.
inline constexpr Duration kMapTimeout = std::chrono::seconds(10);
// Removal at shut-down gets its own short limit, so a dead gateway cannot hold up exit.
inline constexpr Duration kUnmapTimeout = std::chrono::seconds(4);
// Shown in the gateway's list of mappings.
inline constexpr std::string_view kMappingDescription = "Marlix Ultrapeer";

// Run works on its own worker thread ("upnp-port-mapping") for the life of the process.
// Thread-safety: ExternalEndpoint and Snapshot are safe from any thread while Run works;
// they take only the manager's read lock, and the manager never calls out while holding
// it, so the peer pool may call ExternalEndpoint under its own table lock. Every state
// change goes through set() under the write lock. Network work never runs under the lock.
class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Maps the port (when enabled), waits until `ctx` ends, then removes the mapping. Never
  // retries: a failed attempt leaves the state "error" until the next start, and manual
  // forwarding still works. Returns when `ctx` ends, without error. Call once.
  Result<> Run(const Context& ctx);

  // The mapped external endpoint (4-byte IPv4 address and port) while the state is
  // "mapped" and the gateway gave an IPv4 address and a port in 1..65535.
  std::optional<net::Endpoint> ExternalEndpoint() const;

  ManagerSnapshot Snapshot() const;

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(bool, int, std::shared_ptr<Mapper>, Logger);
  Manager(bool enabled, int port, std::shared_ptr<Mapper> mapper, Logger logger);

  // Replaces the four guarded fields together.
  void set(std::string_view state, std::string external_ip, int external_port,
           std::string last_error);

  const bool enabled_;
  const int port_;  // the listen port
  const std::shared_ptr<Mapper> mapper_;
  const Logger logger_;

  mutable SharedMutex mu_;
  std::string state_ GUARDED_BY(mu_);
  std::string external_ip_ GUARDED_BY(mu_);
  int external_port_ GUARDED_BY(mu_) = 0;
  std::string last_error_ GUARDED_BY(mu_);
};

// The core enables the manager only when UPnP is switched on and the network mode allows
// IPv4. The state starts as "pending" when enabled, else "disabled". Errors: "port must be
// between 1 and 65535"; "port mapper is unavailable" when enabled without a mapper.
Result<std::unique_ptr<Manager>> NewManager(bool enabled, int port, std::shared_ptr<Mapper> mapper,
                                            Logger logger);

}  // namespace marlix::nat
