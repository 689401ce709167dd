#include "gnutella/handshake_incoming.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "gnutella/bye.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether an "X-Ultrapeer" value claims the ultrapeer role.
bool claimsUltrapeer(std::string_view x_ultrapeer) {
  return EqualFold(TrimSpace(x_ultrapeer), "true");
}

// Whether a trimmed header name is `key` (lower-case ASCII) as the header map folds it: no
// character outside ASCII lower-cases to a letter of the keys the preview reads.
bool isHeader(std::string_view name, std::string_view key) {
  return name.size() == key.size() && AsciiHasPrefixFold(name, key);
}

// Where the first ':' of the line of `size` bytes at `text` is, or npos; `room` bytes from
// `text` on may be read (the line and what follows it in the buffer, at least `size`).
// Header names are mostly 4 to 25 bytes long: one compare of the first sixteen bytes finds
// most colons without a branch that depends on where they stand. Branches that must learn
// from the lines before cost far more on some machines than on others, and a library search
// per line cost about as much again as the search for the line's end.
std::size_t findColon(const char* text, std::size_t size, std::size_t room) {
  std::size_t searched = 0;
#if defined(__SSE2__)
  constexpr std::size_t kWord = 16;
  if (room >= kWord) {
    const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    auto mask =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(word, _mm_set1_epi8(':'))));
    searched = std::min(size, kWord);
    mask &= (std::uint32_t{1} << searched) - 1;  // none past the line
    if (mask != 0) return static_cast<std::size_t>(std::countr_zero(mask));
  }
#else
  (void)room;
#endif
  const void* colon = std::memchr(text + searched, ':', size - searched);
  return colon == nullptr ? std::string_view::npos : static_cast<const char*>(colon) - text;
}

// The preview's walk over the header block as its bytes arrive: it finds the block's end and
// reads the lines as readHandshakeBlock reads them, with the same checks and errors, but
// over the buffered bytes: only the two headers the preview reads are kept, with the header
// map's rule for repeats, so a large block costs one search per line and no allocation. The
// first error or empty line ends the reading; the outcome counts only once the block's end
// was found.
class previewWalk {
 public:
  // Reads the lines that end within `have` and were not read yet. `have` holds the block
  // from its start, as much of it as arrived; it may move between calls, but what it held
  // stays. True once the block's end was found (then nothing more is read).
  bool Walk(std::string_view have);

  // The preview. REQUIRES: Walk(have) returned true.
  Result<IncomingHandshakePreview> Preview(std::string_view have);

 private:
  enum class stage : unsigned char { kStatus, kHeaders, kDone };

  // Out of the loop over the lines, which they would crowd with jumps around them.
  [[gnu::noinline, gnu::cold]] stage statusLine(std::string_view line, std::size_t offset);
  [[gnu::noinline, gnu::cold]] stage oddHeader(std::string_view line, std::size_t colon);
  [[gnu::noinline, gnu::cold]] stage fail(Error error);

  std::size_t pos_ = 0;       // where the first line not yet read begins
  std::size_t searched_ = 0;  // how far its LF was looked for
  bool after_crlf_ = false;   // the last line read ended in CR LF
  stage stage_ = stage::kStatus;
  std::size_t headers_ = 0;
  std::size_t status_offset_ = 0;
  std::size_t status_size_ = 0;
  std::string user_agent_;
  std::string ultrapeer_;
  std::optional<Error> error_;
};

bool previewWalk::Walk(std::string_view have) {
  // The block's size limit cannot be reached within the preview's bytes.
  static_assert(kIncomingPreviewMaxBytes <= kHandshakeMaxBytes);
  // Kept in locals while the lines pass: the rare lines go to functions of their own.
  const char* const bytes = have.data();
  std::size_t pos = pos_;
  std::size_t searched = searched_;
  std::size_t headers = headers_;
  bool after_crlf = after_crlf_;
  stage at = stage_;
  bool found = false;
  while (const void* lf = std::memchr(bytes + searched, '\n', have.size() - searched)) {
    const std::size_t next = static_cast<const char*>(lf) - bytes + 1;
    const char* const line = bytes + pos;
    const std::size_t size = next - pos - 1;  // without the LF
    const bool crlf = size > 0 && line[size - 1] == '\r';
    // The block ends at the first CR LF CR LF: a line that is CR LF alone after a line
    // that ended in CR LF.
    found = after_crlf && crlf && size == 1;
    if (at == stage::kHeaders) [[likely]] {
      // Only CR can stand before the LF: the line ends go as find_last_not_of("\r\n")
      // takes them.
      std::size_t n = size - crlf;
      if (n > 0 && line[n - 1] == '\r') [[unlikely]] {
        while (n > 0 && line[n - 1] == '\r') --n;
      }
      if (n == 0) [[unlikely]] {
        at = stage::kDone;
      } else if (headers == kHandshakeMaxHeaders) [[unlikely]] {
        at = fail(Error("too many handshake headers"));
      } else {
        ++headers;
        // A name that begins and ends with printable ASCII (the usual case) is not empty,
        // needs no trim, and is as long as the text before the colon: unless that is the
        // length of one of the two names read here, it needs no more looking at.
        const std::size_t colon = findColon(line, n, have.size() - pos);
        auto plain = [](char c) { return c > ' ' && c < 0x7F; };
        if (colon == std::string_view::npos || colon == 0 || !plain(line[0]) ||
            !plain(line[colon - 1]) || colon == 10 || colon == 11) [[unlikely]] {
          at = oddHeader(std::string_view(line, n), colon);
        }
      }
    } else if (at == stage::kStatus) [[unlikely]] {
      at = statusLine(std::string_view(line, size), pos);
    }
    pos = searched = next;
    after_crlf = crlf;
    if (found) break;
  }
  pos_ = pos;
  searched_ = found ? searched : have.size();
  headers_ = headers;
  after_crlf_ = after_crlf;
  stage_ = at;
  return found;
}

// `line` is without its LF.
previewWalk::stage previewWalk::statusLine(std::string_view line, std::size_t offset) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return fail(Error("empty handshake status line"));
  status_offset_ = offset;
  status_size_ = line.size();
  return stage::kHeaders;
}

// `line` is without its line end, `colon` where its first ':' is (npos for none).
previewWalk::stage previewWalk::oddHeader(std::string_view line, std::size_t colon) {
  if (colon == std::string_view::npos)
    return fail(Error(fmt::format("malformed handshake header {}", Quote(line))));
  const std::string_view name = TrimSpace(line.substr(0, colon));
  if (name.empty())
    return fail(Error(fmt::format("empty handshake header name in {}", Quote(line))));
  // As the header map keeps a header that comes again: its values joined by ",", an empty
  // one replaced.
  auto add = [value = TrimSpace(line.substr(colon + 1))](std::string& stored) {
    if (!stored.empty()) stored.push_back(',');
    stored.append(value);
  };
  if (isHeader(name, "user-agent")) add(user_agent_);
  if (isHeader(name, "x-ultrapeer")) add(ultrapeer_);
  return stage::kHeaders;
}

previewWalk::stage previewWalk::fail(Error error) {
  error_ = std::move(error);
  return stage::kDone;
}

Result<IncomingHandshakePreview> previewWalk::Preview(std::string_view have) {
  if (error_) return Fail("parse incoming handshake preview", *error_);
  const std::string_view status = have.substr(status_offset_, status_size_);
  if (status != kConnectLine && !EqualFold(TrimSpace(status), kConnectLine)) {
    return Fail(fmt::format("invalid incoming handshake line {}", Quote(status)));
  }
  const bool ultrapeer = claimsUltrapeer(ultrapeer_);
  return IncomingHandshakePreview{std::move(user_agent_), ultrapeer};
}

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
  lines.push_back(fmt::format("Bye-Packet: {}", kByePacketVersion));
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
  // Each byte is searched once as it arrives (a request that trickles in a byte at a time,
  // even one long line, is not searched again from its start), and lines are read as they
  // pass; what they say counts once the end was found, as the end missing wins over a bad
  // line.
  previewWalk walk;
  for (std::size_t want = kBlockEnd.size();;) {
    if (want > kIncomingPreviewMaxBytes) return Fail("incoming handshake preview too large");
    if (auto peeked = reader.Peek(want); !peeked) {
      if (peeked.error().Is(net::ErrBufferFull())) {
        return Fail("incoming handshake preview exceeded buffer");
      }
      return Fail("peek incoming handshake", peeked.error());
    }
    const std::string_view have =
        AsText(reader.BufferedBytes()).substr(0, kIncomingPreviewMaxBytes);
    if (walk.Walk(have)) return walk.Preview(have);
    want = have.size() + 1;
  }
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

  bool remote_ultrapeer = claimsUltrapeer(request->Headers.Get("x-ultrapeer"));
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
