// One outbound session of the pool, from the dial to the result the run loop receives, and
// the small operations on a table entry that both directions of session use.
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "gnutella/handshake_outgoing.h"
#include "gnutella/node_id.h"
#include "gnutella/node_id_conn.h"
#include "gnutella/qrp_update.h"
#include "net/dial.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers {
namespace {

bool nonBlankValue(std::string_view value) { return !TrimSpace(value).empty(); }

// Whether a test pool may dial `address`: only loopback hosts.
bool isLoopbackAddress(std::string_view address) {
  auto hp = net::SplitHostPort(TrimSpace(address));
  if (!hp) return false;
  auto ip = net::IpAddr::Parse(hp->host);
  return ip && ip->Unmap().IsLoopback();
}

}  // namespace

sessionEnd::sessionEnd(std::string_view address) { result_.address = std::string(address); }

sessionResult sessionEnd::Fail(Error err) {
  result_.err = std::move(err);
  return result_;
}

sessionResult sessionEnd::Graceful() {
  result_.graceful = true;
  result_.err.reset();
  return result_;
}

bool isUnsupportedVendor(std::string_view user_agent) {
  const std::string ua = ToLower(TrimSpace(user_agent));
  return ua == "foxy" || ua.starts_with("foxy ") || ua.starts_with("foxy/");
}

std::shared_ptr<activePeer> Manager::findEntry(std::string_view address) const {
  return table_.Find(address);
}

bool Manager::attachConnection(std::string_view address, std::shared_ptr<net::Conn> conn) {
  MutexLock lock(table_.mu());
  activePeer* entry = table_.FindLiveLocked(address);
  if (entry == nullptr) return false;
  activePeer& e = *entry;
  if (TrimSpace(e.direction).empty()) e.direction = std::string(kDirectionOut);
  if (TrimSpace(e.advertised_address).empty()) e.advertised_address = std::string(address);
  e.address_family = std::string(netmode::FamilyOfEndpoint(conn->RemoteEndpoint().String()));
  e.conn = std::move(conn);
  return true;
}

void Manager::markConnected(std::string_view address, std::string_view user_agent,
                            bool last_hop_qrp, bool query_routing) {
  MutexLock lock(table_.mu());
  activePeer* entry = table_.FindLiveLocked(address);
  if (entry == nullptr) return;
  activePeer& e = *entry;
  e.connected = true;
  e.user_agent = std::string(TrimSpace(user_agent));
  e.connected_at = now();
  e.last_hop_qrp = last_hop_qrp;
  e.query_routing = query_routing;
  // A session is up again: the outage is over.
  schedule_.ResetOutage();
}

void Manager::markUltrapeerNeeded(std::string_view address, bool needed) {
  MutexLock lock(table_.mu());
  if (activePeer* entry = table_.FindLiveLocked(address)) entry->ultrapeer_needed = needed;
}

Manager::nodeIDClaim Manager::claimMarlixNodeID(std::string_view address,
                                                std::string_view user_agent,
                                                const gnutella::HandshakeHeaders& headers) {
  nodeIDClaim claim;
  // Only peers of this client carry a node ID worth comparing; others may echo any header.
  if (gnutella::VendorCodeForUserAgent(user_agent) != gnutella::kMarlixVendorCode) return claim;
  claim.node_id = gnutella::MarlixNodeIDFromHeaders(headers);
  const std::string& own = cfg_.NodeID;  // normalised at construction
  if (claim.node_id.empty() || own.empty()) return claim;
  if (claim.node_id == own) {
    claim.self = true;
    return claim;
  }
  MutexLock lock(table_.mu());
  activePeer* own_entry = table_.FindLiveLocked(address);
  if (own_entry == nullptr) return claim;
  for (const auto& [other, entry] : table_.EntriesLocked()) {
    if (other == address || entry->retiring) continue;
    if (entry->node_id == claim.node_id) {
      claim.existing = other;
      return claim;
    }
  }
  own_entry->node_id = claim.node_id;
  return claim;
}

void Manager::markProven(std::string_view address, std::shared_ptr<gnutella::Session> session) {
  MutexLock lock(table_.mu());
  table_.MarkProvenLocked(address, std::move(session));
}

void Manager::markHostname(std::string_view address, std::string_view name) {
  MutexLock lock(table_.mu());
  if (activePeer* entry = table_.FindLiveLocked(address)) entry->hostname = std::string(name);
}

bool Manager::isRetiring(std::string_view address) const {
  MutexLock lock(table_.mu());
  const activePeer* entry = table_.FindLocked(address);
  return entry != nullptr && entry->retiring;
}

void Manager::resolveHostname(const Context& ctx, std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return;
  auto ip = net::IpAddr::Parse(hp->host);
  if (!ip) {
    markHostname(address, hp->host);
    return;
  }
  auto names = resolver_->LookupAddr(ctx, *ip, kReverseLookupTimeout);
  if (!names || names->empty()) return;
  std::string_view name = TrimSpace(names->front());
  if (name.ends_with('.')) name.remove_suffix(1);
  if (!name.empty() && !EqualFold(name, hp->host)) markHostname(address, name);
}

Result<int> Manager::rememberHandshakeSuggestedPeers(std::string_view address,
                                                     std::span<const std::string> peers,
                                                     bool handshake_accepted) {
  if (peers.empty()) return 0;
  auto added = store_->AddCandidates(peers.first(std::min(peers.size(), kHandshakeReferralLimit)),
                                     kSourceHandshakeReferral);
  if (!added) return Fail(added.error());
  if (*added > 0) {
    logger_.Debug(
        "handshake referrals stored as unproven candidates",
        {{"peer", address}, {"added", *added}, {"handshake_accepted", handshake_accepted}});
  }
  return *added;
}

// The steps of one outbound session. Each step that can end the session returns the result
// the loop receives; nothing means the session goes on.

std::optional<sessionResult> Manager::dialPeer(const Context& ctx, const std::string& address,
                                               std::shared_ptr<net::Conn>& conn) {
  if (quarantineAddressBanned(address)) return sessionEnd(address).Graceful();
  if (options_.dial_loopback_only_for_tests && !isLoopbackAddress(address)) {
    return sessionEnd(address).Fail(Error::Wrap(
        "dial", Error(fmt::format("test pool dials loopback hosts only, not {}", address))));
  }
  auto dialled =
      net::Dial(ctx, mode_.DialNetwork(address, "tcp"), address, cfg_.DialTimeout, resolver_);
  if (!dialled) return sessionEnd(address).Fail(Error::Wrap("dial", dialled.error()));

  std::unique_ptr<net::Conn> tracked = quarantine().TrackConn(std::move(*dialled));
  if (!tracked)
    return sessionEnd(address).Graceful();  // banned meanwhile; the quarantine closed it
  std::shared_ptr<net::Conn> attached(std::move(tracked));
  endpoint_.ObserveLocalIPv6(*attached);
  if (!attachConnection(address, attached)) {
    (void)attached->Close();
    return sessionEnd(address).Graceful();
  }
  conn = std::move(attached);
  return std::nullopt;
}

bool Manager::settleSessionRole(std::string_view address) {
  const bool as_ultrapeer = IsUltrapeer();
  MutexLock lock(table_.mu());
  if (activePeer* entry = table_.FindLiveLocked(address)) entry->as_ultrapeer = as_ultrapeer;
  return as_ultrapeer;
}

gnutella::HandshakeOutcome<gnutella::OutgoingHandshakeResult> Manager::handshakePeer(
    net::Conn& conn, bool as_ultrapeer) {
  // Both roles announce where they listen once an address is known: a leaf's ultrapeer
  // lists it with its port, and its uploads can be reached.
  std::string public_ip;
  const std::string_view family = netmode::FamilyOfEndpoint(conn.RemoteEndpoint().String());
  if (auto mine = AdvertisedEndpointForFamily(family)) public_ip = mine->ip.String();
  if (!as_ultrapeer) {
    return gnutella::performOutgoingHandshake(conn, cfg_.HandshakeTimeout, false, cfg_.ListenPort,
                                              public_ip, 0);
  }
  return gnutella::performOutgoingHandshake(conn, cfg_.HandshakeTimeout, true, cfg_.ListenPort,
                                            public_ip, Target());
}

std::optional<sessionResult> Manager::vetHandshake(
    net::Conn& conn, const std::string& address,
    const gnutella::HandshakeOutcome<gnutella::OutgoingHandshakeResult>& hs) {
  const gnutella::OutgoingHandshakeResult& res = hs.result;
  sessionEnd end(address);
  // A peer refused after its handshake completed is told why before the close.
  auto goodbye = [&](std::uint16_t code, std::string_view reason) {
    if (!hs.ok()) return;
    (void)gnutella::SayGoodbyeAfterHandshake(conn, res.Headers, res.OutgoingDeflate, code, reason);
  };
  // Tested before the handshake's own error: such a client is dropped even when it refuses.
  if (isUnsupportedVendor(res.UserAgent)) {
    goodbye(gnutella::kByeCodeUnsupported, kByeReasonUnsupported);
    auto removed = store_->Discard(address);
    if (!removed) return end.Fail(Error::Wrap("discard unsupported peer", removed.error()));
    end.Discarded();
    logger_.Warn(
        "unsupported peer discarded",
        {{"peer", address}, {"user_agent", res.UserAgent}, {"removed_from_pool", *removed}});
    return end.Fail(Error(fmt::format("unsupported peer vendor {}", Quote(res.UserAgent))));
  }

  if (!res.SuggestedPeers.empty()) {
    auto added = rememberHandshakeSuggestedPeers(address, res.SuggestedPeers, hs.ok());
    if (!added) return end.Fail(Error::Wrap("store handshake referral peers", added.error()));
    if (*added > 0) {
      logger_.Info("learned peers from handshake referral",
                   {{"peer", address}, {"added", *added}, {"handshake_accepted", hs.ok()}});
    }
  }

  if (!hs.ok()) {
    if (isRetiring(address)) return end.Graceful();
    return end.Fail(Error::Wrap("handshake", *hs.error));
  }

  end.Accepted();
  const nodeIDClaim claim = claimMarlixNodeID(address, res.UserAgent, res.Headers);
  if (claim.self) {
    goodbye(gnutella::kByeCodeDuplicate, kByeReasonSelf);
    auto removed = store_->Discard(address);
    if (!removed) {
      logger_.Warn("self Marlix endpoint could not be removed from host cache",
                   {{"peer", address}, {"error", removed.error()}});
    }
    end.Discarded();
    logger_.Info("self Marlix connection rejected after handshake",
                 {{"peer", address},
                  {"node_id", claim.node_id},
                  {"removed_from_pool", removed.value_or(false)}});
    return end.Fail(Error("self Marlix connection rejected by Node ID"));
  }
  if (!claim.existing.empty()) {
    goodbye(gnutella::kByeCodeDuplicate, kByeReasonDuplicate);
    auto removed = store_->Discard(address);
    if (!removed) {
      logger_.Warn("duplicate Marlix endpoint could not be removed from host cache",
                   {{"peer", address}, {"node_id", claim.node_id}, {"error", removed.error()}});
    }
    end.Discarded();
    logger_.Info("duplicate Marlix connection rejected after handshake",
                 {{"peer", address},
                  {"node_id", claim.node_id},
                  {"existing_peer", claim.existing},
                  {"removed_from_pool", removed.value_or(false)}});
    return end.Fail(
        Error(fmt::format("duplicate Marlix Node ID already connected as {}", claim.existing)));
  }
  return std::nullopt;
}

bool Manager::enterConnected(const std::string& address,
                             const gnutella::OutgoingHandshakeResult& res, bool as_ultrapeer) {
  const bool query_routing = nonBlankValue(res.Headers.Get("x-query-routing"));
  markConnected(address, res.UserAgent, nonBlankValue(res.Headers.Get("x-ultrapeer-query-routing")),
                query_routing);
  markUltrapeerNeeded(
      address,
      !as_ultrapeer && EqualFold(TrimSpace(res.Headers.Get("x-ultrapeer-needed")), "true"));
  handshakes_.fetch_add(1);
  // The address the peer sees us at counts as soon as it is read: the first pongs and
  // hits of this run already carry it.
  endpoint_.ObservePublicIP(address, res.Headers.Get("remote-ip"));
  if (cfg_.OnConnected) cfg_.OnConnected(address);
  return query_routing;
}

Result<> Manager::provePeer(const provenPeer& p,
                            const std::shared_ptr<gnutella::Session>& session) {
  const std::string& address = p.record.Address;
  if (!p.as_ultrapeer && p.query_routing) {
    auto messages = cfg_.LeafQRP ? cfg_.LeafQRP() : gnutella::EmptyLeafQRPUpdate();
    if (!messages) return Fail("build leaf QRP", messages.error());
    for (const gnutella::Message& m : *messages) {
      if (auto sent = session->Send(m); !sent) return Fail("publish leaf QRP", sent.error());
    }
    logger_.Info("leaf QRP published", {{"peer", address}, {"messages", messages->size()}});
  }
  if (auto r =
          store_->MarkSuccessIdentity(address, TrimSpace(p.handshake.UserAgent), kRoleUltrapeer);
      !r) {
    return Fail("record stable peer success", r.error());
  }
  // Counted before the session shows as proven, so no status shows a proven reconnection
  // that the count has yet to take in.
  if (!IsZero(p.record.LastSuccess)) reconnects_.fetch_add(1);
  markProven(address, session);
  if (mode_.text() == netmode::kModeDual) {
    if (auto r = sendDualStackDiscoveryPing(session.get(), address); !r) {
      logger_.Debug("IPv6 discovery ping could not be sent",
                    {{"peer", address}, {"error", r.error()}});
    }
  }
  if (p.as_ultrapeer) {
    if (auto r = sendCachedInterUltrapeerQRP(address); !r)
      return Fail("publish cached inter-ultrapeer QRP", r.error());
  }
  logger_.Info("ultrapeer session proven", {{"peer", address},
                                            {"stable_for", cfg_.ProofDuration},
                                            {"user_agent", TrimSpace(p.handshake.UserAgent)}});
  return {};
}

sessionResult Manager::runPeerSession(const Context& ctx, const std::shared_ptr<net::Conn>& conn,
                                      provenPeer& p) {
  const std::string& address = p.record.Address;
  sessionEnd end(address);
  end.Accepted();
  const bool accepts_bye = gnutella::PeerAcceptsBye(p.handshake.Headers);
  auto created =
      newPeerSession(*conn, std::move(p.handshake.Reader), address, p.as_ultrapeer,
                     p.handshake.IncomingDeflate, p.handshake.OutgoingDeflate, accepts_bye);
  if (!created) {
    if (isRetiring(address)) return end.Graceful();
    return end.Fail(Error::Wrap("create session", created.error()));
  }
  // Whoever holds the session (a fan-out send on another thread) keeps its connection.
  std::shared_ptr<gnutella::Session> session(created->release(),
                                             [conn](gnutella::Session* s) { delete s; });
  noteTalking(address, nullptr, session);

  // The proof is an entry on the timer and the session runs on this thread: a link costs
  // no thread beyond its session's. A failed proof closes the connection, which ends Run.
  // Written by the proof only; read after Cancel, which orders it before the read.
  std::optional<Error> proof_failed;
  const Timer::Id proof = timer_->After(cfg_.ProofDuration, [&, this] {
    if (ctx.Done()) return;
    if (auto proven = provePeer(p, session); !proven) {
      proof_failed = proven.error();
      (void)conn->Close();
    }
  });
  // When the pool stops, the peer is told so before the close.
  ScopeExit stop_session([&] {
    timer_->Cancel(proof);
    if (ctx.Done()) session->Goodbye(gnutella::kByeCodeShutdown, gnutella::kByeReasonShutdown);
    (void)conn->Close();
  });
  if (proof == Timer::kNone) return end.Fail(Error("schedule the session's proof: no timer"));

  Result<> ended = session->Run(ctx);
  // From here on the proof neither runs nor will run.
  timer_->Cancel(proof);
  if (ctx.Done()) return end.Graceful();
  if (proof_failed) return end.Fail(*proof_failed);
  if (isRetiring(address) || ended.has_value()) return end.Graceful();
  return end.Fail(Error::Wrap("session", ended.error()));
}

sessionResult Manager::runPeer(const Context& ctx, const Record& record) {
  const std::string& address = record.Address;
  attempts_.fetch_add(1);

  std::shared_ptr<net::Conn> conn;
  if (auto ended = dialPeer(ctx, address, conn)) return *ended;
  // From here on the connection is closed on every way out.
  ScopeExit close_conn([&conn] { (void)conn->Close(); });
  // The loop may have closed the table's connections just before this one was attached;
  // the handshake would then hold up its shut-down until the handshake time-out.
  if (ctx.Done()) return sessionEnd(address).Graceful();

  // One reading of the role decides every step below; a role switch retires the session.
  const bool as_ultrapeer = settleSessionRole(address);
  auto hs = handshakePeer(*conn, as_ultrapeer);
  if (auto ended = vetHandshake(*conn, address, hs)) return *ended;
  provenPeer p{record, std::move(hs.result), as_ultrapeer, false};
  p.query_routing = enterConnected(address, p.handshake, as_ultrapeer);

  // The host name is only for display: its look-up runs beside the session and is
  // abandoned when the session ends.
  auto [lookup_ctx, cancel_lookup] = WithCancel(ctx);
  std::thread lookup([this, lookup_ctx = lookup_ctx, address] {
    SetCurrentThreadName("peer-lookup");
    resolveHostname(lookup_ctx, address);
  });
  ScopeExit stop_lookup([&] {
    cancel_lookup();
    lookup.join();
  });

  logger_.Info("ultrapeer connected", {{"peer", address},
                                       {"user_agent", TrimSpace(p.handshake.UserAgent)},
                                       {"incoming_deflate", p.handshake.IncomingDeflate},
                                       {"outgoing_deflate", p.handshake.OutgoingDeflate},
                                       {"qrp_supported", p.query_routing},
                                       {"proof_after", cfg_.ProofDuration}});
  return runPeerSession(ctx, conn, p);
}

void Manager::noteTalking(std::string_view address, const activePeer* expected,
                          const std::shared_ptr<gnutella::Session>& session) {
  MutexLock lock(table_.mu());
  activePeer* entry = table_.FindLocked(address);
  if (entry == nullptr || (expected != nullptr && entry != expected)) return;
  entry->talking = session;
}

Result<std::unique_ptr<gnutella::Session>> Manager::newPeerSession(
    net::Conn& conn, std::unique_ptr<net::BufferedReader> reader, const std::string& address,
    bool backbone, bool incoming_deflate, bool outgoing_deflate, bool peer_accepts_bye) {
  gnutella::SessionConfig scfg;
  scfg.KeepAliveInterval = backbone ? std::min(cfg_.KeepAliveInterval, kBackboneKeepAliveInterval)
                                    : cfg_.KeepAliveInterval;
  scfg.ReadIdleTimeout = cfg_.ReadIdleTimeout;
  scfg.WriteTimeout = cfg_.WriteTimeout;
  scfg.MaxPayloadBytes = cfg_.MaxPayloadBytes;
  scfg.IncomingDeflate = incoming_deflate;
  scfg.OutgoingDeflate = outgoing_deflate;
  scfg.PongEndpoint = [this] { return AdvertisedEndpoint(); };
  scfg.PeerAcceptsBye = peer_accepts_bye;
  scfg.OnSent = [this, address](const gnutella::Message& m) {
    if (cfg_.OnSent) cfg_.OnSent(address, m);
  };
  scfg.OnPingSent = [this, address](const gnutella::MessageID& id) { notePingSent(address, id); };
  return gnutella::NewSession(
      conn, std::move(reader),
      [this, address](const gnutella::Message& m) { handlePeerMessage(address, m); },
      std::move(scfg));
}

}  // namespace marlix::peers
