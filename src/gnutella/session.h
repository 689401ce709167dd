// The message loop of one Gnutella connection after its handshake: a reader thread that
// hands every message to a handler and answers pings, keep-alive pings, deadlines, a
// payload limit, per-direction zlib compression, and writes serialised so any thread may
// send.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/compress.h"
#include "base/context.h"
#include "base/error.h"
#include "gnutella/message.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/endpoint.h"

namespace marlix::gnutella {

// The address automatic pongs announce, or nothing while it is unknown.
using PongEndpointFunc = std::function<std::optional<net::Endpoint>()>;
// Told the ID of each keep-alive ping just before it is written.
using PingSentFunc = std::function<void(const MessageID&)>;

// Settings of one session, fixed at creation.
struct SessionConfig {
  Duration KeepAliveInterval{};       // between keep-alive pings; must be positive
  Duration ReadIdleTimeout{};         // longest wait for one whole incoming message; positive
  Duration WriteTimeout{};            // longest time one outgoing message may take; positive
  std::uint32_t MaxPayloadBytes = 0;  // largest payload accepted from the peer; above 0
  bool IncomingDeflate = false;       // the peer's stream to us is zlib-compressed
  bool OutgoingDeflate = false;       // our stream to the peer is zlib-compressed
  PongEndpointFunc PongEndpoint;      // may be empty: pongs then carry no address
  MessageHandler OnSent;    // may be empty; runs under the write lock, so it must not send
  PingSentFunc OnPingSent;  // may be empty
};

// Send on a session whose outgoing direction is compressed after its Run has ended. The
// compressed stream was finished when Run ended; starting a second one on the same
// connection would look like corrupt data to the peer. Kind kClosed.
const Error& ErrSessionEnded();  // "session has ended"

// One connection's message loop.
//
// Lifetime: the connection is the caller's and must outlive the session; the session closes
// it only when the context given to Run ends or a keep-alive ping fails. After a read
// failure Run returns and the caller closes it. Destroy the session only after Run has
// returned (or was never called) and no Send is in progress.
// Thread-safety: Run once, on any thread; Send from any thread at any time. Writes (Send,
// automatic pongs, keep-alive pings and the end of the compressed stream) are serialised by
// write_mu_; OnSent runs while it is held. The message handler runs on the reader thread,
// one message at a time in arrival order; the next message is read only after it returns.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs until `ctx` is done (then no error) or the connection fails (the error that ended
  // it: a read error unchanged, "invalid routing values ttl=<n> hops=<n>", "send pong: ...",
  // "send keepalive ping: ...", or "peer said goodbye: <code> <reason>" (ErrPeerSaidBye,
  // bye.h) when the peer sent a BYE, which the handler never sees). Keep-alive pings go
  // out every KeepAliveInterval, the first one interval after the start. Fails at once
  // when called a second time.
  Result<> Run(const Context& ctx);

  // Writes `m` (its header's Length must equal the payload size) within WriteTimeout, sync-
  // flushing the compressor when the outgoing direction is compressed, then calls OnSent.
  // Write errors are returned unchanged; the session goes on. Works before, during and after
  // Run, except that a compressed session refuses sends once Run has ended (ErrSessionEnded).
  Result<> Send(const Message& m);

 private:
  friend Result<std::unique_ptr<Session>> NewSession(net::Conn&,
                                                     std::unique_ptr<net::BufferedReader>,
                                                     MessageHandler, SessionConfig);
  Session(net::Conn& conn, std::unique_ptr<net::BufferedReader> reader, MessageHandler on_message,
          SessionConfig cfg);

  // The reader thread's body; returns the error that ended it.
  Error readLoop();
  // The body of Send.
  Result<> send(const Message& m);
  Result<> sendPing();
  Result<> sendPong(const Message& ping);
  // The destination of outgoing bytes, chosen on the first send. REQUIRES: write_mu_ held.
  Result<Writer*> sessionWriterLocked();
  // Finishes the compressed stream and gives the compressor back to the process-wide pool;
  // marks the session ended.
  void closeCompressionWriter();

  net::Conn& conn_;
  const std::unique_ptr<net::BufferedReader> reader_;
  const SessionConfig cfg_;
  const MessageHandler on_message_;
  std::atomic<bool> run_started_{false};

  std::mutex write_mu_;
  Writer* writer_ = nullptr;                 // guarded by write_mu_
  std::unique_ptr<ZlibWriter> zlib_writer_;  // guarded by write_mu_
  bool ended_ = false;                       // guarded by write_mu_: Run has ended

  std::array<std::uint8_t, kHeaderSize> read_header_{};   // reader thread only
  std::array<std::uint8_t, kHeaderSize> write_header_{};  // guarded by write_mu_
};

// Makes a session over `conn`, reading through `reader` (the handshake's buffered reader
// over the same connection, which may already hold bytes that followed the handshake).
// Checks, in this order: "reader is nil", "session durations must be positive", "max
// payload bytes must be positive". Starts nothing and writes nothing.
Result<std::unique_ptr<Session>> NewSession(net::Conn& conn,
                                            std::unique_ptr<net::BufferedReader> reader,
                                            MessageHandler on_message, SessionConfig cfg);

// Exposed for tests: how many idle compressors the process-wide pool holds (at most 8).
std::size_t idleSessionZlibWriters();

}  // namespace marlix::gnutella
