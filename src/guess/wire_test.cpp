/*
 * Checks the endpoint texts, the exact bytes of the query-key ping and what is read from pongs.
 * Expected pings are written out byte by byte, while most pong payloads come from the shared
 * PongPayload helper. Endpoint cases go through parsePong, so decoding the block and collecting
 * the endpoints are tested together.
 */
#include "guess/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes_testing.h"
#include "guess/guess_testing.h"

namespace marlix::guess {
namespace {

using marlix::testing::B;
using marlix::testing::Cat;
using ::testing::ElementsAre;
using testing::IPPEntry;
using ::testing::IsEmpty;
using testing::PongPayload;

TEST(CanonicalAddressTest, OneFormPerHost) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The first six rows are different spellings that must fold into one form; the rest must give
  // the empty text. "2001:db8::1:80" is among those because without brackets the port cannot be
  // told from the address.
  const Case kCases[] = {
      {" 1.2.3.4:6346 ", "1.2.3.4:6346"},
      {"1.2.3.4:06346", "1.2.3.4:6346"},
      {"1.2.3.4:+6346", "1.2.3.4:6346"},
      {"[::ffff:1.2.3.4]:6346", "1.2.3.4:6346"},
      {"[2001:DB8:0:0::1]:80", "[2001:db8::1]:80"},
      {"Host.Example:6346", "host.example:6346"},
      {"1.2.3.4:0", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:http", ""},
      {"1.2.3.4", ""},
      {"2001:db8::1:80", ""},
      {"[]:6346", ""},
      {":6346", ""},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(canonicalAddress(c.in), c.want) << c.in;
}

TEST(QueryKeyPingTest, BytesPerNetworkMode) {
  struct Case {
    std::string_view mode;
    std::uint8_t scp;
  };
  const Case kCases[] = {{"ipv4", 0x00}, {"dual", 0x04}, {"ipv6", 0x0C}};
  const gnutella::MessageID id = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 10, 11, 12, 13, 14, 15, 0};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(scpFlags(netmode::Mode(std::string(c.mode))), c.scp);
    auto ping = newQueryKeyPing(id, c.scp);
    ASSERT_TRUE(ping.has_value()) << ping.error().message();
    // The header is the 16-byte ID, type, TTL, hops and a four-byte little-endian length, here 11.
    // With the payload that makes 16 + 7 + 11 = 34 bytes.
    Bytes want = Cat({Bytes(id.begin(), id.end()),
                      B({0x00, 0x01, 0x00, 0x0B, 0x00, 0x00, 0x00,  // ping, TTL 1, hops 0, 11
                         0xC3, 0x03, 'S', 'C', 'P', 0x41, c.scp, 0x82, 'Q', 'K', 0x40})});
    EXPECT_EQ(gnutella::EncodeMessage(*ping), want);
    EXPECT_EQ(want.size(), 34u);
  }
}

TEST(PongTest, Candidates) {
  const Bytes v6_mapped = Cat({B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 9, 9, 9, 9}),
                               B({0xE8, 0x03})});  // ::ffff:9.9.9.9 port 1000
  const Bytes v6_plain = Cat({B({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                              B({0xE8, 0x03})});  // 2001:db8::1 port 1000
  // The port is valid, so only the unspecified address can be the reason for skipping this entry.
  const Bytes v6_zero = Cat({Bytes(16, 0), B({0xE8, 0x03})});
  struct Case {
    std::string_view name;
    Bytes payload;
    std::vector<std::string> want;
  };
  const std::vector<Case> kCases = {
      {"fixed part and IPP, repeats dropped and sorted",
       PongPayload({{"IPP", Cat({IPPEntry({5, 6, 7, 8}, 6347), IPPEntry({1, 2, 3, 4}, 6346)})}},
                   6346, {1, 2, 3, 4}),
       {"1.2.3.4:6346", "5.6.7.8:6347"}},
      {"IPP of 7 bytes ignored whole",
       PongPayload({{"IPP", Cat({IPPEntry({5, 6, 7, 8}, 6347), B({1})})}}),
       {}},
      {"entries with port 0 or address 0.0.0.0 skipped",
       PongPayload({{"IPP", Cat({IPPEntry({5, 6, 7, 8}, 0), IPPEntry({0, 0, 0, 0}, 80),
                                 IPPEntry({8, 8, 8, 8}, 80)})}},
                   0, {7, 7, 7, 7}),
       {"8.8.8.8:80"}},
      {"IPP6 mapped, plain, all-zero",
       PongPayload({{"IPP6", Cat({v6_plain, v6_mapped, v6_zero})}}),
       {"9.9.9.9:1000", "[2001:db8::1]:1000"}},
      {"IPP6 of a wrong length ignored", PongPayload({{"IPP6", Cat({v6_plain, B({0})})}}), {}},
      {"every IPP extension is read",
       PongPayload({{"IPP", IPPEntry({2, 2, 2, 2}, 2)}, {"IPP", IPPEntry({3, 3, 3, 3}, 3)}}),
       {"2.2.2.2:2", "3.3.3.3:3"}},
      {"too short for the fixed address", B({0xBA, 0x18, 1, 2, 3}), {}},
      {"fixed address only", B({0xBA, 0x18, 1, 2, 3, 4}), {"1.2.3.4:6330"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Must succeed for every row: a wrong extension length or a payload too short for an address
    // is no parse error, it only yields fewer endpoints.
    auto pong = parsePong(c.payload);
    ASSERT_TRUE(pong.has_value()) << pong.error().message();
    EXPECT_EQ(pong->endpoints, c.want);
  }
}

TEST(PongTest, KeyAndMalformedBlock) {
  auto pong = parsePong(PongPayload({{"QK", B({1, 2})}, {"QK", B({3})}}));
  ASSERT_TRUE(pong.has_value());
  // The second "QK" must neither replace the first nor be appended to it.
  EXPECT_EQ(pong->key, B({1, 2}));

  auto bare = parsePong(PongPayload({}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_THAT(bare->key, IsEmpty());
  EXPECT_THAT(bare->endpoints, IsEmpty());

  // The block claims more data than follows.
  Bytes broken = Cat({Bytes(14, 0), B({0xC3, 0x82, 'Q', 'K', 0x45, 1})});
  // The length byte 0x45 announces five bytes of data and only one follows. Such a block must fail
  // the whole pong, not give a shortened key.
  EXPECT_FALSE(parsePong(broken).has_value());
}

}  // namespace
}  // namespace marlix::guess
