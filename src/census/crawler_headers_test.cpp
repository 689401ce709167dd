// The crawler's reading of an answer (header block, status, endpoint lists) and its
// handshake on an open connection.
#include "census/detail/crawler_headers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "base/io.h"
#include "gnutella/handshake_testing.h"

namespace marlix::census::detail {
namespace {

using gnutella::HandshakeHeaders;
using gnutella::testutil::FakeConn;
using namespace std::chrono_literals;

using HeaderMap = std::map<std::string, std::string>;

// Copies into an ordered map so that a comparison does not depend on the order in which the
// headers are stored.
HeaderMap asMap(const HandshakeHeaders& h) { return {h.begin(), h.end()}; }

// Builds headers without going through the block reader, so the diagnostics can be tested on their
// own.
HandshakeHeaders headersOf(const HeaderMap& m) {
  HandshakeHeaders h;
  for (const auto& [name, value] : m) h.Add(name, value);
  return h;
}

Result<gnutella::HandshakeBlock> readText(const std::string& text, std::size_t chunk = 7) {
  FakeConn source(text, chunk);
  net::BufferedReader reader(&source, kCrawlerReaderSize);
  return readHeaderBlock(&reader);
}

// Each header gets its own name, since repeated names would be merged into one and the count would
// fall short of `n`.
std::string headerLines(std::size_t n) {
  std::string text = "GNUTELLA/0.6 200 OK\r\n";
  for (std::size_t i = 0; i < n; ++i) text += "X-H" + std::to_string(i) + ": v\r\n";
  return text + "\r\n";
}

// The block reader hands back the status line unchecked, which is why a bare "S 1" serves in most
// rows; judging it is left to parseStatus. Names are expected in lower case and without the blank
// before the colon, so "peers : B" joins "Peers: A".
TEST(CrawlerHeaderBlock, ReadsHeadersByTheirRules) {
  struct Case {
    std::string input;
    std::string status;
    HeaderMap headers;
  };
  const Case cases[] = {
      {"GNUTELLA/0.6 200 OK\r\nPeers: 1.2.3.4:6346\r\nLeaves: 5.6.7.8:1\r\n\r\n",
       "GNUTELLA/0.6 200 OK",
       {{"peers", "1.2.3.4:6346"}, {"leaves", "5.6.7.8:1"}}},
      // A continuation line adds its trimmed text after one blank.
      {"GNUTELLA/0.6 593 Busy\r\nPeers: A\r\n  X  \r\n\r\n",
       "GNUTELLA/0.6 593 Busy",
       {{"peers", "A X"}}},
      {"GNUTELLA/0.6 593 x\r\nPeers:\r\n\tX\r\n\r\n", "GNUTELLA/0.6 593 x", {{"peers", "X"}}},
      // Repeated names join with ","; an empty earlier value is replaced; a blank
      // continuation adds nothing.
      {"S 1\r\nPeers: A\r\npeers : B\r\nLeaves:\r\nLEAVES: C\r\n \r\n\r\n",
       "S 1",
       {{"peers", "A,B"}, {"leaves", "C"}}},
      // A continuation follows the merged value of the header it continues.
      {"S 1\r\nPeers: A\r\nPeers: B\r\n C\r\n\r\n", "S 1", {{"peers", "A,B C"}}},
      // Lines may end in LF alone; the value keeps everything after the first colon.
      {"S 1\nUser-Agent:  X/1.0 : y \n\n", "S 1", {{"user-agent", "X/1.0 : y"}}},
  };
  for (const Case& c : cases) {
    auto block = readText(c.input);
    ASSERT_TRUE(block) << c.input << ": " << block.error().message();
    EXPECT_EQ(block->Status, c.status) << c.input;
    EXPECT_EQ(asMap(block->Headers), c.headers) << c.input;
  }
}

// The 257 short headers come to less than 3,000 bytes, so that row can fail only on the header
// count, while the row of 70,000 letters fails on size before its missing colon matters. Input
// that stops after a whole line gives "EOF"; input that stops inside a line gives "unexpected
// EOF".
TEST(CrawlerHeaderBlock, RefusesWhatBreaksTheBounds) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {" \t\r\n\r\n", "empty crawler status"},
      {"S 1\r\nno colon here\r\n\r\n", "malformed crawler header \"no colon here\""},
      // Before any header a leading blank is no continuation.
      {"S 1\r\n X\r\n\r\n", "malformed crawler header \" X\""},
      {"S 1\r\n  : v\r\n\r\n", "empty crawler header in \"  : v\""},
      {headerLines(257), "too many crawler headers"},
      {"S 1\r\n" + std::string(70000, 'a') + "\r\n\r\n", "crawler headers exceed size limit"},
      {"S 1\r\nPeers: A\r\n", "EOF"},
      {"S 1\r\nPeers: A", "unexpected EOF"},
      {"", "EOF"},
  };
  // The messages show only the first 40 characters, so a failure of the oversized row does not
  // flood the log.
  for (const Case& c : cases) {
    auto block = readText(c.input);
    ASSERT_FALSE(block) << c.input.substr(0, 40);
    EXPECT_EQ(block.error().message(), c.error) << c.input.substr(0, 40);
  }
  // A null reader is an error result of its own, not a crash.
  EXPECT_EQ(readHeaderBlock(nullptr).error().message(), "crawler reader is empty");
}

// Pairs with the refusals above: 256 headers pass where 257 do not, so an off-by-one in either
// bound shows up.
TEST(CrawlerHeaderBlock, AcceptsExactlyTheBounds) {
  auto many = readText(headerLines(256));
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(many->Headers.size(), 256u);

  // Status line, one header and the empty line adding up to 65,536 bytes.
  const std::string status = "S 1\r\n";
  const std::string head = "X: ";
  // Takes off the 5 bytes of the status line, the 3 of "X: " and two line ends of 2 each, leaving
  // a value of 65,524 bytes. Line ends therefore count towards the limit.
  std::string value(kMaxCrawlerHeaderBytes - status.size() - head.size() - 2 - 2, 'v');
  auto full = readText(status + head + value + "\r\n\r\n", 4096);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->Headers.Get("x"), value);
  // One more letter brings the block to 65,537 bytes, the smallest size that must be refused.
  auto over = readText(status + head + value + "v\r\n\r\n", 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "crawler headers exceed size limit");
}

// Only the form of the line is checked, not the range of the code: 999 and -1 both parse, and
// callers must cope with them. The protocol name matches in any case, runs of blanks are skipped
// and the reason text may be absent. The 20-digit code does not fit 64 bits and must be refused
// rather than clamped.
TEST(CrawlerStatus, ParsesCodesAndRefusesOthers) {
  struct Case {
    std::string_view line;
    std::int64_t code;
    std::string_view error;
  };
  const Case cases[] = {
      {"GNUTELLA/0.6 200 OK", 200, ""},
      {"gnutella/0.6   593   Crawler  busy", 593, ""},
      {"GNUTELLA/0.6 999", 999, ""},
      {"GNUTELLA/0.6 -1 odd", -1, ""},
      {"GNUTELLA/0.6", 0, "invalid crawler status line \"GNUTELLA/0.6\""},
      {"HTTP/1.1 200 OK", 0, "invalid crawler status line \"HTTP/1.1 200 OK\""},
      {"GNUTELLA/0.6 2OO OK", 0, "invalid crawler status code \"2OO\""},
      {"GNUTELLA/0.6 99999999999999999999", 0,
       "invalid crawler status code \"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    auto code = parseStatus(c.line);
    // An empty error text marks a row that must parse.
    if (c.error.empty()) {
      ASSERT_TRUE(code) << c.line << ": " << code.error().message();
      EXPECT_EQ(*code, c.code) << c.line;
    } else {
      ASSERT_FALSE(code) << c.line;
      EXPECT_EQ(code.error().message(), c.error);
    }
  }
}

TEST(CrawlerEndpointList, SplitsTrimsDeduplicatesAndSorts) {
  EXPECT_EQ(parseEndpointList(""), std::vector<std::string>{});
  EXPECT_EQ(parseEndpointList(" , ,"), std::vector<std::string>{});
  // The pieces are "b:1", "a:2", an empty one, "b:1" again and "c"; dropping the empty one and the
  // repeat leaves three, in sorted order. The "c" without a port stays, because this step does not
  // validate endpoints.
  EXPECT_EQ(parseEndpointList(" b:1 ,a:2,, b:1,c"), (std::vector<std::string>{"a:2", "b:1", "c"}));
}

TEST(CrawlerHeaderDiagnostics, CountsDistinctEntriesAndPresence) {
  ProbeResult r;
  // The returned text is the raw header value, repeat included, while the count below covers
  // distinct entries only: three are written, two are counted.
  auto [peers, leaves] =
      applyCrawlerHeaderDiagnostics(r, headersOf({{"peers", "a:1, a:1,b:2"}, {"x", "y"}}));
  EXPECT_TRUE(r.PeersHeaderPresent);
  EXPECT_FALSE(r.LeavesHeaderPresent);
  EXPECT_EQ(r.HeaderPeerEntries, 2);
  EXPECT_EQ(r.HeaderLeafEntries, 0);
  EXPECT_EQ(peers, "a:1, a:1,b:2");
  EXPECT_EQ(leaves, "");

  // Presence and entry count are separate facts: an empty header still counts as present, and the
  // crawl's 593 header tallies go by presence alone.
  ProbeResult empty;
  applyCrawlerHeaderDiagnostics(empty, headersOf({{"leaves", ""}}));
  EXPECT_TRUE(empty.LeavesHeaderPresent);
  EXPECT_EQ(empty.HeaderLeafEntries, 0);
}

// ---- The handshake on an open connection ----

constexpr std::string_view kEndpoint = "203.0.114.5:6346";

// Starts from the state after a successful connect. The endpoint has to be set because it prefixes
// the error texts, and the 3 s is the read timeout that the deadline checks below build on.
ProbeResult exchange(FakeConn& conn, const Context& ctx = Context()) {
  ProbeResult r;
  r.Endpoint = kEndpoint;
  r.Responded = true;
  exchangeCrawlerHandshake(ctx, conn, 3s, r);
  return r;
}

TEST(CrawlerHandshake, SendsTheRequestAndReadsACrawlerAnswer) {
  // Spelled out in full because the later tests compare against the function itself and would not
  // notice a change of the request.
  EXPECT_EQ(crawlerHandshakeRequest(),
            "GNUTELLA CONNECT/0.6\r\nUser-Agent: Marlix/1.0.2\r\nCrawler: 0.1\r\n\r\n");

  FakeConn conn(
      "GNUTELLA/0.6 200 OK\r\nUser-Agent:  Other/2 \r\nPeers: 203.0.114.9:6346, "
      "203.0.114.7:6346\r\nLeaves: 203.0.114.20:6346\r\n\r\n",
      5);
  // Taken before the call, so the deadline can be no earlier than this plus 3 s however slowly the
  // test runs.
  const auto before = std::chrono::steady_clock::now();
  ProbeResult r = exchange(conn);
  EXPECT_TRUE(r.Crawler);
  EXPECT_EQ(r.FailureKind, "");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.UserAgent, "Other/2");
  // Sent as .9 then .7, so this also shows that the list comes back sorted.
  EXPECT_EQ(r.Peers, (std::vector<std::string>{"203.0.114.7:6346", "203.0.114.9:6346"}));
  EXPECT_EQ(r.Leaves, std::vector<std::string>{"203.0.114.20:6346"});
  EXPECT_EQ(r.HeaderPeerEntries, 2);
  // A 200 is answered with a closing acknowledgement, written after the request on the same
  // connection.
  EXPECT_EQ(conn.Written(), std::string(crawlerHandshakeRequest()) + "GNUTELLA/0.6 200 OK\r\n\r\n");
  // Set once: the timeout covers the whole exchange and is not renewed for each read or write.
  ASSERT_EQ(conn.Deadlines().size(), 1u);
  ASSERT_TRUE(conn.Deadlines()[0]);
  EXPECT_GE(*conn.Deadlines()[0], before + 3s);
}

TEST(CrawlerHandshake, TheContextsEarlierDeadlineBoundsTheExchange) {
  FakeConn conn("GNUTELLA/0.6 593 Busy\r\nPeers: 203.0.114.9:6346\r\n\r\n");
  auto [ctx, cancel] = WithTimeout(Context(), 1s);
  // Read after the context was made, so it can't lie before the context's own deadline. With a
  // read timeout of 3 s, a deadline within this bound must come from the context.
  const auto after = std::chrono::steady_clock::now() + 1s;
  ProbeResult r = exchange(conn, ctx);
  cancel();
  EXPECT_TRUE(r.Crawler);
  ASSERT_EQ(conn.Deadlines().size(), 1u);
  EXPECT_LE(*conn.Deadlines()[0], after);
  EXPECT_EQ(*conn.Deadlines()[0], *ctx.Deadline());
}

// The kind depends on how far the exchange got. A broken header block fails before the status is
// parsed, so it is "io" with status 0 even though its first line says 200. A 593 without headers
// is "missing-crawler-headers", not "non-200". The reply goes out on a 200 before the headers are
// judged, so the row without them still expects it.
TEST(CrawlerHandshake, ClassifiesEveryOtherAnswer) {
  struct Case {
    std::string answer;
    std::string_view kind;
    std::string error;
    std::int64_t status;
    std::string written_after_request;
  };
  const Case cases[] = {
      // A refusal with the headers is still a crawler answer, and gets no reply.
      {"GNUTELLA/0.6 503 Busy\r\nPeers: 203.0.114.9:6346\r\n\r\n", kFailureNon200,
       "203.0.114.5:6346: crawler rejected with status 503", 503, ""},
      {"GNUTELLA/0.6 200 OK\r\nUser-Agent: X\r\n\r\n", kFailureMissingHeaders,
       "203.0.114.5:6346: peer accepted connection but did not provide crawler headers", 200,
       "GNUTELLA/0.6 200 OK\r\n\r\n"},
      {"GNUTELLA/0.6 593 Busy\r\n\r\n", kFailureMissingHeaders,
       "203.0.114.5:6346: peer accepted connection but did not provide crawler headers", 593, ""},
      {"HTTP/1.1 200 OK\r\nPeers: a\r\n\r\n", kFailureProtocol,
       "203.0.114.5:6346: invalid crawler status line \"HTTP/1.1 200 OK\"", 0, ""},
      {"GNUTELLA/0.6 200 OK\r\nPeers a\r\n\r\n", kFailureIO,
       "203.0.114.5:6346: crawler response: malformed crawler header \"Peers a\"", 0, ""},
      {"GNUTELLA/0.6 200 OK\r\nPeers: a\r\n", kFailureIO, "203.0.114.5:6346: crawler response: EOF",
       0, ""},
  };
  for (const Case& c : cases) {
    FakeConn conn(c.answer);
    ProbeResult r = exchange(conn);
    EXPECT_FALSE(r.Crawler) << c.answer;
    // The 503 row does send a Peers header, yet its entries must not reach the result, since only
    // a crawler answer may feed the crawl.
    EXPECT_TRUE(r.Peers.empty() && r.Leaves.empty()) << c.answer;
    EXPECT_EQ(r.FailureKind, c.kind) << c.answer;
    ASSERT_TRUE(r.Err) << c.answer;
    EXPECT_EQ(r.Err->message(), c.error);
    EXPECT_EQ(r.StatusCode, c.status) << c.answer;
    EXPECT_EQ(conn.Written(), std::string(crawlerHandshakeRequest()) + c.written_after_request)
        << c.answer;
  }
}

// Fails the three connection steps in turn: setting the deadline, sending the request, sending the
// reply.
TEST(CrawlerHandshake, ConnectionFailuresAreIOFailures) {
  FakeConn no_deadline("GNUTELLA/0.6 200 OK\r\n\r\n");
  no_deadline.deadline_error = Error("bad descriptor");
  ProbeResult r = exchange(no_deadline);
  EXPECT_EQ(r.FailureKind, kFailureIO);
  EXPECT_EQ(r.Err->message(), "203.0.114.5:6346: crawler deadline: bad descriptor");
  // The deadline comes before the first write, so nothing may be sent when it can't be set.
  EXPECT_EQ(no_deadline.Written(), "");

  FakeConn no_write("GNUTELLA/0.6 200 OK\r\n\r\n");
  no_write.write_error = ErrClosed();
  r = exchange(no_write);
  EXPECT_EQ(r.FailureKind, kFailureIO);
  EXPECT_EQ(r.Err->message(),
            "203.0.114.5:6346: crawler request: use of closed network connection");
  // The added prefix must not hide the cause: callers can still match the original error, not just
  // its text.
  EXPECT_TRUE(r.Err->Is(ErrClosed()));

  // A failed courtesy reply to a 200 does not spoil the answer.
  FakeConn no_reply("GNUTELLA/0.6 200 OK\r\nLeaves: 203.0.114.20:6346\r\n\r\n");
  no_reply.write_error = ErrClosed();
  // Lets the request through and fails the second write, which is the reply.
  no_reply.writes_before_error = 1;
  r = exchange(no_reply);
  EXPECT_TRUE(r.Crawler);
  EXPECT_FALSE(r.Err);
}

}  // namespace
}  // namespace marlix::census::detail
