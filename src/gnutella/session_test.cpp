// The message session over real loopback connections (and one fake connection whose
// writes fail).
#include "gnutella/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/compress.h"
#include "base/mutex.h"
#include "gnutella/bye.h"
#include "gnutella/handshake_testing.h"
#include "gnutella/session_testing.h"
#include "net/dial.h"
#include "net/tcp_conn.h"
#include "net/tcp_listener.h"

namespace marlix::gnutella {
namespace {

using testutil::Inbox;
using testutil::NewTestSession;
using testutil::Runner;

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long a test waits for something that should happen at once before it gives up.
constexpr auto kGiveUp = marlix::testing::kHangGuard;

struct Pair {
  std::unique_ptr<net::TcpListener> listener;
  std::unique_ptr<net::TcpConn> client;
  std::unique_ptr<net::TcpConn> server;
};

Pair connectedPair() {
  Pair p;
  auto l = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value()) << l.error().message();
  if (!l) return p;
  p.listener = std::move(*l);
  auto accepted = std::async(std::launch::async, [&] { return p.listener->Accept(Context()); });
  auto c = net::Dial(Context(), "tcp4", p.listener->LocalEndpoint().String(), kGiveUp);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  auto s = accepted.get();
  EXPECT_TRUE(s.has_value()) << s.error().message();
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  // The test's own reads on the client side never hang the run when a session is silent.
  if (p.client) {
    EXPECT_TRUE(p.client->SetReadDeadline(SteadyClock::now() + kGiveUp).has_value());
  }
  return p;
}

// The endpoint the sessions of these tests announce in their pongs.
const net::Endpoint kPongEndpoint{*net::IpAddr::Parse("203.0.113.7"), 6346};
// A pong payload announcing kPongEndpoint.
const Bytes kAnnounced = {0xCA, 0x18, 0xCB, 0x00, 0x71, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};

SessionConfig testConfig() {
  SessionConfig cfg;
  cfg.KeepAliveInterval = 30s;
  cfg.ReadIdleTimeout = 30s;
  cfg.WriteTimeout = 5s;
  cfg.MaxPayloadBytes = 65536;
  cfg.PongEndpoint = [] { return std::optional(kPongEndpoint); };
  return cfg;
}

std::unique_ptr<net::BufferedReader> readerOver(net::Conn& conn) {
  return std::make_unique<net::BufferedReader>(&conn);
}

Message makeMessage(std::uint8_t type, std::uint8_t ttl, std::uint8_t hops, Bytes payload) {
  return MakeMessage({1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 10, 11, 12, 13, 14, 15, 0}, type, ttl, hops,
                     std::move(payload));
}

Message queryMessage(std::string_view text) {
  Bytes payload{0, 0};  // minimum speed
  payload.insert(payload.end(), text.begin(), text.end());
  payload.push_back(0);
  return makeMessage(kTypeQuery, 4, 0, std::move(payload));
}

void writeRaw(net::Conn& conn, const Message& m) {
  auto w = WriteMessage(conn, m);
  ASSERT_TRUE(w.has_value()) << w.error().message();
}

std::string errorText(const std::optional<Result<>>& r) {
  if (!r) return "<run did not return>";
  if (r->has_value()) return "<no error>";
  return r->error().message();
}

TEST(SessionCreation, RefusesBadArgumentsInOrder) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server);
  struct Case {
    std::string_view name;
    bool reader;
    void (*edit)(SessionConfig&);
    std::string_view want;
  };
  const Case cases[] = {
      {"no reader, bad durations", false, [](SessionConfig& c) { c.KeepAliveInterval = 0s; },
       "reader is empty"},
      {"keep-alive zero", true, [](SessionConfig& c) { c.KeepAliveInterval = 0s; },
       "session durations must be positive"},
      {"read idle negative", true, [](SessionConfig& c) { c.ReadIdleTimeout = -1s; },
       "session durations must be positive"},
      {"write zero, payload zero", true,
       [](SessionConfig& c) {
         c.WriteTimeout = 0s;
         c.MaxPayloadBytes = 0;
       },
       "session durations must be positive"},
      {"payload zero", true, [](SessionConfig& c) { c.MaxPayloadBytes = 0; },
       "max payload bytes must be positive"},
  };
  for (const Case& c : cases) {
    SessionConfig cfg = testConfig();
    c.edit(cfg);
    auto s = NewSession(*p.server, c.reader ? readerOver(*p.server) : nullptr, nullptr, cfg);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
}

TEST(SessionPing, AnsweredByPongBeforeTheHandlerSeesIt) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  Mutex mu;
  std::vector<std::string> events;
  SessionConfig cfg = testConfig();
  cfg.OnSent = [&](const Message& m) {
    MutexLock lock(mu);
    events.push_back(m.Header.Type == kTypePong ? "sent pong" : "sent other");
  };
  Inbox inbox;
  auto handler = [&, h = inbox.Handler()](const Message& m) {
    {
      MutexLock lock(mu);
      events.push_back("handled ping");
    }
    h(m);
  };
  auto session = NewTestSession(*p.server, handler, cfg);
  ASSERT_TRUE(session);
  Runner run(*session);

  Message ping = makeMessage(kTypePing, 1, 0, {});
  writeRaw(*p.client, ping);
  net::BufferedReader client_reader(p.client.get());
  auto pong = ReadMessage(client_reader, 1024);
  ASSERT_TRUE(pong.has_value()) << pong.error().message();
  EXPECT_EQ(pong->Header, (Header{ping.Header.ID, kTypePong, 1, 0, 14}));
  EXPECT_EQ(pong->Payload, kAnnounced);

  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Messages()[0], ping);
  {
    MutexLock lock(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"sent pong", "handled ping"}));
  }
  run.Cancel();
  auto r = run.Wait();
  EXPECT_TRUE(r && r->has_value()) << errorText(r);
}

// Without an IPv4 endpoint to announce a ping gets no pong: a pong of 0.0.0.0:0 only gets a
// node listed as unusable.
TEST(SessionPing, PongsCarryAUsableIPv4EndpointOrAreNotSent) {
  auto at = [](std::string_view ip, std::uint16_t port) -> PongEndpointFunc {
    net::Endpoint ep{*net::IpAddr::Parse(ip), port};
    return [ep] { return std::optional(ep); };
  };
  struct Case {
    std::string_view name;
    PongEndpointFunc endpoint;
    std::optional<Bytes> want;  // nothing: no pong
  };
  const Case cases[] = {
      {"ipv4", at("203.0.113.7", 6346), kAnnounced},
      {"ipv4-mapped", at("::ffff:203.0.113.7", 6346), kAnnounced},
      {"ipv6", at("2001:db8::7", 6346), std::nullopt},
      {"port 0", at("203.0.113.7", 0), std::nullopt},
      {"not ok", [] { return std::optional<net::Endpoint>(); }, std::nullopt},
      {"no callback", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connectedPair();
    ASSERT_TRUE(p.client && p.server);
    SessionConfig cfg = testConfig();
    cfg.PongEndpoint = c.endpoint;
    Inbox inbox;
    auto session = NewTestSession(*p.server, inbox.Handler(), cfg);
    ASSERT_TRUE(session);
    Runner run(*session);
    const Message ping = makeMessage(kTypePing, 1, 0, {});
    writeRaw(*p.client, ping);
    // A pong is written before the handler sees its ping: what the session sends after
    // that comes after any pong on the wire.
    ASSERT_TRUE(inbox.WaitFor(1));
    const Message marker = queryMessage("after the ping");
    ASSERT_TRUE(session->Send(marker).has_value());
    net::BufferedReader client_reader(p.client.get());
    auto first = ReadMessage(client_reader, 1024);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    if (c.want) {
      EXPECT_EQ(first->Header, (Header{ping.Header.ID, kTypePong, 1, 0, 14}));
      EXPECT_EQ(first->Payload, *c.want);
      auto second = ReadMessage(client_reader, 1024);
      ASSERT_TRUE(second.has_value()) << second.error().message();
      EXPECT_EQ(*second, marker);
    } else {
      EXPECT_EQ(*first, marker) << "a pong was sent";
    }
  }
}

TEST(SessionPing, BytesBufferedByTheHandshakeAreReadFirst) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  // The handshake's last line and the first message arrive in one segment.
  Bytes wire;
  for (char ch : std::string_view("GNUTELLA/0.6 200 OK\r\n\r\n")) wire.push_back(ch);
  Message ping = makeMessage(kTypePing, 1, 0, {});
  Bytes msg = EncodeMessage(ping);
  wire.insert(wire.end(), msg.begin(), msg.end());
  ASSERT_TRUE(p.client->Write(wire).has_value());

  auto reader = readerOver(*p.server);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(reader->ReadLine(1024).has_value());
  ASSERT_GT(reader->Buffered(), 0u);
  Inbox inbox;
  auto s = NewSession(*p.server, std::move(reader), inbox.Handler(), testConfig());
  ASSERT_TRUE(s.has_value());
  Runner run(**s);
  auto pong = ReadMessage(*p.client, 1024);
  ASSERT_TRUE(pong.has_value()) << pong.error().message();
  EXPECT_EQ(pong->Header.ID, ping.Header.ID);
  ASSERT_TRUE(inbox.WaitFor(1));
}

TEST(SessionRouting, TtlOrHopsAbove15EndTheSessionWithoutPong) {
  struct Case {
    std::uint8_t ttl, hops;
    std::string_view want;  // empty: accepted and answered
  };
  const Case cases[] = {
      {16, 0, "invalid routing values ttl=16 hops=0"},
      {0, 16, "invalid routing values ttl=0 hops=16"},
      {255, 255, "invalid routing values ttl=255 hops=255"},
      {15, 15, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ttl=" << int{c.ttl} << " hops=" << int{c.hops});
    Pair p = connectedPair();
    ASSERT_TRUE(p.client && p.server);
    Inbox inbox;
    auto session = NewTestSession(*p.server, inbox.Handler(), testConfig());
    ASSERT_TRUE(session);
    Runner run(*session);
    writeRaw(*p.client, makeMessage(kTypePing, c.ttl, c.hops, {}));
    if (c.want.empty()) {
      auto pong = ReadMessage(*p.client, 1024);
      ASSERT_TRUE(pong.has_value()) << pong.error().message();
      EXPECT_EQ(pong->Header.Type, kTypePong);
      EXPECT_TRUE(inbox.WaitFor(1));
      continue;
    }
    auto r = run.Wait();
    EXPECT_EQ(errorText(r), c.want);
    EXPECT_TRUE(inbox.Messages().empty());
    // The session leaves its connection open after a read failure; once closed, the peer
    // sees the end of the stream and nothing before it.
    ASSERT_TRUE(p.server->Close().has_value());
    std::uint8_t buf[64];
    auto n = p.client->Read(buf);
    EXPECT_TRUE(FailedWith(n, ErrEndOfStream())) << (n ? "got a reply" : n.error().message());
  }
}

TEST(SessionBye, EndsTheSessionWithTheCodeAndReasonAndNothingAfterItIsRead) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  Inbox inbox;
  auto session = NewTestSession(*p.server, inbox.Handler(), testConfig());
  ASSERT_TRUE(session);
  Runner run(*session);

  const Message before = queryMessage("blue moon");
  auto bye = NewByeMessage(406, "No reply to alive pings");
  ASSERT_TRUE(bye.has_value()) << bye.error().message();
  Bytes wire = EncodeMessage(before);
  for (const Message& m : {*bye, queryMessage("after the goodbye")}) {
    Bytes b = EncodeMessage(m);
    wire.insert(wire.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(p.client->Write(wire).has_value());

  auto r = run.Wait();
  ASSERT_TRUE(r && !r->has_value()) << errorText(r);
  EXPECT_EQ(r->error().message(), "peer said goodbye: 406 No reply to alive pings");
  EXPECT_TRUE(r->error().Is(ErrPeerSaidBye()));
  EXPECT_EQ(inbox.Messages(), std::vector<Message>{before});
}

// What the peer receives of a session that said goodbye: the messages up to the end of
// the stream, read through the compressed stream when `deflate`.
std::vector<Message> readUntilEnd(net::Conn& conn, bool deflate) {
  std::vector<Message> out;
  net::BufferedReader plain(&conn);
  std::unique_ptr<ZlibReader> inflater;
  Reader* source = &plain;
  if (deflate) {
    auto opened = ZlibReader::Open(plain);
    if (!opened) return out;
    inflater = std::move(*opened);
    source = inflater.get();
  }
  for (;;) {
    auto m = ReadMessage(*source, 1 << 16);
    if (!m) return out;
    out.push_back(std::move(*m));
  }
}

// A goodbye reaches a peer that announced BYE, plain or compressed, followed by the close;
// one that did not announce it gets the close alone. The end of Run's context says the
// node stops.
TEST(SessionGoodbye, TellsAPeerThatReadsByeWhyThenCloses) {
  struct Case {
    std::string_view name;
    bool deflate;
    bool peer_accepts;
    bool by_context;  // the end of Run's context instead of a Goodbye call
    std::optional<Bye> want;
  };
  const Case cases[] = {
      {"plain", false, true, false, Bye{200, "Slot no longer needed"}},
      {"compressed", true, true, false, Bye{200, "Slot no longer needed"}},
      {"peer without BYE", false, false, false, std::nullopt},
      {"context ends", false, true, true, Bye{kByeCodeShutdown, std::string(kByeReasonShutdown)}},
      {"context ends, compressed", true, true, true,
       Bye{kByeCodeShutdown, std::string(kByeReasonShutdown)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connectedPair();
    ASSERT_TRUE(p.client && p.server);
    SessionConfig cfg = testConfig();
    cfg.OutgoingDeflate = c.deflate;
    cfg.PeerAcceptsBye = c.peer_accepts;
    auto session = NewTestSession(*p.server, nullptr, cfg);
    ASSERT_TRUE(session);
    Runner run(*session);
    const Message before = queryMessage("before the goodbye");
    ASSERT_TRUE(session->Send(before).has_value());
    if (c.by_context) {
      run.Cancel();
    } else {
      session->Goodbye(200, "Slot no longer needed");
    }
    ASSERT_TRUE(run.Wait().has_value()) << "Run did not end";
    // Nothing follows the goodbye.
    EXPECT_FALSE(session->Send(queryMessage("after the goodbye")).has_value());

    const std::vector<Message> got = readUntilEnd(*p.client, c.deflate);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), before);
    if (!c.want) {
      EXPECT_EQ(got.size(), 1u);
      continue;
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Header.Type, kTypeBye);
    EXPECT_EQ(got[1].Header.TTL, 1);
    auto bye = ParseBye(got[1].Payload);
    ASSERT_TRUE(bye.has_value()) << bye.error().message();
    EXPECT_EQ(*bye, *c.want);
  }
}

// A peer that stopped reading holds messages in the session's queue: the goodbye is not
// queued behind them and the close comes at once, without waiting for the peer.
TEST(SessionGoodbye, NeverWaitsForAPeerThatStoppedReading) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  SessionConfig cfg = testConfig();
  cfg.PeerAcceptsBye = true;
  auto session = NewTestSession(*p.server, nullptr, cfg);
  ASSERT_TRUE(session);
  Runner run(*session);
  // The client reads nothing: the socket fills and the rest queues.
  for (int i = 0; i < 10000 && session->Stats().QueuedBytes == 0; ++i) {
    ASSERT_TRUE(session->Send(makeMessage(kTypeVendor, 1, 0, Bytes(8192, 0x55))).has_value());
  }
  ASSERT_GT(session->Stats().QueuedBytes, 0u) << "the socket never filled";
  auto said =
      std::async(std::launch::async, [&] { session->Goodbye(200, "Slot no longer needed"); });
  ASSERT_EQ(said.wait_for(kGiveUp), std::future_status::ready) << "the goodbye waited for the peer";
  ASSERT_TRUE(run.Wait().has_value()) << "Run did not end";
}

TEST(SessionLimits, PayloadAboveTheLimitEndsTheSessionBeforeItArrives) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  SessionConfig cfg = testConfig();
  cfg.MaxPayloadBytes = 10;
  Inbox inbox;
  auto session = NewTestSession(*p.server, inbox.Handler(), cfg);
  ASSERT_TRUE(session);
  Runner run(*session);

  Message at_limit = makeMessage(kTypeQuery, 3, 0, Bytes(10, 'a'));
  writeRaw(*p.client, at_limit);
  // Only the header of the next one: the session must not wait for its payload.
  Bytes header(kHeaderSize);
  EncodeHeader(Header{{}, kTypeQuery, 3, 0, 11}, header);
  ASSERT_TRUE(p.client->Write(header).has_value());

  auto r = run.Wait();
  EXPECT_EQ(errorText(r), "payload length 11 exceeds limit 10");
  ASSERT_EQ(inbox.Messages().size(), 1u);
  EXPECT_EQ(inbox.Messages()[0], at_limit);
}

// A real connection that records every read deadline set on it, in order.
class ReadDeadlineRecorder final : public net::Conn {
 public:
  explicit ReadDeadlineRecorder(net::Conn& inner) : inner_(inner) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_.Read(buf); }
  Result<> Write(ByteView b) override { return inner_.Write(b); }
  Result<std::size_t> TryWritev(std::span<const ByteView> parts) override {
    return inner_.TryWritev(parts);
  }
  Result<> WaitWritable() override { return inner_.WaitWritable(); }
  Result<> SetReadDeadline(net::Deadline t) override {
    record(t);
    return inner_.SetReadDeadline(t);
  }
  Result<> SetWriteDeadline(net::Deadline t) override { return inner_.SetWriteDeadline(t); }
  Result<> SetDeadline(net::Deadline t) override {
    record(t);
    return inner_.SetDeadline(t);
  }
  Result<> Close() override { return inner_.Close(); }
  net::Endpoint LocalEndpoint() const override { return inner_.LocalEndpoint(); }
  net::Endpoint RemoteEndpoint() const override { return inner_.RemoteEndpoint(); }

  std::vector<net::Deadline> ReadDeadlines() {
    MutexLock lock(mu_);
    return read_deadlines_;
  }

 private:
  void record(net::Deadline t) {
    MutexLock lock(mu_);
    read_deadlines_.push_back(t);
  }
  net::Conn& inner_;
  Mutex mu_;
  std::vector<net::Deadline> read_deadlines_ GUARDED_BY(mu_);
};

TEST(SessionLimits, IdlePeerTimesOutAndPingsKeepItAlive) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  ReadDeadlineRecorder server(*p.server);
  SessionConfig cfg = testConfig();
  // The idle time-out runs on the connection's real deadline; nothing here waits on it but
  // the end, so a slow machine only takes longer.
  cfg.ReadIdleTimeout = 2s;
  Inbox inbox;
  auto session = NewTestSession(server, inbox.Handler(), cfg);
  ASSERT_TRUE(session);
  Runner run(*session);

  // Each ping is taken while the link is busy, and restarts the time-out: the deadline the
  // session sets for the next message lies a whole time-out after the ping was written.
  // Once the peer falls silent, the time-out ends the session, after every ping was
  // handled.
  ASSERT_TRUE(marlix::testing::Eventually([&] { return !server.ReadDeadlines().empty(); }))
      << "the session reads without a deadline";
  constexpr int kPings = 8;
  for (int i = 0; i < kPings; ++i) {
    SCOPED_TRACE(i);
    const std::size_t set_before = server.ReadDeadlines().size();
    const SteadyTime written_at = SteadyClock::now();
    writeRaw(*p.client, makeMessage(kTypePing, 1, 0, {}));
    ASSERT_TRUE(inbox.WaitFor(static_cast<std::size_t>(i) + 1)) << "ended after " << i;
    ASSERT_TRUE(marlix::testing::Eventually([&] {
      return server.ReadDeadlines().size() > set_before;
    })) << "no new deadline after the ping";
    EXPECT_GE(server.ReadDeadlines().back(), written_at + cfg.ReadIdleTimeout);
  }
  auto r = run.Wait();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(ErrTimeout())) << r->error().message();
  EXPECT_EQ(inbox.Messages().size(), std::size_t{kPings});
}

// A connection that hands out a fixed byte stream in the given chunks (one per read, a read
// smaller than its chunk leaving the rest for the next), then ends. It records the read
// deadline in force at each read, with the number of messages handled before it.
class ChunkedStreamConn final : public testutil::ReadsUntilClosedConn {
 public:
  struct ReadAt {
    net::Deadline deadline;
    std::size_t handled = 0;
  };
  ChunkedStreamConn(std::vector<Bytes> chunks, const std::atomic<std::size_t>& handled)
      : chunks_(std::move(chunks)), handled_(handled) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    MutexLock lock(mu_);
    reads_.push_back({deadline_, handled_.load()});
    if (next_ == chunks_.size()) return Fail(ErrEndOfStream());
    Bytes& chunk = chunks_[next_];
    const std::size_t n = std::min(buf.size(), chunk.size() - offset_);
    std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
    offset_ += n;
    if (offset_ == chunk.size()) {
      ++next_;
      offset_ = 0;
    }
    return n;
  }
  Result<> Write(ByteView) override { return {}; }
  Result<std::size_t> TryWritev(std::span<const ByteView> parts) override {
    std::size_t n = 0;
    for (ByteView p : parts) n += p.size();
    return n;
  }
  Result<> WaitWritable() override { return {}; }
  Result<> SetReadDeadline(net::Deadline t) override {
    MutexLock lock(mu_);
    deadline_ = t;
    return {};
  }
  std::vector<ReadAt> Reads() {
    MutexLock lock(mu_);
    return reads_;
  }

 private:
  std::vector<Bytes> chunks_ GUARDED_BY(mu_);
  std::size_t next_ GUARDED_BY(mu_) = 0;
  std::size_t offset_ GUARDED_BY(mu_) = 0;
  net::Deadline deadline_ GUARDED_BY(mu_);
  std::vector<ReadAt> reads_ GUARDED_BY(mu_);
  const std::atomic<std::size_t>& handled_;
};

// Messages of every size (a big one between small ones) arrive in chunks that end inside
// headers, inside payloads and on message boundaries, several messages to a chunk. Every
// message reaches the handler intact, in order; and every read of the connection happens
// under a deadline set after the previous message was handled: a message read whole from
// the buffer may keep the last deadline, one that waits for bytes may not.
TEST(SessionLimits, EveryConnectionReadHasADeadlineFromItsOwnMessage) {
  const std::vector<std::size_t> payloads = {0,  40, 3000, 40, 20000, 0,  7,  65536,
                                             12, 12, 12,   12, 5000,  12, 12, 0};
  std::vector<Message> sent;
  Bytes stream;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    Bytes payload(payloads[i]);
    for (std::size_t k = 0; k < payload.size(); ++k)
      payload[k] = static_cast<std::uint8_t>(i * 7 + k);
    sent.push_back(makeMessage(kTypeQuery, 3, static_cast<std::uint8_t>(i % 4), payload));
    const Bytes wire = EncodeMessage(sent.back());
    stream.insert(stream.end(), wire.begin(), wire.end());
  }
  std::vector<Bytes> chunks;
  const std::size_t cuts[] = {10, 13, 100, 2900, 23, 4000, 50000, 60000, 30};
  for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
    const std::size_t n = std::min(cuts[i % std::size(cuts)], stream.size() - at);
    chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }

  std::atomic<std::size_t> handled{0};
  Mutex mu;
  std::vector<Message> got;
  std::vector<SteadyTime> handled_at;
  ChunkedStreamConn conn(std::move(chunks), handled);
  auto session = NewTestSession(
      conn,
      [&](const Message& m) {
        MutexLock lock(mu);
        got.push_back(m);
        handled_at.push_back(SteadyClock::now());
        handled.fetch_add(1);
      },
      testConfig());
  ASSERT_TRUE(session);
  Runner run(*session);
  auto r = run.Wait();
  ASSERT_TRUE(r.has_value()) << "the session did not end with its stream";
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(ErrEndOfStream())) << r->error().message();

  MutexLock lock(mu);
  EXPECT_EQ(got, sent);
  const std::vector<ChunkedStreamConn::ReadAt> reads = conn.Reads();
  ASSERT_FALSE(reads.empty());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(fmt::format("read {} after {} messages", i, reads[i].handled));
    ASSERT_TRUE(reads[i].deadline.has_value());
    if (reads[i].handled == 0) continue;
    EXPECT_GE(*reads[i].deadline, handled_at[reads[i].handled - 1] + testConfig().ReadIdleTimeout);
  }
}

// The pings follow the session's clock: none at the start, the first one interval in, the
// next one interval after it.
TEST(SessionKeepAlive, PingsAfterEachIntervalAndReportsTheirIds) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  FakeClock clock;
  SessionConfig cfg = testConfig();
  cfg.KeepAliveInterval = 100ms;
  cfg.KeepAliveClock = &clock;
  Mutex mu;
  std::vector<MessageID> announced;
  cfg.OnPingSent = [&](const MessageID& id) {
    MutexLock lock(mu);
    announced.push_back(id);
  };
  auto session = NewTestSession(*p.server, nullptr, cfg);
  ASSERT_TRUE(session);
  const SteadyTime started = clock.SteadyNow();
  Runner run(*session);

  net::BufferedReader client_reader(p.client.get());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The session waits for the next ping's time, and has sent nothing since the last one.
    const SteadyTime due = started + (i + 1) * cfg.KeepAliveInterval;
    ASSERT_TRUE(marlix::testing::Eventually([&] { return clock.NextWaitDeadline() == due; }));
    {
      MutexLock lock(mu);
      EXPECT_EQ(announced.size(), static_cast<std::size_t>(i));
    }
    clock.Advance(due - clock.SteadyNow());
    auto ping = ReadMessage(client_reader, 1024);
    ASSERT_TRUE(ping.has_value()) << ping.error().message();
    EXPECT_EQ(ping->Header.Type, kTypePing);
    EXPECT_EQ(ping->Header.TTL, 1);
    EXPECT_EQ(ping->Header.Hops, 0);
    EXPECT_EQ(ping->Header.Length, 0u);
    EXPECT_EQ(ping->Header.ID[8], 0xFF);
    EXPECT_EQ(ping->Header.ID[15], 0x00);
    MutexLock lock(mu);
    ASSERT_EQ(announced.size(), static_cast<std::size_t>(i) + 1);
    EXPECT_EQ(announced[i], ping->Header.ID);
  }
}

// A connection whose reads wait until it is closed and whose writes always fail.
class BrokenWriteConn final : public testutil::ReadsUntilClosedConn {
 public:
  Result<> Write(ByteView) override { return Fail("write: broken pipe"); }
};

TEST(SessionKeepAlive, FailedPingClosesTheConnectionAndEndsRun) {
  BrokenWriteConn conn;
  SessionConfig cfg = testConfig();
  cfg.KeepAliveInterval = 20ms;
  std::atomic<int> sent{0};
  cfg.OnSent = [&](const Message&) { ++sent; };
  auto session = NewTestSession(conn, nullptr, cfg);
  ASSERT_TRUE(session);
  Runner run(*session);
  auto r = run.Wait();
  EXPECT_EQ(errorText(r), "send keepalive ping: write: broken pipe");
  EXPECT_TRUE(conn.Closed());
  EXPECT_EQ(sent.load(), 0);
}

TEST(SessionSend, FailedWriteClosesTheConnectionSoNoLaterMessageFollowsAPartialOne) {
  for (bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflate" : "plain");
    BrokenWriteConn conn;
    SessionConfig cfg = testConfig();
    cfg.KeepAliveInterval = 60s;
    cfg.OutgoingDeflate = deflate;
    auto session = NewTestSession(conn, nullptr, cfg);
    ASSERT_TRUE(session);
    Runner run(*session);
    auto sent = session->Send(queryMessage("blue moon"));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(conn.Closed());
    auto r = run.Wait();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
}

TEST(SessionCancel, ReturnsPromptlyWhileTheReaderIsBlocked) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  SessionConfig cfg = testConfig();
  // Far beyond the wait below: only the cancellation can end the read in time.
  cfg.ReadIdleTimeout = 1h;
  auto session = NewTestSession(*p.server, nullptr, cfg);
  ASSERT_TRUE(session);
  Runner run(*session);
  // Cancelled before its read or while it blocks, the session returns the same way.
  run.Cancel();
  auto r = run.Wait();
  EXPECT_TRUE(r && r->has_value()) << errorText(r);
  // The session closed its connection: the peer sees the end.
  std::uint8_t buf[16];
  EXPECT_TRUE(FailedWith(p.client->Read(buf), ErrEndOfStream()));
}

TEST(SessionCancel, AlreadyCancelledContextReturnsAtOnce) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  auto session = NewTestSession(*p.server, nullptr, testConfig());
  ASSERT_TRUE(session);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto r = session->Run(ctx);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // Run is once per session.
  EXPECT_FALSE(session->Run(Context()).has_value());
}

TEST(SessionSend, LengthMismatchWritesNothing) {
  for (bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflate" : "plain");
    Pair p = connectedPair();
    ASSERT_TRUE(p.client && p.server);
    SessionConfig cfg = testConfig();
    cfg.OutgoingDeflate = deflate;
    std::atomic<int> sent{0};
    cfg.OnSent = [&](const Message&) { ++sent; };
    auto session = NewTestSession(*p.server, nullptr, cfg);
    ASSERT_TRUE(session);

    Message bad = makeMessage(kTypeQuery, 3, 0, {1, 2});
    bad.Header.Length = 3;
    auto r = session->Send(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "payload length mismatch: header=3 actual=2");
    EXPECT_EQ(sent.load(), 0);

    // The first bytes the peer receives belong to the next good message.
    Message good = queryMessage("after");
    ASSERT_TRUE(session->Send(good).has_value());
    EXPECT_EQ(sent.load(), 1);
    std::unique_ptr<ZlibReader> inflater;
    Reader* source = p.client.get();
    if (deflate) {
      auto z = ZlibReader::Open(*p.client);
      ASSERT_TRUE(z.has_value()) << z.error().message();
      inflater = std::move(*z);
      source = inflater.get();
    }
    auto got = ReadMessage(*source, 1024);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, good);
  }
}

TEST(SessionDeflate, QueriesBothWaysCompressedInBothDirections) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  SessionConfig cfg = testConfig();
  cfg.IncomingDeflate = true;
  cfg.OutgoingDeflate = true;
  Inbox client_inbox, server_inbox;
  auto client = NewTestSession(*p.client, client_inbox.Handler(), cfg);
  auto server = NewTestSession(*p.server, server_inbox.Handler(), cfg);
  ASSERT_TRUE(client && server);
  Runner client_run(*client);
  Runner server_run(*server);

  Message to_server = queryMessage("deflate me deflate me deflate me");
  Message to_client = queryMessage("and back again");
  to_client.Header.ID[0] = 0x42;
  Message ping = makeMessage(kTypePing, 1, 0, {});
  ASSERT_TRUE(client->Send(to_server).has_value());
  ASSERT_TRUE(client->Send(ping).has_value());
  ASSERT_TRUE(server->Send(to_client).has_value());

  // The server gets the query and the ping; the client its query and the pong answering
  // the ping, which took the compressed path back.
  ASSERT_TRUE(server_inbox.WaitFor(2));
  ASSERT_TRUE(client_inbox.WaitFor(2));
  EXPECT_EQ(server_inbox.Messages()[0], to_server);
  EXPECT_EQ(server_inbox.Messages()[1], ping);
  auto at_client = client_inbox.Messages();
  EXPECT_EQ(at_client[0], to_client);
  EXPECT_EQ(at_client[1].Header.Type, kTypePong);
  EXPECT_EQ(at_client[1].Header.ID, ping.Header.ID);

  client_run.Cancel();
  server_run.Cancel();
  auto cr = client_run.Wait();
  auto sr = server_run.Wait();
  EXPECT_TRUE(cr && cr->has_value()) << errorText(cr);
  // The server either saw the cancel first or the client's close: both end it quietly or
  // with the end of the client's stream.
  ASSERT_TRUE(sr.has_value());
}

TEST(SessionDeflate, StreamEndsWithRunAndLaterSendsAreRefused) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  SessionConfig cfg = testConfig();
  cfg.OutgoingDeflate = true;
  auto session = NewTestSession(*p.server, nullptr, cfg);
  ASSERT_TRUE(session);
  Runner run(*session);

  Message query = queryMessage("only message");
  ASSERT_TRUE(session->Send(query).has_value());
  const std::size_t idle_before = idleSessionZlibWriters();

  // The peer finishes its side: the session's read ends, Run returns, and the compressed
  // stream is finished on the still-open connection.
  ASSERT_TRUE(p.client->CloseWrite().has_value());
  auto r = run.Wait();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(ErrEndOfStream())) << r->error().message();
  EXPECT_EQ(idleSessionZlibWriters(), std::min<std::size_t>(idle_before + 1, 8));

  auto late = session->Send(queryMessage("too late"));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrSessionEnded()));
  ASSERT_TRUE(p.server->Close().has_value());

  // Everything the peer received is exactly one zlib stream holding the one message: it
  // ends in the Adler-32 of that message, with no second stream after it.
  auto wire = ReadAll(*p.client, 1 << 20);
  ASSERT_TRUE(wire.has_value()) << wire.error().message();
  MemoryReader raw(*wire);
  auto inflater = ZlibReader::Open(raw);
  ASSERT_TRUE(inflater.has_value());
  auto got = ReadMessage(**inflater, 1024);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, query);
  std::uint8_t buf[16];
  EXPECT_TRUE(FailedWith((*inflater)->Read(buf), ErrEndOfStream()));
  Bytes plain = EncodeMessage(query);
  uLong adler = adler32(adler32(0, nullptr, 0), plain.data(), static_cast<uInt>(plain.size()));
  ASSERT_GE(wire->size(), 4u);
  Bytes tail(wire->end() - 4, wire->end());
  EXPECT_EQ(tail,
            (Bytes{static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                   static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)}));
}

TEST(SessionSend, ConcurrentSendersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  for (bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflate" : "plain");
    Pair p = connectedPair();
    ASSERT_TRUE(p.client && p.server);
    SessionConfig send_cfg = testConfig();
    send_cfg.OutgoingDeflate = deflate;
    SessionConfig recv_cfg = testConfig();
    recv_cfg.IncomingDeflate = deflate;

    // Payload: thread, sequence (2 bytes), then a filler that depends on both, of a
    // length that varies so that header and payload writes of different sizes mix.
    auto payloadOf = [](int thread, int seq) {
      Bytes b(3 + static_cast<std::size_t>((thread * 131 + seq * 17) % 3000));
      b[0] = static_cast<std::uint8_t>(thread);
      b[1] = static_cast<std::uint8_t>(seq);
      b[2] = static_cast<std::uint8_t>(seq >> 8);
      for (std::size_t i = 3; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(thread * 37 + seq + i);
      return b;
    };
    Mutex mu;
    std::condition_variable cv;
    int received = 0;
    std::map<int, int> next_seq;
    std::vector<std::string> faults;
    auto handler = [&](const Message& m) {
      MutexLock lock(mu);
      ++received;
      cv.notify_all();
      if (m.Payload.size() < 3) {
        faults.push_back("short payload");
        return;
      }
      int thread = m.Payload[0];
      int seq = m.Payload[1] | m.Payload[2] << 8;
      if (seq != next_seq[thread]) faults.push_back(fmt::format("thread {} seq {}", thread, seq));
      next_seq[thread] = seq + 1;
      if (m.Payload != payloadOf(thread, seq) || m.Header.Type != kTypeQuery)
        faults.push_back(fmt::format("thread {} seq {} corrupt", thread, seq));
    };
    auto sender = NewTestSession(*p.client, nullptr, send_cfg);
    auto receiver = NewTestSession(*p.server, handler, recv_cfg);
    ASSERT_TRUE(sender && receiver);
    Runner sender_run(*sender);
    Runner receiver_run(*receiver);

    std::vector<std::thread> threads;
    std::atomic<int> send_errors{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int seq = 0; seq < kPerThread; ++seq) {
          if (!sender->Send(makeMessage(kTypeQuery, 3, 0, payloadOf(t, seq)))) ++send_errors;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(send_errors.load(), 0);

    MutexLock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock.Native(), kGiveUp, [&]() REQUIRES(mu) {
      return received == kThreads * kPerThread;
    })) << received;
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  }
}

}  // namespace
}  // namespace marlix::gnutella
