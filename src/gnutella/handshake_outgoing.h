// The outgoing Gnutella 0.6 handshake: the three steps the peer pool runs on every
// connection it dials to an ultrapeer, as a leaf or as an ultrapeer.
//
// It decides whether each direction of the following message session is zlib-compressed
// and hands over the buffered reader the session must keep reading through. It writes no
// log records, never closes the connection and never retries.
//
// Thread-safety: one handshake per connection at a time; it reads and writes the connection
// and moves its deadlines.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "gnutella/handshake_block.h"
#include "net/buffered_reader.h"
#include "net/conn.h"

namespace marlix::gnutella {

struct OutgoingHandshakeResult {
  // The reader the answer was read through, over the connection (which must outlive it). It
  // may already hold bytes the remote sent after its answer: the session must read through
  // it.
  std::unique_ptr<net::BufferedReader> Reader;
  HandshakeHeaders Headers;                 // the headers of the remote's answer
  std::vector<std::string> SuggestedPeers;  // suggestedPeers(Headers)
  std::string UserAgent;                    // the answer's "user-agent" value
  int StatusCode = 0;
  std::string StatusText;        // the rest of the status line
  bool IncomingDeflate = false;  // the remote compresses what it sends
  bool OutgoingDeflate = false;  // this node compresses what it sends
};

// Runs the handshake on `conn` within `timeout` (one deadline for reading and writing,
// cleared on success; left in force after a failure).
//   as_ultrapeer: this node connects as an ultrapeer (else as a leaf);
//   listen_port:  announced with `public_ip` when above 0 (0 when none);
//   public_ip:    this node's public IP of the remote's family, "" when unknown; announced
//                 only when validPublicIPString accepts it;
//   degree:       the session target, announced as ultrapeer ("X-Degree").
// A leaf passes false, 0, "" and 0.
//
// Steps and errors: "handshake timeout must be positive", "set handshake deadline: <cause>",
// "write handshake request: <cause>", the header block's error unchanged (up to here the
// result is empty), then with the result filled (reader, headers, suggested peers, user
// agent, status): the status line's error unchanged, "remote rejected handshake with status
// <code> <text>" (without " <text>" when it is empty), "remote did not identify as an
// ultrapeer", "unsupported peer content encoding \"...\"", "write handshake acknowledgement:
// <cause>", "clear handshake deadline: <cause>".
// Where agreed, compressed data starts right after the acknowledgement this node writes and
// right after the remote's answer in the other direction.
HandshakeOutcome<OutgoingHandshakeResult> performOutgoingHandshake(
    net::Conn& conn, Duration timeout, bool as_ultrapeer, int listen_port,
    std::string_view public_ip, int degree);

}  // namespace marlix::gnutella
