/*
 * Table tests for endpoint texts and numeric endpoints. Most tests walk a local array of cases,
 * each row holding an input and the exact text, number or error expected, so a change of wording
 * in an error message fails here too. Accepted host:port texts are also joined and split again,
 * and endpoints are sent through a sockaddr and back, to show that each pair of conversions
 * agrees. The last test ties equality and hashing together, since an endpoint has to behave as one
 * key whichever way its address was written.
 */
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace marlix::net {
namespace {

TEST(SplitHostPortTest, Cases) {
  struct Case {
    std::string_view in;
    std::string_view host;
    std::string_view port;
    std::string_view error;  // empty: success
  };
  // When a text breaks several rules, the row fixes which error is reported. "[foo]:[bar]:baz"
  // also has a stray bracket but is refused for its colons, while "[foo]:[bar]baz", with one colon
  // fewer, gets as far as the bracket check.
  const Case kCases[] = {
      {"localhost:http", "localhost", "http", ""},
      {"localhost:80", "localhost", "80", ""},
      {"example.org:6346", "example.org", "6346", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80", ""},
      {"[::ffff:1.2.3.4]:6346", "::ffff:1.2.3.4", "6346", ""},
      {":0", "", "0", ""},
      {"[]:0", "", "0", ""},
      {"127.0.0.1:", "127.0.0.1", "", ""},
      {":", "", "", ""},
      {"[::1]:", "::1", "", ""},
      {"", "", "", "missing port in address"},
      {"example.org", "", "", "address example.org: missing port in address"},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[foo", "", "", "address [foo: missing port in address"},
      {"[foo:bar]", "", "", "address [foo:bar]: missing port in address"},
      {"[foo:bar]baz", "", "", "address [foo:bar]baz: missing port in address"},
      {"[foo]bar:baz", "", "", "address [foo]bar:baz: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"2001:db8::1:6346", "", "", "address 2001:db8::1:6346: too many colons in address"},
      {"[foo]:[bar]:baz", "", "", "address [foo]:[bar]:baz: too many colons in address"},
      {"[foo:80", "", "", "address [foo:80: missing ']' in address"},
      {"[foo]:[bar]baz", "", "", "address [foo]:[bar]baz: unexpected '[' in address"},
      {"foo[bar]:baz", "", "", "address foo[bar]:baz: unexpected '[' in address"},
      {"foo]bar:baz", "", "", "address foo]bar:baz: unexpected ']' in address"},
      {"[foo]:bar]", "", "", "address [foo]:bar]: unexpected ']' in address"},
  };
  for (const Case& c : kCases) {
    // The traced input is added to each failure message, which is what tells the rows of one loop
    // apart.
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      // An ASSERT leaves the whole test, so the lines below never read the value of a failed
      // result; rows after the failing one are then not run.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      // Joining gives back text that splits the same way.
      auto again = SplitHostPort(JoinHostPort(r->host, r->port));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->host, c.host);
      EXPECT_EQ(again->port, c.port);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Only a colon in the host brings the brackets, so a scoped address gets them without being parsed
// as an IP literal. An empty host gives ":0", which SplitHostPort accepts again.
TEST(JoinHostPortTest, BracketsOnlyHostsWithColons) {
  EXPECT_EQ(JoinHostPort("example.org", "6346"), "example.org:6346");
  EXPECT_EQ(JoinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%lo0", "80"), "[fe80::1%lo0]:80");
  EXPECT_EQ(JoinHostPort("", "0"), ":0");
}

TEST(ParsePortTest, Cases) {
  struct Case {
    std::string_view in;
    int want;  // -1: error
  };
  // The rows sit on both sides of the upper bound, 65535 and 65536. The twenty-digit number is
  // beyond 64 bits, so a parser that let its sum wrap round could take it for a valid port. Signs
  // and blanks are refused on either side, while a leading zero is dropped.
  const Case kCases[] = {
      {"0", 0},
      {"6346", 6346},
      {"06346", 6346},
      {"65535", 65535},
      {"65536", -1},
      {"", -1},
      {"-1", -1},
      {"+1", -1},
      {"1a", -1},
      {" 1", -1},
      {"1 ", -1},
      {"http", -1},
      {"99999999999999999999", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParsePort(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(r.has_value());
      // The message quotes the whole input, so an empty port shows as a pair of quotes with
      // nothing between them.
      EXPECT_EQ(r.error().message(), "invalid port \"" + std::string(c.in) + "\"");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(FormatEndpointTest, Cases) {
  struct Case {
    std::string_view host;
    std::uint16_t port;
    std::string_view want;
  };
  // Each host must be an IP literal, because the loop dereferences the result of IpAddr::Parse
  // without a check. Names are tested after the loop, through FormatHostPort alone.
  const Case kCases[] = {
      {"1.2.3.4", 6346, "1.2.3.4:6346"},
      {"::ffff:1.2.3.4", 6346, "1.2.3.4:6346"},
      {"2001:DB8:0::1", 6346, "[2001:db8::1]:6346"},
      {"::", 0, "[::]:0"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(FormatEndpoint(*IpAddr::Parse(c.host), c.port), c.want);
    // The same expectation for both functions: a host given as text has to come out exactly as the
    // parsed address does.
    EXPECT_EQ(FormatHostPort(c.host, c.port), c.want);
  }
  EXPECT_EQ(FormatHostPort("Example.ORG", 6346), "example.org:6346");
  // The hex escape ends before the H because H is no hex digit; a name going on with a letter from
  // a to f would need the literal split there.
  EXPECT_EQ(FormatHostPort("\xC3\x84Host", 1), "\xC3\x84host:1");  // only ASCII letters change
}

// The widest addresses of both families with the highest port.
TEST(FormatEndpointTest, WidestAddressesAndPort) {
  // These are the longest texts the two forms can take, 21 characters here and 47 for the
  // bracketed one below, so a buffer that is too short would show.
  EXPECT_EQ(FormatEndpoint(IpAddr::V4(255, 255, 255, 255), 65535), "255.255.255.255:65535");
  EXPECT_EQ(FormatEndpoint(*IpAddr::Parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"), 65535),
            "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe]:65535");
}

TEST(FamilyOfHostTest, Cases) {
  struct Case {
    std::string_view host;
    std::string_view want;
  };
  const Case kCases[] = {
      {"1.2.3.4", kFamilyIPv4},
      {"::ffff:1.2.3.4", kFamilyIPv4},
      {"2001:db8::1", kFamilyIPv6},
      {"::1", kFamilyIPv6},
      {"::1.2.3.4", kFamilyIPv6},
      {"example.org", kFamilyDNS},
      {"", kFamilyDNS},
      {"[::1]", kFamilyDNS},
      {"01.2.3.4", kFamilyDNS},
      {"fe80::1%eth0", kFamilyDNS},
  };
  for (const Case& c : kCases) EXPECT_EQ(FamilyOfHost(c.host), c.want) << c.host;
}

TEST(EndpointTest, Parse) {
  struct Case {
    std::string_view in;
    std::string_view want;   // String() of the result, when it parses
    std::string_view error;  // else the error text
  };
  const Case kCases[] = {
      {"1.2.3.4:6346", "1.2.3.4:6346", ""},
      {"[2001:db8::1]:6346", "[2001:db8::1]:6346", ""},
      {"[2001:DB8:0:0::1]:06346", "[2001:db8::1]:6346", ""},
      {"[::ffff:1.2.3.4]:80", "1.2.3.4:80", ""},
      {"0.0.0.0:0", "0.0.0.0:0", ""},
      {"1.2.3.4", "", "address 1.2.3.4: missing port in address"},
      {"2001:db8::1:80", "", "address 2001:db8::1:80: too many colons in address"},
      {"example.org:80", "", "invalid IP address \"example.org\""},
      {"[fe80::1%eth0]:80", "", "invalid IP address \"fe80::1%eth0\""},
      {"[1.2.3.4]:80", "",
       "address [1.2.3.4]:80: square brackets can only be used with IPv6 addresses"},
      {"1.2.3.4:65536", "", "invalid port \"65536\""},
      {"1.2.3.4:", "", "invalid port \"\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = Endpoint::Parse(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Comparing the text of the result shows the canonical form as well: the leading zero of
      // 06346, upper-case digits and the mapped prefix are all gone.
      EXPECT_EQ(r->String(), c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(EndpointTest, IdentityAndSockaddr) {
  Endpoint plain = *Endpoint::Parse("1.2.3.4:80");
  Endpoint mapped = *Endpoint::Parse("[::ffff:1.2.3.4]:80");
  EXPECT_EQ(plain, mapped);
  EXPECT_NE(plain, *Endpoint::Parse("1.2.3.4:81"));
  // Three endpoints go in and two remain. That needs equal hashes for the plain and the mapped
  // form as well as equality, or the set could keep both.
  std::unordered_set<Endpoint> set{plain, mapped, *Endpoint::Parse("1.2.3.4:81")};
  EXPECT_EQ(set.size(), 2u);

  for (const char* text : {"192.0.2.1:6346", "[2001:db8::7]:65535", "[::ffff:10.0.0.1]:1"}) {
    Endpoint ep = *Endpoint::Parse(text);
    sockaddr_storage ss;
    // The length returned tells FromSockaddr how much of the storage was filled, so the two calls
    // have to be used together.
    socklen_t len = ep.ToSockaddr(&ss);
    auto back = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, ep) << text;
    // Equality treats the mapped and the plain form as one, so it would not notice if the form
    // were lost on the way; the form is compared separately.
    EXPECT_EQ(back->ip.IsV6Form(), ep.ip.IsV6Form()) << text;
  }
}

}  // namespace
}  // namespace marlix::net
