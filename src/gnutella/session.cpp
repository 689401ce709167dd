#include "gnutella/session.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "base/queue.h"
#include "gnutella/bye.h"

namespace marlix::gnutella {
namespace {

// Passes writes through and remembers whether any was attempted.
struct touchedWriter final : Writer {
  explicit touchedWriter(Writer& inner) : inner(inner) {}
  Result<> Write(ByteView data) override {
    touched = true;
    return inner.Write(data);
  }
  Writer& inner;
  bool touched = false;
};

// Messages whose TTL or hop count is above this were not made by a sane peer; the
// connection is not worth keeping.
constexpr std::uint8_t kMaxRoutingValue = 15;
// A pong: port (2), IPv4 address (4), shared files (4), shared kilobytes (4).
constexpr std::size_t kPongPayloadSize = 14;
// Each idle compressor holds a large deflate state; this many are kept for reuse.
constexpr std::size_t kIdleZlibWriterPoolSize = 8;

net::Deadline deadlineIn(Duration d) { return std::chrono::steady_clock::now() + d; }

BoundedQueue<std::unique_ptr<ZlibWriter>>& zlibWriterPool() {
  static BoundedQueue<std::unique_ptr<ZlibWriter>> pool(kIdleZlibWriterPoolSize);
  return pool;
}

// Where idle compressors point while they wait in the pool.
class discardWriter final : public Writer {
 public:
  Result<> Write(ByteView) override { return {}; }
};

Writer& discardSink() {
  static discardWriter sink;
  return sink;
}

// Takes an idle compressor from the pool without waiting and points it at `dst`, or makes
// a new one at the default level when none is idle.
Result<std::unique_ptr<ZlibWriter>> acquireSessionZlibWriter(Writer& dst) {
  if (auto idle = zlibWriterPool().TryPop()) {
    (*idle)->Reset(dst);
    return std::move(*idle);
  }
  return ZlibWriter::New(dst, kDefaultCompression);
}

Bytes pongPayload(const PongEndpointFunc& endpoint) {
  Bytes payload(kPongPayloadSize, 0);
  if (!endpoint) return payload;
  std::optional<net::Endpoint> ep = endpoint();
  if (!ep || ep->port == 0 || !ep->ip.Is4()) return payload;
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

std::size_t idleSessionZlibWriters() { return zlibWriterPool().size(); }

Result<std::unique_ptr<Session>> NewSession(net::Conn& conn,
                                            std::unique_ptr<net::BufferedReader> reader,
                                            MessageHandler on_message, SessionConfig cfg) {
  if (!reader) return Fail("reader is nil");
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
      on_message_(std::move(on_message)) {}

Result<> Session::Run(const Context& ctx) {
  if (run_started_.exchange(true)) return Fail("session run already started");

  // Capacity 1: the reader posts exactly one error, when it ends.
  BoundedQueue<Error> reader_done(1);
  std::thread reader;
  try {
    reader = std::thread([this, &reader_done] { reader_done.TryPush(readLoop()); });
  } catch (const std::system_error& e) {
    closeCompressionWriter();
    return Fail(fmt::format("start session reader: {}", e.what()));
  }
  // Closing the connection is what wakes a reader blocked in a read (or a writer blocked
  // in a send) once the context ends.
  ContextCallback closer = ctx.OnDone([this] { (void)conn_.Close(); });

  // Closes the connection and waits for the reader, whose error then says nothing new.
  auto stop_reader = [&] {
    (void)conn_.Close();
    (void)reader_done.Pop(Context::Background());
  };

  Result<> result;
  SteadyTime next_ping = std::chrono::steady_clock::now() + cfg_.KeepAliveInterval;
  for (;;) {
    Result<Error> ended = reader_done.PopUntil(ctx, next_ping);
    if (ended) {
      if (!ctx.Done()) result = Fail(std::move(*ended));
      break;
    }
    if (ctx.Done()) {
      stop_reader();
      break;
    }
    // A keep-alive tick.
    if (auto sent = sendPing(); !sent) {
      stop_reader();
      if (!ctx.Done()) result = Fail("send keepalive ping", sent.error());
      break;
    }
    SteadyTime now = std::chrono::steady_clock::now();
    next_ping += cfg_.KeepAliveInterval;
    // Like a ticker, drop the ticks a slow send made us miss instead of bursting.
    if (next_ping <= now) next_ping = now + cfg_.KeepAliveInterval;
  }
  reader.join();

  closeCompressionWriter();
  closer = ContextCallback();
  return result;
}

Error Session::readLoop() {
  Reader* source = reader_.get();
  std::unique_ptr<ZlibReader> inflater;
  if (cfg_.IncomingDeflate) {
    if (auto r = conn_.SetReadDeadline(deadlineIn(cfg_.ReadIdleTimeout)); !r)
      return Error::Wrap("set compressed stream read deadline", r.error());
    auto opened = ZlibReader::Open(*reader_);
    if (!opened) return Error::Wrap("open incoming deflate stream", opened.error());
    inflater = std::move(*opened);
    source = inflater.get();
  }
  for (;;) {
    // The whole message, header and payload, must arrive before this deadline.
    if (auto r = conn_.SetReadDeadline(deadlineIn(cfg_.ReadIdleTimeout)); !r)
      return Error::Wrap("set read deadline", r.error());
    auto m = readMessageWithHeaderScratch(*source, cfg_.MaxPayloadBytes, read_header_);
    if (!m) return m.error();
    const Header& h = m->Header;
    if (h.TTL > kMaxRoutingValue || h.Hops > kMaxRoutingValue)
      return Error(fmt::format("invalid routing values ttl={} hops={}", h.TTL, h.Hops));
    // The peer closes right after it; its code and reason are what the caller logs.
    if (h.Type == kTypeBye) return ByeError(m->Payload);
    if (h.Type == kTypePing) {
      if (auto r = sendPong(*m); !r) return Error::Wrap("send pong", r.error());
    }
    if (on_message_) on_message_(*m);
  }
}

Result<> Session::Send(const Message& m) { return send(m); }

Result<> Session::send(const Message& m) {
  std::lock_guard lock(write_mu_);
  if (ended_ && cfg_.OutgoingDeflate) return Fail(ErrSessionEnded());
  if (auto r = conn_.SetWriteDeadline(deadlineIn(cfg_.WriteTimeout)); !r)
    return Fail("set write deadline", r.error());
  auto writer = sessionWriterLocked();
  if (!writer) return Fail(writer.error());
  // A write that failed after reaching the stream may have put part of a message on the
  // wire (or into the deflate stream): whatever followed it would be misread by the peer,
  // so the connection is closed and the reader ends the session. A message refused before
  // any write leaves the stream intact.
  touchedWriter out(**writer);
  if (auto r = writeMessageWithHeaderScratch(out, write_header_, m); !r) {
    if (out.touched) (void)conn_.Close();
    return r;
  }
  if (zlib_writer_) {
    // A sync flush per message: the peer can decode it without waiting for the next one.
    if (auto r = zlib_writer_->Flush(); !r) {
      (void)conn_.Close();
      return Fail("flush outgoing deflate stream", r.error());
    }
  }
  if (cfg_.OnSent) cfg_.OnSent(m);
  return {};
}

Result<Writer*> Session::sessionWriterLocked() {
  if (writer_ != nullptr) return writer_;
  if (!cfg_.OutgoingDeflate) {
    writer_ = &conn_;
    return writer_;
  }
  auto z = acquireSessionZlibWriter(conn_);
  if (!z) return Fail("start outgoing deflate stream", z.error());
  zlib_writer_ = std::move(*z);
  writer_ = zlib_writer_.get();
  return writer_;
}

Result<> Session::sendPing() {
  auto id = NewMessageID();
  if (!id) return Fail(id.error());
  if (cfg_.OnPingSent) cfg_.OnPingSent(*id);
  Message ping;
  ping.Header = Header{.ID = *id, .Type = kTypePing, .TTL = 1, .Hops = 0, .Length = 0};
  return send(ping);
}

Result<> Session::sendPong(const Message& ping) {
  Message pong;
  pong.Payload = pongPayload(cfg_.PongEndpoint);
  pong.Header = Header{.ID = ping.Header.ID,
                       .Type = kTypePong,
                       .TTL = 1,
                       .Hops = 0,
                       .Length = static_cast<std::uint32_t>(pong.Payload.size())};
  return send(pong);
}

void Session::closeCompressionWriter() {
  std::lock_guard lock(write_mu_);
  ended_ = true;
  writer_ = nullptr;
  if (!zlib_writer_) return;
  // The final block and the Adler-32 trailer reach the peer only while the connection is
  // open; either way the compressor is reusable afterwards.
  (void)conn_.SetWriteDeadline(deadlineIn(cfg_.WriteTimeout));
  (void)zlib_writer_->Close();
  zlib_writer_->Reset(discardSink());
  (void)zlibWriterPool().TryPush(std::move(zlib_writer_));
}

}  // namespace marlix::gnutella
