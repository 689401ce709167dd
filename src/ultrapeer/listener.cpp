// The listener: Run, the accept tasks and the dispatcher that classifies each accepted
// connection on a thread of its own.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "gnutella/handshake_block.h"
#include "gnutella/handshake_incoming.h"
#include "gnutella/handshake_refusal.h"
#include "gnutella/node_id.h"
#include "gnutella/node_id_conn.h"
#include "quarantine/quarantine.h"
#include "ultrapeer/closing_conn.h"
#include "ultrapeer/detail/listener_set.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer {

namespace {

// The canonical IP text of the remote end: the key of the per-address in-flight count.
std::string remoteIPKey(const net::Conn& conn) { return conn.RemoteEndpoint().ip.Unmap().String(); }

std::string joinFailures(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& f : failures) {
    if (!out.empty()) out += "; ";
    out += f;
  }
  return out;
}

}  // namespace

Result<std::vector<std::unique_ptr<net::TcpListener>>> Server::openListeners() {
  std::vector<std::unique_ptr<net::TcpListener>> out;
  std::vector<std::string> failures;
  auto open = [&](std::string_view network, std::string_view host) {
    auto l =
        net::TcpListener::Listen(network, net::JoinHostPort(host, std::to_string(cfg_.ListenPort)));
    if (l) {
      out.push_back(std::move(*l));
    } else {
      failures.push_back(fmt::format("{}: {}", network, l.error().message()));
    }
  };
  if (cfg_.NetworkMode.AllowsIPv4())
    open("tcp4", options_.listen_on_loopback ? "127.0.0.1" : "0.0.0.0");
  if (cfg_.NetworkMode.AllowsIPv6()) open("tcp6", options_.listen_on_loopback ? "::1" : "::");
  if (out.empty()) {
    return Fail(fmt::format("listen on TCP {} ({}): {}", cfg_.ListenPort, cfg_.NetworkMode.text(),
                            joinFailures(failures)));
  }
  return out;
}

std::vector<net::Endpoint> Server::listenEndpoints() const { return listeners_->Endpoints(); }

void Server::closeListeners() { listeners_->CloseAll(); }

Result<> Server::Run(const Context& ctx) {
  if (!Enabled() && !cfg_.ListenForUploads) {
    // Nothing to serve, now or later: turning the role on does not open the port.
    Mutex mu;
    std::condition_variable_any cv;
    MutexLock lock(mu);
    ctx.Wait(cv, lock.Native(), [] { return false; });
    return {};
  }

  auto opened = openListeners();
  if (!opened) return Fail(opened.error());
  std::vector<net::TcpListener*> listeners;
  bool has_ipv6 = false;
  for (auto& l : *opened) {
    listeners.push_back(l.get());
    if (l->Family() == net::kFamilyIPv6) has_ipv6 = true;
  }
  listeners_->Set(std::move(*opened));
  if (has_ipv6) {
    if (LocalIPv6Bootstrapper* b = options_.backbone_extras.local_ipv6_bootstrapper)
      (void)b->BootstrapLocalIPv6();
  }
  logger_.Info("inbound listeners started", {{"port", cfg_.ListenPort},
                                             {"network_mode", cfg_.NetworkMode.text()},
                                             {"listeners", listeners.size()},
                                             {"leaf_slots", cfg_.LeafSlots}});

  // Every task of this run watches run_ctx, which ends when Run returns for any reason: an
  // accept failure must reach the core, not wait for the publisher or a leaf.
  auto [run_ctx, cancel] = WithCancel(ctx);
  // Accepted connections wait here while the loop starts their threads. It outlives every
  // task (the accept tasks push into it); what is left in it at the end is dropped, which
  // closes those connections.
  BoundedQueue<AcceptedConn> accepted(2 * listeners.size());
  Result<> result = serve(run_ctx, listeners, accepted);

  cancel();
  closeListeners();
  accepted.Close();
  closeLeaves();
  tasks_.Wait();
  listeners_->Clear();
  return result;
}

Result<> Server::serve(const Context& ctx, const std::vector<net::TcpListener*>& listeners,
                       BoundedQueue<AcceptedConn>& accepted) {
  if (!tasks_.Go([this, ctx] {
        SetCurrentThreadName("up-qrp-publish");
        runInterUPQRPPublisher(ctx);
      })) {
    return Fail("start inter-ultrapeer QRP publisher: cannot start thread");
  }
  if (Enabled()) requestInterUPQRPPublish();

  for (auto* l : listeners) {
    if (!tasks_.Go([this, ctx, l, &accepted] {
          SetCurrentThreadName("up-accept");
          acceptLoop(ctx, *l, accepted);
        })) {
      return Fail("start accept task: cannot start thread");
    }
  }
  Duration cleanup_every = options_.route_cleanup_interval > Duration::zero()
                               ? options_.route_cleanup_interval
                               : Duration(kRouteCleanupPeriod);
  SteadyTime next_cleanup = std::chrono::steady_clock::now() + cleanup_every;
  for (;;) {
    auto item = accepted.PopUntil(ctx, next_cleanup);
    if (!item) {
      if (ctx.Done()) return {};
      if (item.error().Is(ErrTimeout())) {
        cleanupRoutes();
        next_cleanup += cleanup_every;
        if (SteadyTime now = std::chrono::steady_clock::now(); next_cleanup <= now)
          next_cleanup = now + cleanup_every;
        continue;
      }
      return Fail("accept inbound connection", item.error());
    }
    if (!*item) {
      if (ctx.Done() || item->error().Is(ErrClosed())) return {};
      return Fail("accept inbound connection", item->error());
    }
    takeAccepted(ctx, std::move(**item));
  }
}

// GCC 12 at -O2 takes the error member of the queued std::expected, which holds a value
// here, for maybe uninitialised when the temporary is destroyed: a known false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void Server::acceptLoop(const Context& ctx, net::TcpListener& listener,
                        BoundedQueue<AcceptedConn>& accepted) {
  for (;;) {
    auto got = listener.Accept(ctx);
    if (!got) {
      (void)accepted.Push(ctx, AcceptedConn(std::unexpected(got.error())));
      return;
    }
    std::unique_ptr<net::Conn> conn = std::move(*got);
    // Registered before anything reads it, so a ban can close it; a banned address is
    // closed and counted by the quarantine and never reaches the dispatcher.
    conn = quarantine_.TrackConn(std::move(conn));
    if (!conn) continue;
    // On failure (ctx ended, queue closed) the connection is dropped, which closes it.
    if (!accepted.Push(ctx, AcceptedConn(std::move(conn)))) return;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void Server::takeAccepted(const Context& ctx, std::unique_ptr<net::Conn> conn) {
  // One deadline for the whole handshake, from here: a client that sends its request a
  // byte at a time gets no fresh time-out at each phase.
  const SteadyTime accepted_at = std::chrono::steady_clock::now();
  counters_.incomingConnections.fetch_add(1);
  if (cfg_.OnInboundConnection) cfg_.OnInboundConnection(remoteAddressText(*conn));

  std::string ip = remoteIPKey(*conn);
  auto [classify_ctx, end_classification] = WithCancel(ctx);
  auto admitted = dispatch_admission_.Admit(ip, end_classification);
  if (admitted.displaced) {
    // The displaced connection's thread sees its classification end and closes it.
    counters_.dispatchDisplaced.fetch_add(1);
    (*admitted.displaced)();
  }
  if (!admitted.ticket) {
    counters_.dispatchRefused.fetch_add(1);
    logger_.Debug("inbound connection refused: too many connections in handshake",
                  {{"remote", remoteAddressText(*conn)}});
    (void)conn->Close();
    return;
  }
  const std::uint64_t ticket = *admitted.ticket;
  bool started = tasks_.Go([this, ctx, classify_ctx = classify_ctx, ticket, ip,
                            conn = std::move(conn), accepted_at]() mutable {
    SetCurrentThreadName("up-classify");
    bool released = false;
    auto release = [&] {
      if (released) return;
      released = true;
      dispatch_admission_.Release(ticket);
    };
    // From here the connection is read: a newcomer may take its place if it is slow.
    dispatch_admission_.Waiting(ticket);
    dispatchConnection(ctx, classify_ctx, ip, std::move(conn), release, accepted_at);
    release();
  });
  if (!started) {
    // The task, and the connection it held, is gone already: dropping it closed it.
    dispatch_admission_.Release(ticket);
    logger_.Warn("could not start inbound connection thread", {{"remote", ip}});
  }
}

void Server::dispatchConnection(const Context& ctx, const Context& classify_ctx,
                                const std::string& ip, std::unique_ptr<net::Conn> conn,
                                std::function<void()> release_in_flight, SteadyTime accepted_at) {
  auto reader = std::make_unique<net::BufferedReader>(conn.get(), kListenerReaderSize);
  const std::string address = remoteAddressText(*conn);

  // Run's end, or a newcomer displacing this connection, interrupts a classification in
  // progress. Unregistered before the connection changes hands, so the callback never
  // sees a connection someone else may have freed.
  net::Conn* raw = conn.get();
  ContextCallback interrupt = classify_ctx.OnDone([raw] { (void)raw->Close(); });

  const SteadyTime handshake_deadline = accepted_at + cfg_.HandshakeTimeout;
  (void)conn->SetReadDeadline(
      accepted_at + std::min<Duration>(cfg_.HandshakeTimeout, kDispatchFirstBytesTimeout));
  auto head = reader->Peek(kDispatchPeekBytes);
  (void)conn->SetReadDeadline(net::kNoDeadline);
  if (!head) {
    interrupt = ContextCallback();
    (void)conn->Close();
    return;
  }
  const std::string first(AsText(*head));
  if ((first == "GET " || first == "HEAD") && cfg_.ListenForUploads && cfg_.HTTPHandler) {
    interrupt = ContextCallback();
    release_in_flight();
    handOverHTTP(std::move(conn), std::move(reader), ip);
    return;
  }

  (void)conn->SetReadDeadline(handshake_deadline);
  auto preview = gnutella::PeekIncomingHandshake(*reader);
  (void)conn->SetReadDeadline(net::kNoDeadline);
  interrupt = ContextCallback();
  if (!Enabled()) {
    // A leaf takes no Gnutella connections, but a peer that reached it is told so and where
    // its ultrapeers are, instead of meeting a close it would retry.
    if (preview) {
      refuseAsLeaf(std::move(conn), preview->UserAgent, preview->RemoteUltrapeer);
    } else {
      (void)conn->Close();
    }
    return;
  }
  if (!preview) {
    counters_.inboundUnknownRejected.fetch_add(1);
    counters_.handshakeFailures.fetch_add(1);
    recordInboundDiagnostic(address, "Unknown", "", "FAILED", preview.error().message());
    (void)conn->Close();
    return;
  }
  counters_.inboundGnutellaAttempts.fetch_add(1);
  if (gnutella::VendorCodeForUserAgent(preview->UserAgent) == gnutella::kMarlixVendorCode &&
      !cfg_.NodeID.empty()) {
    // Every answer from here on, refusals included, carries this node's ID.
    conn = gnutella::WithHandshakeNodeID(std::move(conn), cfg_.NodeID);
  }

  if (preview->RemoteUltrapeer) {
    counters_.inboundUltrapeerAttempts.fetch_add(1);
    if (InboundUltrapeerAcceptor* acceptor = options_.backbone_extras.inbound_acceptor) {
      release_in_flight();
      runBackboneHandOver(ctx, *acceptor, std::move(conn), std::move(reader),
                          std::move(preview->UserAgent));
      return;
    }
    refuseUltrapeer(std::move(conn), preview->UserAgent);
    return;
  }
  auto [handshake_ctx, end_handshake] = WithCancel(ctx);
  LeafReservation slot = reserveLeafSlot(ip, end_handshake);
  if (slot.displaced) {
    // The displaced leaf's thread sees its handshake end and closes its connection.
    counters_.leafHandshakesDisplaced.fetch_add(1);
    (*slot.displaced)();
  }
  switch (slot.slot) {
    case LeafSlot::kReserved:
      break;
    case LeafSlot::kFull:
      refuseLeaf(std::move(conn), preview->UserAgent, "no shielded leaf slots available");
      return;
    case LeafSlot::kAddressFull:
      counters_.leafRefusedPerIP.fetch_add(1);
      refuseLeaf(std::move(conn), preview->UserAgent, "too many leaves from this address");
      return;
  }
  release_in_flight();
  runLeaf(ctx, handshake_ctx, slot.ticket, ip, std::move(conn), std::move(reader),
          handshake_deadline);
}

void Server::handOverHTTP(std::unique_ptr<net::Conn> conn,
                          std::unique_ptr<net::BufferedReader> reader, const std::string& ip) {
  // A newcomer displacing this connection closes it; the handler, which owns it, sees
  // it end. A background parent: Run's end never closed the handler's connections.
  auto [displace_ctx, displace] = WithCancel(Context::Background());
  auto admitted = http_admission_.Admit(ip, displace);
  if (admitted.displaced) {
    counters_.httpDisplaced.fetch_add(1);
    (*admitted.displaced)();
  }
  if (!admitted.ticket) {
    counters_.httpRefused.fetch_add(1);
    logger_.Debug("HTTP request refused: too many HTTP connections",
                  {{"remote", remoteAddressText(*conn)}});
    (void)conn->Close();
    return;
  }
  cfg_.HTTPHandler(std::make_unique<closingConn>(std::move(conn), displace_ctx), std::move(reader));
  http_admission_.Release(*admitted.ticket);
}

void Server::refuseUltrapeer(std::unique_ptr<net::Conn> conn, std::string_view user_agent) {
  counters_.inboundUltrapeerDeclined.fetch_add(1);
  recordInboundDiagnostic(remoteAddressText(*conn), "Ultrapeer", user_agent, "DECLINED",
                          "inbound backbone handler unavailable");
  auto redirects = redirectUltrapeers(kRedirectAddressCount);
  (void)gnutella::RejectIncomingUltrapeer(*conn, kRefusalWriteTimeout, gnutella::kRefuseBusy,
                                          redirects);
  (void)conn->Close();
}

void Server::refuseAsLeaf(std::unique_ptr<net::Conn> conn, std::string_view user_agent,
                          bool remote_ultrapeer) {
  recordInboundDiagnostic(remoteAddressText(*conn), remote_ultrapeer ? "Ultrapeer" : "Leaf",
                          user_agent, "DECLINED", "this node is a leaf");
  auto ultrapeers = redirectUltrapeers(kRedirectAddressCount);
  (void)gnutella::RejectIncomingAsLeaf(*conn, kRefusalWriteTimeout, ultrapeers);
  (void)conn->Close();
}

void Server::refuseLeaf(std::unique_ptr<net::Conn> conn, std::string_view user_agent,
                        std::string_view reason) {
  counters_.inboundUnknownRejected.fetch_add(1);
  recordInboundDiagnostic(remoteAddressText(*conn), "Leaf", user_agent, "DECLINED", reason);
  auto redirects = redirectUltrapeers(kRedirectAddressCount);
  (void)gnutella::RejectIncomingLeaf(*conn, kRefusalWriteTimeout, redirects);
  (void)conn->Close();
}

void Server::runBackboneHandOver(const Context& ctx, InboundUltrapeerAcceptor& acceptor,
                                 std::unique_ptr<net::Conn> conn,
                                 std::unique_ptr<net::BufferedReader> reader,
                                 std::string preview_user_agent) {
  const std::string address = remoteAddressText(*conn);
  auto result = acceptor.AcceptInboundUltrapeer(ctx, std::move(conn), std::move(reader));
  std::string_view user_agent = TrimSpace(result.UserAgent);
  if (user_agent.empty()) user_agent = TrimSpace(preview_user_agent);
  if (result.error) {
    counters_.inboundUltrapeerDeclined.fetch_add(1);
    counters_.handshakeFailures.fetch_add(1);
    recordInboundDiagnostic(address, "Ultrapeer", user_agent, "DECLINED", result.error->message());
    return;
  }
  counters_.inboundUltrapeerAccepted.fetch_add(1);
  recordInboundDiagnostic(address, "Ultrapeer", user_agent, "ACCEPTED",
                          "inbound Ultrapeer joined backbone");
}

}  // namespace marlix::ultrapeer
