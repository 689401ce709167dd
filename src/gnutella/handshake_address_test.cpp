#include "gnutella/handshake_address.h"

#include <gtest/gtest.h>

#include <string>

#include "gnutella/handshake_testing.h"
#include "net/address_table_test.h"

namespace marlix::gnutella {
namespace {

using net::testdata::AddressRow;
using net::testdata::kAddressTable;

// The rule for an address this node announces, stated on the shared table's traits: IPv4
// refuses loopback, private, unspecified, multicast, link-local unicast and the shared
// 100.64.0.0/10 space but keeps the documentation and benchmark ranges; IPv6 refuses the same
// kinds and 2001:db8::/32.
bool announceable(const AddressRow& row) {
  using namespace net::testdata;
  unsigned refused = kLoopback | kPrivate | kUnspecified | kMulticast | kLinkLocalUnicast;
  refused |= (row.traits & kIs4) ? kCGNAT : kDocumentation;
  return (row.traits & refused) == 0;
}

TEST(ValidPublicIPString, FollowsTheAnnounceRuleOverTheAddressTable) {
  for (const AddressRow& row : kAddressTable) {
    const std::string want = announceable(row) ? std::string(row.canonical) : "";
    EXPECT_EQ(validPublicIPString(row.text), want) << row.text;
    // The same address as a peer may write it: in brackets, with blanks around.
    EXPECT_EQ(validPublicIPString(" [" + std::string(row.text) + "] "), want) << row.text;
  }
}

TEST(ValidPublicIPString, RefusesWhatIsNoAddress) {
  for (std::string_view text : {"", " ", "[]", "example.com", "1.2.3.4:6346", "1.2.3", "01.2.3.4",
                                "fe80::1%eth0", "[2a0b:1a6::1]:6346"}) {
    EXPECT_EQ(validPublicIPString(text), "") << text;
  }
}

TEST(IsCGNATIPv4, OnlyTheSharedAddressSpace) {
  for (const AddressRow& row : kAddressTable) {
    auto ip = net::IpAddr::Parse(row.text);
    ASSERT_TRUE(ip) << row.text;
    EXPECT_EQ(isCGNATIPv4(*ip), (row.traits & net::testdata::kCGNAT) != 0) << row.text;
  }
}

TEST(RemoteIP, HostPartOfTheAddressAsCanonicalIP) {
  struct Case {
    std::string_view address, want;
  };
  const Case cases[] = {
      {"1.2.3.4:6346", "1.2.3.4"},
      {"[::ffff:1.2.3.4]:6346", "1.2.3.4"},
      {"[2001:DB8::1]:6346", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},  // no port: the whole text
      {" 5.6.7.8 ", "5.6.7.8"},
      {"[fe80::1]", "fe80::1"},
      {"pipe", ""},
      {"example.com:80", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(remoteIPFromAddress(c.address), c.want) << c.address;

  testutil::FakeConn conn;
  conn.remote = *net::Endpoint::Parse("[::ffff:11.0.0.9]:1234");
  EXPECT_EQ(remoteIP(conn), "11.0.0.9");
  conn.remote = *net::Endpoint::Parse("[2a0b:1a6::2]:1234");
  EXPECT_EQ(remoteIP(conn), "2a0b:1a6::2");
}

TEST(AnnouncedEndpoint, AcceptedAddressAndPositivePort) {
  struct Case {
    std::string_view ip;
    int port;
    std::string_view want;
  };
  const Case cases[] = {
      {"192.0.2.1", 6346, "192.0.2.1:6346"},  // documentation range: not refused here
      {"100.64.1.1", 6346, ""},
      {"192.0.2.1", 0, ""},
      {"192.0.2.1", -1, ""},
      {"", 6346, ""},
      {"::ffff:11.0.0.1", 6346, "11.0.0.1:6346"},
      {"2A0B:1A6::1", 55555, "[2a0b:1a6::1]:55555"},
      {"[2a0b:1a6::1]", 6346, "[2a0b:1a6::1]:6346"},
      {"2001:db8::1", 6346, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(announcedEndpoint(c.ip, c.port), c.want) << c.ip << " " << c.port;
  }
}

}  // namespace
}  // namespace marlix::gnutella
