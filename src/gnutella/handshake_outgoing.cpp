/*
 * Runs the dialling side of the Gnutella 0.6 handshake: send a request, read the remote's answer,
 * send an acknowledgement. A single deadline spans the three steps, and the reader created for the
 * answer travels out in the result. Failures up to reading the answer return an empty result;
 * later ones set the error on a result already filled from that answer. Compression is settled per
 * direction from the answer's headers just before the acknowledgement.
 */
#include "gnutella/handshake_outgoing.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "gnutella/bye.h"
#include "gnutella/handshake_address.h"
#include "gnutella/query.h"

namespace marlix::gnutella {
namespace {

using OutgoingOutcome = HandshakeOutcome<OutgoingHandshakeResult>;

OutgoingOutcome failedOutgoing(Error error) { return OutgoingOutcome{{}, std::move(error)}; }

std::string outgoingRequest(const net::Conn& conn, bool as_ultrapeer, int listen_port,
                            std::string_view public_ip, int degree) {
  std::vector<std::string> lines = {
      "GNUTELLA CONNECT/0.6",
      fmt::format("User-Agent: {}", kHandshakeUserAgent),
      fmt::format("X-Ultrapeer: {}", as_ultrapeer ? "True" : "False"),
      "X-Query-Routing: 0.1",
      "GGEP: 0.5",
      "Accept-Encoding: deflate",
      fmt::format("Bye-Packet: {}", kByePacketVersion),
  };
  if (as_ultrapeer) {
    lines.emplace_back("X-Ultrapeer-Query-Routing: 0.1");
    lines.emplace_back("X-Dynamic-Querying: 0.1");
    // The announced value can differ from the target: a target of 10 goes out as 32, while 30 and
    // 35 go out unchanged.
    lines.push_back(fmt::format("X-Degree: {}", announcedDegree(degree)));
    lines.push_back(fmt::format("X-Max-TTL: {}", kAnnouncedMaxTTL));
  }
  if (std::string remote = remoteIP(conn); !remote.empty()) {
    lines.push_back(fmt::format("Remote-IP: {}", remote));
  }
  if (std::string mine = announcedEndpoint(public_ip, listen_port); !mine.empty()) {
    lines.push_back(fmt::format("Listen-IP: {}", mine));
    lines.push_back(fmt::format("X-My-Address: {}", mine));
  }
  return joinHandshakeLines(lines);
}

}  // namespace

OutgoingOutcome performOutgoingHandshake(net::Conn& conn, Duration timeout, bool as_ultrapeer,
                                         int listen_port, std::string_view public_ip, int degree) {
  if (timeout <= Duration::zero())
    return failedOutgoing(Error("handshake timeout must be positive"));
  if (auto d = conn.SetDeadline(std::chrono::steady_clock::now() + timeout); !d) {
    return failedOutgoing(Error::Wrap("set handshake deadline", d.error()));
  }
  std::string request = outgoingRequest(conn, as_ultrapeer, listen_port, public_ip, degree);
  if (auto w = conn.Write(AsBytes(request)); !w) {
    return failedOutgoing(Error::Wrap("write handshake request", w.error()));
  }

  // On the heap so that ownership can move into the result while bytes already buffered stay with
  // the reader.
  auto reader = std::make_unique<net::BufferedReader>(&conn, kHandshakeReaderSize);
  auto block = readHandshakeBlock(*reader);
  if (!block) return failedOutgoing(block.error());

  // From here on the result is filled even on failure: a refusing ultrapeer's offered
  // addresses are what the caller dials next.
  OutgoingOutcome out;
  OutgoingHandshakeResult& res = out.result;
  res.Reader = std::move(reader);
  res.Headers = std::move(block->Headers);
  res.SuggestedPeers = suggestedPeers(res.Headers);
  res.UserAgent = std::string(res.Headers.Get("user-agent"));

  // Parsed after the headers are stored, so even a malformed status line returns the suggested
  // peers, with StatusCode still 0.
  auto status = parseHandshakeStatus(block->Status);
  if (!status) {
    out.error = status.error();
    return out;
  }
  res.StatusCode = status->Code;
  res.StatusText = std::move(status->Text);
  if (res.StatusCode != 200) {
    out.error = Error(res.StatusText.empty()
                          ? fmt::format("remote rejected handshake with status {}", res.StatusCode)
                          : fmt::format("remote rejected handshake with status {} {}",
                                        res.StatusCode, res.StatusText));
    return out;
  }
  if (!EqualFold(TrimSpace(res.Headers.Get("x-ultrapeer")), "true")) {
    out.error = Error("remote did not identify as an ultrapeer");
    return out;
  }
  // The view as received is kept for the error text; only the trimmed, lowered copy is compared,
  // so "Deflate" with blanks counts as deflate and a missing header as uncompressed.
  std::string_view encoding = res.Headers.Get("content-encoding");
  std::string encoding_name = ToLower(TrimSpace(encoding));
  if (!encoding_name.empty() && encoding_name != "deflate") {
    out.error = Error(fmt::format("unsupported peer content encoding {}", Quote(encoding)));
    return out;
  }
  res.IncomingDeflate = encoding_name == "deflate";
  // The directions are independent: Content-Encoding says what the remote sends, Accept-Encoding
  // what it can take. The acknowledgement must name deflate exactly when this flag is set.
  res.OutgoingDeflate = encodingOffered(res.Headers.Get("accept-encoding"), "deflate");

  std::string ack = res.OutgoingDeflate ? "GNUTELLA/0.6 200 OK\r\nContent-Encoding: deflate\r\n\r\n"
                                        : "GNUTELLA/0.6 200 OK\r\n\r\n";
  if (auto w = conn.Write(AsBytes(ack)); !w) {
    out.error = Error::Wrap("write handshake acknowledgement", w.error());
    return out;
  }
  // Without this the handshake's deadline would also cut off the session. A failure here comes
  // after the acknowledgement is written, so the remote may already treat the handshake as
  // complete.
  if (auto d = conn.SetDeadline(net::kNoDeadline); !d) {
    out.error = Error::Wrap("clear handshake deadline", d.error());
    return out;
  }
  return out;
}

}  // namespace marlix::gnutella
