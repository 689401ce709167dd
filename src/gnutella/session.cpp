#include "gnutella/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/queue.h"
#include "base/thread_name.h"
#include "gnutella/bye.h"
#include "gnutella/detail/session_outbound.h"

namespace marlix::gnutella {
namespace {

// Messages whose TTL or hop count is above this were not made by a sane peer; the
// connection is not worth keeping.
constexpr std::uint8_t kMaxRoutingValue = 15;
// A pong: port (2), IPv4 address (4), shared files (4), shared kilobytes (4).
constexpr std::size_t kPongPayloadSize = 14;
// The longest a goodbye waits for a write another thread has under way (the socket itself
// is never waited for): a stop says goodbye on every link in turn.
constexpr Duration kGoodbyeWait = std::chrono::seconds(2);

net::Deadline deadlineIn(Duration d) { return std::chrono::steady_clock::now() + d; }

// The read buffer of a peer that sends faster than its messages are handled: the more of
// them one pass handles, the fewer writes the messages it relays cost. A quiet peer's
// buffer stays as the handshake left it (some KiB).
constexpr std::size_t kBusyReadBufferBytes = 64 * 1024;

// The payload storage a reader keeps between messages; a larger one (a rare big message) is
// given back rather than held for the connection's life.
constexpr std::size_t kKeptPayloadBytes = 16 * 1024;

// Whether the next message, header and payload, is already in the read buffer: reading it
// cannot reach the connection, so no read deadline is consulted while it is read.
bool wholeMessageBuffered(const net::BufferedReader& r) {
  const ByteView b = r.BufferedBytes();
  return b.size() >= kHeaderSize && b.size() - kHeaderSize >= DecodeHeader(b).Length;
}

// The reader's source: before it has to ask the connection for more bytes (and may wait),
// the relayed messages gathered while handling what had already arrived are written.
class flushingSource final : public Reader {
 public:
  flushingSource(net::BufferedReader& inner, detail::SendPass& pass) : inner_(inner), pass_(pass) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (inner_.Buffered() > 0) return inner_.Read(buf);
    pass_.Flush();
    auto n = inner_.Read(buf);
    // One read filled the whole buffer: more was waiting behind it.
    if (n && *n + inner_.Buffered() == inner_.Capacity()) inner_.Grow(kBusyReadBufferBytes);
    return n;
  }

 private:
  net::BufferedReader& inner_;
  detail::SendPass& pass_;
};

// The pong payload announcing `endpoint`; nothing while no IPv4 endpoint is known.
std::optional<Bytes> pongPayload(const PongEndpointFunc& endpoint) {
  if (!endpoint) return std::nullopt;
  std::optional<net::Endpoint> ep = endpoint();
  if (!ep || ep->port == 0 || !ep->ip.Is4()) return std::nullopt;
  Bytes payload(kPongPayloadSize, 0);
  payload[0] = static_cast<std::uint8_t>(ep->port);
  payload[1] = static_cast<std::uint8_t>(ep->port >> 8);
  const net::IpAddr v4 = ep->ip.Unmap();
  auto bytes = v4.Bytes();
  std::copy(bytes.begin(), bytes.end(), payload.begin() + 2);
  return payload;
}

}  // namespace

const Error& ErrSessionEnded() {
  static const Error e("session has ended", ErrorCode::kClosed);
  return e;
}

Result<std::unique_ptr<Session>> NewSession(net::Conn& conn,
                                            std::unique_ptr<net::BufferedReader> reader,
                                            MessageHandler on_message, SessionConfig cfg) {
  if (!reader) return Fail("reader is empty");
  if (cfg.KeepAliveInterval <= Duration::zero() || cfg.ReadIdleTimeout <= Duration::zero() ||
      cfg.WriteTimeout <= Duration::zero())
    return Fail("session durations must be positive");
  if (cfg.MaxPayloadBytes == 0) return Fail("max payload bytes must be positive");
  return std::unique_ptr<Session>(
      new Session(conn, std::move(reader), std::move(on_message), std::move(cfg)));
}

Session::Session(net::Conn& conn, std::unique_ptr<net::BufferedReader> reader,
                 MessageHandler on_message, SessionConfig cfg)
    : conn_(conn),
      reader_(std::move(reader)),
      cfg_(std::move(cfg)),
      on_message_(std::move(on_message)),
      out_(std::make_shared<detail::SessionOutbound>(conn_, cfg_.OutgoingDeflate, cfg_.WriteTimeout,
                                                     cfg_.OnSent, cfg_.OnSentBatch)) {}

Session::~Session() { out_->Detach(); }

Result<> Session::Run(const Context& ctx) {
  if (run_started_.exchange(true)) return Fail("session run already started");

  // Capacity 1: the reader posts exactly one error, when it ends. The signal wakes this
  // thread for that, for the end of the context, and for bytes the socket could not take.
  BoundedQueue<Error> reader_done(1);
  auto wake = std::make_shared<Signal>();
  reader_done.Attach(wake);
  std::thread reader;
  try {
    reader = std::thread([this, &reader_done] {
      SetCurrentThreadName("session-read");
      reader_done.TryPush(readLoop());
    });
  } catch (const std::system_error& e) {
    out_->Finish();
    return Fail(fmt::format("start session reader: {}", e.what()));
  }
  out_->StartDraining(wake);
  // Closing the connection is what wakes a reader blocked in a read (or this thread
  // waiting for the socket) once the context ends.
  ContextCallback closer = ctx.OnDone([this, wake] {
    Goodbye(kByeCodeShutdown, kByeReasonShutdown);
    wake->Notify();
  });

  // Closes the connection and waits for the reader, whose error then says nothing new.
  auto stop_reader = [&] {
    (void)conn_.Close();
    (void)reader_done.Pop(Context::Background());
  };

  Result<> result;
  const Clock& clock = cfg_.KeepAliveClock != nullptr ? *cfg_.KeepAliveClock : SystemClock();
  SteadyTime next_ping = clock.SteadyNow() + cfg_.KeepAliveInterval;
  for (;;) {
    (void)wake->WaitUntil(ctx, clock, next_ping);
    if (auto ended = reader_done.TryPop()) {
      if (!ctx.Done()) result = Fail(std::move(*ended));
      break;
    }
    if (ctx.Done()) {
      // The context's callback says goodbye too: whichever comes first says it, and the
      // close waits for it.
      Goodbye(kByeCodeShutdown, kByeReasonShutdown);
      (void)reader_done.Pop(Context::Background());
      break;
    }
    // The socket could not take everything: wait for it here, where nobody else waits.
    if (out_->Backlog()) {
      if (auto drained = out_->Drain(); !drained) {
        stop_reader();
        if (!ctx.Done()) result = Fail("send queued messages", drained.error());
        break;
      }
    }
    SteadyTime now = clock.SteadyNow();
    if (now < next_ping) continue;
    // A keep-alive tick.
    if (auto sent = sendPing(); !sent) {
      stop_reader();
      if (!ctx.Done()) result = Fail("send keepalive ping", sent.error());
      break;
    }
    next_ping += cfg_.KeepAliveInterval;
    // Like a ticker, drop the ticks a slow send made us miss instead of bursting.
    if (next_ping <= now) next_ping = now + cfg_.KeepAliveInterval;
  }
  reader.join();

  out_->Finish();
  closer = ContextCallback();
  return result;
}

Error Session::readLoop() {
  detail::SendPass pass;
  flushingSource flushing(*reader_, pass);
  Reader* source = &flushing;
  std::unique_ptr<ZlibReader> inflater;
  if (cfg_.IncomingDeflate) {
    if (auto r = conn_.SetReadDeadline(deadlineIn(cfg_.ReadIdleTimeout)); !r)
      return Error::Wrap("set compressed stream read deadline", r.error());
    auto opened = ZlibReader::Open(flushing);
    if (!opened) return Error::Wrap("open incoming deflate stream", opened.error());
    inflater = std::move(*opened);
    source = inflater.get();
  }
  // One message for the whole loop: its payload storage serves every message read.
  Message m;
  net::Deadline deadline;
  for (;;) {
    // The whole message, header and payload, must arrive before this deadline. A message
    // already whole in the buffer is read without the connection, so the deadline set for
    // it is never consulted: it keeps the last one rather than read the clock (the next
    // message that may reach the connection sets a fresh one first). The call is still
    // made, so a connection closed meanwhile ends the loop here as before.
    if (!deadline || inflater || !wholeMessageBuffered(*reader_))
      deadline = deadlineIn(cfg_.ReadIdleTimeout);
    if (auto r = conn_.SetReadDeadline(deadline); !r)
      return Error::Wrap("set read deadline", r.error());
    if (auto r = readMessageInto(*source, cfg_.MaxPayloadBytes, read_header_, m); !r)
      return r.error();
    const Header& h = m.Header;
    if (h.TTL > kMaxRoutingValue || h.Hops > kMaxRoutingValue)
      return Error(fmt::format("invalid routing values ttl={} hops={}", h.TTL, h.Hops));
    // The peer closes right after it; its code and reason are what the caller logs.
    if (h.Type == kTypeBye) return ByeError(m.Payload);
    if (h.Type == kTypePing) {
      if (auto r = sendPong(m); !r) return Error::Wrap("send pong", r.error());
    }
    if (on_message_) on_message_(m);
    if (m.Payload.capacity() > kKeptPayloadBytes) Bytes().swap(m.Payload);
  }
}

Result<> Session::Send(const Message& m) { return out_->Send(m); }

Result<> Session::Send(const SharedMessagePtr& m) { return out_->Send(m); }

std::size_t Session::SendEach(std::span<SharedMessagePtr> ms) { return out_->SendEach(ms); }

HandlingPass::HandlingPass() : pass_(std::make_unique<detail::SendPass>()) {}

HandlingPass::~HandlingPass() = default;

void HandlingPass::Flush() { pass_->Flush(); }

bool DeferToHandlingPass(std::function<void()> work) {
  detail::SendPass* pass = detail::SendPass::Current();
  if (pass == nullptr) return false;
  pass->Defer(std::move(work));
  return true;
}

Session::SendStats Session::Stats() const {
  const detail::SendCounters c = out_->Counters();
  return {c.forwarded_queries_dropped, c.forwarded_dropped, c.own_refused, c.queued_bytes};
}

Result<> Session::sendPing() {
  auto id = NewMessageID();
  if (!id) return Fail(id.error());
  if (cfg_.OnPingSent) cfg_.OnPingSent(*id);
  Message ping;
  ping.Header = Header{.ID = *id, .Type = kTypePing, .TTL = 1, .Hops = 0, .Length = 0};
  return out_->Send(ping);
}

void Session::Goodbye(std::uint16_t code, std::string_view reason) {
  MutexLock lock(goodbye_mu_);
  if (cfg_.PeerAcceptsBye && !goodbye_said_) {
    goodbye_said_ = true;
    // Never waits for the peer, only (briefly) for a write already under way on another
    // thread; a second caller waits for this one before its close.
    const SteadyTime deadline =
        std::chrono::steady_clock::now() + std::min<Duration>(cfg_.WriteTimeout, kGoodbyeWait);
    if (auto bye = NewByeMessage(code, reason)) (void)out_->WriteLast(*bye, deadline);
  }
  (void)conn_.Close();
}

Result<> Session::sendPong(const Message& ping) {
  // Until the node knows an address of its own it has nothing to announce: a pong of
  // 0.0.0.0:0 would only get it listed as unusable.
  std::optional<Bytes> payload = pongPayload(cfg_.PongEndpoint);
  if (!payload) return {};
  Message pong;
  pong.Payload = std::move(*payload);
  pong.Header = Header{.ID = ping.Header.ID,
                       .Type = kTypePong,
                       .TTL = 1,
                       .Hops = 0,
                       .Length = static_cast<std::uint32_t>(pong.Payload.size())};
  return out_->Send(pong);
}

}  // namespace marlix::gnutella
