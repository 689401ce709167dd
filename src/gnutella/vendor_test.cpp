/*
 * Checks vendor messages against exact payload bytes, header fields and error texts. rawMessage
 * wraps hand-written payloads, so parsing can be given envelopes that buildVendorMessage cannot
 * produce, such as ones cut short. The failure and Hops Flow tests are tables whose case name is
 * printed when a check fails.
 */
#include "gnutella/vendor.h"

#include <gtest/gtest.h>

#include <string>

namespace marlix::gnutella {
namespace {

Message rawMessage(Bytes payload, std::uint8_t type = kTypeVendor) {
  return MakeMessage(MessageID{}, type, 1, 0, std::move(payload));
}

void expectVendorHeader(const Message& m) {
  EXPECT_EQ(m.Header.ID, MessageID{});
  EXPECT_EQ(m.Header.Type, kTypeVendor);
  EXPECT_EQ(m.Header.TTL, 1);
  EXPECT_EQ(m.Header.Hops, 0);
  // Ties the header's length to the bytes actually carried, envelope included.
  EXPECT_EQ(m.Header.Length, m.Payload.size());
}

TEST(Vendor, MessagesSupportedAnnouncesHopsFlowOnly) {
  Message m = MessagesSupportedHopsFlow();
  expectVendorHeader(m);
  // Eight envelope bytes, then count 1, "BEAR", selector 4 and version 1, each number low byte
  // first: 8 + 2 + 4 + 2 + 2 = 18.
  EXPECT_EQ(m.Payload, (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x42,
                              0x45, 0x41, 0x52, 0x04, 0x00, 0x01, 0x00}));
}

TEST(Vendor, BuildAndParseRoundTrip) {
  const Bytes data = {9, 8, 7};
  // The four bytes of selector and version all differ, so swapped bytes or swapped fields would
  // show up in the payload.
  Message m = buildVendorMessage({'A', 'B', 'C', 'D'}, 0x1234, 0xFEDC, data);
  expectVendorHeader(m);
  EXPECT_EQ(m.Payload, (Bytes{'A', 'B', 'C', 'D', 0x34, 0x12, 0xDC, 0xFE, 9, 8, 7}));

  auto v = ParseVendorMessage(m);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (VendorMessage{{'A', 'B', 'C', 'D'}, 0x1234, 0xFEDC, data}));

  // The envelope alone parses with empty data.
  auto bare = ParseVendorMessage(rawMessage({'B', 'E', 'A', 'R', 4, 0, 1, 0}));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(*bare, (VendorMessage{kVendorBear, 4, 1, {}}));
}

TEST(Vendor, ParseFailures) {
  struct Case {
    std::string name;
    Message m;
    std::string want;
  };
  // The first row is long enough at 9 bytes, so only its type can fail it; 7 bytes is one below
  // the minimum.
  const Case cases[] = {
      {"query type", rawMessage({'B', 'E', 'A', 'R', 4, 0, 1, 0, 5}, kTypeQuery),
       "message is not vendor-specific"},
      // The type is checked before the length.
      {"short ping", rawMessage({}, kTypePing), "message is not vendor-specific"},
      {"7 bytes", rawMessage({'B', 'E', 'A', 'R', 4, 0, 1}), "vendor payload too short: 7"},
      {"empty", rawMessage({}), "vendor payload too short: 0"},
  };
  for (const Case& c : cases) {
    auto v = ParseVendorMessage(c.m);
    // Stops the test here, since error() is meaningful only when parsing failed.
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), c.want) << c.name;
  }
}

TEST(Vendor, HopsFlow) {
  struct Case {
    std::string name;
    Message m;
    std::optional<std::uint8_t> want;
  };
  // Version 256 and selector 0x0104 have low bytes that would pass alone, so they prove both bytes
  // are compared. Hops 0 must come back as a value, not as nothing. The last row names "BEAR" and
  // selector 4 only in its data, which must not count as the envelope.
  const Case cases[] = {
      {"version 0", rawMessage({'B', 'E', 'A', 'R', 4, 0, 0, 0, 5}), 5},
      {"version 1, extra data", rawMessage({'B', 'E', 'A', 'R', 4, 0, 1, 0, 0xFF, 1, 2}), 0xFF},
      {"hops 0", rawMessage({'B', 'E', 'A', 'R', 4, 0, 1, 0, 0}), 0},
      {"version 2", rawMessage({'B', 'E', 'A', 'R', 4, 0, 2, 0, 5}), std::nullopt},
      {"version 256", rawMessage({'B', 'E', 'A', 'R', 4, 0, 0, 1, 5}), std::nullopt},
      {"no data", rawMessage({'B', 'E', 'A', 'R', 4, 0, 1, 0}), std::nullopt},
      {"selector 5", rawMessage({'B', 'E', 'A', 'R', 5, 0, 1, 0, 5}), std::nullopt},
      {"selector 0x0104", rawMessage({'B', 'E', 'A', 'R', 4, 1, 1, 0, 5}), std::nullopt},
      {"lower-case vendor", rawMessage({'b', 'e', 'a', 'r', 4, 0, 1, 0, 5}), std::nullopt},
      {"other vendor", rawMessage({'M', 'R', 'L', 'X', 4, 0, 1, 0, 5}), std::nullopt},
      {"short envelope", rawMessage({'B', 'E', 'A', 'R', 4, 0, 1}), std::nullopt},
      {"not a vendor message", rawMessage({'B', 'E', 'A', 'R', 4, 0, 1, 0, 5}, kTypePong),
       std::nullopt},
      {"messages supported", MessagesSupportedHopsFlow(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHopsFlow(c.m), c.want) << c.name;
}

}  // namespace
}  // namespace marlix::gnutella
