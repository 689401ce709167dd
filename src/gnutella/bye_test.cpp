#include "gnutella/bye.h"

#include <gtest/gtest.h>

#include <string>

namespace marlix::gnutella {
namespace {

Bytes payloadOf(std::string_view bytes) {
  ByteView b = AsBytes(bytes);
  return Bytes(b.begin(), b.end());
}

TEST(Bye, ReadsCodeAndFirstLineOfTheReason) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string payload;
    std::string want_error;  // empty: parsed
    Bye want;
  };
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
  EXPECT_EQ(m->Payload, payloadOf(std::string("\x96\x01No reply to alive pings\0", 26)));
  EXPECT_EQ(*ParseBye(m->Payload), (Bye{406, "No reply to alive pings"}));

  struct Case {
    Bytes payload;
    std::string want;
  };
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

}  // namespace
}  // namespace marlix::gnutella
