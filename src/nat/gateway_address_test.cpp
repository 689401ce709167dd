/*
 * Checks which gateway URLs are accepted and which local address is chosen toward a gateway. The
 * address rule is run over a shared address table, then safeUPnPLocation is run over URL tables
 * with the production rule and with the test rule that also admits 127.0.0.1. The last test opens
 * a real UDP socket, but only toward loopback, so it needs no LAN.
 */
#include "nat/gateway_address.h"

#include <gtest/gtest.h>

#include "nat/upnp_testing.h"
#include "net/address_table_test.h"

namespace marlix::nat {
namespace {

// Dereferences the parse result unchecked, so `text` must be a valid numeric address; bad input
// belongs in the URL column of the tables instead.
net::IpAddr ip(std::string_view text) { return *net::IpAddr::Parse(text); }

// Only a private or link-local unicast address can be the home gateway, in either form.
TEST(IsLocalGatewayAddress, OverTheAddressTable) {
  using namespace net::testdata;
  // The expected value comes from each row's traits, so rows added to the table are covered here
  // without further edits.
  for (const AddressRow& row : kAddressTable) {
    EXPECT_EQ(IsLocalGatewayAddress(ip(row.text)),
              (row.traits & (kPrivate | kLinkLocalUnicast)) != 0)
        << row.text;
  }
}

TEST(SafeUPnPLocation, ProductionRuleAcceptsOnlyTheLocalGatewayByNumber) {
  struct Case {
    std::string_view url;
    std::string_view device;
    bool want;
  };
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", true},
      {"http://192.168.1.1/", "192.168.1.1", true},
      {"HTTP://192.168.1.1:80/igd.xml", "192.168.1.1", true},  // scheme in any case
      {"http://10.0.0.138:49152/desc", "10.0.0.138", true},
      {"http://172.16.0.1/d", "172.16.0.1", true},
      {"http://172.31.255.254/d", "172.31.255.254", true},
      {"http://169.254.10.1/d", "169.254.10.1", true},  // link-local
      {"http://[fe80::1]:5000/d", "fe80::1", true},     // link-local IPv6
      {"http://[fd00::1]/d", "fd00::1", true},          // unique local
      {"http://user@192.168.1.1/d", "192.168.1.1", true},
      {"http://192.168.1.1/d", "::ffff:192.168.1.1", true},  // same address, mapped form
      // Refused.
      {"http://192.168.1.1:5000/d", "192.168.1.2", false},  // not the replier
      {"http://192.168.1.2:5000/d", "192.168.1.1", false},
      {"http://router.lan:5000/d", "192.168.1.1", false},  // host name
      {"http://localhost/d", "127.0.0.1", false},
      {"http://8.8.8.8/d", "8.8.8.8", false},  // public
      {"http://203.0.113.5/d", "203.0.113.5", false},
      {"http://172.32.0.1/d", "172.32.0.1", false},  // just outside 172.16/12
      {"http://100.64.0.1/d", "100.64.0.1", false},  // shared, not private
      {"http://127.0.0.1/d", "127.0.0.1", false},    // loopback
      {"https://192.168.1.1/d", "192.168.1.1", false},
      {"ftp://192.168.1.1/d", "192.168.1.1", false},
      {"http://3232235777/d", "192.168.1.1", false},  // number forms are not literals
      {"http://0300.0250.1.1/d", "192.168.1.1", false},
      {"http://0xc0a80101/d", "192.168.1.1", false},
      {"http://192.168.1.1./d", "192.168.1.1", false},
      {"http://192.168.1.1\\@8.8.8.8/d", "192.168.1.1", false},
      {"192.168.1.1:5000/d", "192.168.1.1", false},  // no scheme
      {"http:192.168.1.1/d", "192.168.1.1", false},
      {"", "192.168.1.1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(safeUPnPLocation(c.url, ip(c.device)), c.want) << c.url << " from " << c.device;
}

// Swapping the rule must relax only the address check: a host name, the https scheme or a mismatch
// with the device is refused as before.
TEST(SafeUPnPLocation, TestRuleAddsOnlyLoopbackOne) {
  using testing::LocalOrLoopbackGateway;
  struct Case {
    std::string_view url;
    std::string_view device;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/d", "127.0.0.1", true},
      {"http://192.168.1.1/d", "192.168.1.1", true},
      {"http://127.0.0.2:8080/d", "127.0.0.2", false},
      {"http://127.0.0.1:8080/d", "127.0.0.2", false},
      {"http://localhost:8080/d", "127.0.0.1", false},
      {"https://127.0.0.1:8080/d", "127.0.0.1", false},
      {"http://8.8.8.8/d", "8.8.8.8", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(safeUPnPLocation(c.url, ip(c.device), LocalOrLoopbackGateway), c.want) << c.url;
}

TEST(LocalIPForGateway, UsesTheRouteTowardTheGateway) {
  auto lan = localIPForGateway(net::IpAddr::V4Loopback());
  ASSERT_TRUE(lan) << lan.error().message();
  EXPECT_EQ(lan->String(), "127.0.0.1");
  EXPECT_FALSE(lan->IsV6Form());

  // An IPv6 gateway is turned away before a socket is opened, so the outcome doesn't depend on
  // whether the host has IPv6.
  auto v6 = localIPForGateway(ip("::1"));
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().message().starts_with("determine LAN address: dial udp4 [::1]:1900: "))
      << v6.error().message();
}

}  // namespace
}  // namespace marlix::nat
