/*
 * Reads HTTP/1 messages from a buffered reader: the first line, the header lines and then the
 * body. ReadHttpReply and ReadHttpRequest take a head apart and derive from its version, status
 * and headers how the body is framed and whether the connection can be used again. A caller then
 * gives that framing and length to an HttpBodyReader on the same source, which must stand right
 * behind the head. The byte count `used` is handed from line to line so that one limit covers a
 * whole head. Failures travel as Results, with outside text quoted and cut in their messages.
 */
#include "net/http1.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/text.h"

namespace marlix::net {
namespace {

// Quoted pieces of outside input in error texts are cut to this many bytes.
constexpr std::size_t kQuotedInputMax = 128;

// The cut comes before the quoting, so the quoted text may be longer than the limit once
// characters are escaped.
std::string quoteInput(std::string_view s) { return Quote(s.substr(0, kQuotedInputMax)); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Surrounding blanks and tabs removed (HTTP's optional white space).
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  // The result is a view into the caller's text and lasts only as long as that text does.
  return s;
}

// Takes off one LF and then one CR, so a bare LF ends a line as well as CR LF does. A second CR
// stays part of the line.
std::string_view withoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A plain comparison that depends on no locale and takes any char value, including the negative
// ones that bytes above 0x7f have where char is signed.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Keeps the detailed text while ErrHeaderBlockTooLarge stays recognisable as the cause;
// ReadHttpRequest relies on that to tell an overlong first line from other failures.
Error tooLarge(std::string what) {
  return Error::WithCause(std::move(what), ErrHeaderBlockTooLarge());
}

// A Content-Length value: decimal digits only, within int64.
std::optional<std::int64_t> parseLength(std::string_view s) {
  // Without this check the loop would not run and an empty value would pass as 0.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    // Tested before multiplying, as signed overflow is undefined. The maximum ends in 7: with v at
    // 922337203685477580 a further 7 still fits, since (max - 7) / 10 equals v, while an 8 gives a
    // bound one lower and is refused.
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "HTTP/1.1": one digit each for the major and the minor version.
bool parseVersion(std::string_view proto, int& major, int& minor) {
  // The length is checked first, which makes the fixed indexes valid. "HTTP/1.10" has nine
  // characters and is refused, and the two outputs are written only on success.
  if (proto.size() != 8 || !proto.starts_with("HTTP/") || !isDigit(proto[5]) || proto[6] != '.' ||
      !isDigit(proto[7]))
    return false;
  major = proto[5] - '0';
  minor = proto[7] - '0';
  return true;
}

bool atLeastHttp11(int major, int minor) { return major > 1 || (major == 1 && minor >= 1); }

// The stated Content-Length, or none; repeats of one value are accepted.
Result<std::optional<std::int64_t>> statedLength(const HttpHeaders& headers) {
  auto lengths = HttpHeaderValues(headers, "Content-Length");
  // An empty optional inside a successful result means no such header; a header that is there but
  // unusable is an error instead.
  if (lengths.empty()) return std::optional<std::int64_t>();
  // A view into `lengths`, which therefore has to stay alive until the end of the function.
  const std::string_view first = trimBlanks(lengths[0]);
  // Values are compared as text, so "5" twice is fine while "5" and "05" count as different. A
  // list in a single line, such as "5, 5", passes here and fails as a number below.
  for (const std::string& v : lengths)
    if (trimBlanks(v) != first) return Fail("multiple Content-Length headers");
  auto n = parseLength(first);
  if (!n) return Fail("bad Content-Length " + quoteInput(first));
  return std::optional<std::int64_t>(*n);
}

// Every Transfer-Encoding line, joined as one list, for an error text.
std::string allCodings(const HttpHeaders& headers) {
  std::string all;
  for (const std::string& v : HttpHeaderValues(headers, "Transfer-Encoding"))
    all += (all.empty() ? "" : ", ") + v;
  return all;
}

// The codings of every Transfer-Encoding line in order, lower case. Fails unless they end
// in "chunked", the only coding whose end we can find.
Result<std::vector<std::string>> transferCodings(const HttpHeaders& headers) {
  std::vector<std::string> codings;
  for (const std::string& v : HttpHeaderValues(headers, "Transfer-Encoding")) {
    for (std::string_view item : Split(v, ',')) {
      const std::string_view coding = trimBlanks(item);
      // Empty list items are skipped and the order is kept: "gzip, , Chunked" gives "gzip" and
      // "chunked".
      if (!coding.empty()) codings.push_back(AsciiToLower(coding));
    }
  }
  // The header's presence is asked for separately, because an empty list is right when there is no
  // header but an error when the header names no coding. "chunked, gzip" is refused for its last
  // item.
  if (HasHttpHeader(headers, "Transfer-Encoding") &&
      (codings.empty() || codings.back() != "chunked"))
    return Fail("unsupported transfer encoding " + quoteInput(allCodings(headers)));
  return codings;
}

// The persistence rule of RFC 7230 for a message with a framed body.
bool persists(const HttpHeaders& headers, int major, int minor) {
  // "close" is looked for first, so it wins over the version's default and over a "keep-alive"
  // beside it.
  if (HttpHeaderHasToken(headers, "Connection", "close")) return false;
  if (atLeastHttp11(major, minor)) return true;
  // HTTP/1.0 persists only on request, and a major version of 0 never does.
  return major == 1 && HttpHeaderHasToken(headers, "Connection", "keep-alive");
}

Result<HttpReplyHead> frameReply(HttpStatusLine status, HttpHeaders headers) {
  HttpReplyHead head;
  head.status = std::move(status);
  head.headers = std::move(headers);
  const int code = head.status.code;
  const bool http11 = atLeastHttp11(head.status.major, head.status.minor);

  // These replies have no body whatever their headers say, so Content-Length and Transfer-Encoding
  // are not even parsed. Of the 1xx codes only 101 gets here from ReadHttpReply, which skips the
  // others.
  if ((code >= 100 && code < 200) || code == 204 || code == 304) {
    head.framing = HttpFraming::kNone;
  } else {
    // Our peers send the body as it is: of the transfer codings only chunked is understood.
    bool chunked = false;
    // Below HTTP/1.1 a Transfer-Encoding header is passed over, and the length or the end of the
    // connection frames the body.
    if (http11) {
      auto codings = transferCodings(head.headers);
      if (!codings) return Fail(codings.error());
      // transferCodings already made sure that the last coding is chunked, so a second entry means
      // another coding underneath, as in "gzip, chunked".
      if (codings->size() > 1)
        return Fail("unsupported transfer encoding " + quoteInput(allCodings(head.headers)));
      chunked = !codings->empty();
    }
    if (chunked) {
      // The coding frames the body; a Content-Length beside it means nothing.
      head.framing = HttpFraming::kChunked;
    } else {
      auto length = statedLength(head.headers);
      if (!length) return Fail(length.error());
      // `*length` is the inner optional, so a stated length of 0 still counts as stated and gives
      // kLength, not kUntilClose.
      head.framing = *length ? HttpFraming::kLength : HttpFraming::kUntilClose;
      // -1 stands for a length that was not stated.
      head.content_length = length->value_or(-1);
    }
  }
  // After 101 the connection no longer carries HTTP/1 messages, and a body that ends with the
  // connection leaves nothing to reuse, so neither persists whatever the headers ask for.
  head.keep_alive = code != 101 && head.framing != HttpFraming::kUntilClose &&
                    persists(head.headers, head.status.major, head.status.minor);
  return head;
}

}  // namespace

// Gives the first match as a view into `headers`. An absent header and one with an empty value
// look the same here; HasHttpHeader tells them apart.
std::string_view HttpHeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

// Returns copies in order of arrival, one for each header line, without splitting lists at commas.
std::vector<std::string> HttpHeaderValues(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool HasHttpHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return true;
  return false;
}

// Matches whole list items over all lines of that name, ignoring case: "keep-alive, Close"
// contains "close", but "closed" does not.
bool HttpHeaderHasToken(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, name)) continue;
    for (std::string_view item : Split(v, ','))
      if (EqualFold(trimBlanks(item), token)) return true;
  }
  return false;
}

std::string CanonicalHttpHeaderKey(std::string_view name) {
  for (char c : name)
    if (c <= ' ' || c >= 0x7f) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Decides the case of the next letter, so "content-LENGTH" becomes "Content-Length".
    upper = c == '-';
  }
  return out;
}

const Error& ErrRequestLineTooLong() {
  // Built on the first call, so it can be used while other static objects are still being
  // initialised, and initialisation is thread-safe.
  static const Error e("request line too long");
  return e;
}

const Error& ErrHeaderBlockTooLarge() {
  static const Error e("header block too large");
  return e;
}

Result<std::string> ReadHttpLine(BufferedReader& r, const HttpHeaderLimits& limits,
                                 std::size_t& used) {
  // The subtraction is guarded because both values are unsigned and would wrap once `used` passed
  // the limit. With a limit of 8192 and 8000 used, the line may take 192 bytes.
  const std::size_t room = limits.max_bytes > used ? limits.max_bytes - used : 0;
  auto line = r.ReadLine(room);
  if (!line) {
    if (line.error().Is(ErrLineTooLong()))
      return Fail(tooLarge(fmt::format("header block exceeds {} bytes", limits.max_bytes)));
    // Other errors go up unchanged, so that a caller can still recognise the end of the stream or
    // a time-out.
    return Fail(line.error());
  }
  // Counted before the line end is cut off, so those bytes use up the limit as well.
  used += line->size();
  line->resize(withoutLineEnd(*line).size());
  return line;
}

Result<HttpHeaders> ReadHttpHeaderLines(BufferedReader& r, const HttpHeaderLimits& limits,
                                        std::size_t& used) {
  HttpHeaders headers;
  std::size_t lines = 0;
  for (;;) {
    auto line = ReadHttpLine(r, limits, used);
    if (!line) {
      // The block began, so its end is missing.
      if (line.error().Is(ErrorCode::kEndOfStream)) return Fail(ErrUnexpectedEnd());
      return Fail(line.error());
    }
    if (line->empty()) return headers;
    // Continuation lines count too, though they add no header of their own; the blank line that
    // ends the block does not.
    if (++lines > limits.max_lines)
      return Fail(tooLarge(fmt::format("header block exceeds {} lines", limits.max_lines)));
    std::string_view text = *line;
    // `text` is not empty here, since an empty line returned above. A leading blank marks a
    // continuation of the previous value: "X: a" followed by "  b" gives "a b". Without a header
    // before it there is nothing to continue.
    if (isBlank(text.front())) {
      if (headers.empty()) return Fail("malformed header line " + quoteInput(text));
      std::string& value = headers.back().second;
      const std::string_view more = trimBlanks(text);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value.append(more);
      }
      continue;
    }
    // The first colon separates, so "Host: a:80" keeps "a:80" as its value.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Fail("malformed header line " + quoteInput(text));
    const std::string_view name = trimBlanks(text.substr(0, colon));
    if (name.empty() || std::ranges::any_of(name, isBlank))
      return Fail("malformed header line " + quoteInput(text));
    // Names keep the case they arrived in and repeated headers stay separate entries; the lookups
    // above ignore case and handle the repeats.
    headers.emplace_back(std::string(name), std::string(trimBlanks(text.substr(colon + 1))));
  }
}

Result<HttpStatusLine> ParseHttpStatusLine(std::string_view line) {
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return Fail("malformed HTTP response " + quoteInput(line));
  const std::string_view proto = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  // A status line may end after the code: find then gives npos and substr takes the rest, so
  // "HTTP/1.1 204" parses.
  const std::string_view code = status.substr(0, status.find(' '));
  // Exactly three digits, which is what the arithmetic and the fixed indexes below depend on.
  if (code.size() != 3 || !std::ranges::all_of(code, isDigit))
    return Fail("malformed HTTP status code " + quoteInput(code));
  HttpStatusLine out;
  if (!parseVersion(proto, out.major, out.minor))
    return Fail("malformed HTTP version " + quoteInput(proto));
  out.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // The stored status includes the code, as in "404 Not Found".
  out.status = std::string(status);
  return out;
}

Result<HttpReplyHead> ReadHttpReply(BufferedReader& r, const HttpHeaderLimits& limits) {
  for (int interim = 0;;) {
    // Starts afresh for each reply, so the header limits apply to every interim reply and to the
    // final one separately.
    std::size_t used = 0;
    auto line = ReadHttpLine(r, limits, used);
    if (!line) return Fail("read status line", line.error());
    auto status = ParseHttpStatusLine(*line);
    if (!status) return Fail(status.error());
    auto headers = ReadHttpHeaderLines(r, limits, used);
    if (!headers) return Fail("read reply headers", headers.error());
    // 101 is left out because it is the final answer to an upgrade; the other 1xx replies are read
    // to the end of their headers and dropped.
    if (status->code >= 100 && status->code < 200 && status->code != 101) {
      // kMaxInterimReplies of them are accepted and the next one fails, so a peer cannot keep the
      // loop going without end.
      if (++interim > kMaxInterimReplies) return Fail("too many 1xx informational responses");
      continue;
    }
    return frameReply(std::move(*status), std::move(*headers));
  }
}

Result<HttpRequestHead> ParseHttpRequestLine(std::string_view line) {
  const std::size_t sp = line.find(' ');
  const std::size_t last = line.rfind(' ');
  // Refuses a line without a space, one with an empty method and one with a single space, where no
  // target lies between method and version.
  if (sp == std::string_view::npos || sp == 0 || last == sp)
    return Fail("malformed HTTP request " + quoteInput(line));
  const std::string_view target = line.substr(sp + 1, last - sp - 1);
  // With exactly two spaces in a row, as in "GET  HTTP/1.1", the target is empty; any space inside
  // the target is refused too.
  if (target.empty() || target.find(' ') != std::string_view::npos)
    return Fail("malformed HTTP request " + quoteInput(line));
  HttpRequestHead out;
  const std::string_view proto = line.substr(last + 1);
  if (!parseVersion(proto, out.major, out.minor))
    return Fail("malformed HTTP version " + quoteInput(proto));
  out.method = std::string(line.substr(0, sp));
  out.target = std::string(target);
  return out;
}

Result<HttpRequestHead> ReadHttpRequest(BufferedReader& r, const HttpHeaderLimits& limits) {
  std::size_t used = 0;
  // Starts as an empty line so that the loop runs at least once. Skipped lines still add to
  // `used`, so a stream of nothing but empty lines ends at the block's limit.
  Result<std::string> line = std::string();
  // Empty lines before a request (left over from a client's previous body) are tolerated.
  while (line && line->empty()) {
    // The request line may have a bound of its own, inside the block's.
    HttpHeaderLimits first = limits;
    // ReadHttpLine compares with the running total, so the line's own bound is added to what is
    // already used. After one empty line of 2 bytes, a bound of 1024 becomes 1026, but never more
    // than the block's limit.
    if (limits.max_first_line > 0)
      first.max_bytes = std::min(limits.max_bytes, used + limits.max_first_line);
    line = ReadHttpLine(r, first, used);
    // Reported as an overlong request line only if its own bound was the smaller one; otherwise
    // the block's limit was hit and that error stays.
    if (!line && line.error().Is(ErrHeaderBlockTooLarge()) && first.max_bytes < limits.max_bytes)
      return Fail(
          Error::WithCause(fmt::format("request line exceeds {} bytes", limits.max_first_line),
                           ErrRequestLineTooLong()));
  }
  if (!line) return Fail("read request line", line.error());
  auto head = ParseHttpRequestLine(*line);
  if (!head) return Fail(head.error());
  auto headers = ReadHttpHeaderLines(r, limits, used);
  if (!headers) return Fail("read request headers", headers.error());
  head->headers = std::move(*headers);

  auto codings = transferCodings(head->headers);
  if (!codings) return Fail(codings.error());
  // The whole list is handed on, because "gzip, chunked" is accepted in a request and the body
  // reader takes off only the chunks; the caller has to deal with the rest.
  head->transfer_codings = std::move(*codings);
  if (!head->transfer_codings.empty()) {
    head->framing = HttpFraming::kChunked;
    head->content_length = -1;
  } else {
    auto length = statedLength(head->headers);
    if (!length) return Fail(length.error());
    // A request that states no length has no body, unlike a reply, whose body then lasts until the
    // connection closes.
    head->content_length = length->value_or(0);
    if (head->content_length > 0) head->framing = HttpFraming::kLength;
  }
  head->keep_alive = persists(head->headers, head->major, head->minor);
  return head;
}

HttpBodyReader::HttpBodyReader(BufferedReader* source, HttpFraming framing, std::int64_t length,
                               HttpHeaderLimits trailer_limits)
    : source_(source), framing_(framing), trailer_limits_(trailer_limits) {
  switch (framing) {
    case HttpFraming::kNone:
      state_ = State::kDone;
      break;
    case HttpFraming::kLength:
      // A negative length is treated as 0, and with nothing to read the body is finished at once;
      // kData would otherwise start with an empty read.
      remaining_ = std::max<std::int64_t>(length, 0);
      state_ = remaining_ == 0 ? State::kDone : State::kData;
      break;
    case HttpFraming::kChunked:
      state_ = State::kChunkSize;
      break;
    case HttpFraming::kUntilClose:
      state_ = State::kData;
      break;
  }
}

Result<> HttpBodyReader::readChunkSize() {
  auto line = source_->ReadLine(kMaxChunkLine);
  if (!line) {
    if (line.error().Is(ErrLineTooLong())) return Fail("chunk line too long");
    if (line.error().Is(ErrorCode::kEndOfStream)) return Fail(ErrUnexpectedEnd());
    return Fail(line.error());
  }
  std::string_view size = withoutLineEnd(*line);
  // Drops a chunk extension and the blanks around the size: "1a ;x=y" gives "1a", which is 26.
  // Without a semicolon the whole line is taken.
  size = trimBlanks(size.substr(0, size.find(';')));
  if (size.empty()) return Fail("invalid byte in chunk length");
  std::int64_t n = 0;
  for (char c : size) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return Fail("invalid byte in chunk length");
    }
    // Checked before the shift: the largest n let through is 2^59 - 1, and with a last digit of f
    // that becomes 2^63 - 1, the int64 maximum.
    if (n > (std::numeric_limits<std::int64_t>::max() >> 4)) return Fail("chunk length too large");
    n = (n << 4) | digit;
  }
  if (n > 0) {
    remaining_ = n;
    state_ = State::kData;
    return {};
  }
  // A size of zero ends the body. The trailers are read up to their blank line and dropped, so
  // that the source stands at the next message; they have a byte count of their own.
  std::size_t used = 0;
  auto trailers = ReadHttpHeaderLines(*source_, trailer_limits_, used);
  if (!trailers) {
    if (trailers.error().Is(ErrorCode::kEndOfStream)) return Fail(ErrUnexpectedEnd());
    return Fail(trailers.error());
  }
  state_ = State::kDone;
  return {};
}

Result<> HttpBodyReader::readChunkEnd() {
  auto c = source_->ReadByte();
  // The CR is optional. If a time-out falls between CR and LF, the state stays kChunkEnd and the
  // next call accepts the LF alone.
  if (c && *c == '\r') c = source_->ReadByte();
  if (!c) {
    if (c.error().Is(ErrorCode::kEndOfStream)) return Fail(ErrUnexpectedEnd());
    return Fail(c.error());
  }
  if (*c != '\n') return Fail("malformed chunked encoding");
  state_ = State::kChunkSize;
  return {};
}

Result<std::size_t> HttpBodyReader::Read(std::span<std::uint8_t> buf) {
  // Answers before looking at the state, so an empty buffer gives 0 even after the end or a
  // failure.
  if (buf.empty()) return 0;
  for (;;) {
    switch (state_) {
      case State::kFailed:
        // A failure is kept and repeated on each later call, since the position within the framing
        // is lost.
        return Fail(*error_);
      case State::kDone:
        return Fail(ErrEndOfStream());
      case State::kChunkSize:
      case State::kChunkEnd: {
        auto r = state_ == State::kChunkSize ? readChunkSize() : readChunkEnd();
        if (!r) {
          // A time-out can be retried once the caller moved the deadline; framing faults
          // and a connection that ended cannot.
          if (r.error().Is(ErrorCode::kTimeout) || r.error().Is(ErrorCode::kClosed))
            return Fail(r.error());
          state_ = State::kFailed;
          error_ = r.error();
          return Fail(*error_);
        }
        // Reading a chunk's size or end yields no body bytes, so the loop goes round until there
        // is data, the end or an error; a successful Read is thus never 0 merely because a chunk
        // ended.
        continue;
      }
      case State::kData:
        break;
    }
    std::span<std::uint8_t> want = buf;
    // Never asks for more than the current chunk or body still holds, or the following chunk line
    // or message would be handed out as data. With 10 bytes left, a buffer of 4096 is cut to 10.
    if (framing_ != HttpFraming::kUntilClose && static_cast<std::int64_t>(want.size()) > remaining_)
      want = want.first(static_cast<std::size_t>(remaining_));
    auto n = source_->Read(want);
    if (!n) {
      // Errors other than the end of the stream leave state and count as they were, so a read that
      // timed out can be repeated.
      if (!n.error().Is(ErrorCode::kEndOfStream)) return Fail(n.error());
      if (framing_ == HttpFraming::kUntilClose) {
        // Here the end of the connection is the regular end of the body; for the other framings it
        // means that bytes are missing, which is kept as a failure below.
        state_ = State::kDone;
        return Fail(ErrEndOfStream());
      }
      state_ = State::kFailed;
      error_ = ErrUnexpectedEnd();
      return Fail(*error_);
    }
    if (framing_ != HttpFraming::kUntilClose) {
      remaining_ -= static_cast<std::int64_t>(*n);
      // Only the state changes here. The line end behind a chunk is read by the next Read, so data
      // already at hand is not held up waiting for it.
      if (remaining_ == 0)
        state_ = framing_ == HttpFraming::kChunked ? State::kChunkEnd : State::kDone;
    }
    return *n;
  }
}

bool HttpBodyReader::DrainBuffered() {
  // Skips the rest of a body only if all of it is already in the buffer, so there is no wait for
  // the peer. With 100 bytes left and 150 buffered, 100 are dropped and the other 50 stay for the
  // next message; with 80 buffered nothing is touched. Chunked bodies are left alone, since their
  // remaining length is not known from one count.
  if (state_ == State::kData && framing_ == HttpFraming::kLength &&
      static_cast<std::int64_t>(source_->Buffered()) >= remaining_) {
    if (source_->Discard(static_cast<std::size_t>(remaining_))) {
      remaining_ = 0;
      state_ = State::kDone;
    }
  }
  return Done();
}

}  // namespace marlix::net
