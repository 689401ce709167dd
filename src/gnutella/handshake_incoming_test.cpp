/*
 * Drives the incoming handshake from both ends: scripted connections feed it fixed bytes in chosen
 * piece sizes, and loopback sockets run it against a real peer. The preview tests come first and
 * mostly take their expected outcome from readHandshakeBlock, the stream reader of header blocks,
 * so the two parsers are held to the same reading. The handshake tests then fix the exact answer
 * text, the outcome of each role mismatch and the error of each failing step. The last two tests
 * continue past the handshake and check that the returned reader carries on with the bytes that
 * follow the acknowledgement.
 */
#include "gnutella/handshake_incoming.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/compress.h"
#include "base/io.h"
#include "base/text.h"
#include "gnutella/handshake_outgoing.h"
#include "gnutella/handshake_testing.h"
#include "gnutella/message.h"

namespace marlix::gnutella {
namespace {

using namespace std::chrono_literals;
using testutil::ErrorText;
using testutil::FakeConn;
using Outcome = HandshakeOutcome<IncomingHandshakeResult>;

// The three scripts are joined to form a peer's side of a connection. Neither request offers
// Accept-Encoding and the acknowledgement names no Content-Encoding, so a handshake built from
// them alone stays uncompressed in both directions.
constexpr std::string_view kLeafRequest =
    "GNUTELLA CONNECT/0.6\r\nUser-Agent: Leaf/1.0\r\nX-Ultrapeer: False\r\n\r\n";
constexpr std::string_view kUltrapeerRequest =
    "GNUTELLA CONNECT/0.6\r\nUser-Agent: Up/2.0\r\nX-Ultrapeer: True\r\n\r\n";
constexpr std::string_view kPlainAck = "GNUTELLA/0.6 200 OK\r\n\r\n";

// A request whose header block is exactly `total` bytes, CR LF CR LF included.
std::string requestOfSize(std::size_t total) {
  // The fixed head is 48 bytes and the end takes 4, so a total of 24576 gets 24524 bytes of
  // padding. The total must be at least 52: below that the unsigned subtraction wraps round to a
  // huge length.
  const std::string head = "GNUTELLA CONNECT/0.6\r\nUser-Agent: Big/1\r\nX-Pad: ";
  return head + std::string(total - head.size() - 4, 'p') + "\r\n\r\n";
}

// The preview reads its block in one pass over the bytes; whatever the block holds, it must
// read what the stream reader of header blocks reads, and fail where and as that one fails.
TEST(PeekIncomingHandshake, ReadsTheBlockAsTheStreamReaderDoes) {
  // The loop runs up to and including kHandshakeMaxHeaders, so the block holds one header more
  // than that constant.
  std::string many = "GNUTELLA CONNECT/0.6\r\n";
  for (std::size_t i = 0; i <= kHandshakeMaxHeaders; ++i)
    many += "X-N: " + std::to_string(i) + "\r\n";
  // The blocks cover repeated names in differing case, an empty value before a later one, blanks
  // around names, surplus carriage returns, bare line feeds, a non-ASCII name, and empty, blank or
  // missing names. Each ends in CR LF CR LF, even the one with bare line feeds, because the
  // preview waits for that sequence and would otherwise report EOF.
  const std::string blocks[] = {
      "GNUTELLA CONNECT/0.6\r\nuser-agent: A/1\r\nUSER-AGENT:  B/2 \r\nX-Ultrapeer: true\r\n\r\n",
      "GNUTELLA CONNECT/0.6\r\nUser-Agent:\r\nUser-Agent: late\r\nUser-Agent:\r\n\r\n",
      "GNUTELLA CONNECT/0.6\r\n  User-Agent  : spaced\r\nX-Ultrapeer: true\r\nx-ultrapeer: "
      "false\r\n\r\n",
      "GNUTELLA CONNECT/0.6\r\r\nUser-Agent: a:b:c\r\r\r\n\r\n",
      "GNUTELLA CONNECT/0.6\nUser-Agent: bare\n\nX-Ultrapeer: True\r\n\r\n",
      "GNUTELLA CONNECT/0.6\r\nUser-Agent\xC3\xA9: no\r\nX-Ultrapeer: True\r\n\r\n",
      "\r\nUser-Agent: x\r\n\r\n",
      "GNUTELLA CONNECT/0.6\r\n: no name\r\n\r\n",
      "GNUTELLA CONNECT/0.6\r\n \t : blank name\r\n\r\n",
      "GNUTELLA CONNECT/0.6\r\nno colon\r\n\r\n",
      many + "\r\n",
  };
  for (const std::string& block : blocks) {
    MemoryReader source(block);
    net::BufferedReader stream(&source, block.size());
    auto want = readHandshakeBlock(stream);
    MemoryReader preview_source(block);
    net::BufferedReader preview_reader(&preview_source, kHandshakeReaderSize);
    auto got = PeekIncomingHandshake(preview_reader);
    // A block the stream reader refuses must be refused by the preview with the same cause, only
    // prefixed, so a change to the stream reader's error texts carries over to this test by
    // itself.
    if (!want) {
      ASSERT_FALSE(got) << Quote(block);
      EXPECT_EQ(got.error().message(),
                "parse incoming handshake preview: " + want.error().message());
      continue;
    }
    // The stream reader hands the first line back in Status, and it is the preview that demands a
    // connect request, so the test applies that rule itself. Only the failure is asserted here;
    // the wording of the error is fixed in ReadsTheRequestWithoutConsumingIt.
    if (!EqualFold(TrimSpace(want->Status), "GNUTELLA CONNECT/0.6")) {
      ASSERT_FALSE(got) << Quote(block);
      continue;
    }
    ASSERT_TRUE(got) << Quote(block) << ": " << got.error().message();
    EXPECT_EQ(got->UserAgent, want->Headers.Get("user-agent")) << Quote(block);
    EXPECT_EQ(got->RemoteUltrapeer, EqualFold(TrimSpace(want->Headers.Get("x-ultrapeer")), "true"))
        << Quote(block);
  }
}

// Lines are read as their pieces arrive: a block split anywhere reads as it reads whole, and
// a bad line counts only once the block's end came.
TEST(PeekIncomingHandshake, PiecesReadAsTheWholeBlockAndTheEndComesFirst) {
  // The third block has a second CR LF CR LF after its end, which must not be taken for the end
  // when the pieces are larger. The fourth puts a good line after the bad one, and the last has an
  // empty request line.
  const std::string blocks[] = {
      "GNUTELLA CONNECT/0.6\r\nUser-Agent: A/1\r\r\nX-Ultrapeer: true\r\n\r\n",
      "GNUTELLA CONNECT/0.6\nUser-Agent: bare\n\nX-Ultrapeer: True\r\n\r\n",
      "GNUTELLA CONNECT/0.6\r\nX-Pad: 1\r\n  User-Agent : s\r\n\r\nmore\r\n\r\n",
      "GNUTELLA CONNECT/0.6\r\nno colon\r\nUser-Agent: late\r\n\r\n",
      "\r\n\r\n",
  };
  // Folds success and failure into one string, so a single comparison covers the agent, the role
  // and the error text.
  auto describe = [](const Result<IncomingHandshakePreview>& r) {
    if (!r) return "error " + r.error().message();
    return r->UserAgent + (r->RemoteUltrapeer ? " ultrapeer" : " leaf");
  };
  for (const std::string& block : blocks) {
    FakeConn whole_conn(block, block.size());
    net::BufferedReader whole(&whole_conn, kHandshakeReaderSize);
    const std::string want = describe(PeekIncomingHandshake(whole));
    // Size 1 breaks between any two bytes, also inside the four-byte end of the block; the larger
    // sizes move the breaks to other places in the lines and let one piece hold the end of one
    // line and the start of the next.
    for (std::size_t piece = 1; piece <= 8; ++piece) {
      FakeConn conn(block, piece);
      net::BufferedReader reader(&conn, kHandshakeReaderSize);
      EXPECT_EQ(describe(PeekIncomingHandshake(reader)), want) << Quote(block) << " " << piece;
    }
  }
  // Both inputs hold a line without a colon but no CR LF CR LF: the second ends in CR LF LF LF.
  // The result has to be the EOF of the connection and not the malformed header, which shows that
  // a bad line is not reported early.
  for (std::string_view input : {"GNUTELLA CONNECT/0.6\r\nbad\r\n", "\r\nbad\r\n\n\n"}) {
    FakeConn conn(std::string(input), 1);
    net::BufferedReader reader(&conn, kHandshakeReaderSize);
    auto got = PeekIncomingHandshake(reader);
    ASSERT_FALSE(got) << Quote(input);
    EXPECT_EQ(got.error().message(), "peek incoming handshake: EOF") << Quote(input);
  }
}

// Where a header line's colon stands decides how much of the line the preview looks at:
// names of every length up to well past the first sixteen bytes, names that need trimming
// or are the two the preview reads, and lines without a colon whose neighbour has one close
// by, each as the last header (few bytes after it) and with a line after it, whole and in
// pieces: the outcome is the stream reader's.
TEST(PeekIncomingHandshake, ColonsAnywhereReadAsTheStreamReaderDoes) {
  // Gives the stream reader's outcome in the same string form as describe below. It needs no check
  // of the first line, because the blocks built in this test all start with a valid connect
  // request.
  auto expected = [](const std::string& block) -> std::string {
    MemoryReader source(block);
    net::BufferedReader stream(&source, block.size());
    auto want = readHandshakeBlock(stream);
    if (!want) return "error parse incoming handshake preview: " + want.error().message();
    const bool ultrapeer = EqualFold(TrimSpace(want->Headers.Get("x-ultrapeer")), "true");
    return std::string(want->Headers.Get("user-agent")) + (ultrapeer ? " ultrapeer" : " leaf");
  };
  auto describe = [](const Result<IncomingHandshakePreview>& r) {
    if (!r) return "error " + r.error().message();
    return r->UserAgent + (r->RemoteUltrapeer ? " ultrapeer" : " leaf");
  };
  std::vector<std::string> lines;
  // The sizes run across the sixteen-byte mark: with 15 letters the colon is the last of the first
  // sixteen bytes, with 16 it is the first byte after them.
  for (std::size_t size = 0; size <= 40; ++size) {
    const std::string name(size, 'n');
    lines.push_back(name + ": v");
    lines.push_back(name + ":a:b");
    // With size 0 the line without a colon would be an empty line, which ends the header block
    // before the rest of it is read.
    if (size > 0) {
      lines.push_back(name);  // no colon
      lines.push_back(name + " : v");
      lines.push_back(" " + name + ": v");
      // The two bytes are the UTF-8 no-break space. Whether it is trimmed from a name is not
      // stated here; the stream reader's outcome decides.
      lines.push_back("\xC2\xA0" + name + ": v");
    }
    const std::string blanks(size, ' ');
    // The blanks push the colon away from a name the preview does read: 5 of them put it at index
    // 15, 6 at index 16. The size in the value shows which line the agent came from.
    lines.push_back("User-Agent" + blanks + ": ua" + std::to_string(size));
    lines.push_back(blanks + "x-ULTRAPEER: true");
    lines.push_back(blanks + ":");
  }
  // These cover a second colon that belongs to the value, a value with no blank before it in a
  // line of exactly sixteen bytes, and a name that only begins like one the preview reads.
  for (std::string_view line :
       {"\xC2\xA0User-Agent\xC2\xA0: nbsp", "User-Agent\xC2\xA0: nbsp",
        "user-agenT: 16 bytes in:", "X-Ultrapeer:true", "User-Agentx: no"}) {
    lines.emplace_back(line);
  }
  for (const std::string& line : lines) {
    // The neighbour matters for lines without a colon: in "nnn" CR LF "B:1" the first colon is at
    // index 6, within sixteen bytes of the line's start but past its end, so it must not count as
    // this line's. "B" is itself malformed, and "X-Ultrapeer: True" shows that the line after is
    // still read.
    for (std::string_view after : {"", "B:1\r\n", "B\r\n", "X-Ultrapeer: True\r\n"}) {
      const std::string block = "GNUTELLA CONNECT/0.6\r\nUser-Agent: first\r\n" + line + "\r\n" +
                                std::string(after) + "\r\n";
      const std::string want = expected(block);
      for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{16}, block.size()}) {
        FakeConn conn(block, piece);
        net::BufferedReader reader(&conn, kHandshakeReaderSize);
        EXPECT_EQ(describe(PeekIncomingHandshake(reader)), want) << Quote(block) << " " << piece;
      }
    }
  }
}

// Fixes the limits and error texts of the preview as literals, independent of the stream reader,
// and then reads the request a second time through the same reader.
TEST(PeekIncomingHandshake, ReadsTheRequestWithoutConsumingIt) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t capacity;
    // Empty means the preview must succeed; the two fields after it are then compared, and are
    // ignored otherwise.
    std::string want_error;
    std::string want_agent = {};
    bool want_ultrapeer = false;
  };
  const std::size_t big = kHandshakeReaderSize;
  // The size limit includes the end itself: 24576 bytes pass and 24577 fail. The same 24577 bytes
  // over a 4096-byte buffer give the other error, since the buffer is full long before the limit
  // is reached.
  const Case cases[] = {
      {"leaf", std::string(kLeafRequest), big, "", "Leaf/1.0", false},
      {"ultrapeer", "gnutella connect/0.6\r\nX-Ultrapeer:  TRUE \r\n\r\n", big, "", "", true},
      {"followed by more bytes", std::string(kUltrapeerRequest) + "GNUTELLA/0.6 200 OK\r\n", big,
       "", "Up/2.0", true},
      {"end at the last byte looked at", requestOfSize(kIncomingPreviewMaxBytes), big, "", "Big/1"},
      {"end one byte too far", requestOfSize(kIncomingPreviewMaxBytes + 1), big,
       "incoming handshake preview too large"},
      {"larger than a small buffer", requestOfSize(kIncomingPreviewMaxBytes + 1), 4096,
       "incoming handshake preview exceeded buffer"},
      {"web request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", big,
       "invalid incoming handshake line \"GET / HTTP/1.1\""},
      {"bad header", "GNUTELLA CONNECT/0.6\r\nbad\r\n\r\n", big,
       "parse incoming handshake preview: malformed handshake header \"bad\""},
      {"input ends first", "GNUTELLA CONNECT/0.6\r\n", big, "peek incoming handshake: EOF"},
      {"line feeds alone never end it", "GNUTELLA CONNECT/0.6\n\n", big,
       "peek incoming handshake: EOF"},
  };
  for (const Case& c : cases) {
    // One byte at a time, pieces that do not line up with the lines, and everything at once must
    // all give the same result, including the same choice between the two size errors.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}, c.input.size()}) {
      FakeConn conn(c.input, chunk);
      net::BufferedReader reader(&conn, c.capacity);
      auto got = PeekIncomingHandshake(reader);
      if (!c.want_error.empty()) {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.want_error) << c.name << " chunk " << chunk;
        continue;
      }
      ASSERT_TRUE(got) << c.name << " chunk " << chunk << ": " << got.error().message();
      EXPECT_EQ(got->UserAgent, c.want_agent) << c.name;
      EXPECT_EQ(got->RemoteUltrapeer, c.want_ultrapeer) << c.name;
      // Nothing consumed: the request reads again from the start.
      auto again = readHandshakeBlock(reader);
      ASSERT_TRUE(again) << c.name << ": " << again.error().message();
      EXPECT_EQ(again->Headers.Get("user-agent"), c.want_agent) << c.name;
    }
  }
}

// The answer this node writes, line by line, and what each optional line depends on.
TEST(IncomingHandshake, AnswerLines) {
  struct Case {
    std::string name;
    std::string request;
    bool ultrapeer;  // backbone acceptance instead of leaf hosting
    int listen_port;
    std::string public_ip;
    int degree;
    std::vector<std::string> alternatives;
    std::string want_tail;  // the lines after "X-Degree"
    std::string want_degree;
  };
  // These lines follow "X-Degree" in every case of the table. Remote-IP tells the peer the address
  // it is seen under; in the loopback test below the same line carries 127.0.0.1.
  const std::string fixed =
      "X-Max-TTL: 4\r\nGGEP: 0.5\r\nAccept-Encoding: deflate\r\nBye-Packet: 0.1\r\n"
      "Remote-IP: 11.0.0.2\r\n";
  // Deflate is the second entry of a list and has a capital letter, so the offer has to be found
  // by entry and without regard to case.
  const std::string deflate_request =
      "GNUTELLA CONNECT/0.6\r\nX-Ultrapeer: False\r\nAccept-Encoding: gzip, Deflate\r\n\r\n";
  const Case cases[] = {
      {"small degree, nothing else",
       std::string(kLeafRequest),
       false,
       0,
       "",
       8,
       {},
       fixed + "\r\n",
       "32"},
      {"degree, address, alternatives, deflate",
       deflate_request,
       false,
       6346,
       "192.0.2.1",
       40,
       {"1.2.3.4:6346", "5.6.7.8:6346"},
       fixed + "Listen-IP: 192.0.2.1:6346\r\nX-My-Address: 192.0.2.1:6346\r\n"
               "X-Try-Ultrapeers: 1.2.3.4:6346,5.6.7.8:6346\r\nContent-Encoding: deflate\r\n\r\n",
       "40"},
      {"refused address",
       std::string(kLeafRequest),
       false,
       6346,
       "10.0.0.1",
       30,
       {},
       fixed + "\r\n",
       "30"},
      {"ultrapeer",
       std::string(kUltrapeerRequest),
       true,
       6346,
       "192.0.2.1",
       32,
       {},
       fixed + "Listen-IP: 192.0.2.1:6346\r\nX-My-Address: 192.0.2.1:6346\r\n\r\n",
       "32"},
  };
  for (const Case& c : cases) {
    // The acknowledgement is already in the input before the answer is written. That works because
    // the handshake takes only the request first and reads on after its own write.
    FakeConn conn(c.request + std::string(kPlainAck));
    Outcome out = performIncomingUltrapeerHandshakeWithCapabilitiesReader(
        conn, nullptr, 5s, c.listen_port, c.public_ip, c.degree, c.ultrapeer, c.alternatives);
    ASSERT_TRUE(out.ok()) << c.name << ": " << ErrorText(out.error);
    ASSERT_EQ(conn.Writes().size(), 1u) << c.name;  // one write
    // Only a leaf is told that no ultrapeer is needed: to an ultrapeer that asks it to
    // become a leaf, and deployed ultrapeers refuse the link.
    const std::string needed = c.ultrapeer ? "" : "X-Ultrapeer-Needed: False\r\n";
    EXPECT_EQ(conn.Writes()[0],
              "GNUTELLA/0.6 200 OK\r\nUser-Agent: Marlix/1.0.2\r\nX-Ultrapeer: True\r\n" + needed +
                  "X-Query-Routing: 0.1\r\nX-Ultrapeer-Query-Routing: 0.1\r\n"
                  "X-Dynamic-Querying: 0.1\r\nX-Degree: " +
                  c.want_degree + "\r\n" + c.want_tail)
        << c.name;
    // Compression of what this node sends follows from the request's Accept-Encoding alone; the
    // acknowledgement here names no encoding.
    EXPECT_EQ(out.result.OutgoingDeflate, c.request == deflate_request) << c.name;
    EXPECT_EQ(out.result.RemoteUltrapeer, c.ultrapeer) << c.name;
  }
}

// The inputs hold a request and no acknowledgement: a mismatch of roles is settled before one
// would be read. Unlike in the Failures test, the result comes back filled in beside the error.
TEST(IncomingHandshake, RoleMismatches) {
  // The IPv6 entry has to keep its brackets when the list is joined with commas, or its port could
  // not be told from the address.
  const std::vector<std::string> alternatives = {"1.2.3.4:6346", "[2a0b:1a6::1]:6346"};
  struct Case {
    std::string name;
    std::string_view request;
    bool require_ultrapeer;
    std::vector<std::string> alternatives;
    std::string want_error;
    std::string want_written;
  };
  const Case cases[] = {
      {"ultrapeer at leaf hosting", kUltrapeerRequest, false, alternatives,
       "incoming ultrapeer connection declined",
       "GNUTELLA/0.6 503 Ultrapeer slots are outbound-only\r\nX-Ultrapeer: True\r\n"
       "X-Try-Ultrapeers: 1.2.3.4:6346,[2a0b:1a6::1]:6346\r\n\r\n"},
      {"ultrapeer at leaf hosting, nowhere else to go",
       kUltrapeerRequest,
       false,
       {},
       "incoming ultrapeer connection declined",
       "GNUTELLA/0.6 503 Ultrapeer slots are outbound-only\r\nX-Ultrapeer: True\r\n\r\n"},
      {"leaf at backbone acceptance", kLeafRequest, true, alternatives,
       "incoming peer did not identify as an ultrapeer", ""},
  };
  for (const Case& c : cases) {
    FakeConn conn{std::string(c.request)};
    Outcome out = performIncomingUltrapeerHandshakeWithCapabilitiesReader(
        conn, nullptr, 5s, 6346, "192.0.2.1", 32, c.require_ultrapeer, c.alternatives);
    EXPECT_EQ(ErrorText(out.error), c.want_error) << c.name;
    EXPECT_EQ(conn.Written(), c.want_written) << c.name;
    EXPECT_TRUE(out.result.Reader) << c.name;
    // In this table the ultrapeer requests are exactly the rows that do not require an ultrapeer,
    // so the negated flag doubles as the expected role.
    EXPECT_EQ(out.result.RemoteUltrapeer, !c.require_ultrapeer) << c.name;
    EXPECT_EQ(out.result.UserAgent, c.require_ultrapeer ? "Leaf/1.0" : "Up/2.0") << c.name;
    EXPECT_FALSE(out.result.Headers.Get("x-ultrapeer").empty()) << c.name;
    // One recorded deadline means it was set and never cleared; a handshake that succeeds records
    // a second one, as the end of the Failures test shows.
    EXPECT_EQ(conn.Deadlines().size(), 1u) << c.name;  // left in force
  }

  // The declined outcome does not depend on the refusal reaching the peer.
  FakeConn broken{std::string(kUltrapeerRequest)};
  broken.write_error = Error("broken pipe");
  Outcome out = performIncomingUltrapeerHandshakeWithCapabilitiesReader(broken, nullptr, 5s, 0, "",
                                                                        0, false, {});
  EXPECT_EQ(ErrorText(out.error), "incoming ultrapeer connection declined");
  EXPECT_TRUE(out.result.RemoteUltrapeer);
}

// The rows follow the order of the handshake's steps, each input going just far enough to reach
// the step that fails. All of them must leave the result empty, so a caller gets no reader to go
// on with.
TEST(IncomingHandshake, Failures) {
  struct Case {
    std::string name;
    std::string input;
    Duration timeout;
    std::string want_error;
    std::optional<Error> write_error = {};
  };
  const std::string leaf(kLeafRequest);
  // The zero timeout has a complete script and still fails, so it is refused whatever the peer
  // sends. Status 401 without a text must leave no trailing blank in the message, and the unknown
  // encoding is quoted with the peer's own capitals.
  const Case cases[] = {
      {"zero timeout", leaf + std::string(kPlainAck), 0s, "handshake timeout must be positive"},
      {"no request", "", 5s, "read incoming handshake: read handshake status: EOF"},
      {"other protocol", "GNUTELLA CONNECT/0.4\r\n\r\n", 5s,
       "invalid incoming handshake line \"GNUTELLA CONNECT/0.4\""},
      {"answer write", leaf, 5s, "write incoming handshake response: boom", Error("boom")},
      {"no acknowledgement", leaf, 5s,
       "read incoming handshake acknowledgement: read handshake status: EOF"},
      {"acknowledgement of another protocol", leaf + "HTTP/1.1 200 OK\r\n\r\n", 5s,
       "invalid handshake status line \"HTTP/1.1 200 OK\""},
      {"acknowledgement refuses", leaf + "GNUTELLA/0.6 503 Go away\r\n\r\n", 5s,
       "remote acknowledgement rejected with status 503 Go away"},
      {"acknowledgement refuses without text", leaf + "GNUTELLA/0.6 401\r\n\r\n", 5s,
       "remote acknowledgement rejected with status 401"},
      {"unknown encoding", leaf + "GNUTELLA/0.6 200 OK\r\nContent-Encoding: GZip\r\n\r\n", 5s,
       "unsupported incoming content encoding \"GZip\""},
  };
  for (const Case& c : cases) {
    FakeConn conn(c.input);
    conn.write_error = c.write_error;
    Outcome out = performIncomingUltrapeerHandshakeWithCapabilitiesReader(conn, nullptr, c.timeout,
                                                                          0, "", 0, false, {});
    EXPECT_EQ(ErrorText(out.error), c.want_error) << c.name;
    EXPECT_FALSE(out.result.Reader) << c.name;
    EXPECT_TRUE(out.result.Headers.empty()) << c.name;
  }

  // The two directions are agreed separately: the acknowledgement announces deflate, so incoming
  // data is compressed, but the request offered no Accept-Encoding, so outgoing data is not.
  FakeConn ok(std::string(kLeafRequest) +
              "GNUTELLA/0.6 200 OK\r\nContent-Encoding: deflate\r\n\r\n");
  Outcome out =
      performIncomingUltrapeerHandshakeWithCapabilitiesReader(ok, nullptr, 5s, 0, "", 0, false, {});
  ASSERT_TRUE(out.ok()) << ErrorText(out.error);
  EXPECT_TRUE(out.result.IncomingDeflate);
  EXPECT_FALSE(out.result.OutgoingDeflate);
  EXPECT_FALSE(out.result.RemoteUltrapeer);
  // The first deadline covers the whole handshake and the second removes it, so that the session
  // does not inherit the time-out.
  EXPECT_EQ(ok.Deadlines().size(), 2u);
  EXPECT_EQ(ok.Deadlines().back(), net::kNoDeadline);
}

// A leaf dialling an ultrapeer over loopback, deflate agreed both ways; the leaf's request
// arrives a byte at a time, the ultrapeer previews it and then answers through the same
// reader, and a message travels compressed in each direction afterwards.
TEST(IncomingHandshake, LeafMeetsUltrapeerWithDeflateBothWays) {
  testutil::SocketPair p = testutil::ConnectedPair();
  ASSERT_TRUE(p.client && p.server);

  // The leaf side: the request trickles in, then the real handshake goes on.
  class Trickle final : public net::Conn {
   public:
    // Keeps only a reference, so the wrapped connection must outlive this object.
    explicit Trickle(net::Conn& c) : c_(c) {}
    Result<std::size_t> Read(std::span<std::uint8_t> b) override { return c_.Read(b); }
    Result<> Write(ByteView d) override {
      // Only the first write is split into single bytes. Later ones, such as the message sent at
      // the end of the test, pass through whole. The flag needs no lock: the main thread writes
      // through this object only after leaf.get() has waited for the other thread.
      if (first_) {
        first_ = false;
        for (std::uint8_t byte : d) {
          if (auto w = c_.Write({&byte, 1}); !w) return w;
        }
        return {};
      }
      return c_.Write(d);
    }
    Result<> SetReadDeadline(net::Deadline t) override { return c_.SetReadDeadline(t); }
    Result<> SetWriteDeadline(net::Deadline t) override { return c_.SetWriteDeadline(t); }
    Result<> SetDeadline(net::Deadline t) override { return c_.SetDeadline(t); }
    Result<> Close() override { return c_.Close(); }
    net::Endpoint LocalEndpoint() const override { return c_.LocalEndpoint(); }
    net::Endpoint RemoteEndpoint() const override { return c_.RemoteEndpoint(); }

   private:
    net::Conn& c_;
    bool first_ = true;
  } trickle(*p.client);
  // The leaf needs its own thread because each side blocks until the other has written. If an
  // assertion leaves the test early, the destructor of this future waits for the thread, and the
  // connection and the wrapper it refers to were declared earlier, so they are still alive then.
  auto leaf = std::async(std::launch::async, [&] {
    return performOutgoingHandshake(trickle, testutil::kTestTimeout, false, 0, "", 0);
  });

  auto reader = std::make_unique<net::BufferedReader>(p.server.get(), kHandshakeReaderSize);
  // The preview sets no deadline itself, so without this one a leaf that stalls would hang the
  // test. The handshake below sets its own and clears it on success.
  ASSERT_TRUE(p.server->SetReadDeadline(std::chrono::steady_clock::now() + testutil::kTestTimeout));
  auto preview = PeekIncomingHandshake(*reader);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->UserAgent, "Marlix/1.0.2");
  EXPECT_FALSE(preview->RemoteUltrapeer);
  const std::vector<std::string> alternatives = {"11.0.0.3:6346"};
  // The reader is handed over with the previewed request still in its buffer; a new reader over
  // the same socket would miss those bytes and wait for a request that has already arrived.
  Outcome up = performIncomingUltrapeerHandshakeWithCapabilitiesReader(
      *p.server, std::move(reader), testutil::kTestTimeout, 6346, "", 32, false, alternatives);
  ASSERT_TRUE(up.ok()) << ErrorText(up.error);
  auto leaf_out = leaf.get();
  ASSERT_TRUE(leaf_out.ok()) << ErrorText(leaf_out.error);

  EXPECT_TRUE(up.result.IncomingDeflate);
  EXPECT_TRUE(up.result.OutgoingDeflate);
  EXPECT_FALSE(up.result.RemoteUltrapeer);
  EXPECT_EQ(up.result.UserAgent, "Marlix/1.0.2");
  EXPECT_TRUE(leaf_out.result.IncomingDeflate);
  EXPECT_TRUE(leaf_out.result.OutgoingDeflate);
  EXPECT_EQ(leaf_out.result.UserAgent, "Marlix/1.0.2");
  EXPECT_EQ(leaf_out.result.SuggestedPeers, alternatives);
  EXPECT_EQ(leaf_out.result.Headers.Get("remote-ip"), "127.0.0.1");

  // One message each way through the negotiated compression and the handed-over readers.
  auto send = [](net::Conn& conn, std::uint8_t ttl) {
    auto z = ZlibWriter::New(conn);
    ASSERT_TRUE(z);
    Message m;
    m.Header.ID = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 9, 10, 11, 12, 13, 14, 0};
    m.Header.Type = kTypePing;
    m.Header.TTL = ttl;
    ASSERT_TRUE(WriteMessage(**z, m));
    // The compressor may hold data back until it is flushed, and the receiver would then wait for
    // a message that was never sent.
    ASSERT_TRUE((*z)->Flush());
  };
  // The assertions that return early cannot be used in a lambda with a return value, so a failure
  // yields 0, which differs from both expected values and fails the comparison as well.
  auto receive = [](net::BufferedReader& r) -> std::uint8_t {
    auto z = ZlibReader::Open(r);
    EXPECT_TRUE(z) << z.error().message();
    if (!z) return 0;
    auto m = ReadMessage(**z, 1024);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->Header.TTL : 0;
  };
  // The differing TTLs show which message arrived where. Both are sent before either is read, on
  // one thread, which works because such small messages fit into the socket buffers.
  send(trickle, 3);
  send(*p.server, 4);
  EXPECT_EQ(receive(*up.result.Reader), 3);
  EXPECT_EQ(receive(*leaf_out.result.Reader), 4);
}

TEST(IncomingHandshake, BytesSentWithTheAcknowledgementStayReadable) {
  testutil::SocketPair p = testutil::ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  auto up = std::async(std::launch::async, [&] {
    return performIncomingUltrapeerHandshakeWithCapabilitiesReader(
        *p.server, nullptr, testutil::kTestTimeout, 0, "", 0, false, {});
  });
  testutil::WriteText(*p.client, kLeafRequest);
  net::BufferedReader client_reader(p.client.get());
  // Waits for the whole answer before the acknowledgement goes out, which keeps the three steps in
  // order.
  testutil::ReadRawBlock(client_reader);
  // The acknowledgement's last line and the first message bytes in one write.
  testutil::WriteText(*p.client, std::string(kPlainAck) + "first message bytes");
  Outcome out = up.get();
  ASSERT_TRUE(out.ok()) << ErrorText(out.error);
  // The 19 bytes may have been read from the socket together with the acknowledgement and then
  // exist only in this reader's buffer, so they are asked for here and not from the connection.
  EXPECT_EQ(testutil::ReadText(*out.result.Reader, 19), "first message bytes");
}

}  // namespace
}  // namespace marlix::gnutella
