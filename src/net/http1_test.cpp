/*
 * Checks the HTTP/1.x parsing and body framing in memory, with no sockets. Most tests walk a
 * table: each row is put behind a new MemoryReader and BufferedReader, parsed, and compared either
 * with the expected fields or with the exact error text. The tests of back-to-back messages use
 * one BufferedReader for the whole wire text, so a head, its body and the next head must be read
 * in that order, and a parser that takes a byte too many or too few breaks the next parse. The
 * limit tests build inputs whose sizes land exactly on a bound or just past it.
 */
#include "net/http1.h"

#include <gtest/gtest.h>

#include <string>

namespace marlix::net {
namespace {

// Hands out the text a few bytes at a time, as a peer's packets arrive.
class TrickleReader final : public Reader {
 public:
  // Only a view is kept, so the text must outlive the reader. A step of zero would hand out 0
  // bytes for as long as text remains and never reach the end.
  TrickleReader(std::string_view text, std::size_t step) : text_(text), step_(step) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (text_.empty()) return Fail(ErrEndOfStream());
    // The smallest of three bounds wins: with a 16-byte span, a step of 5 and 3 bytes left, 3
    // bytes are copied.
    const std::size_t n = std::min({buf.size(), step_, text_.size()});
    std::copy_n(text_.data(), n, buf.data());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  std::size_t step_;
};

// Reads until the body fails or ends and returns what arrived before that. The end of the stream
// leaves `error` untouched, so a caller that passes in an empty string and finds it still empty
// knows the body ended where its framing said.
std::string readBody(HttpBodyReader& body, std::string* error = nullptr) {
  std::string out;
  // Smaller than the larger chunks and bodies used below, so the reader must carry its remaining
  // count from one Read to the next.
  std::uint8_t buf[7];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      // A connection cut short is a different code from kEndOfStream, so "unexpected EOF" is
      // reported here and not taken for a normal end.
      if (!n.error().Is(ErrorCode::kEndOfStream) && error) *error = n.error().message();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Blanks before the code are dropped but those after it are kept, hence "404  Not  Found" with its
// double blanks. A reason may be missing, as in "HTTP/1.0 503", while a code must have three
// digits.
TEST(HttpStatusLineTest, ParsesAndRefuses) {
  struct Case {
    std::string_view line;
    int code;
    int minor;
    std::string_view status;
    std::string_view error;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content", 206, 1, "206 Partial Content", ""},
      {"HTTP/1.0 503", 503, 0, "503", ""},
      {"HTTP/1.1   404  Not  Found", 404, 1, "404  Not  Found", ""},
      {"HTTP/1.1", 0, 0, "", "malformed HTTP response \"HTTP/1.1\""},
      {"HTTP/1.1 20 OK", 0, 0, "", "malformed HTTP status code \"20\""},
      {"HTTP/1.1 2x0 OK", 0, 0, "", "malformed HTTP status code \"2x0\""},
      {"HTTP/11 200 OK", 0, 0, "", "malformed HTTP version \"HTTP/11\""},
      {"GNUTELLA/0.6 200 OK", 0, 0, "", "malformed HTTP version \"GNUTELLA/0.6\""},
  };
  for (const Case& c : cases) {
    auto s = ParseHttpStatusLine(c.line);
    // An empty error column marks a row that must parse. In refused rows the other columns are
    // only placeholders, so they are skipped.
    if (!c.error.empty()) {
      // ASSERT leaves the whole test, not just the row, which keeps the next line from asking a
      // successful result for its error.
      ASSERT_FALSE(s) << c.line;
      EXPECT_EQ(s.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << c.line << ": " << s.error().message();
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(s->minor, c.minor);
    EXPECT_EQ(s->status, c.status);
  }
}

// Shows which rule wins when headers compete. Under HTTP/1.1 chunked coding beats a length and the
// length is then reported as -1; 204 and 304 have no body even with "Content-Length: 50"; equal
// repeated lengths count as one. A body that runs until close can never keep the connection alive.
TEST(HttpReplyTest, FramingAndKeepAlive) {
  struct Case {
    std::string_view head;
    HttpFraming framing;
    std::int64_t length;
    bool keep_alive;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\n", HttpFraming::kLength, 10,
       true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", HttpFraming::kLength, 0,
       false},
      {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive, Close\r\nContent-Length: 3\r\n\r\n",
       HttpFraming::kLength, 3, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", HttpFraming::kLength, 3, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n",
       HttpFraming::kLength, 3, true},
      {"HTTP/1.1 200 OK\r\n\r\n", HttpFraming::kUntilClose, -1, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 99\r\n\r\n",
       HttpFraming::kChunked, -1, true},
      // HTTP/1.0 has no transfer codings: the length frames the body.
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
       HttpFraming::kLength, 4, false},
      {"HTTP/1.1 204 No Content\r\n\r\n", HttpFraming::kNone, -1, true},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", HttpFraming::kNone, -1, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length:  5 \r\n\r\n", HttpFraming::kLength,
       5, true},
      // LF alone ends lines too; interim replies are skipped.
      {"HTTP/1.1 100 Continue\n\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\nHTTP/1.1 503 "
       "Busy\nContent-Length: 1\n\n",
       HttpFraming::kLength, 1, true},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", HttpFraming::kNone, -1, false},
  };
  for (const Case& c : cases) {
    // Each row gets its own source and buffer, so bytes one row leaves unread cannot leak into the
    // next.
    MemoryReader src(c.head);
    BufferedReader r(&src);
    // Empty braces take the default limits: 65536 bytes and 100 header lines, with no separate
    // bound on the first line.
    auto head = ReadHttpReply(r, {});
    ASSERT_TRUE(head) << c.head << ": " << head.error().message();
    EXPECT_EQ(head->framing, c.framing) << c.head;
    EXPECT_EQ(head->content_length, c.length) << c.head;
    EXPECT_EQ(head->keep_alive, c.keep_alive) << c.head;
  }
}

// The prefix of each message tells which stage failed: "read status line" before any head, "read
// reply headers" inside the block. Errors found later, while the framing is worked out, such as a
// bad Content-Length, carry no prefix.
TEST(HttpReplyTest, RefusesBadHeads) {
  // 101 short lines come to little more than a kilobyte, so only the line limit can refuse this
  // block. The rows hold views, so these strings must be declared before the table and live as
  // long as it does.
  const std::string many_lines = [] {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 101; ++i) s += "X-Pad: " + std::to_string(i) + "\r\n";
    return s + "\r\n";
  }();
  // The opposite case: a single header line, far below 100 lines, whose 70000 characters pass the
  // byte limit.
  const std::string long_line = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n";
  // Six interim replies are one more than kMaxInterimReplies. The valid 200 behind them must not
  // be reached.
  const std::string interim = [] {
    std::string s;
    for (int i = 0; i < 6; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
    return s + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  }();
  struct Case {
    std::string_view head;
    std::string_view error;
    // Set only in the rows that pass a limit; the others take the default of false.
    bool too_large = false;
  } cases[] = {
      {"", "read status line: EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "read reply headers: unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", "bad Content-Length \"-3\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\n", "bad Content-Length \"3, 3\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       "multiple Content-Length headers"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported transfer encoding \"gzip, chunked\""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
       "read reply headers: malformed header line \"no colon here\""},
      {"HTTP/1.1 200 OK\r\n folded\r\n\r\n",
       "read reply headers: malformed header line \" folded\""},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
       "read reply headers: malformed header line \"Bad Name: x\""},
      {many_lines, "read reply headers: header block exceeds 100 lines", true},
      {long_line, "read reply headers: header block exceeds 65536 bytes", true},
      {interim, "too many 1xx informational responses"},
  };
  for (const Case& c : cases) {
    MemoryReader src(c.head);
    BufferedReader r(&src);
    auto head = ReadHttpReply(r, {});
    // Printing at most 80 characters keeps a failure on the 70000-character row readable.
    ASSERT_FALSE(head) << c.head.substr(0, 80);
    EXPECT_EQ(head.error().message(), c.error);
    // Checked in both directions: a block past its limits must wrap this error, and a block that
    // is merely malformed must not, since a server picks its answer by it.
    EXPECT_EQ(head.error().Is(ErrHeaderBlockTooLarge()), c.too_large) << c.error;
  }
}

TEST(HttpReplyTest, HeaderBlockLimitsAreInclusive) {
  // 100 lines and exactly 65536 bytes are allowed; one more of either is not.
  std::string head = "HTTP/1.1 200 OK\r\n";
  // 99 filler lines plus the Pad line below make exactly 100 header lines.
  for (int i = 0; i < 99; ++i) head += "A: b\r\n";
  // Everything except the Pad value: 17 bytes of status line, 99 * 6 = 594 of filler and 9 around
  // the value make 620, which leaves 64916 for the padding.
  const std::size_t fixed = head.size() + std::string("Pad: \r\n\r\n").size();
  head += "Pad: " + std::string(65536 - fixed, 'x') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 65536u);
  for (int extra = 0; extra < 2; ++extra) {
    std::string text = head;
    // Goes in just before the closing CR LF CR LF, so the value grows and the block becomes 65537
    // bytes while the line count stays at 100. Only the byte limit can refuse it.
    if (extra) text.insert(text.size() - 4, "y");
    MemoryReader src(text);
    BufferedReader r(&src);
    auto reply = ReadHttpReply(r, {});
    EXPECT_EQ(reply.has_value(), extra == 0) << extra;
  }
}

// The line end, the tab and the blank before the continued text shrink to one blank. The second
// header differs in case, yet it is found by the same lookup and stays a separate value.
TEST(HttpReplyTest, ContinuationLinesJoinTheirValue) {
  MemoryReader src(
      "HTTP/1.1 200 OK\r\nX-Alt: 1.2.3.4:6346,\r\n\t 5.6.7.8:6346\r\nx-alt: 9.9.9.9\r\n\r\n");
  BufferedReader r(&src);
  auto head = ReadHttpReply(r, {});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(HttpHeaderValues(head->headers, "X-ALT"),
            (std::vector<std::string>{"1.2.3.4:6346, 5.6.7.8:6346", "9.9.9.9"}));
}

// Unlike a reply, a request with neither length nor coding has no body, and a stated length of 0
// also gives kNone. "get" stays lower case because methods are case-sensitive, and "%20" in the
// target stays undecoded.
TEST(HttpRequestTest, RequestLinesFramingAndPersistence) {
  using Codings = std::vector<std::string>;
  struct Case {
    std::string_view head;
    std::string_view method;
    std::string_view target;
    HttpFraming framing;
    std::int64_t length;
    // Collected over repeated Transfer-Encoding headers in order and in lower case, so "gzip"
    // followed by "Chunked" gives two entries.
    Codings codings;
    bool keep_alive;
  } cases[] = {
      {"GET /uri-res/N2R?urn:sha1:ABC HTTP/1.1\r\nHost: a\r\nRange: bytes=0-9\r\n\r\n",
       "GET",
       "/uri-res/N2R?urn:sha1:ABC",
       HttpFraming::kNone,
       0,
       {},
       true},
      // An empty line left over before a request is passed over.
      {"\r\nHEAD /get/5/a%20b HTTP/1.0\r\n\r\n",
       "HEAD",
       "/get/5/a%20b",
       HttpFraming::kNone,
       0,
       {},
       false},
      {"get / HTTP/1.0\nConnection: Keep-Alive\n\n", "get", "/", HttpFraming::kNone, 0, {}, true},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
       "GET",
       "/",
       HttpFraming::kNone,
       0,
       {},
       false},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
       "POST",
       "/x",
       HttpFraming::kLength,
       5,
       {},
       true},
      {"POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "POST",
       "/x",
       HttpFraming::kNone,
       0,
       {},
       true},
      // The coding frames the body; the length beside it means nothing.
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n"
       "Content-Length: 5\r\n\r\n",
       "POST",
       "/x",
       HttpFraming::kChunked,
       -1,
       {"gzip", "chunked"},
       true},
  };
  for (const Case& c : cases) {
    MemoryReader src(c.head);
    BufferedReader r(&src);
    auto head = ReadHttpRequest(r, {});
    ASSERT_TRUE(head) << c.head << ": " << head.error().message();
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->target, c.target);
    EXPECT_EQ(head->framing, c.framing) << c.head;
    EXPECT_EQ(head->content_length, c.length) << c.head;
    EXPECT_EQ(head->transfer_codings, c.codings) << c.head;
    EXPECT_EQ(head->keep_alive, c.keep_alive) << c.head;
  }
}

// The request line must split into exactly three non-empty parts: two blanks in a row mean an
// empty target, a leading blank an empty method. "chunked, gzip" is refused because only a final
// chunked coding marks where a request body ends.
TEST(HttpRequestTest, RefusesBadHeads) {
  const std::string many_lines = [] {
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) s += "X-Pad: " + std::to_string(i) + "\r\n";
    return s + "\r\n";
  }();
  struct Case {
    std::string_view head;
    std::string_view error;
  } cases[] = {
      {"", "read request line: EOF"},
      {"GET /\r\n\r\n", "malformed HTTP request \"GET /\""},
      {"GET  HTTP/1.1\r\n\r\n", "malformed HTTP request \"GET  HTTP/1.1\""},
      {"GET / / HTTP/1.1\r\n\r\n", "malformed HTTP request \"GET / / HTTP/1.1\""},
      {" / HTTP/1.1\r\n\r\n", "malformed HTTP request \" / HTTP/1.1\""},
      {"GET / HTTP/2\r\n\r\n", "malformed HTTP version \"HTTP/2\""},
      {"GET / HTTP/1.1\r\nHost: a\r\n", "read request headers: unexpected EOF"},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "bad Content-Length \"x\""},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "unsupported transfer encoding \"chunked, gzip\""},
      {many_lines, "read request headers: header block exceeds 100 lines"},
  };
  for (const Case& c : cases) {
    MemoryReader src(c.head);
    BufferedReader r(&src);
    auto head = ReadHttpRequest(r, {});
    ASSERT_FALSE(head) << c.head.substr(0, 80);
    EXPECT_EQ(head.error().message(), c.error);
  }
}

// max_first_line counts the request line with its line end, apart from the block's own byte count.
TEST(HttpRequestTest, TheRequestLineHasABoundOfItsOwn) {
  const HttpHeaderLimits limits{.max_bytes = 65536, .max_lines = 100, .max_first_line = 64};
  // 64 bytes with the line end pass, after empty lines that count in the block only.
  const std::string fits = "\r\nGET /" + std::string(64 - 16, 'a') + " HTTP/1.1\r\n\r\n";
  MemoryReader ok_src(fits);
  BufferedReader ok_reader(&ok_src);
  EXPECT_TRUE(ReadHttpRequest(ok_reader, limits));

  const std::string longer = "GET /" + std::string(64 - 15, 'a') + " HTTP/1.1\r\n\r\n";
  MemoryReader src(longer);
  BufferedReader r(&src);
  auto head = ReadHttpRequest(r, limits);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message(), "request line exceeds 64 bytes");
  EXPECT_TRUE(head.error().Is(ErrRequestLineTooLong()));
  // The two refusals must stay distinct, because a server answers them with different status
  // codes.
  EXPECT_FALSE(head.error().Is(ErrHeaderBlockTooLarge()));

  // Headers past the block's bound are the block's error, not the line's.
  const HttpHeaderLimits small{.max_bytes = 40, .max_lines = 100, .max_first_line = 64};
  // The 16-byte request line fits both bounds. The 50-byte header line then brings the block to 66
  // bytes, past its limit of 40.
  const std::string big_header = "GET / HTTP/1.1\r\nX-Long: " + std::string(40, 'b') + "\r\n\r\n";
  MemoryReader block_src(big_header);
  BufferedReader block_reader(&block_src);
  auto block = ReadHttpRequest(block_reader, small);
  ASSERT_FALSE(block);
  EXPECT_TRUE(block.error().Is(ErrHeaderBlockTooLarge()));
}

TEST(HttpRequestTest, ARequestBodyEndsWhereTheNextRequestBegins) {
  const std::string wire =
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /b HTTP/1.1\r\n\r\n";
  // A step of 1 splits even CR from LF, while 4096 is more than the whole text, so only the
  // reader's own span limits a piece.
  for (std::size_t step : {1, 5, 4096}) {
    TrickleReader src(wire, step);
    // A 16-byte buffer is shorter than the first request line, so lines have to be put together
    // across refills.
    BufferedReader r(&src, 16);
    auto first = ReadHttpRequest(r, {});
    ASSERT_TRUE(first) << first.error().message();
    HttpBodyReader body(&r, first->framing, first->content_length);
    // Reading to the end also consumes the zero chunk and the empty line after it, which leaves
    // "GET /b" next in the buffer.
    EXPECT_EQ(readBody(body), "abc") << step;
    auto second = ReadHttpRequest(r, {});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->target, "/b");
    EXPECT_EQ(second->framing, HttpFraming::kNone);
  }
}

TEST(HttpBodyReaderTest, ChunkedBodiesAndWhatFollowsThem) {
  // Two replies back to back: the chunked body (extensions, trailers) must end exactly at
  // its last CR LF so the next reply reads whole, whatever the sizes the bytes come in.
  const std::string wire =
      "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n1A \r\n, this is the second part!\r\n0\r\nX-Trailer: t\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
  for (std::size_t step : {1, 3, 64, 4096}) {
    TrickleReader src(wire, step);
    BufferedReader r(&src, 16);
    auto head = ReadHttpReply(r, {});
    ASSERT_TRUE(head) << head.error().message();
    // The stated length is -1 here and has no effect, since it is used with kLength only. The
    // sizes are hexadecimal: 5 bytes, then 1A for 26, give the 31 characters expected below.
    HttpBodyReader body(&r, head->framing, head->content_length);
    std::string error;
    EXPECT_EQ(readBody(body, &error), "hello, this is the second part!") << step;
    EXPECT_EQ(error, "");
    // For a chunked body this holds only after the trailer has been consumed too, which the next
    // ReadHttpReply relies on.
    EXPECT_TRUE(body.Done());
    auto next = ReadHttpReply(r, {});
    ASSERT_TRUE(next) << next.error().message();
    HttpBodyReader next_body(&r, next->framing, next->content_length);
    EXPECT_EQ(readBody(next_body), "next");
    EXPECT_TRUE(next_body.Done());
  }
}

// Bytes that arrive before a fault are still delivered, as the `read` column shows. A connection
// that closes early is an error for a length or chunked body but the normal end for kUntilClose.
// The 17-digit size is 2^64, too big for the 64-bit count.
TEST(HttpBodyReaderTest, BrokenBodies) {
  struct Case {
    std::string_view body;
    HttpFraming framing;
    std::int64_t length;
    std::string_view read;
    std::string_view error;
  } cases[] = {
      {"abc", HttpFraming::kLength, 5, "abc", "unexpected EOF"},
      {"abcdef", HttpFraming::kLength, 5, "abcde", ""},
      {"abc", HttpFraming::kUntilClose, 0, "abc", ""},
      {"3\r\nabc", HttpFraming::kChunked, 0, "abc", "unexpected EOF"},
      {"3\r\nabcX\r\n0\r\n\r\n", HttpFraming::kChunked, 0, "abc", "malformed chunked encoding"},
      {"x\r\nabc\r\n", HttpFraming::kChunked, 0, "", "invalid byte in chunk length"},
      {"\r\nabc\r\n", HttpFraming::kChunked, 0, "", "invalid byte in chunk length"},
      {"-1\r\n", HttpFraming::kChunked, 0, "", "invalid byte in chunk length"},
      {"10000000000000000\r\n", HttpFraming::kChunked, 0, "", "chunk length too large"},
      {"3\r\nabc\r\n0\r\n", HttpFraming::kChunked, 0, "abc", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    MemoryReader src(c.body);
    BufferedReader r(&src);
    HttpBodyReader body(&r, c.framing, c.length);
    std::string error;
    EXPECT_EQ(readBody(body, &error), c.read) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
    // A failed body stays failed.
    if (!c.error.empty()) {
      // The failure is stored, so another Read must give the same message and not try to parse on
      // from the middle of a chunk.
      std::uint8_t b[4];
      auto again = body.Read(b);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), c.error);
    }
  }
  // The leading zeros leave the value at 1, so it is the length of the line, over kMaxChunkLine,
  // that gets it refused and not the size it states.
  const std::string long_size = std::string(5000, '0') + "1\r\n";
  MemoryReader src(long_size);
  BufferedReader r(&src);
  HttpBodyReader body(&r, HttpFraming::kChunked, 0);
  std::string error;
  readBody(body, &error);
  EXPECT_EQ(error, "chunk line too long");
}

// The head and the start of the body arrive in the same fill of the buffer, so the four body bytes
// can be dropped without touching the source. The bytes of the following reply must remain.
TEST(HttpBodyReaderTest, DrainsOnlyWhatIsAlreadyBuffered) {
  MemoryReader src("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusyHTTP/1.1");
  BufferedReader r(&src);
  auto head = ReadHttpReply(r, {});
  ASSERT_TRUE(head);
  HttpBodyReader body(&r, head->framing, head->content_length);
  EXPECT_TRUE(body.DrainBuffered());
  EXPECT_EQ(AsText(r.BufferedBytes()), "HTTP/1.1");

  // Only 4 of the 10000 stated bytes exist, so the body cannot be finished from the buffer and the
  // connection could not be used again.
  MemoryReader more("HTTP/1.1 503 Busy\r\nContent-Length: 10000\r\n\r\nbusy");
  BufferedReader r2(&more);
  auto head2 = ReadHttpReply(r2, {});
  ASSERT_TRUE(head2);
  HttpBodyReader body2(&r2, head2->framing, head2->content_length);
  EXPECT_FALSE(body2.DrainBuffered());
}

TEST(HttpHeadersTest, CanonicalKeysAndTokens) {
  EXPECT_EQ(CanonicalHttpHeaderKey("x-gnutella-content-URN"), "X-Gnutella-Content-Urn");
  EXPECT_EQ(CanonicalHttpHeaderKey("user-agent"), "User-Agent");
  EXPECT_EQ(CanonicalHttpHeaderKey("bad key"), "bad key");
  // The tokens are spread over two headers whose names differ in case, and blanks surround "TE".
  // Both headers have to be searched and each item trimmed.
  HttpHeaders h = {{"Connection", "Keep-Alive"}, {"connection", " TE , close"}};
  EXPECT_TRUE(HttpHeaderHasToken(h, "CONNECTION", "Close"));
  EXPECT_TRUE(HttpHeaderHasToken(h, "Connection", "keep-alive"));
  // Tokens match whole, so a mere prefix of "close" does not count.
  EXPECT_FALSE(HttpHeaderHasToken(h, "Connection", "clos"));
}

}  // namespace
}  // namespace marlix::net
