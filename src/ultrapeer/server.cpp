#include "ultrapeer/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/node_id.h"
#include "net/ip.h"

namespace marlix::ultrapeer {

namespace {

// `s` trimmed and cut to its first `max` bytes.
std::string trimCut(std::string_view s, std::size_t max) {
  s = TrimSpace(s);
  if (s.size() > max) s = s.substr(0, max);
  return std::string(s);
}

}  // namespace

Result<std::unique_ptr<Server>> New(Backbone* backbone, Logger logger, Config cfg,
                                    ServerOptions options) {
  if (backbone == nullptr) return Fail("backbone is empty");
  if (options.quarantine == nullptr) return Fail("quarantine is empty");
  if (cfg.ListenPort < 1 || cfg.ListenPort > 65535)
    return Fail("listen port must be between 1 and 65535");
  if (cfg.LeafSlots < 1 || cfg.LeafSlots > kMaxLeafSlots)
    return Fail("leaf slots must be between 1 and 100");
  if (cfg.QRPReadyTimeout <= Duration::zero()) cfg.QRPReadyTimeout = kDefaultQRPReadyTimeout;
  if (cfg.HandshakeTimeout <= Duration::zero() || cfg.ReadIdleTimeout <= Duration::zero() ||
      cfg.WriteTimeout <= Duration::zero() || cfg.KeepAliveInterval <= Duration::zero())
    return Fail("ultrapeer durations must be positive");
  if (cfg.MaxPayloadBytes == 0) return Fail("max payload bytes must be positive");
  auto mode = netmode::Normalize(cfg.NetworkMode.text());
  if (!mode) return Fail(mode.error());
  cfg.NetworkMode = *mode;
  cfg.NodeID = gnutella::NormalizeMarlixNodeID(cfg.NodeID);
  return std::unique_ptr<Server>(
      new Server(backbone, std::move(logger), std::move(cfg), std::move(options)));
}

Server::Server(Backbone* backbone, Logger logger, Config cfg, ServerOptions options)
    : cfg_(std::move(cfg)),
      backbone_(backbone),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &SystemClock()),
      quarantine_(*options_.quarantine),
      enabled_(cfg_.Enabled),
      timer_(options_.timer != nullptr ? options_.timer
                                       : std::make_shared<Timer>(*clock_, "ultrapeer-timer")) {}

Server::~Server() { tasks_.Wait(); }

bool Server::Enabled() const {
  ReaderMutexLock lock(enabled_mu_);
  return enabled_;
}

void Server::SetEnabled(bool on) {
  {
    WriterMutexLock lock(enabled_mu_);
    if (enabled_ == on) return;
    enabled_ = on;
  }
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
  LeafReservation out;
  WriterMutexLock lock(mu_);
  int of_ip = 0;
  if (auto it = pending_ip_.find(ip); it != pending_ip_.end()) of_ip = it->second;
  for (const auto& [address, leaf] : leaves_) of_ip += leaf->ip == ip ? 1 : 0;
  if (of_ip >= kMaxLeafSlotsPerIP) {
    out.slot = LeafSlot::kAddressFull;
    return out;
  }
  if (static_cast<int>(leaves_.size() + pending_.size()) >= cfg_.LeafSlots) {
    // A handshake still in progress holds its slot only until it is done: the oldest gives
    // way, so handshakes that never end cannot keep new leaves out.
    auto victim = std::find_if(pending_.begin(), pending_.end(),
                               [](const auto& p) { return !p.second.complete; });
    if (victim == pending_.end()) {
      out.slot = LeafSlot::kFull;
      return out;
    }
    out.displaced = std::move(victim->second.cancel);
    releasePendingLocked(victim->first);
  }
  out.slot = LeafSlot::kReserved;
  out.ticket = next_pending_ticket_++;
  pending_.emplace(out.ticket, pendingLeaf{ip, std::move(cancel)});
  ++pending_ip_[ip];
  return out;
}

bool Server::completeLeafHandshake(std::uint64_t ticket) {
  WriterMutexLock lock(mu_);
  auto it = pending_.find(ticket);
  if (it == pending_.end()) return false;
  it->second.complete = true;
  return true;
}

void Server::releasePending(std::uint64_t ticket) {
  WriterMutexLock lock(mu_);
  releasePendingLocked(ticket);
}

void Server::releasePendingLocked(std::uint64_t ticket) {
  // A reservation given back twice, or after it was displaced, frees nothing: the total
  // and the per-address counts stay in step.
  auto it = pending_.find(ticket);
  if (it == pending_.end()) return;
  if (auto n = pending_ip_.find(it->second.ip); n != pending_ip_.end() && --n->second <= 0)
    pending_ip_.erase(n);
  pending_.erase(it);
}

std::vector<std::string> Server::redirectUltrapeers(int n) {
  if (RedirectSource* source = options_.backbone_extras.redirects)
    return source->RedirectAddresses(n);
  return backbone_->ProvenAddresses(n);
}

std::optional<net::Endpoint> Server::publicEndpointForConnection(const net::Conn& conn) {
  if (FamilyEndpointSource* source = options_.backbone_extras.family_endpoints) {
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
  InboundDiagnosticEvent e;
  e.At = now();
  e.Address = std::string(TrimSpace(address));
  e.UserAgent = trimCut(user_agent, kDiagnosticUserAgentMaxBytes);
  e.Role = std::string(TrimSpace(role));
  e.Outcome = std::string(TrimSpace(outcome));
  e.Reason = trimCut(reason, kDiagnosticReasonMaxBytes);
  if (!e.Address.empty()) e.AddressFamily = std::string(netmode::FamilyOfEndpoint(e.Address));
  WriterMutexLock lock(mu_);
  while (inbound_diagnostics_.size() >= kInboundDiagnosticsLimit) inbound_diagnostics_.pop_front();
  inbound_diagnostics_.push_back(std::move(e));
}

std::vector<InboundDiagnosticEvent> Server::inboundDiagnostics() const {
  ReaderMutexLock lock(mu_);
  return {inbound_diagnostics_.begin(), inbound_diagnostics_.end()};
}

std::uint32_t leafPeer::hopsFlowValue() const {
  if (!hopsFlowSet.load(std::memory_order_acquire)) return kNoHopsFlow;
  return hopsFlow.load(std::memory_order_relaxed);
}

bool leafPeer::qrpReady() {
  MutexLock lock(qrpMu);
  return qrp.Ready();
}

}  // namespace marlix::ultrapeer
