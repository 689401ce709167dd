/*
 * Checks the handshake text functions against tables of input and expected outcome, with FakeConn
 * or a small local Reader as the byte source behind a net::BufferedReader. checkBlock runs one
 * BlockCase at a given chunk size, and the main table is run at several sizes, so the way bytes
 * arrive must not change the result. The tables compare whole error messages, so a new wording or
 * another order of checks shows up as a failure. The status, encoding and peer list parsers are
 * called directly, without a reader.
 */
#include "gnutella/handshake_block.h"

#include <gtest/gtest.h>

#include <map>

#include "gnutella/handshake_testing.h"

namespace marlix::gnutella {
namespace {

using testutil::FakeConn;

// An ordered copy, so that failure output does not depend on the hash map's order.
std::map<std::string, std::string> asMap(const HandshakeHeaders& h) { return {h.begin(), h.end()}; }

TEST(HandshakeHeaders, NamesAreTrimmedAndLowerCasedRepeatsAreJoined) {
  struct Case {
    std::vector<std::pair<std::string_view, std::string_view>> adds;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {{{"  X-Ultrapeer ", "  True  "}}, {{"x-ultrapeer", "True"}}},
      {{{"X-Try", "a"}, {"x-try", "b"}}, {{"x-try", "a,b"}}},
      {{{"X-Try", ""}, {"X-TRY", "b"}}, {{"x-try", "b"}}},  // an empty value is replaced
      {{{"X-Try", "a"}, {"X-Try", " "}}, {{"x-try", "a,"}}},
      {{{"A", "1"}, {"B", "2"}, {"a", "3"}}, {{"a", "1,3"}, {"b", "2"}}},
  };
  for (const Case& c : cases) {
    HandshakeHeaders h;
    // The adds run in order on one map, since what an add does depends on the value stored before
    // it.
    for (auto [name, value] : c.adds) h.Add(name, value);
    EXPECT_EQ(asMap(h), c.want) << ::testing::PrintToString(c.want);
  }

  HandshakeHeaders h;
  h.Add("User-Agent", "Marlix/1.0.2");
  EXPECT_EQ(h.Get("user-agent"), "Marlix/1.0.2");
  EXPECT_EQ(h.Get(" USER-AGENT "), "Marlix/1.0.2");
  EXPECT_TRUE(h.Has("User-Agent"));
  // Get gives "" for an absent name and for an empty value alike; Has is what tells them apart.
  EXPECT_EQ(h.Get("x-absent"), "");
  EXPECT_FALSE(h.Has("x-absent"));
}

struct BlockCase {
  std::string name;
  std::string input;
  std::string want_error;  // "" for success
  std::string want_status = {};
  std::map<std::string, std::string> want_headers = {};
};

// Leaves out the closing empty line, so that a caller can end the block or put another line after
// the headers.
std::string manyHeaders(int n) {
  std::string s = "GNUTELLA/0.6 200 OK\r\n";
  for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s;
}

// A block of exactly `total` bytes: a status line, one long header, the empty line.
std::string blockOfSize(std::size_t total) {
  const std::string head = "GNUTELLA/0.6 200 OK\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  // `total` must be at least 32, the 28 bytes of head and 4 of tail; below that the unsigned
  // subtraction wraps. For 65536 the padding is 65504 characters.
  return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

// Returns void because the ASSERT macros leave by a plain return. A failed one ends this call
// only, and the loop over the cases goes on.
void checkBlock(const BlockCase& c, std::size_t chunk) {
  FakeConn source(c.input, chunk);
  // The buffer is much smaller than the blocks near the size limit, so their long line has to be
  // gathered over many fills.
  net::BufferedReader r(&source, 4096);
  auto got = readHandshakeBlock(r);
  if (!c.want_error.empty()) {
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want_error) << c.name;
    return;
  }
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // success.
  ASSERT_TRUE(got) << c.name << ": " << got.error().message();
  EXPECT_EQ(got->Status, c.want_status) << c.name;
  // A row that lists no headers leaves them unchecked, which spares the large blocks from spelling
  // theirs out.
  if (!c.want_headers.empty()) {
    EXPECT_EQ(asMap(got->Headers), c.want_headers) << c.name;
  }
}

TEST(ReadHandshakeBlock, ParsesAndFailsInOrder) {
  // These two blocks differ by one padding byte and stand on either side of the limit: 65536 bytes
  // pass, 65537 fail.
  const std::string at_limit = blockOfSize(kHandshakeMaxBytes);
  const std::string over_limit = blockOfSize(kHandshakeMaxBytes + 1);
  const std::string head = "GNUTELLA/0.6 200 OK\r\nX-Pad: ";
  // A header line that takes the block one byte past the limit, then the input ends without
  // its LF: the limit is reported, not the read error.
  const std::string over_then_eof = head + std::string(kHandshakeMaxBytes + 1 - head.size(), 'p');
  // The same line ending exactly at the limit: the read error.
  const std::string at_limit_then_eof = head + std::string(kHandshakeMaxBytes - head.size(), 'p');

  // The rows before the gap succeed, those after it fail. Several failing inputs could be reported
  // in two ways, and the expected message fixes which check comes first. A line holding one blank
  // is no end of block: only CR and LF are stripped, so it counts as a header without a colon.
  const BlockCase cases[] = {
      {"crlf",
       "GNUTELLA/0.6 200 OK\r\nUser-Agent: A\r\nX-Ultrapeer: True\r\n\r\n",
       "",
       "GNUTELLA/0.6 200 OK",
       {{"user-agent", "A"}, {"x-ultrapeer", "True"}}},
      {"lf only", "GNUTELLA CONNECT/0.6\nA: 1\n\n", "", "GNUTELLA CONNECT/0.6", {{"a", "1"}}},
      {"stray carriage returns", "S\r\r\nA: 1\r\r\n\r\n", "", "S", {{"a", "1"}}},
      {"value keeps inner colons",
       "S\r\nRemote-IP: [::1]:6346\r\n\r\n",
       "",
       "S",
       {{"remote-ip", "[::1]:6346"}}},
      {"status keeps its blanks", "  GNUTELLA/0.6 200 OK  \r\n\r\n", "", "  GNUTELLA/0.6 200 OK  "},
      {"two x-try", "S\r\nX-Try: a\r\nX-Try: b\r\n\r\n", "", "S", {{"x-try", "a,b"}}},
      {"256 headers", manyHeaders(256) + "\r\n", "", "GNUTELLA/0.6 200 OK"},
      {"block at the size limit", at_limit, "", "GNUTELLA/0.6 200 OK"},

      {"no input", "", "read handshake status: EOF"},
      {"status cut short", "GNUTELLA/0.6 2", "read handshake status: unexpected EOF"},
      {"empty status", "\r\nA: 1\r\n\r\n", "empty handshake status line"},
      {"headers cut short", "S\r\nA: 1\r\n", "read handshake header: EOF"},
      {"257 headers", manyHeaders(257) + "\r\n", "too many handshake headers"},
      {"257th line malformed", manyHeaders(256) + "bad\r\n\r\n", "too many handshake headers"},
      {"no colon", "S\r\nNoColon\r\n\r\n", "malformed handshake header \"NoColon\""},
      {"blank line is no end", "S\r\n \r\n\r\n", "malformed handshake header \" \""},
      {"empty name", "S\r\n  : v\r\n\r\n", "empty handshake header name in \"  : v\""},
      {"over the size limit", over_limit, "handshake exceeds size limit"},
      {"limit before read error", over_then_eof, "handshake exceeds size limit"},
      {"read error at the limit", at_limit_then_eof, "read handshake header: unexpected EOF"},
      {"endless status line", std::string(kHandshakeMaxBytes + 1, 'x'),
       "handshake exceeds size limit"},
  };
  for (const BlockCase& c : cases) {
    checkBlock(c, std::numeric_limits<std::size_t>::max());
    // Slow peers: the same bytes a few at a time give the same outcome.
    if (c.input.size() < 4096) checkBlock(c, 1);
    // Seven bytes at a time also covers the large blocks, which the one-byte pass leaves out.
    checkBlock(c, 7);
  }
}

TEST(ReadHandshakeBlock, StopsReadingAnEndlessLineAtTheLimit) {
  // A peer that sends one endless line must not make us store (or even read) much more than
  // the limit.
  class Endless final : public Reader {
   public:
    // Fills whatever it is given and never ends or fails, so only the size limit can stop the
    // reading. The counter shows how much was asked for.
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
      std::fill(buf.begin(), buf.end(), 'a');
      read += buf.size();
      return buf.size();
    }
    std::size_t read = 0;
  } endless;
  net::BufferedReader r(&endless, kHandshakeReaderSize);
  auto got = readHandshakeBlock(r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrHandshakeTooLarge()));
  // One buffer of read-ahead is allowed on top of the limit: 65536 + 32768 = 98304 bytes.
  EXPECT_LE(endless.read, kHandshakeMaxBytes + kHandshakeReaderSize);
}

TEST(ReadHandshakeBlock, LeavesTheBytesAfterTheBlockBuffered) {
  FakeConn source("GNUTELLA/0.6 200 OK\r\nA: 1\r\n\r\nnext message bytes");
  net::BufferedReader r(&source, 64);
  ASSERT_TRUE(readHandshakeBlock(r));
  // Read through r and not from the source: bytes past the block may already be in its buffer, and
  // a new reader over the source would miss them.
  EXPECT_EQ(testutil::ReadText(r, 18), "next message bytes");
}

TEST(ReadHandshakeLine, CountsLineEndsIntoTheTotal) {
  FakeConn source("abc\r\nde\n");
  net::BufferedReader r(&source);
  // Starting from 10, "abc" and its CR LF add 5, which gives 15.
  auto first = readHandshakeLine(r, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Line, "abc");
  EXPECT_EQ(first->Total, 15u);
  // "de" and its LF are exactly the 3 bytes left, so the line is accepted with the total at the
  // limit.
  auto second = readHandshakeLine(r, kHandshakeMaxBytes - 3);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Line, "de");
  EXPECT_EQ(second->Total, kHandshakeMaxBytes);
}

TEST(ParseHandshakeStatus, SplitsCodeAndText) {
  struct Case {
    std::string_view line;
    int code;
    std::string_view text;
    std::string_view error;
  };
  // Blanks and tabs in any run separate fields, so the text comes back with single blanks. A bad
  // first field quotes the whole line, a bad code only that field. The twenty-digit code does not
  // fit an int and fails like one that is no number.
  const Case cases[] = {
      {"GNUTELLA/0.6 200 OK", 200, "OK", ""},
      {"GNUTELLA/0.6 200", 200, "", ""},
      {"gnutella/0.6   503\t No   leaf slots ", 503, "No leaf slots", ""},
      {"GNUTELLA/0.6 +200 OK", 200, "OK", ""},
      {"HTTP/1.1 200 OK", 0, "", "invalid handshake status line \"HTTP/1.1 200 OK\""},
      {"GNUTELLA/0.6", 0, "", "invalid handshake status line \"GNUTELLA/0.6\""},
      {"", 0, "", "invalid handshake status line \"\""},
      {"GNUTELLA/0.6 OK", 0, "", "invalid handshake status code \"OK\""},
      {"GNUTELLA/0.6 20x OK", 0, "", "invalid handshake status code \"20x\""},
      {"GNUTELLA/0.6 99999999999999999999 OK", 0, "",
       "invalid handshake status code \"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    auto got = parseHandshakeStatus(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.line << ": " << got.error().message();
    EXPECT_EQ(got->Code, c.code) << c.line;
    EXPECT_EQ(got->Text, c.text) << c.line;
  }
}

TEST(EncodingOffered, MatchesListItemsIgnoringParametersAndCase) {
  struct Case {
    std::string_view list, name;
    bool want;
  };
  // Whole items are compared, so "x-deflate" and "deflated" do not offer "deflate". In the last
  // row the empty item is passed over, and the blank before ";" is trimmed after the parameters
  // are cut off.
  const Case cases[] = {
      {"deflate", "deflate", true},
      {" Deflate ", "deflate", true},
      {"gzip;q=1.0, deflate;q=0.5", "deflate", true},
      {"gzip, x-deflate", "deflate", false},
      {"gzip", " DEFLATE ", false},
      {"deflated", "deflate", false},
      {"", "deflate", false},
      {"gzip,,DEFLATE ; level=9", "Deflate", true},
  };
  for (const Case& c : cases) EXPECT_EQ(encodingOffered(c.list, c.name), c.want) << c.list;
}

TEST(SuggestedPeers, TryUltrapeersFirstThenTryInOrderWithoutRepeats) {
  HandshakeHeaders h;
  // Added first but expected last: the order comes from the two lookups in suggestedPeers, not
  // from the order of arrival.
  h.Add("X-Try", "9.9.9.9:1, 1.2.3.4:6346");
  h.Add("X-Try-Ultrapeers", "1.2.3.4:6346, 5.6.7.8:6346;\t[2a0b:1a6::1]:6346  ,,");
  // Joined to the value above by a comma, so three commas stand in a row; the empty items between
  // them must vanish.
  h.Add("X-Try-Ultrapeers", "not-validated");
  EXPECT_EQ(suggestedPeers(h),
            (std::vector<std::string>{"1.2.3.4:6346", "5.6.7.8:6346", "[2a0b:1a6::1]:6346",
                                      "not-validated", "9.9.9.9:1"}));
  EXPECT_TRUE(suggestedPeers(HandshakeHeaders()).empty());
}

TEST(JoinHandshakeLines, EndsWithTheEmptyLine) {
  const std::string lines[] = {"GNUTELLA/0.6 200 OK", "A: 1"};
  EXPECT_EQ(joinHandshakeLines(lines), "GNUTELLA/0.6 200 OK\r\nA: 1\r\n\r\n");
  // With no lines at all, the closing empty line is still written.
  EXPECT_EQ(joinHandshakeLines({}), "\r\n");
}

}  // namespace
}  // namespace marlix::gnutella
