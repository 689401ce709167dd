// Incoming Gnutella 0.6 handshakes on the listen port: a look at the request that consumes
// nothing (so the listener can pick who takes the connection while the bytes stay buffered
// for the real handshake), and the three-step handshake answered as an ultrapeer, for a
// remote leaf (leaf hosting) or a remote ultrapeer (backbone acceptance).
//
// Nothing here writes log records, closes the connection or retries. On connections of
// peers that run this client the listener wraps the connection (node_id_conn.h) so that
// every answer written here carries the node-ID header.
//
// Thread-safety: one handshake per connection at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "gnutella/handshake_block.h"
#include "net/buffered_reader.h"
#include "net/conn.h"

namespace marlix::gnutella {

// The preview looks for the end of the request within this many bytes; the reader's buffer
// must hold at least as many (the listener's holds kHandshakeReaderSize).
inline constexpr std::size_t kIncomingPreviewMaxBytes = 24576;

struct IncomingHandshakePreview {
  std::string UserAgent;         // the request's "user-agent" value
  bool RemoteUltrapeer = false;  // its "x-ultrapeer" value is "true" (any case)
};

struct IncomingHandshakeResult {
  // The reader the handshake was read through, over the connection (which must outlive it).
  // It may already hold bytes the remote sent after its acknowledgement: the session must
  // read through it.
  std::unique_ptr<net::BufferedReader> Reader;
  HandshakeHeaders Headers;      // the headers of the remote's "GNUTELLA CONNECT/0.6" request
  std::string UserAgent;         // the request's "user-agent" value
  bool IncomingDeflate = false;  // the remote compresses what it sends
  bool OutgoingDeflate = false;  // this node compresses what it sends
  bool RemoteUltrapeer = false;  // the remote claimed the ultrapeer role
};

// Looks at the buffered request without consuming it. Sets no deadline: the caller sets a
// read deadline before (the handshake time-out) and clears it after. Peers may send the
// request a byte at a time; the scan for its end goes on where it stopped, so the work stays
// linear in the request's size.
// Errors: "incoming handshake preview exceeded buffer" (the reader's buffer is smaller than
// the request), "peek incoming handshake: <cause>", "incoming handshake preview too large"
// (no end within kIncomingPreviewMaxBytes), "parse incoming handshake preview: <cause>",
// "invalid incoming handshake line \"...\"".
Result<IncomingHandshakePreview> PeekIncomingHandshake(net::BufferedReader& reader);

// Answers an incoming request as an ultrapeer within `timeout` (one deadline for reading and
// writing, cleared on success; left in force after a failure).
//   reader:            the connection's buffered reader, e.g. the one the preview used; null
//                      makes a new one of kHandshakeReaderSize over `conn`;
//   listen_port, public_ip: announced as "Listen-IP" and "X-My-Address" when the IP passes
//                      validPublicIPString and the port is above 0;
//   degree:            announced as "X-Degree" (32 when below 30);
//   require_ultrapeer: the remote must be an ultrapeer (backbone acceptance) instead of a
//                      leaf (leaf hosting); only a leaf's answer says "X-Ultrapeer-Needed:
//                      False" (to an ultrapeer it would ask it to become a leaf);
//   alternatives:      other ultrapeers' addresses, offered in "X-Try-Ultrapeers".
// A remote that claims the ultrapeer role where a leaf is required gets the 503
// "Ultrapeer slots are outbound-only" refusal (its write error ignored) and the outcome
// "incoming ultrapeer connection declined" with the reader, headers, user agent and
// RemoteUltrapeer set; a leaf where an ultrapeer is required gets nothing and "incoming peer
// did not identify as an ultrapeer" with the reader, headers and user agent. Other errors
// come with an empty result: "handshake timeout must be positive", "set handshake deadline:
// <cause>", "read incoming handshake: <cause>", "invalid incoming handshake line \"...\"",
// "write incoming handshake response: <cause>", "read incoming handshake acknowledgement:
// <cause>", the acknowledgement's status error unchanged, "remote acknowledgement rejected
// with status <code> <text>", "unsupported incoming content encoding \"...\"", "clear
// handshake deadline: <cause>".
// Where agreed, compressed data starts right after the answer this node writes and right
// after the remote's acknowledgement in the other direction.
HandshakeOutcome<IncomingHandshakeResult> performIncomingUltrapeerHandshakeWithCapabilitiesReader(
    net::Conn& conn, std::unique_ptr<net::BufferedReader> reader, Duration timeout, int listen_port,
    std::string_view public_ip, int degree, bool require_ultrapeer,
    std::span<const std::string> alternatives);

}  // namespace marlix::gnutella
