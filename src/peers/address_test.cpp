/*
 * Checks endpoint normalisation, the learned-address rule and the family lookup. Two tests sweep a
 * shared address table and compute the expected verdict from the traits of each row, so the rule
 * is stated here a second time, apart from the flags the code uses. The others run hand-written
 * rows for spellings, refusal texts and host kinds. Messages are compared whole, so rewording an
 * error in the code means changing the rows here as well.
 */
#include "peers/address.h"

#include <gtest/gtest.h>

#include <string>

#include "net/address_table_test.h"

namespace marlix::peers {
namespace {

using net::testdata::AddressRow;
using net::testdata::kAddressTable;

// The learned rule stated on the shared table's traits: only global unicast addresses
// outside the private, shared, documentation and benchmark ranges, and outside 0.0.0.0/8
// and 240.0.0.0/4, which no host can be dialled at.
bool learnable(const AddressRow& row) {
  using namespace net::testdata;
  if ((row.traits & kGlobalUnicast) == 0) return false;
  // These six traits mirror the flags or-ed into kNotLearnable beside the not-global-unicast one.
  // A range added on one side only shows up as a mismatch on a table row that lies in that range
  // and is otherwise public.
  return (row.traits &
          (kPrivate | kCGNAT | kDocumentation | kBenchmark | kThisNetwork | kReserved)) == 0;
}

TEST(IsPublicAddress, FollowsTheLearnedRuleOverTheAddressTable) {
  for (const AddressRow& row : kAddressTable) {
    auto ip = net::IpAddr::Parse(row.text);
    // Must be an ASSERT, since the next line dereferences the parsed address.
    ASSERT_TRUE(ip) << row.text;
    EXPECT_EQ(isPublicAddress(*ip), learnable(row)) << row.text;
  }
}

TEST(NormalizeAddress, LearnedRuleOverTheAddressTable) {
  for (const AddressRow& row : kAddressTable) {
    // The brackets keep the colons of an IPv6 host apart from the port; around an IPv4 host they
    // are accepted too and dropped from the result.
    const std::string endpoint = "[" + std::string(row.text) + "]:6346";
    const std::string bare = std::string(row.canonical);
    const std::string want =
        bare.find(':') == std::string::npos ? bare + ":6346" : "[" + bare + "]:6346";
    // Without the learned rule every numeric address is kept, in canonical text.
    auto plain = normalizeAddress(endpoint, false);
    ASSERT_TRUE(plain) << row.text << ": " << plain.error().message();
    EXPECT_EQ(*plain, want) << row.text;

    auto learned = normalizeAddress(endpoint, true);
    // The learned rule only accepts or refuses; an accepted address has the same text as without
    // it.
    if (learnable(row)) {
      ASSERT_TRUE(learned) << row.text << ": " << learned.error().message();
      EXPECT_EQ(*learned, want) << row.text;
    } else {
      ASSERT_FALSE(learned) << row.text;
      // The exact message shows that the refusal came from the public-address check and not from
      // the earlier port or numeric-host checks.
      EXPECT_EQ(learned.error().message(), "learned address is not public") << row.text;
    }
  }
}

TEST(NormalizeAddress, CanonicalForms) {
  struct Case {
    std::string_view in;
    bool learned;
    std::string_view want;
  };
  const Case cases[] = {
      {"8.8.8.8:6346", true, "8.8.8.8:6346"},
      {"  8.8.8.8:6346\t", true, "8.8.8.8:6346"},
      {"8.8.8.8:06346", true, "8.8.8.8:6346"},
      {"8.8.8.8:+6346", true, "8.8.8.8:6346"},
      {"8.8.8.8:1", true, "8.8.8.8:1"},
      {"8.8.8.8:65535", true, "8.8.8.8:65535"},
      {"[::ffff:1.2.3.4]:6346", true, "1.2.3.4:6346"},
      {"[::ffff:1.2.3.4%eth0]:6346", true, "1.2.3.4:6346"},  // a mapped host drops the zone
      {"[1.2.3.4]:6346", true, "1.2.3.4:6346"},
      {"[ 2606:4700:4700:0:0:0:0:1111 ]:6346", true, "[2606:4700:4700::1111]:6346"},
      {"[2A0B:1A6::1]:80", true, "[2a0b:1a6::1]:80"},
      {"[2a0b:1a6::1%Eth0]:80", true, "[2a0b:1a6::1%Eth0]:80"},  // zone kept as written
      {"[fe80::1%eth0]:6346", false, "[fe80::1%eth0]:6346"},
      {"EXAMPLE.org:6346", false, "example.org:6346"},
      {"  Host.Example.ORG:80  ", false, "host.example.org:80"},
      {"10.0.0.1:6346", false, "10.0.0.1:6346"},
      {"[::1]:6346", false, "[::1]:6346"},
      // Not numeric: a leading zero in a part, a zone on IPv4, an empty zone.
      {"01.2.3.4:6346", false, "01.2.3.4:6346"},
      {"1.2.3.4%eth0:6346", false, "1.2.3.4%eth0:6346"},
  };
  for (const Case& c : cases) {
    auto got = normalizeAddress(c.in, c.learned);
    // The streamed error is evaluated only when the assertion fails, so error() is not called on a
    // success.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(NormalizeAddress, RefusalsNameTheFault) {
  struct Case {
    std::string_view in;
    bool learned;
    std::string_view want;
  };
  // The port rows fail at different points: 65536 and -1 parse and then miss the range, "+" and
  // the empty port have no digits, and the row of twenty nines stops at its sixth digit, where
  // 999999 exceeds 655350.
  const Case cases[] = {
      {"1.2.3.4", false, "address 1.2.3.4: missing port in address"},
      {"", false, "missing port in address"},
      {"   ", false, "missing port in address"},
      {"1:2:3:6346", false, "address 1:2:3:6346: too many colons in address"},
      {"[::1:6346", false, "address [::1:6346: missing ']' in address"},
      {"a[b:6346", false, "address a[b:6346: unexpected '[' in address"},
      {"ab]:6346", false, "address ab]:6346: unexpected ']' in address"},
      {"8.8.8.8:0", false, "port must be between 1 and 65535"},
      {"8.8.8.8:65536", false, "port must be between 1 and 65535"},
      {"8.8.8.8:-1", false, "port must be between 1 and 65535"},
      {"8.8.8.8:", false, "port must be between 1 and 65535"},
      {"8.8.8.8:+", false, "port must be between 1 and 65535"},
      {"8.8.8.8:http", false, "port must be between 1 and 65535"},
      {"8.8.8.8: 80", false, "port must be between 1 and 65535"},
      {"8.8.8.8:99999999999999999999", false, "port must be between 1 and 65535"},
      {":6346", false, "host is empty"},
      {"[]:6346", false, "host is empty"},
      {"[ ]:6346", false, "host is empty"},
      // The port is judged before the host.
      {":0", false, "port must be between 1 and 65535"},
      {"example.org:6346", true, "learned host is not a numeric IP address"},
      {"01.2.3.4:6346", true, "learned host is not a numeric IP address"},
      {"[fe80::1%]:6346", true, "learned host is not a numeric IP address"},
      {"10.0.0.1:6346", true, "learned address is not public"},
      {"[fe80::1%eth0]:6346", true, "learned address is not public"},
      {"[::ffff:192.168.1.1]:6346", true, "learned address is not public"},
  };
  for (const Case& c : cases) {
    auto got = normalizeAddress(c.in, c.learned);
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(AddressFamily, ByHostKind) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"1.2.3.4:6346", "ipv4"},
      {"[::ffff:1.2.3.4]:6346", "ipv4"},
      {"[2001:db8::1]:6346", "ipv6"},
      {"[fe80::1%eth0]:6346", "ipv6"},
      {"example.org:6346", "dns"},
      {"01.2.3.4:6346", "dns"},
      {" 1.2.3.4:0 ", "ipv4"},  // the port is not judged
      {":6346", ""},
      {"[ ]:6346", ""},
      {"1.2.3.4", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(addressFamily(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace marlix::peers
