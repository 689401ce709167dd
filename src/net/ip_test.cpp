/*
 * Pins down the address value type: which texts parse, how an address prints, and how it is
 * classified, compared, hashed, ordered and converted to and from raw bytes and socket addresses.
 * The tests share no mutable state, so they can run in any order; the first takes its rows from a
 * table in another header. Much of the checking concerns IPv4 addresses, which may be held in
 * plain or in IPv4-mapped IPv6 form: the two compare equal, yet the form itself has to survive
 * conversions.
 */
#include "net/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "net/address_table_test.h"

namespace marlix::net {
namespace {

using namespace testdata;

TEST(IpAddrTest, AddressTableParsesFormatsAndClassifies) {
  // Ties one trait bit of a table row to the predicate that has to agree with it.
  struct Pred {
    const char* name;
    unsigned trait;
    bool (IpAddr::*fn)() const;
  };
  const Pred kPreds[] = {
      {"Is4", kIs4, &IpAddr::Is4},
      {"IsUnspecified", kUnspecified, &IpAddr::IsUnspecified},
      {"IsLoopback", kLoopback, &IpAddr::IsLoopback},
      {"IsPrivate", kPrivate, &IpAddr::IsPrivate},
      {"IsMulticast", kMulticast, &IpAddr::IsMulticast},
      {"IsLinkLocalUnicast", kLinkLocalUnicast, &IpAddr::IsLinkLocalUnicast},
      {"IsLinkLocalMulticast", kLinkLocalMulticast, &IpAddr::IsLinkLocalMulticast},
      {"IsCGNAT", kCGNAT, &IpAddr::IsCGNAT},
      {"IsDocumentation", kDocumentation, &IpAddr::IsDocumentation},
      {"IsBenchmark", kBenchmark, &IpAddr::IsBenchmark},
      {"IsBroadcast", kBroadcast, &IpAddr::IsBroadcast},
      {"IsGlobalUnicast", kGlobalUnicast, &IpAddr::IsGlobalUnicast},
  };
  for (const AddressRow& row : kAddressTable) {
    SCOPED_TRACE(row.text);
    auto ip = IpAddr::Parse(row.text);
    // Ends the test at the first row that does not parse, since the lines below dereference the
    // result.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->String(), row.canonical);
    // Checked in both directions: a trait bit absent from a row demands that the predicate be
    // false, so a new row has to list each of these traits that its address has.
    for (const Pred& p : kPreds) EXPECT_EQ((*ip.*p.fn)(), (row.traits & p.trait) != 0) << p.name;
    // The canonical text is a fixed point and names the same address.
    auto again = IpAddr::Parse(row.canonical);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *ip);
    EXPECT_EQ(again->String(), row.canonical);
    EXPECT_EQ(again->Hash(), ip->Hash());
  }
}

TEST(IpAddrTest, RejectsMalformedText) {
  const char* kBad[] = {
      "",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3",
      "1.2.3.4.5",
      "1..2.3",
      "1.2.3.4.",
      ".1.2.3",
      "256.1.1.1",
      "1.2.3.256",
      "01.2.3.4",
      "1.2.3.04",
      "00.0.0.0",
      "1.2.3.-4",
      "0x1.2.3.4",
      "1.2.3.4444",
      "localhost",
      "[::1]",
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      "12345::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "1::2:3:4:5:6:7:8",
      "::1%eth0",
      "fe80::1%1",
      "1.2.3.4::",
      "::1.2.3",
      "::1.2.3.4:5",
      "1:2:3:4:5:6:7:1.2.3.4",
      ":1::",
      "1::2:",
      "1:2:3:4:5:6:7:8:",
      "g::",
      "::ffff:01.2.3.4",
      "::ffff:1.2.3.4.5",
  };
  // The quotes in the message make the empty text and stray spaces visible.
  for (const char* text : kBad) EXPECT_FALSE(IpAddr::Parse(text).has_value()) << '"' << text << '"';
}

TEST(IpAddrTest, RefusesTextTheParserWouldCutShort) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL and what follows inside the view; a plain C string would end at
  // the NUL and hand over the valid 1.2.3.4.
  EXPECT_FALSE(IpAddr::Parse("1.2.3.4\0junk"sv).has_value());
  EXPECT_FALSE(IpAddr::Parse("::1\0"sv).has_value());
  // The longest literal parses; a character more is too long, whatever it is.
  EXPECT_EQ(IpAddr::Parse("0000:0000:0000:0000:0000:ffff:255.255.255.255")->String(),
            "255.255.255.255");
  // Six groups with their colons take 30 characters and the dotted part 15, so the longest literal
  // has 45 and this one 46.
  EXPECT_FALSE(IpAddr::Parse("0000:0000:0000:0000:0000:ffff:255.255.255.255 ").has_value());
  EXPECT_FALSE(IpAddr::Parse(std::string(4096, '1')).has_value());
}

TEST(IpAddrTest, MappedAndPlainIPv4AreOneAddressInTwoForms) {
  IpAddr plain = IpAddr::V4(1, 2, 3, 4);
  IpAddr mapped = *IpAddr::Parse("::ffff:1.2.3.4");

  EXPECT_EQ(plain, mapped);
  EXPECT_EQ(plain.Hash(), mapped.Hash());
  // Needs equality and hash to agree: if either told the two forms apart, the set would hold two
  // elements.
  std::unordered_set<IpAddr> set{plain, mapped};
  EXPECT_EQ(set.size(), 1u);

  EXPECT_FALSE(plain.IsV6Form());
  EXPECT_FALSE(plain.Is4In6());
  EXPECT_TRUE(mapped.IsV6Form());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(plain.Bytes().size(), 4u);
  // The mapped form also gives the four IPv4 bytes, not the sixteen of its IPv6 spelling.
  EXPECT_EQ(mapped.Bytes().size(), 4u);

  IpAddr unmapped = mapped.Unmap();
  EXPECT_FALSE(unmapped.IsV6Form());
  EXPECT_EQ(unmapped, plain);

  IpAddr v6 = *IpAddr::Parse("2001:db8::1");
  // Unmap leaves a genuine IPv6 address as it is, so callers may apply it without testing first.
  EXPECT_EQ(v6.Unmap(), v6);
  EXPECT_TRUE(v6.Unmap().IsV6Form());
  EXPECT_EQ(v6.Bytes().size(), 16u);
  EXPECT_NE(v6, plain);
}

// Every byte value at every place of an IPv4 address reads as the decimal the address
// parser takes back.
TEST(IpAddrTest, IPv4TextOfEveryByte) {
  for (int place = 0; place < 4; ++place) {
    for (int b = 0; b < 256; ++b) {
      // The bytes that stay put print with one, two and three digits and as zero; place 1 with b =
      // 255, for instance, gives 7.255.170.0.
      std::uint8_t bytes[4] = {7, 70, 170, 0};
      bytes[place] = static_cast<std::uint8_t>(b);
      const IpAddr ip = IpAddr::V4(bytes[0], bytes[1], bytes[2], bytes[3]);
      const std::string want = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                               std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
      // ASSERT stops at the first mismatch instead of reporting up to 1024 of them.
      ASSERT_EQ(ip.String(), want);
      ASSERT_EQ(IpAddr::Parse(want), ip);
    }
  }
}

TEST(IpAddrTest, FromBytesAndOrdering) {
  const std::uint8_t four[4] = {192, 0, 2, 1};
  const std::uint8_t sixteen[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(IpAddr::FromBytes(four)->String(), "192.0.2.1");
  EXPECT_EQ(IpAddr::FromBytes(sixteen)->String(), "2001:db8::1");
  // The length alone tells the family, so five bytes and no bytes are both refused.
  EXPECT_FALSE(IpAddr::FromBytes(five).has_value());
  EXPECT_FALSE(IpAddr::FromBytes({}).has_value());

  std::vector<IpAddr> ips = {*IpAddr::Parse("2001:db8::1"), IpAddr::V4(10, 0, 0, 2),
                             IpAddr::V6Loopback(), IpAddr::V4(10, 0, 0, 1),
                             IpAddr::V6Unspecified()};
  std::sort(ips.begin(), ips.end());
  std::vector<std::string> texts;
  for (const IpAddr& ip : ips) texts.push_back(ip.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"::", "::1", "10.0.0.1", "10.0.0.2", "2001:db8::1"}));
}

TEST(IpAddrTest, SockaddrRoundTripKeepsTheForm) {
  struct Case {
    std::string_view text;
    // Applied before the conversion, because the socket family follows the form: the same mapped
    // text gives AF_INET6 as parsed and AF_INET once unmapped.
    bool unmap;
    int family;
  };
  const Case kCases[] = {
      {"192.0.2.1", false, AF_INET},
      {"::ffff:192.0.2.1", false, AF_INET6},
      {"::ffff:192.0.2.1", true, AF_INET},
      {"2001:db8::1", false, AF_INET6},
      {"::", false, AF_INET6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    IpAddr ip = *IpAddr::Parse(c.text);
    if (c.unmap) ip = ip.Unmap();
    sockaddr_storage ss;
    socklen_t len = ip.ToSockaddr(6346, &ss);
    // Has to hold before the casts below, which choose the structure by the expected family.
    ASSERT_EQ(ss.ss_family, c.family);
    if (c.family == AF_INET) {
      EXPECT_EQ(len, sizeof(sockaddr_in));
      EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port), 6346);
    } else {
      EXPECT_EQ(len, sizeof(sockaddr_in6));
      EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port), 6346);
    }
    auto back = IpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ip);
    // Equality ignores the form, so a round trip that turned mapped into plain would pass the line
    // above and fail here.
    EXPECT_EQ(back->IsV6Form(), ip.IsV6Form());
  }

  sockaddr_storage ss;
  socklen_t len = IpAddr::V6Loopback().ToSockaddr(1, &ss);
  // One byte short of a full sockaddr_in6 is refused.
  EXPECT_FALSE(IpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len - 1).has_value());
  // The length is whole again here, so the unknown family is the one reason left to refuse.
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(IpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).has_value());
  EXPECT_FALSE(IpAddr::FromSockaddr(nullptr, 0).has_value());
}

}  // namespace
}  // namespace marlix::net
