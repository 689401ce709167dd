/*
 * Checks and normalises a configuration before building a server from it, then supplies the role
 * switch and small helpers used by the listener and leaf hosting. Slot reservations, inbound
 * diagnostics and the role flag live in separate members, so most methods here forward to one part
 * and leave the locking to it. Redirect and endpoint lookups prefer the optional pool interfaces
 * in the options and fall back to the plain backbone. Switching the role changes the flag first
 * and does the resulting work afterwards, outside the role lock.
 */
#include "ultrapeer/server.h"

#include <fmt/format.h>

#include <utility>

#include "base/mutex.h"
#include "gnutella/node_id.h"
#include "net/ip.h"
#include "ultrapeer/detail/inbound_log.h"
#include "ultrapeer/detail/leaf_route_index.h"
#include "ultrapeer/detail/leaf_slots.h"
#include "ultrapeer/detail/leaf_table.h"
#include "ultrapeer/detail/listener_set.h"

namespace marlix::ultrapeer {

Result<std::unique_ptr<Server>> New(Backbone* backbone, Logger logger, Config cfg,
                                    ServerOptions options) {
  if (backbone == nullptr) return Fail("backbone is empty");
  if (options.quarantine == nullptr) return Fail("quarantine is empty");
  if (cfg.ListenPort < 1 || cfg.ListenPort > 65535)
    return Fail("listen port must be between 1 and 65535");
  // The message spells out the value of kMaxLeafSlots, so the two must change together.
  if (cfg.LeafSlots < 1 || cfg.LeafSlots > kMaxLeafSlots)
    return Fail("leaf slots must be between 1 and 100");
  // Replaced rather than rejected, and so left out of the check below: 0 here becomes 120 s, while
  // a HandshakeTimeout of 0 fails.
  if (cfg.QRPReadyTimeout <= Duration::zero()) cfg.QRPReadyTimeout = kDefaultQRPReadyTimeout;
  if (cfg.HandshakeTimeout <= Duration::zero() || cfg.ReadIdleTimeout <= Duration::zero() ||
      cfg.WriteTimeout <= Duration::zero() || cfg.KeepAliveInterval <= Duration::zero())
    return Fail("ultrapeer durations must be positive");
  if (cfg.MaxPayloadBytes == 0) return Fail("max payload bytes must be positive");
  auto mode = netmode::Normalize(cfg.NetworkMode.text());
  if (!mode) return Fail(mode.error());
  cfg.NetworkMode = *mode;
  cfg.NodeID = gnutella::NormalizeMarlixNodeID(cfg.NodeID);
  // The constructor is private and open to this friend function, which std::make_unique could not
  // call.
  return std::unique_ptr<Server>(
      new Server(backbone, std::move(logger), std::move(cfg), std::move(options)));
}

// Members initialise in their declaration order, which this list relies on: the clock, quarantine
// and timer are read from options_, since the parameter has been moved from, and the leaf slots
// need the table to exist already.
Server::Server(Backbone* backbone, Logger logger, Config cfg, ServerOptions options)
    : cfg_(std::move(cfg)),
      backbone_(backbone),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &SystemClock()),
      quarantine_(*options_.quarantine),
      enabled_(cfg_.Enabled),
      listeners_(std::make_unique<detail::ListenerSet>()),
      leaf_table_(std::make_unique<detail::LeafTable>()),
      leaf_slots_(std::make_unique<detail::LeafSlots>(cfg_.LeafSlots, *leaf_table_)),
      inbound_log_(std::make_unique<detail::InboundLog>()),
      leaf_routes_(std::make_unique<detail::LeafRouteIndex>()),
      timer_(options_.timer != nullptr ? options_.timer
                                       : std::make_shared<Timer>(*clock_, "ultrapeer-timer")) {}

// Waits here because the tasks use members that are destroyed once this body ends.
Server::~Server() { tasks_.Wait(); }

bool Server::Enabled() const { return enabled_.load(std::memory_order_acquire); }

void Server::SetEnabled(bool on) {
  {
    MutexLock lock(enabled_mu_);
    // Relaxed is enough, as the flag is only written under this lock; a repeated value returns
    // before any side effect.
    if (enabled_.load(std::memory_order_relaxed) == on) return;
    enabled_.store(on, std::memory_order_release);
  }
  // The lock is released by now, since enabled_mu_ must not be held while the calls below take
  // other locks.
  if (on) {
    requestInterUPQRPPublish();
    logger_.Info("Ultrapeer routing enabled live");
    return;
  }
  qrpDirty.store(false);
  closeLeaves(gnutella::kByeCodeNotNeeded, kByeReasonLeafRoleOff);
  routes_.Clear();
  logger_.Info("Ultrapeer routing disabled live");
}

Server::LeafReservation Server::reserveLeafSlot(const std::string& ip, CancelFunc cancel) {
  return leaf_slots_->Reserve(ip, std::move(cancel));
}

bool Server::completeLeafHandshake(std::uint64_t ticket) { return leaf_slots_->Complete(ticket); }

void Server::releasePending(std::uint64_t ticket) { leaf_slots_->Release(ticket); }

std::vector<std::string> Server::redirectUltrapeers(int n) {
  if (RedirectSource* source = options_.backbone_extras.redirects)
    return source->RedirectAddresses(n);
  return backbone_->ProvenAddresses(n);
}

std::optional<net::Endpoint> Server::publicEndpointForConnection(const net::Conn& conn) {
  if (FamilyEndpointSource* source = options_.backbone_extras.family_endpoints) {
    // An owned copy of the family name, which stays alive through the call below.
    std::string family(net::FamilyOf(conn.RemoteEndpoint().ip));
    return source->PublicEndpointForFamily(family);
  }
  return backbone_->PublicEndpoint();
}

std::string Server::remoteAddressText(const net::Conn& conn) {
  return conn.RemoteEndpoint().String();
}

void Server::recordInboundDiagnostic(std::string_view address, std::string_view role,
                                     std::string_view user_agent, std::string_view outcome,
                                     std::string_view reason) {
  inbound_log_->Record(now(), address, role, user_agent, outcome, reason);
}

std::vector<InboundDiagnosticEvent> Server::inboundDiagnostics() const {
  return inbound_log_->Events();
}

std::uint32_t leafPeer::hopsFlowValue() const {
  // The acquire load pairs with the flag being stored after the value, so a reader that sees the
  // flag set also sees the value, and the relaxed load below suffices.
  if (!hopsFlowSet.load(std::memory_order_acquire)) return kNoHopsFlow;
  return hopsFlow.load(std::memory_order_relaxed);
}

bool leafPeer::qrpReady() {
  MutexLock lock(qrpMu);
  return qrp.Ready();
}

}  // namespace marlix::ultrapeer
