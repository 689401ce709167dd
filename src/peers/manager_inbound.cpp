// Remote ultrapeers that connect to this node while it is an ultrapeer: the acceptance of a
// connection the listener hands over (the slot and duplicate tests, the refusals, the
// handshake), the task that runs each accepted session, and the redirect list every refusal
// and handshake answer offers.
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/queue.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "gnutella/bye.h"
#include "gnutella/handshake_incoming.h"
#include "gnutella/handshake_refusal.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers {
namespace {

std::string_view withoutBrackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

bool nonBlank(std::string_view value) { return !TrimSpace(value).empty(); }

}  // namespace

std::optional<net::IpAddr> endpointIP(std::string_view endpoint) {
  const std::string_view text = TrimSpace(endpoint);
  std::string host;
  if (auto hp = net::SplitHostPort(text)) {
    host = std::move(hp->host);
  } else {
    host = std::string(withoutBrackets(text));
  }
  auto ip = net::IpAddr::Parse(host);
  if (!ip) return std::nullopt;
  return ip->Is4() ? ip->Unmap() : *ip;
}

std::string advertisedInboundEndpoint(const gnutella::HandshakeHeaders& headers,
                                      const net::Conn& conn) {
  const auto remote = endpointIP(conn.RemoteEndpoint().String());
  if (!remote) return "";
  for (std::string_view name : {"listen-ip", "x-my-address"}) {
    const std::string_view value = TrimSpace(headers.Get(name));
    if (value.empty()) continue;
    auto hp = net::SplitHostPort(value);
    if (!hp) continue;
    auto ip = net::IpAddr::Parse(withoutBrackets(TrimSpace(hp->host)));
    // Only the peer's own address is believed: anything else would let it point this
    // node's redirects at a third party.
    if (!ip || *ip != *remote) continue;
    auto port = net::ParsePort(hp->port);
    if (!port || *port == 0) continue;
    return net::FormatEndpoint(ip->Is4() ? ip->Unmap() : *ip, *port);
  }
  return "";
}

std::vector<std::string> Manager::RedirectAddresses(int limit) const {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  {
    MutexLock lock(table_.mu());
    for (const auto& [address, entry] : table_.EntriesLocked()) {
      if (!entry->proven || !entry->session || entry->retiring) continue;
      if (peerDirection(entry.get()) == kDirectionIn) {
        // An inbound key holds the peer's ephemeral port: only what it announced is
        // worth dialling.
        const std::string_view advertised = TrimSpace(entry->advertised_address);
        if (!advertised.empty()) out.emplace_back(advertised);
      } else {
        out.push_back(address);
      }
    }
  }
  std::sort(out.begin(), out.end());
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

// Every way out of an acceptance that is no session: the connection closed and the error
// kept in the outcome; a refusal first offers the redirect list.
struct Manager::inboundExit {
  const Manager& pool;
  net::Conn& conn;
  InboundUltrapeerOutcome& out;

  InboundUltrapeerOutcome fail(Error err) {
    (void)conn.Close();
    out.error = std::move(err);
    return out;
  }
  InboundUltrapeerOutcome refuse(std::string_view reason, Error err) {
    const auto redirects = pool.RedirectAddresses(kRedirectAddressLimit);
    (void)gnutella::RejectIncomingUltrapeer(conn, kInboundRefusalWriteTimeout, reason, redirects);
    return fail(std::move(err));
  }
};

InboundUltrapeerOutcome Manager::AcceptInboundUltrapeer(
    const Context& ctx, std::unique_ptr<net::Conn> owned_conn,
    std::unique_ptr<net::BufferedReader> owned_reader) {
  InboundUltrapeerOutcome out;
  if (!owned_conn) {
    out.error = Error("inbound connection is unavailable");
    return out;
  }
  std::shared_ptr<net::Conn> conn(std::move(owned_conn));
  // Declared after the connection it reads from, so it goes first.
  std::unique_ptr<net::BufferedReader> reader = std::move(owned_reader);
  const net::Endpoint remote = conn->RemoteEndpoint();
  // The stop cuts the handshake short instead of waiting out its time-out (a peer that goes
  // silent in the middle would hold the listener's stop that long); the session that
  // follows watches the context itself.
  net::Conn* raw = conn.get();
  ContextCallback interrupt = ctx.OnDone([raw] { (void)raw->Close(); });
  inboundExit exit{*this, *conn, out};

  if (remote == net::Endpoint{}) return exit.fail(Error("inbound connection is unavailable"));
  if (!IsUltrapeer())
    return exit.refuse(gnutella::kRefuseNotUltrapeer, Error("Marlix is not in Ultrapeer mode"));
  const std::string key = remote.String();
  const std::string_view family = netmode::FamilyOfEndpoint(key);
  if (!mode_.AllowsFamily(family)) {
    return exit.refuse(gnutella::kRefuseFamilyUnavailable,
                       Error(fmt::format("inbound {} backbone family is disabled", family)));
  }

  if (!reader)
    reader = std::make_unique<net::BufferedReader>(conn.get(), gnutella::kHandshakeReaderSize);
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + cfg_.HandshakeTimeout);
  auto preview = gnutella::PeekIncomingHandshake(*reader);
  (void)conn->SetReadDeadline(net::kNoDeadline);
  if (!preview) return exit.fail(preview.error());
  out.user_agent = preview->UserAgent;
  if (!preview->RemoteUltrapeer)
    return exit.fail(Error("incoming peer did not advertise Ultrapeer role"));
  if (isUnsupportedVendor(preview->UserAgent)) {
    return exit.refuse(gnutella::kRefuseUnsupportedPeer,
                       Error(fmt::format("unsupported peer vendor {}", Quote(preview->UserAgent))));
  }
  if (!IsUltrapeer()) {
    return exit.refuse(gnutella::kRefuseNotUltrapeer,
                       Error("Marlix left Ultrapeer mode during inbound handshake"));
  }

  auto entry = std::make_shared<activePeer>();
  entry->conn = conn;
  entry->direction = std::string(kDirectionIn);
  entry->address_family = std::string(family);
  entry->as_ultrapeer = true;
  const int target = Target();
  switch (inbound_.Reserve(key, entry, target)) {
    case detail::Inbound::Slot::kFull:
      return exit.refuse(gnutella::kRefuseNoUltrapeerSlots,
                         Error("no inbound Ultrapeer slot available"));
    case detail::Inbound::Slot::kDuplicateIP:
      return exit.refuse(gnutella::kRefuseDuplicateUltrapeer,
                         Error("duplicate Ultrapeer IP already connected"));
    case detail::Inbound::Slot::kKeyRetiring:
      return exit.refuse(gnutella::kRefuseDuplicateUltrapeer,
                         Error("duplicate Ultrapeer address is still closing"));
    case detail::Inbound::Slot::kTaken:
      break;
  }
  return finishInboundUltrapeer(ctx, conn, std::move(reader), key, family, entry, target, exit);
}

InboundUltrapeerOutcome Manager::finishInboundUltrapeer(
    const Context& ctx, const std::shared_ptr<net::Conn>& conn,
    std::unique_ptr<net::BufferedReader> reader, const std::string& key, std::string_view family,
    const std::shared_ptr<activePeer>& entry, int target, inboundExit& exit) {
  // From here until the task takes the entry, every failure gives the reservation back.
  auto fail_reserved = [&](Error err) {
    inbound_.Release(key, entry);
    return exit.fail(std::move(err));
  };

  std::string public_ip;
  if (auto mine = AdvertisedEndpointForFamily(family)) public_ip = mine->ip.String();
  auto hs = gnutella::performIncomingUltrapeerHandshakeWithCapabilitiesReader(
      *conn, std::move(reader), cfg_.HandshakeTimeout, cfg_.ListenPort, public_ip, target, true,
      RedirectAddresses(kRedirectAddressLimit));
  if (!hs.ok()) return fail_reserved(Error::Wrap("inbound Ultrapeer handshake", *hs.error));
  gnutella::IncomingHandshakeResult& res = hs.result;

  const std::string advertised = advertisedInboundEndpoint(res.Headers, *conn);
  // Retired meanwhile (a role change, trimming): a retired place is given back too.
  if (!inbound_.Confirm(key, *entry, advertised)) {
    (void)gnutella::SayGoodbyeAfterHandshake(*conn, res.Headers, res.OutgoingDeflate,
                                             gnutella::kByeCodeNotNeeded, kByeReasonTrimmed);
    return fail_reserved(Error("inbound Ultrapeer reservation disappeared"));
  }
  exit.out.user_agent = res.UserAgent;
  // A peer that only dials this node is the only one that can tell it its address: its
  // report counts as soon as it is read, as an outbound session's does. One vote per host.
  if (auto ip = endpointIP(key))
    endpoint_.ObservePublicIP(ip->String(), res.Headers.Get("remote-ip"));

  const bool last_hop_qrp = nonBlank(res.Headers.Get("x-ultrapeer-query-routing"));
  const bool query_routing = nonBlank(res.Headers.Get("x-query-routing"));
  markConnected(key, res.UserAgent, last_hop_qrp, query_routing);
  handshakes_.fetch_add(1);
  if (cfg_.OnConnected) cfg_.OnConnected(key);

  // Only ultrapeers come in here: every inbound pool session is a backbone link.
  auto created =
      newPeerSession(*conn, std::move(res.Reader), key, /*backbone=*/true, res.IncomingDeflate,
                     res.OutgoingDeflate, gnutella::PeerAcceptsBye(res.Headers));
  if (!created)
    return fail_reserved(Error::Wrap("create inbound Ultrapeer session", created.error()));
  // Whoever holds the session (a fan-out send on another thread) keeps its connection.
  std::shared_ptr<gnutella::Session> session(created->release(),
                                             [conn](gnutella::Session* s) { delete s; });
  noteTalking(key, entry.get(), session);

  const bool started =
      inbound_.Go([this, ctx, key, entry, conn, session, user_agent = res.UserAgent,
                   incoming = res.IncomingDeflate, outgoing = res.OutgoingDeflate] {
        SetCurrentThreadName("up-inbound");
        runInboundUltrapeerSession(ctx, key, entry, conn, session, user_agent, incoming, outgoing);
      });
  if (!started)
    return fail_reserved(Error("start inbound Ultrapeer session: no thread could be started"));
  return exit.out;
}

void Manager::runInboundUltrapeerSession(const Context& ctx, const std::string& key,
                                         std::shared_ptr<activePeer> entry,
                                         std::shared_ptr<net::Conn> conn,
                                         std::shared_ptr<gnutella::Session> session,
                                         std::string user_agent, bool incoming_deflate,
                                         bool outgoing_deflate) {
  auto [task_ctx, cancel_task] = WithCancel(ctx);
  // The host name is only for display: its look-up is abandoned when the session ends.
  std::thread lookup([this, task_ctx = task_ctx, key] {
    SetCurrentThreadName("peer-lookup");
    resolveHostname(task_ctx, key);
  });

  logger_.Info("inbound ultrapeer connected", {{"peer", key},
                                               {"user_agent", TrimSpace(user_agent)},
                                               {"incoming_deflate", incoming_deflate},
                                               {"outgoing_deflate", outgoing_deflate},
                                               {"proof_after", cfg_.ProofDuration}});

  // The proof is an entry on the timer and the session runs on this thread (with the given
  // context: the task's own one only stops the look-up), so a link costs no thread beyond
  // its session's. A proof that cannot publish closes the connection, which ends Run.
  // Written by the proof only; read after Cancel, which orders it before the read.
  bool proof_failed = false;
  const Timer::Id proof = timer_->After(cfg_.ProofDuration, [&, this] {
    if (ctx.Done()) return;
    markProven(key, session);
    if (auto r = sendCachedInterUltrapeerQRP(key); !r) {
      logger_.Debug("could not publish cached inter-ultrapeer QRP to inbound peer",
                    {{"peer", key}, {"error", r.error()}});
      proof_failed = true;
      (void)conn->Close();
      return;
    }
    logger_.Info("inbound ultrapeer session proven",
                 {{"peer", key}, {"user_agent", TrimSpace(user_agent)}});
  });
  ScopeExit cleanup([&] {
    timer_->Cancel(proof);
    cancel_task();
    inbound_.Release(key, entry);
    // When the pool stops, the peer is told so before the close.
    if (ctx.Done()) session->Goodbye(gnutella::kByeCodeShutdown, gnutella::kByeReasonShutdown);
    (void)conn->Close();
    lookup.join();
  });
  if (proof == Timer::kNone) {
    logger_.Warn("could not schedule inbound ultrapeer proof; closing the session",
                 {{"peer", key}});
    return;
  }

  Result<> ended = session->Run(ctx);
  // From here on the proof neither runs nor will run.
  timer_->Cancel(proof);
  if (!ctx.Done() && !proof_failed && !ended.has_value()) {
    // A goodbye carries the peer's own reason for dropping the link: worth a record.
    const Error& err = ended.error();
    logger_.Log(err.Is(gnutella::ErrPeerSaidBye()) ? LogLevel::kInfo : LogLevel::kDebug,
                "inbound ultrapeer session ended", {{"peer", key}, {"error", err}});
  }
}

}  // namespace marlix::peers
