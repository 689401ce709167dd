/*
 * Runs one port mapping from start to shut-down and publishes its progress. Run does the slow
 * gateway calls without the lock and records each step through set(), while ExternalEndpoint and
 * Snapshot read the same fields under the read lock from other threads. A failed mapping is
 * reported as state and a log line, not as an error from Run.
 */
#include "nat/manager.h"

#include <condition_variable>
#include <mutex>

#include "base/mutex.h"

namespace marlix::nat {
namespace {

// Blocks until the context ends. The predicate is constantly false, so a spurious wake-up cannot
// end the wait; the mutex and condition variable are local because nobody else signals them.
void waitUntilDone(const Context& ctx) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  ctx.Wait(cv, lock.Native(), []() REQUIRES(mu) { return false; });
}

}  // namespace

Result<std::unique_ptr<Manager>> NewManager(bool enabled, int port, std::shared_ptr<Mapper> mapper,
                                            Logger logger) {
  // The port is checked even when the manager is disabled, whereas a missing mapper matters only
  // when it is enabled.
  if (port < 1 || port > 65535) return Fail("port must be between 1 and 65535");
  if (enabled && !mapper) return Fail("port mapper is unavailable");
  return std::unique_ptr<Manager>(new Manager(enabled, port, std::move(mapper), std::move(logger)));
}

Manager::Manager(bool enabled, int port, std::shared_ptr<Mapper> mapper, Logger logger)
    : enabled_(enabled),
      port_(port),
      mapper_(std::move(mapper)),
      logger_(std::move(logger)),
      state_(enabled ? kStatePending : kStateDisabled) {}

void Manager::set(std::string_view state, std::string external_ip, int external_port,
                  std::string last_error) {
  WriterMutexLock lock(mu_);
  state_ = state;
  external_ip_ = std::move(external_ip);
  external_port_ = external_port;
  last_error_ = std::move(last_error);
}

Result<> Manager::Run(const Context& ctx) {
  if (!enabled_) {
    waitUntilDone(ctx);
    return {};
  }
  set(kStateDiscovering, "", 0, "");
  Result<Mapping> mapped = [&] {
    auto [map_ctx, cancel] = WithTimeout(ctx, kMapTimeout);
    auto r = mapper_->MapTCP(map_ctx, port_, kMappingDescription);
    cancel();
    return r;
  }();
  if (!mapped) {
    set(kStateError, "", 0, mapped.error().message());
    logger_.Warn("UPnP port mapping unavailable; manual forwarding can still be used",
                 {{"port", port_}, {"error", mapped.error()}});
    // Waiting here keeps Run alive until shut-down, so a failed mapping looks no different to the
    // caller from a working one.
    waitUntilDone(ctx);
    return {};
  }
  const Mapping& m = *mapped;
  set(kStateMapped, m.external_ip, m.external_port, "");
  logger_.Info("UPnP TCP port mapping active", {{"external_port", m.external_port},
                                                {"external_ip", m.external_ip},
                                                {"internal_client", m.internal_client}});
  waitUntilDone(ctx);

  // The run's context has ended; removal gets a fresh limit of its own.
  auto [unmap_ctx, cancel] = WithTimeout(Context::Background(), kUnmapTimeout);
  // Passes back the same Mapping that MapTCP returned. Whether or not removal succeeds, the state
  // then becomes "stopped", which makes ExternalEndpoint return nothing although the old address
  // stays in the snapshot.
  auto removed = mapper_->UnmapTCP(unmap_ctx, m);
  cancel();
  if (!removed) {
    logger_.Warn("UPnP port mapping cleanup failed", {{"error", removed.error()}});
  } else {
    logger_.Info("UPnP TCP port mapping removed", {{"external_port", m.external_port}});
  }
  set(kStateStopped, m.external_ip, m.external_port, "");
  return {};
}

std::optional<net::Endpoint> Manager::ExternalEndpoint() const {
  ReaderMutexLock lock(mu_);
  // The range check must precede the narrowing cast below: 65537 would otherwise turn into port 1.
  if (state_ != kStateMapped || external_port_ < 1 || external_port_ > 65535) return std::nullopt;
  auto ip = net::IpAddr::Parse(external_ip_);
  if (!ip || !ip->Is4()) return std::nullopt;
  return net::Endpoint{ip->Unmap(), static_cast<std::uint16_t>(external_port_)};
}

ManagerSnapshot Manager::Snapshot() const {
  // One lock covers the whole copy, so a snapshot cannot pair a new state with an old address.
  ReaderMutexLock lock(mu_);
  return ManagerSnapshot{enabled_, state_, external_ip_, external_port_, last_error_};
}

}  // namespace marlix::nat
