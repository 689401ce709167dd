#include "net/address.h"

#include <gtest/gtest.h>

#include "net/address_table_test.h"

namespace marlix::net {
namespace {

using testdata::AddressRow;
using testdata::kAddressTable;

TEST(ClassifyAddressTest, GivesEachRowItsFlags) {
  for (const AddressRow& row : kAddressTable) {
    SCOPED_TRACE(row.text);
    auto ip = IpAddr::Parse(row.text);
    ASSERT_TRUE(ip.has_value());
    const AddressFlags flags = ClassifyAddress(*ip);
    EXPECT_EQ(flags, row.traits & ~testdata::kGlobalUnicast);
    // Both forms of an IPv4 host carry the same flags.
    EXPECT_EQ(ClassifyAddress(ip->Unmap()), flags);
    // The flags that are not global unicast are exactly what IsGlobalUnicast refuses.
    EXPECT_EQ((flags & kAddrNotGlobalUnicast) == 0, (row.traits & testdata::kGlobalUnicast) != 0);
  }
}

TEST(ParseZonedIPTest, ZonesBelongToIPv6Only) {
  struct Case {
    std::string_view text;
    std::string_view want;  // ZonedIP::String(); empty: refused
    std::string_view zone;
  };
  const Case kCases[] = {
      {"1.2.3.4", "1.2.3.4", ""},
      {"fe80::1%eth0", "fe80::1%eth0", "eth0"},
      {"FE80::1%Eth0", "fe80::1%Eth0", "Eth0"},  // the zone is a name: its case is kept
      {"fe80::1%1", "fe80::1%1", "1"},
      {"2001:db8::1", "2001:db8::1", ""},
      // A mapped address names an IPv4 host: 4-byte form, no zone.
      {"::ffff:1.2.3.4", "1.2.3.4", ""},
      {"::ffff:1.2.3.4%eth0", "1.2.3.4", ""},
      {"fe80::1%", "", ""},
      {"1.2.3.4%eth0", "", ""},
      {"%eth0", "", ""},
      {"", "", ""},
      {"[fe80::1]", "", ""},
      {" 1.2.3.4", "", ""},
      {"example.com", "", ""},
      {"fe80::1%eth0%1", "fe80::1%eth0%1", "eth0%1"},  // the zone is all after the first "%"
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::optional<ZonedIP> got = ParseZonedIP(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->String(), c.want);
    EXPECT_EQ(got->zone, c.zone);
    EXPECT_FALSE(got->ip.Is4() && got->ip.IsV6Form());
  }
}

TEST(IPOfAddressTest, HostPartTrimmedAndUnbracketed) {
  struct Case {
    std::string_view address;
    std::string_view want;  // empty: nothing
  };
  const Case kCases[] = {
      {"1.2.3.4:6346", "1.2.3.4"},
      {"[2001:DB8::1]:6346", "2001:db8::1"},
      {"[::ffff:1.2.3.4]:6346", "1.2.3.4"},
      {"2001:db8::1", "2001:db8::1"},  // no port: the whole text
      {" [2001:db8::1] ", "2001:db8::1"},
      {" [2001:db8::1]:6346 ", "2001:db8::1"},
      {"[[1.2.3.4]]", "1.2.3.4"},
      {"1.2.3.4", "1.2.3.4"},
      {"example.com:6346", ""},
      {"[fe80::1%eth0]:6346", ""},  // zones are not read here
      {"", ""},
      {"[]:6346", ""},
  };
  for (const Case& c : kCases) {
    std::optional<IpAddr> got = IPOfAddress(c.address);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.address;
    } else {
      ASSERT_TRUE(got.has_value()) << c.address;
      EXPECT_EQ(got->String(), c.want) << c.address;
    }
  }
  EXPECT_EQ(TrimHost(" [[::1]] "), "::1");
  EXPECT_EQ(StripBrackets(" [::1] "), " [::1] ");
  EXPECT_EQ(StripBrackets("]::1["), "::1");
}

}  // namespace
}  // namespace marlix::net
