#include "gnutella/handshake_incoming.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "gnutella/handshake_address.h"
#include "gnutella/handshake_refusal.h"
#include "gnutella/query.h"

namespace marlix::gnutella {
namespace {

using Outcome = HandshakeOutcome<IncomingHandshakeResult>;

constexpr std::string_view kConnectLine = "GNUTELLA CONNECT/0.6";
constexpr std::string_view kBlockEnd = "\r\n\r\n";

Outcome failed(Error error) { return Outcome{{}, std::move(error)}; }

bool claimsUltrapeer(const HandshakeHeaders& headers) {
  return EqualFold(TrimSpace(headers.Get("x-ultrapeer")), "true");
}

// Whether a trimmed header name is `key` (lower-case ASCII) as the header map folds it: no
// character outside ASCII lower-cases to a letter of the keys the preview reads.
bool isHeader(std::string_view name, std::string_view key) {
  return name.size() == key.size() && AsciiHasPrefixFold(name, key);
}

// Reads the header block's lines as readHandshakeBlock reads them, with the same checks and
// errors, but over views of the lines as they arrive: only the two headers the preview reads
// are stored, so a large block costs one pass and no allocation per line. The first error or
// empty line ends the reading; the outcome counts only once the block's end was found.
class previewLines {
 public:
  bool done() const { return done_; }

  // `line` ends with its LF.
  void Line(std::string_view line) {
    if (done_) return;
    total_ += line.size();
    if (total_ > kHandshakeMaxBytes) return finish(Fail(ErrHandshakeTooLarge()));
    // The line ends go as find_last_not_of("\r\n") would take them, without a search of
    // the two-character set per character.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (status_line_) {
      status_line_ = false;
      if (line.empty()) return finish(Fail("empty handshake status line"));
      block_.Status = std::string(line);
      return;
    }
    if (line.empty()) return finish(std::move(block_));
    if (headers_ == kHandshakeMaxHeaders) return finish(Fail("too many handshake headers"));
    ++headers_;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return finish(Fail(fmt::format("malformed handshake header {}", Quote(line))));
    // A name that begins and ends with printable ASCII (the usual case) is not empty, needs
    // no trim, and is as long as the text before the colon: unless that is the length of
    // one of the two names read here, it needs no more looking at.
    auto plain = [](char c) { return c > ' ' && c < 0x7F; };
    if (colon > 0 && plain(line[0]) && plain(line[colon - 1]) && colon != 10 && colon != 11) return;
    const std::string_view name = TrimSpace(line.substr(0, colon));
    if (name.empty())
      return finish(Fail(fmt::format("empty handshake header name in {}", Quote(line))));
    if (isHeader(name, "user-agent") || isHeader(name, "x-ultrapeer"))
      block_.Headers.Add(name, line.substr(colon + 1));
  }

  // REQUIRES: done().
  Result<HandshakeBlock> Take() { return std::move(outcome_); }

 private:
  void finish(Result<HandshakeBlock> outcome) {
    outcome_ = std::move(outcome);
    done_ = true;
  }

  HandshakeBlock block_;
  std::size_t total_ = 0;
  std::size_t headers_ = 0;
  bool status_line_ = true;
  bool done_ = false;
  Result<HandshakeBlock> outcome_ = Fail("handshake block not read");
};

std::string incomingAnswer(const net::Conn& conn, int listen_port, std::string_view public_ip,
                           int degree, bool to_ultrapeer, std::span<const std::string> alternatives,
                           bool outgoing_deflate) {
  std::vector<std::string> lines = {"GNUTELLA/0.6 200 OK",
                                    fmt::format("User-Agent: {}", kHandshakeUserAgent),
                                    "X-Ultrapeer: True"};
  // To a leaf: stay a leaf. To an ultrapeer the same words mean "you are not needed as an
  // ultrapeer, become my leaf", which deployed ultrapeers refuse ("403 Not becoming a leaf
  // node") instead of joining the backbone.
  if (!to_ultrapeer) lines.emplace_back("X-Ultrapeer-Needed: False");
  for (std::string_view line :
       {"X-Query-Routing: 0.1", "X-Ultrapeer-Query-Routing: 0.1", "X-Dynamic-Querying: 0.1"}) {
    lines.emplace_back(line);
  }
  lines.push_back(fmt::format("X-Degree: {}", announcedDegree(degree)));
  lines.push_back(fmt::format("X-Max-TTL: {}", kAnnouncedMaxTTL));
  for (std::string_view line : {"GGEP: 0.5", "Accept-Encoding: deflate"}) lines.emplace_back(line);
  if (std::string remote = remoteIP(conn); !remote.empty()) {
    lines.push_back(fmt::format("Remote-IP: {}", remote));
  }
  if (std::string mine = announcedEndpoint(public_ip, listen_port); !mine.empty()) {
    lines.push_back(fmt::format("Listen-IP: {}", mine));
    lines.push_back(fmt::format("X-My-Address: {}", mine));
  }
  if (!alternatives.empty()) {
    lines.push_back(fmt::format("X-Try-Ultrapeers: {}", joinAlternatives(alternatives)));
  }
  if (outgoing_deflate) lines.emplace_back("Content-Encoding: deflate");
  return joinHandshakeLines(lines);
}

}  // namespace

Result<IncomingHandshakePreview> PeekIncomingHandshake(net::BufferedReader& reader) {
  // The block ends at the first CR LF CR LF: a line that is CR LF alone after a line that
  // ended in CR LF. Each byte is searched once as it arrives (a request that trickles in a
  // byte at a time, even one long line, is not searched again from its start), and lines
  // are read as they pass; what they say counts once the end was found, as the end missing
  // wins over a bad line.
  std::size_t want = kBlockEnd.size();
  std::size_t pos = 0;       // where the first line not yet looked at begins
  std::size_t searched = 0;  // how far its LF was looked for
  bool after_crlf = false;
  previewLines lines;
  for (bool found = false; !found;) {
    if (want > kIncomingPreviewMaxBytes) return Fail("incoming handshake preview too large");
    if (auto peeked = reader.Peek(want); !peeked) {
      if (peeked.error().Is(net::ErrBufferFull())) {
        return Fail("incoming handshake preview exceeded buffer");
      }
      return Fail("peek incoming handshake", peeked.error());
    }
    std::string_view have = AsText(reader.BufferedBytes());
    have = have.substr(0, kIncomingPreviewMaxBytes);
    while (!found) {
      const void* lf = std::memchr(have.data() + searched, '\n', have.size() - searched);
      if (lf == nullptr) {
        searched = have.size();
        break;
      }
      const std::size_t next = static_cast<const char*>(lf) - have.data() + 1;
      const std::string_view line = have.substr(pos, next - pos);
      pos = searched = next;
      lines.Line(line);
      found = after_crlf && line == "\r\n";
      after_crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
    }
    want = have.size() + 1;
  }

  auto parsed = lines.Take();
  if (!parsed) return Fail("parse incoming handshake preview", parsed.error());
  if (!EqualFold(TrimSpace(parsed->Status), kConnectLine)) {
    return Fail(fmt::format("invalid incoming handshake line {}", Quote(parsed->Status)));
  }
  return IncomingHandshakePreview{std::string(parsed->Headers.Get("user-agent")),
                                  claimsUltrapeer(parsed->Headers)};
}

Outcome performIncomingUltrapeerHandshakeWithCapabilitiesReader(
    net::Conn& conn, std::unique_ptr<net::BufferedReader> reader, Duration timeout, int listen_port,
    std::string_view public_ip, int degree, bool require_ultrapeer,
    std::span<const std::string> alternatives) {
  if (timeout <= Duration::zero()) return failed(Error("handshake timeout must be positive"));
  if (auto d = conn.SetDeadline(std::chrono::steady_clock::now() + timeout); !d) {
    return failed(Error::Wrap("set handshake deadline", d.error()));
  }
  if (!reader) reader = std::make_unique<net::BufferedReader>(&conn, kHandshakeReaderSize);

  auto request = readHandshakeBlock(*reader);
  if (!request) return failed(Error::Wrap("read incoming handshake", request.error()));
  if (!EqualFold(TrimSpace(request->Status), kConnectLine)) {
    return failed(Error(fmt::format("invalid incoming handshake line {}", Quote(request->Status))));
  }

  bool remote_ultrapeer = claimsUltrapeer(request->Headers);
  if (remote_ultrapeer != require_ultrapeer) {
    Outcome out;
    out.result.Reader = std::move(reader);
    out.result.UserAgent = std::string(request->Headers.Get("user-agent"));
    out.result.Headers = std::move(request->Headers);
    if (remote_ultrapeer) {
      // Leaf slots only: this node makes its ultrapeer links itself. The refusal is a
      // courtesy, so its write error is of no interest; the deadline stays set for the
      // caller.
      (void)conn.Write(AsBytes(
          refusalBlock("GNUTELLA/0.6 503 Ultrapeer slots are outbound-only", alternatives)));
      out.result.RemoteUltrapeer = true;
      out.error = Error("incoming ultrapeer connection declined");
    } else {
      out.error = Error("incoming peer did not identify as an ultrapeer");
    }
    return out;
  }

  bool outgoing_deflate = encodingOffered(request->Headers.Get("accept-encoding"), "deflate");
  std::string answer = incomingAnswer(conn, listen_port, public_ip, degree, remote_ultrapeer,
                                      alternatives, outgoing_deflate);
  if (auto w = conn.Write(AsBytes(answer)); !w) {
    return failed(Error::Wrap("write incoming handshake response", w.error()));
  }

  auto ack = readHandshakeBlock(*reader);
  if (!ack) return failed(Error::Wrap("read incoming handshake acknowledgement", ack.error()));
  auto status = parseHandshakeStatus(ack->Status);
  if (!status) return failed(status.error());
  if (status->Code != 200) {
    return failed(
        Error(status->Text.empty()
                  ? fmt::format("remote acknowledgement rejected with status {}", status->Code)
                  : fmt::format("remote acknowledgement rejected with status {} {}", status->Code,
                                status->Text)));
  }
  std::string_view encoding = ack->Headers.Get("content-encoding");
  std::string encoding_name = ToLower(TrimSpace(encoding));
  if (!encoding_name.empty() && encoding_name != "deflate") {
    return failed(Error(fmt::format("unsupported incoming content encoding {}", Quote(encoding))));
  }
  if (auto d = conn.SetDeadline(net::kNoDeadline); !d) {
    return failed(Error::Wrap("clear handshake deadline", d.error()));
  }

  Outcome out;
  IncomingHandshakeResult& res = out.result;
  res.Reader = std::move(reader);
  res.UserAgent = std::string(request->Headers.Get("user-agent"));
  res.Headers = std::move(request->Headers);
  res.IncomingDeflate = encoding_name == "deflate";
  res.OutgoingDeflate = outgoing_deflate;
  res.RemoteUltrapeer = remote_ultrapeer;
  return out;
}

}  // namespace marlix::gnutella
