// Leaf hosting: one leaf's handshake, session, route-table watchdog and departure, the
// handling of what it sends, and the operations through which the core reaches leaves.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "gnutella/bye.h"
#include "gnutella/handshake_incoming.h"
#include "gnutella/handshake_refusal.h"
#include "gnutella/node_id.h"
#include "gnutella/qrp_update.h"
#include "gnutella/vendor.h"
#include "ultrapeer/capped_conn.h"
#include "ultrapeer/detail/leaf_route_index.h"
#include "ultrapeer/detail/leaf_slots.h"
#include "ultrapeer/detail/leaf_table.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer {

namespace {

// Push requests (0x40) are counted apart in what leaves are sent.
constexpr std::uint8_t kTypePush = 0x40;

bool isMarlix(std::string_view user_agent) {
  return gnutella::VendorCodeForUserAgent(user_agent) == gnutella::kMarlixVendorCode;
}

}  // namespace

std::string Server::leafLabel(std::string_view address) {
  std::string label(kLeafLabelPrefix);
  label += address;
  return label;
}

gnutella::HandshakeOutcome<gnutella::IncomingHandshakeResult> Server::leafHandshake(
    const Context& handshake_ctx, std::uint64_t ticket, net::Conn& conn,
    std::unique_ptr<net::BufferedReader> reader, SteadyTime handshake_deadline) {
  auto endpoint = publicEndpointForConnection(conn);
  const std::string public_ip = endpoint ? endpoint->ip.String() : "";
  const int degree = backbone_->Target();
  const auto redirects = redirectUltrapeers(kRedirectAddressCount);

  // Run's end, or a newer leaf displacing this handshake, cuts it short instead of
  // waiting out its time-out.
  net::Conn* raw = &conn;
  ContextCallback interrupt = handshake_ctx.OnDone([raw] { (void)raw->Close(); });
  // The handshake sets its deadline from the time-out it is given; the view keeps it to
  // what is left of the time the connection got at its accept.
  cappedConn capped(conn, handshake_deadline);
  auto hs = gnutella::performIncomingUltrapeerHandshakeWithCapabilitiesReader(
      capped, std::move(reader), cfg_.HandshakeTimeout, cfg_.ListenPort, public_ip, degree,
      /*require_ultrapeer=*/false, redirects);
  // From here on the handshake's slot is the leaf's: a newcomer no longer takes it.
  if (hs.ok() && !completeLeafHandshake(ticket)) {
    hs.error = Error("displaced by a newer leaf handshake");
  }
  return hs;
}

void Server::runLeaf(const Context& ctx, const Context& handshake_ctx, std::uint64_t ticket,
                     const std::string& ip, std::unique_ptr<net::Conn> conn,
                     std::unique_ptr<net::BufferedReader> reader, SteadyTime handshake_deadline) {
  const std::string address = remoteAddressText(*conn);
  if (!Enabled()) {
    releasePending(ticket);
    auto redirects = redirectUltrapeers(kRedirectAddressCount);
    (void)gnutella::RejectIncomingLeaf(*conn, kRefusalWriteTimeout, redirects);
    (void)conn->Close();
    return;
  }

  // The reservation holds until the leaf is registered (it then counts as hosted) or
  // fails on the way: no other leaf of the address slips in between.
  bool registered = false;
  ScopeExit release_slot([&] {
    if (!registered) releasePending(ticket);
  });

  gnutella::HandshakeOutcome<gnutella::IncomingHandshakeResult> hs =
      leafHandshake(handshake_ctx, ticket, *conn, std::move(reader), handshake_deadline);
  if (!hs.ok()) {
    counters_.handshakeFailures.fetch_add(1);
    counters_.inboundUnknownRejected.fetch_add(1);
    recordInboundDiagnostic(address, "Leaf", hs.result.UserAgent, "FAILED", hs.error->message());
    logger_.Debug("incoming leaf handshake declined", {{"remote", address}, {"error", *hs.error}});
    (void)conn->Close();
    return;
  }
  if (!Enabled()) {
    recordInboundDiagnostic(address, "Leaf", hs.result.UserAgent, "DECLINED",
                            "Ultrapeer role changed during handshake");
    (void)gnutella::SayGoodbyeAfterHandshake(*conn, hs.result.Headers, hs.result.OutgoingDeflate,
                                             gnutella::kByeCodeNotNeeded, kByeReasonLeafRoleOff);
    (void)conn->Close();
    return;
  }
  // The view left the handshake's deadline in place: the session sets its own.
  (void)conn->SetDeadline(net::kNoDeadline);
  counters_.inboundLeafAccepted.fetch_add(1);
  // What the leaf sees of this node counts toward its public address, as soon as it is read.
  if (AddressReportSink* sink = options_.backbone_extras.address_reports)
    sink->ObserveAddressReport(ip, hs.result.Headers.Get("remote-ip"));
  recordInboundDiagnostic(address, "Leaf", hs.result.UserAgent, "ACCEPTED",
                          "shielded leaf handshake completed");

  auto leaf = std::make_shared<leafPeer>();
  leaf->address = address;
  leaf->label = leafLabel(address);
  leaf->ip = ip;
  leaf->conn = std::move(conn);
  leaf->userAgent = hs.result.UserAgent;
  leaf->connectedAt = now();

  // The hooks hold a plain pointer: the leaf outlives its session's Run (hostLeaf keeps it)
  // and every Send (senders hold the leaf).
  leafPeer* raw = leaf.get();
  gnutella::SessionConfig sc;
  sc.KeepAliveInterval = cfg_.KeepAliveInterval;
  // The pings are timed on the clock their round trip is measured on.
  sc.KeepAliveClock = clock_;
  sc.ReadIdleTimeout = cfg_.ReadIdleTimeout;
  sc.WriteTimeout = cfg_.WriteTimeout;
  sc.MaxPayloadBytes = cfg_.MaxPayloadBytes;
  sc.IncomingDeflate = hs.result.IncomingDeflate;
  sc.OutgoingDeflate = hs.result.OutgoingDeflate;
  sc.PongEndpoint = [this] { return backbone_->PublicEndpoint(); };
  sc.PeerAcceptsBye = gnutella::PeerAcceptsBye(hs.result.Headers);
  sc.OnSentBatch = [this, raw](std::span<const gnutella::Message* const> sent) {
    recordLeafOutbound(*raw, sent);
  };
  sc.OnPingSent = [this, raw](const gnutella::MessageID& id) {
    MutexLock lock(raw->pingMu);
    raw->pingID = id;
    raw->pingSentAt = steadyNow();
  };
  auto session = gnutella::NewSession(
      *leaf->conn, std::move(hs.result.Reader),
      [this, raw](const gnutella::Message& m) { handleLeafMessage(*raw, m); }, sc);
  if (!session) {
    counters_.handshakeFailures.fetch_add(1);
    (void)leaf->conn->Close();
    return;
  }
  leaf->session = std::move(*session);
  registered = true;  // hostLeaf registers it in place of the reservation
  hostLeaf(ctx, leaf, ticket, hs.result.IncomingDeflate, hs.result.OutgoingDeflate);
}

void Server::hostLeaf(const Context& ctx, const std::shared_ptr<leafPeer>& leaf,
                      std::uint64_t reservation, bool incoming_deflate, bool outgoing_deflate) {
  // The thread that classified the connection runs the leaf's session from here on.
  SetCurrentThreadName("up-leaf");
  if (auto sent = leaf->session->Send(gnutella::MessagesSupportedHopsFlow()); !sent) {
    logger_.Debug("could not advertise Hops-Flow support to leaf",
                  {{"leaf", leaf->address}, {"error", sent.error()}});
  }
  registerLeaf(leaf, reservation);
  // The role may have gone off after the handshake's check and before registration, when
  // closing every leaf could not see this one yet: close it now, it departs as usual.
  if (!Enabled()) closeLeaf(*leaf, gnutella::kByeCodeNotNeeded, kByeReasonLeafRoleOff);
  if (cfg_.OnLeafConnected) cfg_.OnLeafConnected(leaf->address);
  if (isMarlix(leaf->userAgent) && cfg_.OnMarlixLeafConnected)
    cfg_.OnMarlixLeafConnected(leaf->address);
  logger_.Info("shielded leaf connected", {{"leaf", leaf->address},
                                           {"user_agent", leaf->userAgent},
                                           {"incoming_deflate", incoming_deflate},
                                           {"outgoing_deflate", outgoing_deflate}});

  // The watchdog is an entry on the timer: a hosted leaf costs no thread beyond its session's.
  const Timer::Id watchdog =
      timer_->After(cfg_.QRPReadyTimeout, [this, leaf] { enforceLeafQRPReady(*leaf); });
  if (watchdog == Timer::kNone) {
    // Without its watchdog a leaf could hold a slot for ever without a route table.
    logger_.Warn("could not start leaf QRP watchdog; closing leaf",
                 {{"leaf", leaf->address}, {"error", "the timer takes no more entries"}});
    (void)leaf->conn->Close();
  }

  auto ended = leaf->session->Run(ctx);
  if (!ended && !ctx.Done()) {
    // A goodbye carries the leaf's own reason for leaving: worth a record.
    logger_.Log(ended.error().Is(gnutella::ErrPeerSaidBye()) ? LogLevel::kInfo : LogLevel::kDebug,
                "leaf session ended", {{"leaf", leaf->address}, {"error", ended.error()}});
  }

  // From here on the watchdog neither runs nor will run.
  timer_->Cancel(watchdog);
  (void)leaf_table_->Remove(leaf);
  releaseLeafTable(*leaf);
  leaf->qrpIncoming.Release();  // the reader thread has ended
  requestInterUPQRPPublish();
  logger_.Info("shielded leaf disconnected", {{"leaf", leaf->address}});
  (void)leaf->conn->Close();
}

void Server::registerLeaf(const std::shared_ptr<leafPeer>& leaf, std::uint64_t reservation) {
  if (leaf->label.empty()) leaf->label = leafLabel(leaf->address);
  leaf_slots_->Admit(leaf, reservation);
}

void Server::enforceLeafQRPReady(leafPeer& leaf) {
  if (leaf.qrpReady()) return;
  logger_.Info("disconnecting leaf after QRP readiness timeout",
               {{"leaf", leaf.address}, {"timeout", cfg_.QRPReadyTimeout}});
  closeLeaf(leaf, gnutella::kByeCodeTableTimeout, kByeReasonLeafQRPTimeout);
}

void Server::recordLeafOutbound(leafPeer& leaf, std::span<const gnutella::Message* const> sent) {
  // Tallied here and added once: the counters are shared by every leaf's writer.
  std::uint64_t pings = 0, pongs = 0, qrp = 0, push = 0, queries = 0, hits = 0, other = 0;
  for (const gnutella::Message* m : sent) {
    switch (m->Header.Type) {
      case gnutella::kTypePing:
        ++pings;
        break;
      case gnutella::kTypePong:
        ++pongs;
        break;
      case gnutella::kTypeRouteTableUpdate:
        ++qrp;
        break;
      case kTypePush:
        ++push;
        break;
      case gnutella::kTypeQuery:
        ++queries;
        break;
      case gnutella::kTypeQueryHit:
        ++hits;
        break;
      default:
        ++other;
        break;
    }
  }
  addCount(counters_.leafTXMessages, sent.size());
  addCount(counters_.leafTXPings, pings);
  addCount(counters_.leafTXPongs, pongs);
  addCount(counters_.leafTXQRP, qrp);
  addCount(counters_.leafTXPush, push);
  addCount(counters_.leafTXQueries, queries);
  addCount(leaf.queryTX, queries);
  addCount(counters_.leafTXQueryHits, hits);
  addCount(counters_.leafTXOther, other);
  if (!cfg_.OnSent && !cfg_.OnSentBatch) return;
  // A leaf not yet registered (or made by hand) has no label kept.
  const std::string made = leaf.label.empty() ? leafLabel(leaf.address) : std::string();
  const std::string& label = leaf.label.empty() ? made : leaf.label;
  if (cfg_.OnSentBatch) cfg_.OnSentBatch(label, sent);
  if (cfg_.OnSent) {
    for (const gnutella::Message* m : sent) cfg_.OnSent(label, *m);
  }
}

void Server::handleLeafMessage(leafPeer& leaf, const gnutella::Message& m) {
  // The leaf's queries held for the end of the pass go before whatever else it sent: a
  // message this one makes the node send may not overtake them.
  if (m.Header.Type != gnutella::kTypeQuery) deliverHeldLeafQueries();
  // A query beyond the leaf's rate, or too large to route, goes nowhere: not to the other
  // leaves, the backbone, nor the node's own library behind OnMessage.
  if (m.Header.Type == gnutella::kTypeQuery) {
    if (!options_.unlimited_query_rates && !leaf.queryRate.Take(steadyNow())) {
      counters_.queriesRateLimited.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (m.Payload.size() > kMaxRoutedQueryPayload) {
      counters_.queriesOversized.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Parsed at most once, for the node's own library behind OnMessage and the routing alike.
  const gnutella::LazyQueryRouting query(m.Payload);
  if (cfg_.OnMessage) {
    if (!leaf.label.empty()) {
      cfg_.OnMessage(leaf.label, m, query);
    } else {
      cfg_.OnMessage(leafLabel(leaf.address), m, query);
    }
  }
  switch (m.Header.Type) {
    case gnutella::kTypePong: {
      MutexLock lock(leaf.pingMu);
      if (leaf.pingSentAt && m.Header.ID == leaf.pingID) {
        Duration rtt = steadyNow() - *leaf.pingSentAt;
        leaf.pingSentAt.reset();
        if (rtt >= Duration::zero()) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
          leaf.rttMillis.store(std::max<std::int64_t>(ms, 1));
        }
      }
      break;
    }
    case gnutella::kTypeRouteTableUpdate:
      handleLeafQRP(leaf, m);
      break;
    case gnutella::kTypeVendor: {
      auto value = gnutella::ParseHopsFlow(m);
      if (!value) break;
      // A leaf with hops flow 0 or 1 takes no queries, so it leaves the inter-ultrapeer
      // table; only a change of that membership needs a new publication.
      bool excluded_before = leaf.hopsFlowSet.load(std::memory_order_acquire) &&
                             leaf.hopsFlow.load(std::memory_order_relaxed) <= 1;
      leaf.hopsFlow.store(*value, std::memory_order_relaxed);
      leaf.hopsFlowSet.store(true, std::memory_order_release);
      counters_.hopsFlowMessages.fetch_add(1);
      bool excluded_now = *value <= 1;
      if (excluded_before != excluded_now) requestInterUPQRPPublish();
      break;
    }
    case gnutella::kTypeQuery:
      routeQuery(RouteKind::kLeaf, leaf.address, m, query);
      break;
    case gnutella::kTypeQueryHit:
      routeHit(m);
      break;
    default:
      break;  // pings are answered by the session itself
  }
}

void Server::handleLeafQRP(leafPeer& leaf, const gnutella::Message& m) {
  const ByteView p = m.Payload;
  const bool reset = !p.empty() && p[0] == gnutella::kQRPVariantReset;
  const bool patch = p.size() >= 3 && p[0] == gnutella::kQRPVariantPatch;
  if (reset) leaf.qrpIgnoring = false;
  if (patch && p[1] == 1 && !leaf.qrpIgnoring && !leaf.qrpRate.Take(steadyNow())) {
    leaf.qrpIgnoring = true;
    counters_.qrpSequencesIgnored.fetch_add(1, std::memory_order_relaxed);
    logger_.Debug("leaf route-table updates beyond their rate ignored until its next RESET",
                  {{"leaf", leaf.address}});
  }
  if (patch && leaf.qrpIgnoring) return;

  if (auto applied = leaf.qrpIncoming.Apply(m); !applied) {
    logger_.Warn("invalid leaf QRP; closing leaf",
                 {{"leaf", leaf.address}, {"error", applied.error()}});
    closeLeaf(leaf, gnutella::kByeCodeInvalidMessage, kByeReasonLeafInvalidQRP);
    return;
  }
  counters_.qrpUpdates.fetch_add(1);
  // Only a completed sequence changes what queries match; the table in use stays whole
  // until then.
  if (!patch || p[1] != p[2]) return;
  if (!publishLeafTable(leaf, leaf.qrpIncoming)) return;
  // From here on the leaf's shared files can be found: worth a line once per session.
  if (!leaf.qrpReadyLogged) {
    leaf.qrpReadyLogged = true;
    logger_.Info("leaf route table complete", {{"leaf", leaf.address}});
  }
  requestInterUPQRPPublish();
}

Result<> Server::SendToLeaf(std::string_view address, const gnutella::Message& m) {
  address = TrimSpace(address);
  if (address.starts_with(kLeafLabelPrefix) && address.size() > 4)
    address.remove_prefix(kLeafLabelPrefix.size());
  auto leaf = leafByAddress(address);
  if (!leaf || !leaf->session) return Fail(fmt::format("leaf {} is unavailable", address));
  return leaf->session->Send(m);
}

Server::BroadcastResult Server::BroadcastToMarlixLeaves(const gnutella::Message& m) {
  BroadcastResult out;
  if (!Enabled()) return out;
  std::vector<std::shared_ptr<leafPeer>> targets;
  for (const auto& leaf : *hostedLeaves()) {
    if (leaf->session && isMarlix(leaf->userAgent)) targets.push_back(leaf);
  }
  std::sort(targets.begin(), targets.end(),
            [](const auto& a, const auto& b) { return a->address < b->address; });
  std::vector<Error> failures;
  for (const auto& leaf : targets) {
    if (auto sent = leaf->session->Send(m); sent) {
      ++out.sent;
    } else {
      failures.push_back(Error::Wrap(leaf->address, sent.error()));
    }
  }
  if (!failures.empty()) out.error = Error::Join(std::move(failures));
  return out;
}

Result<> Server::DisconnectLeaf(std::string_view address) {
  address = TrimSpace(address);
  if (address.empty()) return Fail("leaf address is empty");
  auto leaf = leafByAddress(address);
  if (!leaf || !leaf->conn) return Fail(fmt::format("leaf {} is not connected", address));
  if (leaf->session) {
    leaf->session->Goodbye(gnutella::kByeCodeUserClosed, kByeReasonLeafUserClosed);
  } else if (auto closed = leaf->conn->Close(); !closed && !closed.error().Is(ErrClosed())) {
    return Fail(closed.error());
  }
  logger_.Info("leaf manually disconnected", {{"leaf", leaf->address}});
  return {};
}

void Server::closeLeaf(leafPeer& leaf, std::uint16_t code, std::string_view reason) {
  if (leaf.session) {
    leaf.session->Goodbye(code, reason);
  } else if (leaf.conn) {
    (void)leaf.conn->Close();
  }
}

void Server::closeLeaves(std::uint16_t code, std::string_view reason) {
  for (const auto& leaf : leafList()) closeLeaf(*leaf, code, reason);
}

std::shared_ptr<leafPeer> Server::leafByAddress(std::string_view address) const {
  return leaf_table_->Find(address);
}

std::vector<std::shared_ptr<leafPeer>> Server::leafList() const { return *hostedLeaves(); }

Server::HostedLeaves Server::hostedLeaves() const { return leaf_table_->List(); }

bool Server::publishLeafTable(leafPeer& leaf, const gnutella::QRPTable& table) {
  MutexLock lock(leaf.qrpMu);
  leaf.qrp = table;
  // Under qrpMu: the index never answers for a table the leaf no longer has.
  leaf_routes_->Set(leaf, leaf.qrp);
  return leaf.qrp.Ready();
}

void Server::releaseLeafTable(leafPeer& leaf) {
  MutexLock lock(leaf.qrpMu);
  leaf_routes_->Remove(leaf);
  leaf.qrp.Release();
}

int Server::readyLeafCount() const {
  int n = 0;
  for (const auto& leaf : leafList()) {
    if (leaf->qrpReady()) ++n;
  }
  return n;
}

}  // namespace marlix::ultrapeer
