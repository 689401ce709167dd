/*
 * Pins the exact bytes the query builders write and what the two payload parsers take from them or
 * refuse. Tests mostly walk tables of named cases: an ASSERT guards the result before it is read,
 * since it returns from the test at the first bad row, while an EXPECT lets later rows run.
 * Builder output is also fed to the parser, so the two sides cannot drift apart unnoticed. Rows
 * with two faults at once fix the order of the checks. The small flag and TTL functions are tested
 * on plain numbers.
 */
#include "gnutella/query.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes_testing.h"
#include "netmode/mode.h"

namespace marlix::gnutella {
namespace {

using testing::B;
using testing::Cat;
using testing::Text;

// The same 32 characters in both cases: tests pass in the lower-case form and expect the
// upper-case one in the payload, which shows that the builder folds case.
constexpr std::string_view kHashLower = "vcmmwqbpsbrrjhzcrpubagjgetrgtmfc";
constexpr std::string_view kHashUpper = "VCMMWQBPSBRRJHZCRPUBAGJGETRGTMFC";

// Not zero, so it passes the GUESS builder's ID check. Byte 8 is 0xFF and byte 15 is 0, the same
// marks the tests require of generated IDs.
const MessageID kID = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 10, 11, 12, 13, 14, 15, 0};

// Length is compared with the real payload size, so a builder that appends bytes after filling in
// the header fails here.
void ExpectQueryHeader(const Message& m, std::uint8_t ttl) {
  EXPECT_EQ(m.Header.Type, kTypeQuery);
  EXPECT_EQ(m.Header.TTL, ttl);
  EXPECT_EQ(m.Header.Hops, 0);
  EXPECT_EQ(m.Header.Length, m.Payload.size());
}

TEST(NewQueryMessage, Payloads) {
  struct Case {
    const char* name;
    std::string text;
    int ttl;
    Bytes want;
  };
  // The 200-byte limit counts trimmed text: the row with two leading characters and one trailing
  // one passes in 203 bytes and still succeeds.
  const std::string text200(200, 'a');
  const Case cases[] = {
      {"trimmed words", "  blue moon ", 3, Cat({B({0xE0, 0x00}), Text("blue moon"), B({0x00})})},
      {"unicode white space trimmed", "\u3000caf\u00e9\n", 7,
       Cat({B({0xE0, 0x00}), Text("caf\u00e9"), B({0x00})})},
      {"exactly 200 bytes", text200, 1, Cat({B({0xE0, 0x00}), Text(text200), B({0x00})})},
      {"200 bytes after trimming", " \t" + text200 + " ", 1,
       Cat({B({0xE0, 0x00}), Text(text200), B({0x00})})},
      {"hash query, lower-case hash", "urn:sha1:" + std::string(kHashLower), 4,
       Cat({B({0xE0, 0x00, 0x5C, 0x00}), Text("urn:sha1:"), Text(kHashUpper)})},
      {"hash query, mixed-case prefix and spaced hash",
       "URN:Sha1:  " + std::string(kHashUpper) + " ", 2,
       Cat({B({0xE0, 0x00, 0x5C, 0x00}), Text("urn:sha1:"), Text(kHashUpper)})},
      {"other urn is text", "urn:sha2:abc", 3,
       Cat({B({0xE0, 0x00}), Text("urn:sha2:abc"), B({0x00})})},
  };
  for (const Case& c : cases) {
    auto m = NewQueryMessage(c.text, c.ttl);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->Payload, c.want) << c.name;
    ExpectQueryHeader(*m, static_cast<std::uint8_t>(c.ttl));
    // IDs are random apart from these two bytes, so they are the only ones that can be compared
    // with constants.
    EXPECT_EQ(m->Header.ID[8], 0xFF) << c.name;
    EXPECT_EQ(m->Header.ID[15], 0x00) << c.name;
  }
  // 2 flag bytes + 9 characters of trimmed text + 1 NUL = 12.
  EXPECT_EQ(NewQueryMessage("  blue moon ", 3)->Payload.size(), 12u);
  // 2 flag bytes + backslash + NUL + 9 for the prefix + 32 for the hash = 45; nothing follows the
  // hash.
  EXPECT_EQ(NewQueryMessage("urn:sha1:" + std::string(kHashLower), 3)->Payload.size(), 45u);
  EXPECT_NE(NewQueryMessage("x", 1)->Header.ID, NewQueryMessage("x", 1)->Header.ID);
}

// The message shows which check fired first: UTF-8 comes before length, length before the
// separator, and TTL before the hash. The full wording is compared, so rewording an error means
// changing these rows.
TEST(NewQueryMessage, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::string text;
    int ttl;
    std::string want;
  };
  // Dropping the first character leaves 31, one short of a full hash.
  const std::string bad_hash_31 = "urn:sha1:" + std::string(kHashUpper.substr(1));
  std::string bad_hash_digit = "urn:sha1:" + std::string(kHashUpper);
  // 9 is the length of the prefix, so this replaces the sixth hash character. The length stays 32
  // and the text gets past the length check; 1 is not in the Base32 alphabet, so the second hash
  // error is the one reported.
  bad_hash_digit[9 + 5] = '1';
  const Case cases[] = {
      {"empty", "", 3, "query is empty"},
      {"only white space", " \t\u3000\n", 3, "query is empty"},
      {"empty beats TTL", "", 0, "query is empty"},
      {"invalid UTF-8", "abc\xFF", 3, "query is not valid UTF-8"},
      {"invalid UTF-8 beats length", std::string(300, 'a') + "\xC3", 3, "query is not valid UTF-8"},
      {"201 bytes", std::string(201, 'a'), 3, "query exceeds 200 bytes"},
      {"length beats separator", std::string(200, 'a') + "\x1C", 3, "query exceeds 200 bytes"},
      {"0x1C",
       "a\x1C"
       "b",
       3, "query contains a reserved separator"},
      {"NUL", std::string("a\0b", 3), 3, "query contains a reserved separator"},
      {"TTL 0", "abc", 0, "query TTL must be between 1 and 7"},
      {"TTL 8", "abc", 8, "query TTL must be between 1 and 7"},
      {"TTL negative", "abc", -1, "query TTL must be between 1 and 7"},
      {"TTL beats hash", bad_hash_31, 0, "query TTL must be between 1 and 7"},
      {"hash of 31", bad_hash_31, 3, "urn:sha1 query must contain a 32-character Base32 SHA-1"},
      {"empty hash", "urn:sha1:", 3, "urn:sha1 query must contain a 32-character Base32 SHA-1"},
      {"hash with digit 1", bad_hash_digit, 3, "urn:sha1 query contains an invalid Base32 SHA-1"},
  };
  for (const Case& c : cases) {
    auto m = NewQueryMessage(c.text, c.ttl);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
}

TEST(NewWhatsNewQueryMessage, FixedPayload) {
  auto m = NewWhatsNewQueryMessage();
  ASSERT_TRUE(m) << m.error().message();
  Bytes want = Cat(
      {B({0xE0, 0x00}), Text("WhatIsNewXOXO"), B({0x00}), B({0xC3, 0x82, 0x57, 0x48, 0x41, 0x01})});
  EXPECT_EQ(m->Payload, want);
  // 2 flag bytes + 13 characters + 1 NUL + 6 block bytes = 22.
  EXPECT_EQ(m->Payload.size(), 22u);
  // The caller passes no TTL here; the builder itself fixes it at 2.
  ExpectQueryHeader(*m, 2);
  EXPECT_EQ(m->Header.ID[8], 0xFF);
  EXPECT_EQ(m->Header.ID[15], 0x00);
}

TEST(NewGuessQueryMessage, Payloads) {
  // The key holds a zero byte and a 0xC3, the byte that also opens the block, to show that key
  // bytes are copied without escaping.
  const Bytes key = B({0x11, 0x00, 0xC3, 0x22});
  auto m = NewGuessQueryMessage(" abc ", key, 0x04, kID);
  ASSERT_TRUE(m) << m.error().message();
  // The length byte before the key is 0x40 plus the size: 0x44 for these four bytes, 0x41 for the
  // one-byte key below.
  EXPECT_EQ(m->Payload, Cat({B({0xE0, 0x00, 0x61, 0x62, 0x63, 0x00, 0xC3, 0x02, 0x51, 0x4B, 0x44}),
                             key, B({0x83, 0x53, 0x43, 0x50, 0x41, 0x04})}));
  ExpectQueryHeader(*m, 1);
  EXPECT_EQ(m->Header.ID, kID);

  // A hash query puts 0x1C between the URN and the block; the SCP byte goes as given.
  auto h = NewGuessQueryMessage("urn:sha1:" + std::string(kHashLower), B({0x42}), 0xFF, kID);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Payload, Cat({B({0xE0, 0x00, 0x5C, 0x00}), Text("urn:sha1:"), Text(kHashUpper),
                             B({0x1C, 0xC3, 0x02, 0x51, 0x4B, 0x41, 0x42}),
                             B({0x83, 0x53, 0x43, 0x50, 0x41, 0xFF})}));

  // 255 = 3 * 64 + 63, which gives 0x80 + 3 and then 0x40 + 63. The block starts at offset 6,
  // after 2 flag bytes, 3 letters and the NUL.
  auto longest = NewGuessQueryMessage("abc", Bytes(255, 0x01), 0x00, kID);
  ASSERT_TRUE(longest) << longest.error().message();
  // 255 bytes of key need a two-chunk length: 0x83 0x7F.
  EXPECT_EQ((Bytes{longest->Payload.begin() + 6, longest->Payload.begin() + 11}),
            B({0xC3, 0x02, 0x51, 0x4B, 0x83}));
}

// Text is checked before the ID, and the ID before the key.
TEST(NewGuessQueryMessage, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::string text;
    Bytes key;
    MessageID id;
    std::string want;
  };
  const MessageID zero{};
  // Lengths 1 and 255 succeed in the test above; 0 and 256 here are the first values outside the
  // range.
  const std::string key_error = "GUESS query key length must be between 1 and 255 bytes";
  const Case cases[] = {
      {"empty text beats zero id", " ", B({1}), zero, "query is empty"},
      {"zero id beats key", "abc", {}, zero, "GUESS query message ID is zero"},
      {"empty key", "abc", {}, kID, key_error},
      {"256-byte key", "abc", Bytes(256, 1), kID, key_error},
      {"bad hash", "urn:sha1:abc", B({1}), kID,
       "urn:sha1 query must contain a 32-character Base32 SHA-1"},
  };
  for (const Case& c : cases) {
    auto m = NewGuessQueryMessage(c.text, c.key, 0x04, c.id);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
}

// Flags are read high byte first, so 0x80 0x05 gives 0x8005. Criteria end at the first NUL from
// offset 2 and are trimmed; for a hash query that leaves just the backslash, not the URN.
TEST(ParseQueryPayload, Fields) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string criteria;
    std::uint16_t flags;
  };
  const Case cases[] = {
      {"worked example", B({0x80, 0x05, 0x61, 0x62, 0x63, 0x00}), "abc", 0x8005},
      {"trimmed", Cat({B({0xE0, 0x00}), Text("  moon\t"), B({0x00})}), "moon", 0xE000},
      {"rest not examined", Cat({B({0x00, 0x01, 0x41, 0x00}), B({0xFF, 0xFE, 0x00, 0x1C})}), "A",
       0x0001},
      {"hash query criteria",
       Cat({B({0xE0, 0x00, 0x5C, 0x00}), Text("urn:sha1:"), Text(kHashUpper)}), "\\", 0xE000},
      // The flags word may itself hold zero bytes; the criteria starts at offset 2.
      {"NUL in flags", B({0x00, 0x00, 0x61, 0x00}), "a", 0x0000},
  };
  for (const Case& c : cases) {
    auto got = ParseQueryPayload(c.payload);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Criteria, c.criteria) << c.name;
    EXPECT_EQ(got->Flags, c.flags) << c.name;
    // Both parsers must agree on every row, since callers may use either one.
    auto criteria = ParseQueryCriteria(c.payload);
    ASSERT_TRUE(criteria) << c.name << ": " << criteria.error().message();
    EXPECT_EQ(*criteria, c.criteria) << c.name;
  }

  // What the builders write reads back.
  auto q = NewQueryMessage(" blue moon ", 3).value();
  EXPECT_EQ(ParseQueryPayload(q.Payload).value(),
            (QueryPayload{"blue moon", kQueryFlagsFirewalled}));
  auto wn = NewWhatsNewQueryMessage().value();
  EXPECT_EQ(ParseQueryPayload(wn.Payload).value(),
            (QueryPayload{std::string(kWhatsNewCriteria), kQueryFlagsFirewalled}));
}

// Bit 14 says "I cannot accept connections": set only while the node is not known to be
// reachable, in every builder and for text and hash queries alike.
TEST(QueryFlags, FirewalledBitOnlyWhileNotReachable) {
  // The two values differ by 0x4000, which is bit 14 alone.
  EXPECT_EQ(QueryFlags(false), 0xE000);
  EXPECT_EQ(QueryFlags(true), 0xA000);
  EXPECT_EQ(kQueryFlagsFirewalled, 0xE000);
  const std::string hash = "urn:sha1:" + std::string(kHashLower);
  for (bool reachable : {false, true}) {
    SCOPED_TRACE(reachable ? "reachable" : "not reachable");
    const std::uint16_t flags = QueryFlags(reachable);
    // The low byte is zero for both values, so only the first payload byte changes: 0xE0 or 0xA0.
    const Bytes want = B({static_cast<std::uint8_t>(flags >> 8), 0x00});
    const Result<Message> built[] = {
        NewQueryMessage("blue moon", 3, flags),
        NewQueryMessage(hash, 3, flags),
        NewWhatsNewQueryMessage(flags),
        NewGuessQueryMessage("abc", B({0x11}), 0x04, kID, flags),
        NewGuessQueryMessage(hash, B({0x11}), 0x04, kID, flags),
    };
    for (const auto& m : built) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(Bytes(m->Payload.begin(), m->Payload.begin() + 2), want);
      EXPECT_EQ(ParseQueryPayload(m->Payload).value().Flags, flags);
    }
  }
}

// The result is hops + 1, capped at 15, the highest TTL a session accepts before it ends the
// connection. Hops of 255 must give 15, not wrap round to 0 in a byte.
TEST(QueryHitTTL, ReachesBackAlongTheWholePathOfTheQuery) {
  struct Case {
    std::uint8_t hops, want;
  };
  // From a neighbour (hops 0), from a leaf two ultrapeers away (hops 2), and the bound of
  // what a session accepts.
  const Case cases[] = {{0, 1}, {1, 2}, {2, 3}, {6, 7}, {14, 15}, {15, 15}, {255, 15}};
  // The cast makes a failure print a number; a uint8_t would be streamed as a character.
  for (const Case& c : cases) EXPECT_EQ(QueryHitTTL(c.hops), c.want) << int{c.hops};
}

TEST(ParseQueryPayload, Refusals) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string want;
  };
  // Three bytes is the least that gets past the size check. In the row without a terminator the
  // zero at offset 1 belongs to the flags and must not count as the NUL.
  const Case cases[] = {
      {"empty", {}, "query payload is too short"},
      {"two bytes", B({0xE0, 0x00}), "query payload is too short"},
      {"no terminator", B({0xE0, 0x00, 0x41}), "query criteria is not NUL terminated"},
      {"invalid UTF-8", B({0xE0, 0x00, 0x41, 0xFF, 0x00}), "query criteria is not valid UTF-8"},
      {"empty criteria", B({0xE0, 0x00, 0x00}), "query criteria is empty"},
      {"blank criteria", B({0xE0, 0x00, 0x20, 0x09, 0x00}), "query criteria is empty"},
  };
  for (const Case& c : cases) {
    auto got = ParseQueryPayload(c.payload);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    auto criteria = ParseQueryCriteria(c.payload);
    ASSERT_FALSE(criteria) << c.name;
    EXPECT_EQ(criteria.error().message(), c.want) << c.name;
  }
}

TEST(SCPFlags, FollowsTheNetworkMode) {
  struct Case {
    std::string_view mode;
    std::uint8_t want;
  };
  // Allowing IPv6 adds 0x04, and IPv6 without IPv4 adds 0x08 as well, giving 0x0C. The final check
  // shows that lacking IPv4 alone does not set 0x08.
  const Case cases[] = {{"ipv4", 0x00}, {"dual", 0x04}, {"ipv6", 0x0C}};
  for (const Case& c : cases) {
    auto mode = netmode::Normalize(c.mode).value();
    EXPECT_EQ(SCPFlags(mode.AllowsIPv4(), mode.AllowsIPv6()), c.want) << c.mode;
  }
  // A mode that allows neither family asks for neither extra bit.
  EXPECT_EQ(SCPFlags(false, false), 0x00);
}

}  // namespace
}  // namespace marlix::gnutella
