/*
 * Checks the choice of the node's own public endpoint from three sides: which addresses may be
 * advertised, how a peer's report is read and counted, and which local IPv6 address wins. The
 * first test derives its expected verdicts from the trait bits of the shared address table through
 * `advertisable`, so it states the rule a second time, independently of the functions under test.
 * The others use literal cases, because they cover text forms, voters and tie-breaks. The tests
 * share only constant data and the `ip` helper, so they can run in any order.
 */
#include "peers/public_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/address_table_test.h"

namespace marlix::peers {
namespace {

using net::testdata::AddressRow;
using net::testdata::kAddressTable;

// A text that does not parse records a failure and yields a default address, so the test goes on.
// EXPECT is needed here: gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one.
net::IpAddr ip(std::string_view text) {
  auto parsed = net::IpAddr::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(net::IpAddr());
}

// The rule for the node's own endpoint stated on the shared table's traits: both families
// refuse loopback, private, unspecified, multicast and link-local unicast; IPv4 also the
// shared 100.64.0.0/10 space (but not its documentation and benchmark ranges, nor the
// broadcast address), IPv6 also 2001:db8::/32.
bool advertisable(const AddressRow& row) {
  using namespace net::testdata;
  unsigned refused = kLoopback | kPrivate | kUnspecified | kMulticast | kLinkLocalUnicast;
  // The family picks the one extra bit: an IPv4 row marked only kDocumentation stays advertisable,
  // while the same mark refuses an IPv6 row.
  refused |= (row.traits & kIs4) ? kCGNAT : kDocumentation;
  return (row.traits & refused) == 0;
}

// Each row goes through both family functions and the report parser. An advertisable row must be
// accepted by exactly one of the two functions, and a refused row by neither.
TEST(PublicIP, FollowsTheOwnEndpointRuleOverTheAddressTable) {
  for (const AddressRow& row : kAddressTable) {
    const net::IpAddr addr = ip(row.text);
    const bool is4 = (row.traits & net::testdata::kIs4) != 0;
    const bool want = advertisable(row);

    std::optional<net::IpAddr> v4 = publicIPv4(addr);
    EXPECT_EQ(v4.has_value(), is4 && want) << row.text;
    if (v4) {
      EXPECT_EQ(v4->Bytes().size(), 4u) << row.text << ": the 4-byte form";
      EXPECT_EQ(v4->String(), row.canonical);
    }
    std::optional<net::IpAddr> v6 = publicIPv6(addr);
    EXPECT_EQ(v6.has_value(), !is4 && want) << row.text;
    if (v6) {
      EXPECT_EQ(v6->String(), row.canonical);
    }

    // A peer reporting the address gets the same answer, in canonical text and family.
    std::optional<RemotePublicIP> reported = parseRemotePublicIP(row.text);
    // A mismatch here ends the test, leaving later rows unchecked; the EXPECT lines let the loop
    // continue.
    ASSERT_EQ(reported.has_value(), want) << row.text;
    if (reported) {
      EXPECT_EQ(reported->ip, row.canonical);
      EXPECT_EQ(reported->family, is4 ? "ipv4" : "ipv6") << row.text;
    }
  }
}

TEST(ParseRemotePublicIP, ReadsThePeersForms) {
  struct Case {
    std::string_view reported;
    std::string_view want_ip;  // "" for ignored
    std::string_view want_family;
  };
  const Case cases[] = {
      {"11.0.0.1", "11.0.0.1", "ipv4"},
      {"11.0.0.1:6346", "11.0.0.1", "ipv4"},
      {"  11.0.0.1:6346\t", "11.0.0.1", "ipv4"},
      {"[11.0.0.1]:6346", "11.0.0.1", "ipv4"},
      {"::ffff:11.0.0.1", "11.0.0.1", "ipv4"},
      {"[::ffff:11.0.0.1]:6346", "11.0.0.1", "ipv4"},
      {"192.0.2.1", "192.0.2.1", "ipv4"},  // documentation range: still the node's own
      {"2a0b:1a6::1", "2a0b:1a6::1", "ipv6"},
      {"[2A0B:1A6:0::1]", "2a0b:1a6::1", "ipv6"},
      {"[2a0b:1a6::1]:6346", "2a0b:1a6::1", "ipv6"},
      {" [2a0b:1a6::1] ", "2a0b:1a6::1", "ipv6"},
      {"192.168.1.10", "", ""},
      {"10.1.2.3:6346", "", ""},
      {"100.64.0.1", "", ""},
      {"169.254.1.1", "", ""},
      {"127.0.0.1:6346", "", ""},
      {"fe80::1", "", ""},
      {"fe80::1%eth0", "", ""},
      {"[fd00::2]:6346", "", ""},
      {"2001:db8::1", "", ""},
      {"[2001:db8::1]:6346", "", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"example.com", "", ""},
      {"example.com:6346", "", ""},
      {"11.0.0", "", ""},
      {"011.0.0.1", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<RemotePublicIP> got = parseRemotePublicIP(c.reported);
    if (c.want_ip.empty()) {
      EXPECT_FALSE(got) << "'" << c.reported << "' gave " << (got ? got->ip : "");
      continue;
    }
    // The checks below dereference `got`, so an empty result has to stop the test here.
    ASSERT_TRUE(got) << "'" << c.reported << "'";
    EXPECT_EQ(got->ip, c.want_ip) << c.reported;
    EXPECT_EQ(got->family, c.want_family) << c.reported;
  }
}

TEST(AddPublicIPVote, CountsDistinctVotersPerAddress) {
  PublicIPVotes votes;
  EXPECT_EQ(addPublicIPVote(votes, "11.0.0.1", "11.0.0.2:6346"), 1u);
  EXPECT_EQ(addPublicIPVote(votes, "11.0.0.1", "11.0.0.2:6346"), 1u) << "one voter counts once";
  // The voter is the table address with its port: another port is another voter.
  EXPECT_EQ(addPublicIPVote(votes, "11.0.0.1", "11.0.0.2:6347"), 2u);
  // A voter may report another address; its earlier vote stays.
  EXPECT_EQ(addPublicIPVote(votes, "11.0.0.9", "11.0.0.2:6346"), 1u);
  EXPECT_EQ(addPublicIPVote(votes, "11.0.0.1", "11.0.0.3:6346"), 3u);
  EXPECT_EQ(votes.size(), 2u);
}

TEST(SelectStableLocalIPv6, TakesThePreferredPermanentPublicAddressOfTheBestInterface) {
  // Builds an address that passes the flag checks, so a case changes through `with` only the flag
  // it is about.
  auto addr = [&](std::uint32_t metric, std::uint32_t index, std::string_view text) {
    AdapterAddress a;
    a.up = true;
    a.preferred = true;
    a.metric = metric;
    a.interface_index = index;
    a.ip = ip(text);
    return a;
  };
  auto with = [](AdapterAddress a, auto change) {
    change(a);
    return a;
  };

  struct Case {
    std::string_view name;
    std::vector<AdapterAddress> addresses;
    std::string_view want;  // "" for none
  };
  // The last tie-break compares text, not numeric value: "2a0b:1a6::10" beats "2a0b:1a6::a"
  // because '1' sorts before 'a', although 0x10 is the larger number. In the cases about skipping,
  // the unusable entries have the lowest metric, so they would win if the filter let them through.
  const std::vector<Case> cases = {
      {"empty list", {}, ""},
      {"lower metric wins",
       {addr(25, 2, "2a0b:1a6::1"), addr(10, 3, "2a0b:1a6::2")},
       "2a0b:1a6::2"},
      {"equal metric: lower interface index",
       {addr(10, 7, "2a0b:1a6::1"), addr(10, 3, "2a0b:1a6::9")},
       "2a0b:1a6::9"},
      {"equal metric and index: lower address text",
       {addr(10, 3, "2a0b:1a6::b"), addr(10, 3, "2a0b:1a6::10"), addr(10, 3, "2a0b:1a6::a")},
       "2a0b:1a6::10"},
      {"temporary address never, even with the lowest metric",
       {with(addr(1, 1, "2a0b:1a6::dead"), [](auto& a) { a.temporary = true; }),
        addr(50, 2, "2a0b:1a6::1")},
       "2a0b:1a6::1"},
      {"not preferred (tentative, deprecated, failed) skipped",
       {with(addr(1, 1, "2a0b:1a6::5"), [](auto& a) { a.preferred = false; }),
        addr(50, 2, "2a0b:1a6::1")},
       "2a0b:1a6::1"},
      {"interface down skipped",
       {with(addr(1, 1, "2a0b:1a6::5"), [](auto& a) { a.up = false; }), addr(50, 2, "2a0b:1a6::1")},
       "2a0b:1a6::1"},
      {"non-public addresses skipped",
       {addr(1, 1, "fe80::1"), addr(1, 1, "fd00::2"), addr(1, 1, "::1"), addr(1, 1, "2001:db8::1"),
        addr(1, 1, "::ffff:8.8.8.8"), addr(1, 1, "8.8.8.8"), addr(9, 4, "2606:4700:4700::1111")},
       "2606:4700:4700::1111"},
      {"only unusable addresses",
       {addr(1, 1, "fe80::1"),
        with(addr(1, 1, "2a0b:1a6::7"), [](auto& a) { a.temporary = true; })},
       ""},
  };
  for (const Case& c : cases) {
    std::optional<net::IpAddr> got = selectStableLocalIPv6(c.addresses);
    // No result is compared as an empty string, so one check covers both outcomes.
    EXPECT_EQ(got ? got->String() : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace marlix::peers
