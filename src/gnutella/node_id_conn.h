// The node-ID handshake header, "X-Marlix-Node-ID": nodes running this client tell each other
// their node ID in it, so the pool can recognise a connection to itself and two peers that
// share an ID. The ultrapeer server wraps an incoming connection with WithHandshakeNodeID
// when the preview shows a same-client user agent, so the header goes to such peers only,
// in the 200 answer or a 503 refusal alike.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/mutex.h"
#include "gnutella/handshake_block.h"
#include "net/conn.h"
#include "net/forwarding_conn.h"

namespace marlix::gnutella {

inline constexpr std::string_view kMarlixNodeIDHeader = "X-Marlix-Node-ID";

// The normalised node ID in a received header map (NormalizeMarlixNodeID of the
// "x-marlix-node-id" value); "" when the map is empty or the header missing or invalid.
std::string MarlixNodeIDFromHeaders(const HandshakeHeaders& headers);

// A connection that adds "X-Marlix-Node-ID: <id>" as the last header of the first handshake
// answer ("GNUTELLA/0.6 ...") written on it. Requests pass untouched. The first answer marks
// the wrapper done whether or not the header went in: an answer that already has the header,
// or whose first write lacks the end of its header block, is written unchanged, and later
// answers never get it. Every other operation passes straight to the wrapped connection,
// which it owns, except file sends, which go through Write.
// Thread-safety: as net::Conn. The test-and-insert of the first answer is atomic even when
// several threads write at once (mu_ is held for that whole write); once done, writes pass
// through without the lock.
class handshakeIdentityConn final : public net::ForwardingConn {
 public:
  // `node_id` must be normalised and not empty (see WithHandshakeNodeID).
  handshakeIdentityConn(std::unique_ptr<net::Conn> conn, std::string node_id);

  Result<> Write(ByteView data) override;
  // Once the first answer is written, straight through; before, through Write.
  Result<std::size_t> TryWritev(std::span<const ByteView> parts) override;
  // Always through Write (net::Conn's default), so the first answer never escapes the
  // header rule by going out as a file.
  Result<std::size_t> SendFile(int in_fd, std::int64_t offset, std::size_t count) override {
    return net::Conn::SendFile(in_fd, offset, count);
  }

  const std::string& NodeID() const { return node_id_; }

 private:
  const std::string node_id_;
  Mutex mu_;
  std::atomic<bool> done_{false};  // the first answer has been seen; written under mu_
};

// Wraps `conn` so its first handshake answer carries `node_id`. Null gives null; an ID that
// normalises to "" gives `conn` itself, unwrapped.
std::unique_ptr<net::Conn> WithHandshakeNodeID(std::unique_ptr<net::Conn> conn,
                                               std::string_view node_id);

// Exposed for tests.

// Whether `bytes` begin a handshake answer: their first line (up to the first CR LF; none
// means no answer), trimmed and upper-cased, begins with "GNUTELLA/0.6 ".
bool isGnutellaHandshakeResponse(ByteView bytes);

// Whether the header block (lines split at CR LF) has a line whose name before its first ":"
// equals `name`, both trimmed and compared lower-cased.
bool handshakeBlockHasHeader(std::string_view block, std::string_view name);

// Writes all of `bytes` to `conn`.
Result<> writeHandshakeIdentityAll(net::Conn& conn, ByteView bytes);

}  // namespace marlix::gnutella
