// HTTP/1.1 as peers speak it to each other on our own sockets: header blocks read with
// bounds, status lines and replies, request lines and requests, and bodies framed by a
// length, by chunks or by the end of the connection. (Web endpoints go through libcurl instead:
// net/http_client.h.)
//
// Lines may end in CR LF or in LF alone. Header names compare ignoring ASCII case.
//
// Thread-safety: the free functions are safe from any thread; an HttpBodyReader is used by
// one thread at a time, like the BufferedReader under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "net/buffered_reader.h"

namespace marlix::net {

// Header lines in the order received, names and values as sent (values trimmed).
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (ignoring case), or "".
std::string_view HttpHeaderValue(const HttpHeaders& headers, std::string_view name);
// Every value of `name` (ignoring case), in order.
std::vector<std::string> HttpHeaderValues(const HttpHeaders& headers, std::string_view name);
bool HasHttpHeader(const HttpHeaders& headers, std::string_view name);
// Whether a comma-separated list in any `name` header holds `token` (ignoring case), as
// "Connection: keep-alive, close" holds "close".
bool HttpHeaderHasToken(const HttpHeaders& headers, std::string_view name, std::string_view token);
// "x-gnutella-content-urn" -> "X-Gnutella-Content-Urn": the first letter and each letter
// after a "-" upper case, the rest lower case. A name holding a blank or a byte outside
// printable ASCII is returned unchanged.
std::string CanonicalHttpHeaderKey(std::string_view name);

// Bounds on one header block: its first line, header lines and the empty line together,
// line ends included. A peer cannot make us hold more than this for one message.
struct HttpHeaderLimits {
  std::size_t max_bytes = 65536;
  std::size_t max_lines = 100;  // header lines; the first and the empty line not counted
  // Longest request line, line end included; 0 leaves it to max_bytes. Used by
  // ReadHttpRequest only.
  std::size_t max_first_line = 0;
};

// Wrapped by every refusal of a block that passes its limits, so a server can answer 431.
const Error& ErrHeaderBlockTooLarge();  // "header block too large"
// Wrapped by the refusal of a request line longer than max_first_line, so a server can
// answer 400 (or 414).
const Error& ErrRequestLineTooLong();  // "request line too long"

// Reads one line of a block within the byte limit, given the bytes of the block read
// before it; returns it without its line end and adds its length to `used`. Fails with
// "header block exceeds N bytes" (wrapping ErrHeaderBlockTooLarge) as soon as the limit is
// passed, before storing more; a read error is returned as it is.
Result<std::string> ReadHttpLine(BufferedReader& r, const HttpHeaderLimits& limits,
                                 std::size_t& used);

// Reads header lines through the empty line. A line that starts with a blank or a tab
// continues the value before it (joined by one blank). Errors: the byte limit as above,
// "header block exceeds N lines" (also wrapping ErrHeaderBlockTooLarge), "malformed header
// line <quoted>" (no colon, an empty name, a name with a blank, or a continuation with
// nothing to continue), and the reader's error.
Result<HttpHeaders> ReadHttpHeaderLines(BufferedReader& r, const HttpHeaderLimits& limits,
                                        std::size_t& used);

struct HttpStatusLine {
  int major = 1;
  int minor = 1;
  int code = 0;
  std::string status;  // code and reason as sent: "206 Partial Content"
};

// "HTTP/1.1 206 Partial Content" (line end removed). Errors: "malformed HTTP response
// <quoted line>", "malformed HTTP status code <quoted>", "malformed HTTP version <quoted>".
Result<HttpStatusLine> ParseHttpStatusLine(std::string_view line);

// How a reply's body ends.
enum class HttpFraming {
  kNone,       // no body (1xx, 204, 304)
  kLength,     // Content-Length bytes
  kChunked,    // chunked transfer coding, then trailers
  kUntilClose  // the rest of the connection
};

struct HttpReplyHead {
  HttpStatusLine status;
  HttpHeaders headers;
  HttpFraming framing = HttpFraming::kUntilClose;
  std::int64_t content_length = -1;  // as stated; -1 when none or chunked
  // The connection may carry another request after this body: HTTP/1.1 without
  // "Connection: close", or HTTP/1.0 with "Connection: keep-alive", and a framed body.
  bool keep_alive = false;
};

// Most interim (1xx) replies skipped before the reply to a request.
inline constexpr int kMaxInterimReplies = 5;

// Reads the reply to a request (not HEAD): interim replies other than 101 are skipped (at
// most kMaxInterimReplies, "too many 1xx informational responses" beyond), each reply head
// within `limits`. Errors: "read status line: <cause>" (ErrEndOfStream as the cause when
// the connection ended before the first byte), the status line's error, "read reply
// headers: <cause>", "bad Content-Length <quoted>", "multiple Content-Length headers",
// "unsupported transfer encoding <quoted>".
Result<HttpReplyHead> ReadHttpReply(BufferedReader& r, const HttpHeaderLimits& limits);

// A request as a server reads it.
struct HttpRequestHead {
  std::string method;  // case kept: "GET" and "get" differ
  std::string target;  // as sent: path and query, not decoded
  int major = 1;
  int minor = 1;
  HttpHeaders headers;
  // A request body is framed by its length or by chunks; without either there is none.
  HttpFraming framing = HttpFraming::kNone;
  std::int64_t content_length = 0;  // 0 when none is stated; -1 when chunked
  // The codings of Transfer-Encoding in order, lower case; "chunked" last when any.
  std::vector<std::string> transfer_codings;
  // Another request may follow on the connection: HTTP/1.1 without "Connection: close",
  // or HTTP/1.0 with "Connection: keep-alive".
  bool keep_alive = false;
};

// "GET /uri-res/N2R?urn:sha1:... HTTP/1.1" (line end removed) into method, target and
// version. Errors: "malformed HTTP request <quoted line>", "malformed HTTP version <quoted>".
Result<HttpRequestHead> ParseHttpRequestLine(std::string_view line);

// Reads one request head within `limits` (empty lines before it are skipped, counted in
// the bytes). Errors: "read request line: <cause>" (ErrEndOfStream as the cause when the
// connection ended before the first byte), "request line exceeds N bytes" (wrapping
// ErrRequestLineTooLong), the request line's error, "read request headers: <cause>", "bad
// Content-Length <quoted>", "multiple Content-Length headers", "unsupported transfer
// encoding <quoted>" (codings that do not end in "chunked").
Result<HttpRequestHead> ReadHttpRequest(BufferedReader& r, const HttpHeaderLimits& limits);

// Longest chunk-size line accepted.
inline constexpr std::size_t kMaxChunkLine = 4096;

// The body of one message, read through the connection's BufferedReader. Reads ask the
// source for at most what the body still holds, so the bytes after it stay for the next
// reply; a read as large as the buffer goes straight from the socket into the caller's
// memory.
class HttpBodyReader final : public Reader {
 public:
  // `length` is used with kLength only. `trailer_limits` bound the trailers of a chunked
  // body. `source` must outlive the reader.
  HttpBodyReader(BufferedReader* source, HttpFraming framing, std::int64_t length,
                 HttpHeaderLimits trailer_limits = {});

  // Body bytes, at least one; ErrEndOfStream at the body's end (and on every later call).
  // A connection that ends early gives ErrUnexpectedEnd (for kUntilClose its end is the
  // body's end). Chunk framing errors: "invalid byte in chunk length", "chunk length too
  // large", "chunk line too long", "malformed chunked encoding", and the trailers' errors.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

  // The body's end was reached (for chunked bodies, the trailers read too).
  bool Done() const { return state_ == State::kDone; }
  // Consumes the rest of the body when all of it is already buffered (nothing is read from
  // the source); returns Done().
  bool DrainBuffered();

 private:
  enum class State { kData, kChunkSize, kChunkEnd, kDone, kFailed };
  Result<> readChunkSize();
  Result<> readChunkEnd();

  BufferedReader* source_;
  const HttpFraming framing_;
  const HttpHeaderLimits trailer_limits_;
  State state_;
  std::int64_t remaining_ = 0;  // of the length body or the current chunk
  std::optional<Error> error_;  // kFailed: returned again by every Read
};

}  // namespace marlix::net
