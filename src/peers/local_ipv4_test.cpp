/*
 * Runs one table of hand-made address lists through selectLocalPublicIPv4 and compares the text of
 * the pick, without reading the machine's own interfaces.
 */
#include "peers/local_ipv4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marlix::peers {
namespace {

// The parse result is dereferenced unchecked, so ip must be a valid address literal. The defaults
// describe an interface that is up and not loopback.
LocalIPv4Address at(std::string name, std::string_view ip, bool up = true, bool loopback = false) {
  return {std::move(name), *net::IpAddr::Parse(ip), up, loopback};
}

TEST(LocalIPv4Test, PicksAnAddressAPeerCouldDial) {
  struct Case {
    std::string_view name;
    std::vector<LocalIPv4Address> addresses;
    std::string want;  // "" when none qualifies
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"public", {at("eth0", "11.0.0.3")}, "11.0.0.3"},
      {"private, shared and loopback are not",
       {at("eth0", "192.168.1.4"), at("eth1", "10.1.2.3"), at("eth2", "100.64.0.9"),
        at("lo", "127.0.0.1", true, true)},
       ""},
      {"documentation and benchmark ranges are not",
       {at("eth0", "192.0.2.2"), at("eth1", "198.18.0.1")},
       ""},
      {"an interface that is down is not", {at("eth0", "11.0.0.3", false)}, ""},
      {"a public address on a loopback interface is not", {at("lo", "11.0.0.3", true, true)}, ""},
      {"the public one among private ones",
       {at("eth0", "192.168.1.4"), at("wan0", "11.0.0.7")},
       "11.0.0.7"},
      {"the lowest interface name, then the lowest address",
       {at("eth1", "11.0.0.9"), at("eth0", "11.0.0.8"), at("eth0", "11.0.0.5")},
       "11.0.0.5"},
      {"IPv6 is not looked at here", {at("eth0", "2a0b:1a6::1")}, ""},
  };
  for (const Case& c : cases) {
    auto got = selectLocalPublicIPv4(c.addresses);
    EXPECT_EQ(got ? got->String() : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace marlix::peers
