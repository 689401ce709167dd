/*
 * Checks BYE messages from three sides: parsing raw payloads, building a message and reading it
 * back, and saying goodbye on a connection whose handshake is done. The first two work on byte
 * strings in memory. The third writes to a fake connection and decodes the captured bytes again,
 * through an inflater when the stream is compressed. The tables run in loops with fatal
 * assertions, so the first fatal failure ends that test and skips its later rows.
 */
#include "gnutella/bye.h"

#include <gtest/gtest.h>

#include <string>

#include "base/compress.h"
#include "gnutella/handshake_testing.h"

namespace marlix::gnutella {
namespace {

// Copies the bytes, so the result stays valid after a temporary string passed in is gone.
Bytes payloadOf(std::string_view bytes) {
  ByteView b = AsBytes(bytes);
  return Bytes(b.begin(), b.end());
}

TEST(Bye, ReadsCodeAndFirstLineOfTheReason) {
  using namespace std::string_literals;
  // The payload starts with the code, low byte first: 0x96 0x01 is 0x0196, or 406. The s suffix on
  // the literals keeps embedded NUL bytes, where a plain conversion from a C string would stop at
  // the first one.
  struct Case {
    std::string name;
    std::string payload;
    std::string want_error;  // empty: parsed
    Bye want;
  };
  // Fifty bytes over the cap, so the row that uses it must come back as exactly kMaxByeReasonBytes
  // characters, and as a success rather than an error.
  const std::string long_reason(kMaxByeReasonBytes + 50, 'x');
  const Case cases[] = {
      {"code and reason",
       "\x96\x01No reply to alive pings\0"s,
       "",
       {406, "No reply to alive pings"}},
      {"header lines after the reason",
       "\xF4\x01Shutting down\r\nServer: X\r\n\0"s,
       "",
       {500, "Shutting down"}},
      {"no terminating NUL", "\xC8\x00going"s, "", {200, "going"}},
      {"code only", "\xC8\x00"s, "", {200, ""}},
      {"blanks around the reason", "\x02\x02  Bye now \0junk"s, "", {514, "Bye now"}},
      {"invalid UTF-8 replaced", "\x01\x00ok\xFF\0"s, "", {1, "ok\uFFFD"}},
      {"long reason cut",
       "\x01\x00"s + long_reason + '\0',
       "",
       {1, std::string(kMaxByeReasonBytes, 'x')}},
      {"one byte", "\x01"s, "BYE payload is too short", {}},
      {"empty", ""s, "BYE payload is too short", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bye = ParseBye(AsBytes(c.payload));
    if (!c.want_error.empty()) {
      // Stops here when parsing succeeded, because there would be no error to read on the next
      // line.
      ASSERT_FALSE(bye.has_value());
      EXPECT_EQ(bye.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(bye.has_value()) << bye.error().message();
    EXPECT_EQ(*bye, c.want);
  }
}

TEST(Bye, BuiltMessageReadsBackAndNamesItselfInTheSessionError) {
  auto m = NewByeMessage(406, "No reply to alive pings");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Header.Type, kTypeBye);
  EXPECT_EQ(m->Header.TTL, 1);
  EXPECT_EQ(m->Header.Hops, 0);
  EXPECT_EQ(m->Header.Length, m->Payload.size());
  // 26 bytes are 2 for the code, 23 for the reason and 1 for the closing NUL. The explicit length
  // keeps that NUL and leaves out the one the literal adds by itself.
  EXPECT_EQ(m->Payload, payloadOf(std::string("\x96\x01No reply to alive pings\0", 26)));
  EXPECT_EQ(*ParseBye(m->Payload), (Bye{406, "No reply to alive pings"}));

  struct Case {
    Bytes payload;
    std::string want;
  };
  // The text shrinks with the payload: code and reason, then the code without a trailing blank,
  // then the bare phrase when the payload is too short to parse. Even that last error still
  // matches ErrPeerSaidBye.
  const Case cases[] = {
      {m->Payload, "peer said goodbye: 406 No reply to alive pings"},
      {payloadOf(std::string("\xC8\x00\0", 3)), "peer said goodbye: 200"},
      {Bytes{}, "peer said goodbye"},
  };
  for (const Case& c : cases) {
    Error e = ByeError(c.payload);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_TRUE(e.Is(ErrPeerSaidBye())) << c.want;
  }
}

// A peer refused after its handshake hears why, in the stream as the handshake agreed it
// (plain or compressed), only when it announced BYE.
TEST(Bye, SaidAfterAHandshakeOnlyToAPeerThatAnnouncedIt) {
  struct Case {
    std::string_view name;
    std::string_view announced;  // the peer's "Bye-Packet" value; empty: no header
    bool deflate;
    bool want_bye;
  };
  const Case cases[] = {
      {"announced", "0.1", false, true},
      {"announced, compressed", "0.1", true, true},
      {"not announced", "", false, false},
      {"blank", "  ", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeHeaders headers;
    // The blank value is added as a real header, so that row shows that a header holding nothing
    // but spaces does not count as an announcement.
    if (!c.announced.empty()) headers.Add("Bye-Packet", c.announced);
    EXPECT_EQ(PeerAcceptsBye(headers), c.want_bye);
    testutil::FakeConn conn;
    auto said = SayGoodbyeAfterHandshake(conn, headers, c.deflate, 409, "Connected to self");
    // Success is expected in every row: having nothing to say to a peer that did not announce BYE
    // is not an error.
    ASSERT_TRUE(said.has_value()) << said.error().message();
    const std::string written = conn.Written();
    if (!c.want_bye) {
      EXPECT_TRUE(written.empty());
      continue;
    }
    // Declared before the inflater that reads from it, so it is destroyed after it.
    MemoryReader raw(AsBytes(written));
    std::unique_ptr<ZlibReader> inflater;
    Reader* source = &raw;
    if (c.deflate) {
      auto opened = ZlibReader::Open(raw);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      // Keeps the opened reader alive beyond this block, since source is a bare pointer to it.
      inflater = std::move(*opened);
      source = inflater.get();
    }
    auto m = ReadMessage(*source, 1024);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->Header.Type, kTypeBye);
    auto bye = ParseBye(m->Payload);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(*bye, (Bye{409, "Connected to self"}));
  }
}

}  // namespace
}  // namespace marlix::gnutella
