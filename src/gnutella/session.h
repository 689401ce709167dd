// The message loop of one Gnutella connection after its handshake: a reader thread that
// hands every message to a handler and answers pings, keep-alive pings, deadlines, a
// payload limit, per-direction zlib compression, and a bounded outgoing queue so any
// thread may send without waiting for the peer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "gnutella/message.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/endpoint.h"

namespace marlix::gnutella {

namespace detail {
class SendPass;
class SessionOutbound;
}  // namespace detail

// The address automatic pongs announce, or nothing while it is unknown (no pong is sent
// then: a pong of 0.0.0.0 only gets the node listed as unusable).
using PongEndpointFunc = std::function<std::optional<net::Endpoint>()>;
// Told the ID of each keep-alive ping just before it is written.
using PingSentFunc = std::function<void(const MessageID&)>;
// Told the messages one write committed to the outgoing stream, in stream order.
using SentBatchFunc = std::function<void(std::span<const Message* const>)>;

// Settings of one session, fixed at creation.
struct SessionConfig {
  Duration KeepAliveInterval{};       // between keep-alive pings; must be positive
  Duration ReadIdleTimeout{};         // longest wait for one whole incoming message; positive
  Duration WriteTimeout{};            // longest time one outgoing message may take; positive
  std::uint32_t MaxPayloadBytes = 0;  // largest payload accepted from the peer; above 0
  bool IncomingDeflate = false;       // the peer's stream to us is zlib-compressed
  bool OutgoingDeflate = false;       // our stream to the peer is zlib-compressed
  PongEndpointFunc PongEndpoint;      // may be empty: pings then get no pong
  // The peer's handshake announced "Bye-Packet" (PeerAcceptsBye, bye.h): Goodbye and the
  // end of Run's context tell it why the link closes.
  bool PeerAcceptsBye = false;
  // May be empty. Called with every message once it is committed to the outgoing stream
  // (written, or taken from the queue to be written), in stream order, on the thread that
  // writes it; it must not send on the same session.
  MessageHandler OnSent;
  // May be empty. As OnSent, but once per write with all the messages it committed, before
  // OnSent is called for each: a hook that only counts pays once per write, not per message.
  SentBatchFunc OnSentBatch;
  PingSentFunc OnPingSent;  // may be empty
  // Times the keep-alive pings; nullptr means SystemClock(). Read deadlines stay on the
  // connection's own clock. Must outlive the session.
  const Clock* KeepAliveClock = nullptr;
};

// Send on a session whose outgoing direction is compressed after its Run has ended. The
// compressed stream was finished when Run ended; starting a second one on the same
// connection would look like corrupt data to the peer. Kind kClosed.
const Error& ErrSessionEnded();  // "session has ended"
// Send could not queue the message: its peer reads too slowly. Kind kOther.
const Error& ErrSendQueueFull();  // "send queue full"

// One connection's message loop.
//
// Sending: a Send never waits for the peer. It writes at once, without blocking, when
// nothing is queued, and queues what the socket cannot take; the thread that runs Run
// (asleep between keep-alive pings otherwise) waits for the socket and drains the queue.
// A peer that stops reading fills the queue: relayed queries are dropped first, then other
// relayed messages, and the node's own messages are kept up to a hard cap (counted, see
// SendStats). The socket must take something within WriteTimeout while bytes wait, or the
// connection is closed. Queries and other relayed messages sent from a session's reader
// thread while it handles messages that had already arrived are written together when the
// reader next waits for the network: one write (one deflate flush) per destination per run.
// The details are in detail/session_outbound.h.
//
// Lifetime: the connection is the caller's and must outlive the session; the session closes
// it when the context given to Run ends, a keep-alive ping fails or a write fails. After a
// read failure Run returns and the caller closes it. Destroy the session only after Run has
// returned (or was never called) and no Send is in progress.
// Thread-safety: Run once, on any thread; Send from any thread at any time. One thread at a
// time writes to the connection (the outgoing side's own lock hands the role over); OnSent
// runs on that thread, without the lock. The message handler runs on the reader thread, one
// message at a time in arrival order; the next message is read only after it returns.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs until `ctx` is done (then no error) or the connection fails (the error that ended
  // it: a read error unchanged, "invalid routing values ttl=<n> hops=<n>", "send pong: ...",
  // "send keepalive ping: ...", "send queued messages: ..." (the socket took nothing for
  // WriteTimeout while messages waited), or "peer said goodbye: <code> <reason>" (ErrPeerSaidBye,
  // bye.h) when the peer sent a BYE, which the handler never sees). Keep-alive pings go
  // out every KeepAliveInterval, the first one interval after the start. Fails at once
  // when called a second time.
  Result<> Run(const Context& ctx);

  // Writes `m` (its header's Length must equal the payload size), or queues it to be
  // written in order; sync-flushes the compressor when the outgoing direction is
  // compressed. Ok means the message will reach the peer unless the connection fails.
  // Fails with "payload length mismatch: header=<n> actual=<n>" (nothing written),
  // ErrSendQueueFull (the peer reads too slowly; the message was dropped and counted), or
  // the write error that ended the outgoing stream (returned unchanged; the connection is
  // then closed, and later sends fail with ErrClosed). Works before, during and after Run:
  // before Run what the socket cannot take waits for Run; after Run a plain session writes
  // on the caller's thread within WriteTimeout; a compressed session refuses sends once Run
  // has ended (ErrSessionEnded).
  Result<> Send(const Message& m);
  // Send for a message handed to many sessions: what has to wait holds a reference to it,
  // not a copy. The same results as Send above.
  Result<> Send(const SharedMessagePtr& m);
  // Sends each of `ms` in order, with the results one Send each would have (a message the
  // queue drops is dropped and counted alone; the ones after it still go), and returns how
  // many were accepted. For a destination's share of a run of relayed messages: within a
  // HandlingPass they are queued under one hold of the outgoing side's lock, and the
  // references queued are moved out of `ms` (those left may be null afterwards).
  std::size_t SendEach(std::span<SharedMessagePtr> ms);

  // Closes the connection on purpose, first telling a peer that reads BYE
  // (SessionConfig::PeerAcceptsBye) why: a BYE with `code` and `reason` (no NUL), written
  // after the messages already accepted, as far as the socket takes them and the BYE at
  // once. A write under way on another thread is finished first (waited for briefly: at
  // most WriteTimeout, and never more than a few seconds); a writer waiting for the socket
  // stops waiting. It never waits for the peer: one that stops reading gets the close
  // alone. Nothing is sent after it. Safe from any thread, also from a context callback,
  // but not from OnSent; Run calls it with kByeCodeShutdown when its context ends. Later
  // calls wait for the first one, then only close.
  void Goodbye(std::uint16_t code, std::string_view reason);

  // What the outgoing queue dropped so far and holds now.
  struct SendStats {
    std::uint64_t ForwardedQueriesDropped = 0;  // relayed queries (hops above 0)
    std::uint64_t ForwardedDropped = 0;         // other relayed messages
    std::uint64_t OwnRefused = 0;               // own messages refused at the hard cap
    std::size_t QueuedBytes = 0;
  };
  SendStats Stats() const;

  ~Session();

 private:
  friend Result<std::unique_ptr<Session>> NewSession(net::Conn&,
                                                     std::unique_ptr<net::BufferedReader>,
                                                     MessageHandler, SessionConfig);
  Session(net::Conn& conn, std::unique_ptr<net::BufferedReader> reader, MessageHandler on_message,
          SessionConfig cfg);

  // The reader thread's body; returns the error that ended it.
  Error readLoop();
  Result<> sendPing();
  Result<> sendPong(const Message& ping);

  net::Conn& conn_;
  const std::unique_ptr<net::BufferedReader> reader_;
  const SessionConfig cfg_;
  const MessageHandler on_message_;
  std::atomic<bool> run_started_{false};
  // Serialises Goodbye: a second caller (the context's callback, Run's own loop, the owner's
  // clean-up) closes the connection only after the first one's goodbye was written.
  Mutex goodbye_mu_;
  bool goodbye_said_ GUARDED_BY(goodbye_mu_) = false;
  // The outgoing side; shared with the reader passes that still have to flush to it.
  const std::shared_ptr<detail::SessionOutbound> out_;

  std::array<std::uint8_t, kHeaderSize> read_header_{};  // reader thread only
};

// The messages one thread handles back to back, as a session's reader does with what it has
// read before it waits for the network again (each reader holds one): the relayed messages
// (hops above 0) sent within it are gathered per destination and written when it flushes,
// one write per destination. Work handed to DeferToHandlingPass runs at the start of the
// flush. A pass flushes when its reader is about to wait, on Flush, and when it ends.
//
// Thread-safety: one thread's own, made, used and destroyed on it; passes nest, and the
// innermost one gathers.
class HandlingPass {
 public:
  HandlingPass();
  ~HandlingPass();  // flushes
  HandlingPass(const HandlingPass&) = delete;
  HandlingPass& operator=(const HandlingPass&) = delete;

  void Flush();

 private:
  const std::unique_ptr<detail::SendPass> pass_;
};

// Hands `work` to the calling thread's innermost pass (a session's reader, or a
// HandlingPass): it runs once, on this thread, when the pass next flushes, before the
// messages gathered are written. False, and `work` is dropped, when the thread is in no
// pass. For a handler that does per run of messages what costs less done once.
bool DeferToHandlingPass(std::function<void()> work);

// Makes a session over `conn`, reading through `reader` (the handshake's buffered reader
// over the same connection, which may already hold bytes that followed the handshake).
// Checks, in this order: "reader is empty", "session durations must be positive", "max
// payload bytes must be positive". Starts nothing and writes nothing.
Result<std::unique_ptr<Session>> NewSession(net::Conn& conn,
                                            std::unique_ptr<net::BufferedReader> reader,
                                            MessageHandler on_message, SessionConfig cfg);

// Exposed for tests: how many idle compressors the process-wide pool holds (at most 8).
std::size_t idleSessionZlibWriters();

}  // namespace marlix::gnutella
