/*
 * Serves GUESS searching over UDP: Run opens a socket for the address families in use, reads each
 * on its own thread, and the readers match incoming pongs and query hits to waiting work by
 * message ID. queryKey registers a request in pending_, sends a ping through resolveTarget and
 * sendTo, then sleeps on the request's queue until handlePong fills it. Hits go to the activeQuery
 * found in active_. Sending needs the sockets that Run installs, so waitReady blocks for them and
 * stopServing withdraws them. Readers and callers share the maps under mu_, while conn_mu_ covers
 * the socket pointers.
 */
#include "guess/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/io.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "guess/wire.h"

namespace marlix::guess {
namespace {

// Closes a socket that may already be closed (the context's callback and the clean-up
// both close).
void closeQuietly(const std::unique_ptr<net::UdpSocket>& s) {
  if (s) (void)s->Close();
}

}  // namespace

std::string recentKey(std::string_view query, std::string_view endpoint) {
  std::string key = ToLower(TrimSpace(query));
  key.push_back('\0');
  key.append(endpoint);
  return key;
}

// ---- activeQuery ----

void Client::activeQuery::addAcknowledgement(std::int64_t endpoints) {
  MutexLock lock(mu);
  ++acks;
  discovered += endpoints;
}

// Both counts are read under one lock, so the pair never shows an acknowledgement without the
// endpoints added with it.
std::pair<std::int64_t, std::int64_t> Client::activeQuery::snapshot() const {
  MutexLock lock(mu);
  return {acks, discovered};
}

// Holding the gate shared lets the IPv4 and IPv6 readers run the callback at the same time, so the
// callback must cope with concurrent calls.
bool Client::activeQuery::deliver(std::string_view peer, const gnutella::Message& m) {
  ReaderMutexLock lock(gate);
  if (closed || !callback) return false;
  callback(peer, m);
  return true;
}

// The exclusive lock is granted only after running callbacks have left deliver, and later calls
// see closed. Calling this from inside the hit callback would deadlock, because that thread still
// holds the gate shared.
void Client::activeQuery::close() {
  WriterMutexLock lock(gate);
  closed = true;
}

// ---- construction and lifetime ----

Result<std::unique_ptr<Client>> Client::New(HostSource* source, Logger logger, Config cfg,
                                            ClientOptions options) {
  if (source == nullptr) return Fail("GUESS host source is empty");
  auto full = withDefaults(std::move(cfg));
  if (!full) return Fail(full.error());
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Client>(new Client(source, std::move(logger), std::move(*full), options));
}

// The clock and resolver are kept as references, so those passed in options must outlive the
// client, just like the source.
Client::Client(HostSource* source, Logger logger, Config cfg, ClientOptions options)
    : cfg_(std::move(cfg)),
      source_(source),
      logger_(std::move(logger)),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      resolver_(options.resolver != nullptr ? *options.resolver : net::SystemResolver()) {}

Client::~Client() = default;

std::uint8_t Client::scpFlags() const { return guess::scpFlags(cfg_.NetworkMode); }

// The counters are loaded one by one with relaxed order, so a snapshot taken during traffic may
// mix slightly different moments. DiscoveredHosts is the size of a capped set and stops at
// kMaxDiscoveredHosts.
Stats Client::Snapshot() const {
  Stats s;
  auto load = [](const std::atomic<std::uint64_t>& a) {
    return static_cast<std::int64_t>(a.load(std::memory_order_relaxed));
  };
  s.HostsAttempted = load(totalHostsAttempted_);
  s.QueriesSent = load(totalQueriesSent_);
  s.QueryKeysRequested = load(totalQueryKeysRequested_);
  s.QueryKeyCacheHits = load(totalQueryKeyCacheHits_);
  s.QueryKeysReceived = load(totalQueryKeysReceived_);
  s.Acknowledgements = load(totalAcknowledgements_);
  s.QueryHits = load(totalQueryHits_);
  {
    MutexLock lock(mu_);
    s.DiscoveredHosts = static_cast<std::int64_t>(discovered_.size());
  }
  s.DatagramsIn = load(totalDatagramsIn_);
  s.DatagramsOut = load(totalDatagramsOut_);
  s.BytesIn = load(totalBytesIn_);
  s.BytesOut = load(totalBytesOut_);
  return s;
}

std::vector<net::Endpoint> Client::localEndpoints() const {
  ReaderMutexLock lock(conn_mu_);
  std::vector<net::Endpoint> out;
  if (conn4_) out.push_back(conn4_->socket->LocalEndpoint());
  if (conn6_) out.push_back(conn6_->socket->LocalEndpoint());
  return out;
}

// ---- Run and the readers ----

Result<> Client::Run(const Context& ctx) {
  std::shared_ptr<udpConn> c4;
  std::shared_ptr<udpConn> c6;
  std::vector<std::string> failures;
  // A failure is noted instead of returned, so one family that cannot be opened does not stop the
  // other. Run gives up only when neither socket exists.
  auto open = [&](std::string_view network, std::shared_ptr<udpConn>& out) {
    auto s = net::UdpSocket::Open(network, "");
    if (!s) {
      failures.push_back(fmt::format("{}: {}", network, s.error().message()));
      return;
    }
    out = std::make_shared<udpConn>();
    out->socket = std::move(*s);
  };
  if (cfg_.NetworkMode.AllowsIPv4()) open("udp4", c4);
  if (cfg_.NetworkMode.AllowsIPv6()) open("udp6", c6);
  if (!c4 && !c6) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return Fail(fmt::format("open GUESS UDP socket(s): {}", joined));
  }

  {
    // The check and the installation share one exclusive lock; otherwise two overlapping calls
    // could both find the fields empty and replace each other's sockets.
    WriterMutexLock lock(conn_mu_);
    if (conn4_ || conn6_) {
      if (c4) closeQuietly(c4->socket);
      if (c6) closeQuietly(c6->socket);
      return Fail("GUESS client can only run once");
    }
    conn4_ = c4;
    conn6_ = c6;
  }
  {
    // Raised after the sockets are in place, so a woken waiter can find them. It is not lowered
    // when Run ends, which is why waitReady looks at the sockets as well.
    MutexLock lock(ready_mu_);
    ready_ = true;
  }
  ready_cv_.notify_all();
  if (c4)
    logger_.Info("GUESS IPv4 UDP socket started",
                 {{"local_address", c4->socket->LocalEndpoint().String()}});
  if (c6)
    logger_.Info("GUESS IPv6 UDP socket started",
                 {{"local_address", c6->socket->LocalEndpoint().String()}});

  // Closing the sockets is what ends the blocked readers.
  ContextCallback closer = ctx.OnDone([c4, c6] {
    if (c4) closeQuietly(c4->socket);
    if (c6) closeQuietly(c6->socket);
  });
  // Two slots are enough for TryPush to keep every report: a socket yields at most one error,
  // either from starting its thread or from its read loop.
  BoundedQueue<Error> errors(2);
  std::vector<std::thread> readers;
  for (const auto& c : {c4, c6}) {
    if (!c) continue;
    try {
      // The thread borrows ctx, errors and the connection from this call, so Run must join it
      // before returning.
      readers.emplace_back([this, &ctx, &errors, conn = c.get()] {
        SetCurrentThreadName("guess-udp-read");
        readLoop(ctx, *conn, errors);
      });
    } catch (const std::system_error& e) {
      errors.TryPush(Error(std::string("start GUESS UDP reader: ") + e.what()));
    }
  }
  auto joinReaders = [&] {
    for (auto& t : readers) t.join();
  };

  std::optional<Error> failure;
  // Blocks until a reader reports an error or ctx ends. In the second case nothing is popped and
  // Run finishes without a failure.
  if (auto first = errors.Pop(ctx)) {
    if (cfg_.NetworkMode.text() == netmode::kModeDual) {
      logger_.Warn("one GUESS UDP family stopped", {{"error", *first}});
      // The predicate is constantly false, so only the end of ctx finishes this wait. The local
      // mutex and condition variable exist just to give Wait something to sleep on.
      Mutex mu;
      std::condition_variable_any cv;
      MutexLock lock(mu);
      ctx.Wait(cv, lock.Native(), []() REQUIRES(mu) { return false; });
    } else {
      failure = Error::Wrap("read GUESS UDP", *first);
      // Ends the other reader, if any, before it is joined.
      if (c4) closeQuietly(c4->socket);
      if (c6) closeQuietly(c6->socket);
    }
  }
  joinReaders();
  stopServing(c4, c6);
  if (failure) return Fail(*failure);
  return {};
}

void Client::stopServing(const std::shared_ptr<udpConn>& c4, const std::shared_ptr<udpConn>& c6) {
  {
    // The fields are cleared before the sockets close, so new sends report a missing socket. A
    // sendTo already under way holds its own shared_ptr, which keeps the udpConn alive until it is
    // done.
    WriterMutexLock lock(conn_mu_);
    if (conn4_ == c4) conn4_.reset();
    if (conn6_ == c6) conn6_.reset();
  }
  if (c4) closeQuietly(c4->socket);
  if (c6) closeQuietly(c6->socket);
  logger_.Info("GUESS UDP client stopped");
}

void Client::readLoop(const Context& ctx, udpConn& conn, BoundedQueue<Error>& errors) {
  std::vector<std::uint8_t> buf(kReceiveBufferBytes);
  for (;;) {
    auto d = conn.socket->ReadFrom(buf);
    if (!d) {
      // A closed socket or an ended context is the normal way out and is not reported, so shutdown
      // does not look like a read failure.
      if (ctx.Done() || d.error().Is(ErrClosed())) return;
      errors.TryPush(d.error());
      return;
    }
    // Counted before any check, so datagrams that are dropped below still appear in the totals.
    totalDatagramsIn_.fetch_add(1, std::memory_order_relaxed);
    totalBytesIn_.fetch_add(d->size, std::memory_order_relaxed);
    if (d->size < gnutella::kHeaderSize) continue;
    MemoryReader reader(ByteView(buf.data(), d->size));
    auto m = gnutella::ReadMessage(reader, cfg_.MaxPayloadBytes);
    if (!m) {
      logger_.Debug("invalid GUESS UDP packet ignored",
                    {{"peer", d->from.String()}, {"error", m.error()}});
      continue;
    }
    handleDatagram(d->from, *m);
  }
}

// ---- dispatch ----

void Client::handleDatagram(const net::Endpoint& from, const gnutella::Message& m) {
  std::string label = canonicalAddress(from.String());
  if (label.empty()) label = from.String();
  switch (m.Header.Type) {
    case gnutella::kTypePong:
      handlePong(from, label, m);
      return;
    case gnutella::kTypeQueryHit: {
      std::shared_ptr<activeQuery> aq;
      {
        // Copying the shared_ptr lets the callback run without mu_ and keeps the activeQuery alive
        // if its entry is erased meanwhile.
        MutexLock lock(mu_);
        if (auto it = active_.find(m.Header.ID); it != active_.end()) aq = it->second;
      }
      if (!aq || !aq->callback) return;
      totalQueryHits_.fetch_add(1, std::memory_order_relaxed);
      aq->deliver(label, m);
      return;
    }
    default:
      return;
  }
}

void Client::handlePong(const net::Endpoint& from, const std::string& label,
                        const gnutella::Message& m) {
  auto pong = parsePong(m.Payload);
  if (!pong) return;

  std::shared_ptr<pendingRequest> pending;
  std::shared_ptr<activeQuery> aq;
  // Only the host we sent this message ID to may hand us endpoints: anyone else could fill
  // the host store with addresses of their choosing.
  bool answers_us = false;
  {
    MutexLock lock(mu_);
    if (auto it = pending_.find(m.Header.ID); it != pending_.end()) {
      pending = it->second;
      // The target stays empty until queryKey has resolved the address, so a pong arriving earlier
      // does not count as an answer.
      answers_us = pending->target.has_value() && *pending->target == from;
    } else if (auto at = active_.find(m.Header.ID); at != active_.end()) {
      aq = at->second;
      answers_us = aq->sent.contains(from);
    }
    if (answers_us) {
      for (const auto& e : pong->endpoints) {
        if (discovered_.size() >= kMaxDiscoveredHosts) break;
        discovered_.insert(e);
      }
    }
  }
  // Called after mu_ is released, as the source is foreign code, and before the endpoints are
  // moved into the response queue below.
  if (answers_us && !pong->endpoints.empty()) source_->RememberGuessCandidates(pong->endpoints);

  if (pending) {
    if (!pong->key.empty()) totalQueryKeysReceived_.fetch_add(1, std::memory_order_relaxed);
    // A second pong for the same request finds the queue full and is dropped.
    pending->queue.TryPush(keyResponse{std::move(pong->key), std::move(pong->endpoints)});
    return;
  }
  if (aq) {
    totalAcknowledgements_.fetch_add(1, std::memory_order_relaxed);
    // The same rule for keys: a pong from an address we never queried could otherwise grow
    // the cache without bound and overwrite the keys of real hosts.
    if (answers_us && !pong->key.empty()) {
      // An acknowledgement may bring a newer key. Storing it under the sender's canonical address
      // replaces the old one and restarts its TTL.
      MutexLock lock(mu_);
      queryKeys_[label] = cachedKey{pong->key, clock_.Now()};
    }
    // This adds the length of the list, repeats included. Two pongs naming the same three
    // endpoints add 6 here but at most 3 to discovered_.
    aq->addAcknowledgement(static_cast<std::int64_t>(pong->endpoints.size()));
  }
}

// ---- sending ----

Result<Client::sendTarget> Client::resolveTarget(const Context& ctx, std::string_view endpoint) {
  sendTarget target;
  target.network = std::string(cfg_.NetworkMode.DialNetwork(endpoint, "udp"));
  auto hp = net::SplitHostPort(TrimSpace(endpoint));
  if (!hp) return Fail(hp.error());
  auto port = resolver_.LookupUdpPort(hp->port);
  if (!port) return Fail(port.error());
  net::LookupFamily family = net::LookupFamily::kAny;
  if (target.network == "udp4") family = net::LookupFamily::kIPv4;
  if (target.network == "udp6") family = net::LookupFamily::kIPv6;
  auto ips = resolver_.LookupHost(ctx, hp->host, family);
  if (!ips) return Fail(ips.error());
  if (ips->empty()) return Fail(fmt::format("lookup {}: no suitable address", hp->host));
  // Either family will do: prefer IPv4 as the protocol's other clients do.
  auto chosen =
      std::find_if(ips->begin(), ips->end(), [](const net::IpAddr& ip) { return ip.Is4(); });
  target.to = net::Endpoint{chosen != ips->end() ? *chosen : ips->front(), *port};
  return target;
}

Result<> Client::sendTo(const sendTarget& target, const gnutella::Message& m) {
  Bytes wire = gnutella::EncodeMessage(m);
  bool v6;
  if (target.network == "udp6") {
    v6 = true;
  } else if (target.network == "udp4") {
    v6 = false;
  } else {
    // Network "udp" fixes no family, so the resolved address decides which socket is used.
    v6 = !target.to.ip.Is4();
  }
  std::shared_ptr<udpConn> conn;
  {
    ReaderMutexLock lock(conn_mu_);
    conn = v6 ? conn6_ : conn4_;
  }
  if (!conn) return Fail(fmt::format("GUESS {} socket is not available", target.network));
  // The write deadline belongs to the socket, so setting it and sending form one step; another
  // sender could otherwise change it in between.
  MutexLock lock(conn->send_mu);
  (void)conn->socket->SetWriteDeadline(std::chrono::steady_clock::now() + kSendTimeout);
  if (auto sent = conn->socket->SendTo(target.to, wire); !sent) return Fail(sent.error());
  totalDatagramsOut_.fetch_add(1, std::memory_order_relaxed);
  totalBytesOut_.fetch_add(wire.size(), std::memory_order_relaxed);
  return {};
}

Result<> Client::sendMessage(const Context& ctx, std::string_view endpoint,
                             const gnutella::Message& m) {
  auto target = resolveTarget(ctx, endpoint);
  if (!target) return Fail(target.error());
  return sendTo(*target, m);
}

// ---- query keys ----

Result<> Client::waitReady(const Context& ctx) {
  {
    MutexLock lock(ready_mu_);
    ctx.Wait(ready_cv_, lock.Native(), [this]() REQUIRES(ready_mu_) { return ready_; });
    // Waking with the flag still down means ctx ended the wait. ErrCanceled covers the case where
    // ctx gives no error of its own.
    if (!ready_) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(ErrCanceled());
    }
  }
  ReaderMutexLock lock(conn_mu_);
  if (!conn4_ && !conn6_) return Fail("GUESS UDP client is not running");
  return {};
}

Client::keyResult Client::queryKey(const Context& ctx, std::string_view endpoint) {
  keyResult out;
  const std::string host(endpoint);
  {
    MutexLock lock(mu_);
    if (auto it = queryKeys_.find(host);
        it != queryKeys_.end() && clock_.Now() - it->second.received < cfg_.QueryKeyTTL) {
      out.key = it->second.key;
      out.cacheHit = true;
      return out;
    }
  }
  auto id = gnutella::NewMessageID();
  if (!id) {
    out.error = id.error();
    return out;
  }
  // Set before the ping is built, resolved or sent, so failures in those steps still count as a
  // request.
  out.requested = true;
  auto request = std::make_shared<pendingRequest>();
  {
    // Registered before the ping leaves, since a fast pong would otherwise find no entry and be
    // lost.
    MutexLock lock(mu_);
    pending_[*id] = request;
  }
  // Removes the entry on every return path from here on, so a late pong is ignored. The destructor
  // takes mu_, so no return below may happen while mu_ is held.
  struct unregister {
    Client* c;
    gnutella::MessageID id;
    ~unregister() {
      MutexLock lock(c->mu_);
      c->pending_.erase(id);
    }
  } guard{this, *id};

  auto ping = newQueryKeyPing(*id, scpFlags());
  if (!ping) {
    out.error = ping.error();
    return out;
  }
  auto target = resolveTarget(ctx, endpoint);
  if (!target) {
    out.error = target.error();
    return out;
  }
  {
    // The reader thread compares this field under mu_. It has to be set before sending, or the
    // host's own answer would not be recognised.
    MutexLock lock(mu_);
    request->target = target->to;
  }
  if (auto sent = sendTo(*target, *ping); !sent) {
    out.error = sent.error();
    return out;
  }
  // The timeout runs on the steady clock, not on clock_, so a substituted clock changes key ages
  // but not this wait.
  auto response = request->queue.PopUntil(
      ctx, std::chrono::steady_clock::now() +
               std::chrono::duration_cast<SteadyTime::duration>(cfg_.QueryKeyTimeout));
  if (!response) {
    if (auto err = ctx.Err()) {
      out.error = *err;
    } else {
      out.error = Error("Query Key request timed out");
    }
    return out;
  }
  if (response->key.empty()) {
    out.error = Error("Query Key response did not contain QK");
    return out;
  }
  {
    // Stored under the text the caller passed, which is what the lookup at the top uses. The key
    // is copied here because it is moved into the result afterwards.
    MutexLock lock(mu_);
    queryKeys_[host] = cachedKey{response->key, clock_.Now()};
  }
  out.key = std::move(response->key);
  return out;
}

// The >= matches the < in queryKey: with a TTL of 10 minutes, a key aged exactly 10 minutes is
// neither used nor kept.
void Client::pruneRecentLocked(Time now) {
  std::erase_if(recent_, [&](const auto& e) { return now - e.second >= cfg_.QueryCooldown; });
  std::erase_if(queryKeys_,
                [&](const auto& e) { return now - e.second.received >= cfg_.QueryKeyTTL; });
}

}  // namespace marlix::guess
