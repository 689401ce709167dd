/*
 * Pins the canonical IP texts and the exact error messages of the quarantine's address functions.
 * The two functions that can fail share the Case table form and expectCase, which checks either
 * the value or the message. canonicalEndpoint has no error to report, so its table holds only
 * input and output.
 */
#include "quarantine/address.h"

#include <gtest/gtest.h>

#include <string_view>

namespace marlix::quarantine {
namespace {

// want_error empty: success with `want`.
struct Case {
  std::string_view in;
  std::string_view want;
  std::string_view want_error;
};

// A failed ASSERT returns from this helper only, so the caller's loop still goes on to the
// remaining rows. The value and the error are each read only after the check that shows which one
// is present.
void expectCase(const Result<std::string>& got, const Case& c) {
  if (c.want_error.empty()) {
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  } else {
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want_error) << c.in;
  }
}

TEST(AddressTest, NormalizeIP) {
  // Brackets are stripped however many there are, and of two equally long zero runs the first is
  // shortened, so 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. A zone on plain IPv4, an empty
  // zone and a leading zero as in 010 are refused.
  const Case kCases[] = {
      {"198.51.100.7", "198.51.100.7", ""},
      {"  198.51.100.7\t", "198.51.100.7", ""},
      {"[::ffff:198.51.100.7]", "198.51.100.7", ""},
      {"[[2001:DB8:0:0:0:0:0:1]]", "2001:db8::1", ""},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", ""},
      {"fe80::1%eth0", "fe80::1%eth0", ""},
      {"::ffff:10.0.0.1%eth0", "10.0.0.1", ""},  // a mapped address loses its zone
      // Special addresses are still addresses a neighbour can have.
      {"127.0.0.1", "127.0.0.1", ""},
      {"10.1.2.3", "10.1.2.3", ""},
      {"::1", "::1", ""},
      {"0.0.0.0", "", "IP is not a usable address"},
      {"::", "", "IP is not a usable address"},
      {"::ffff:0.0.0.0", "", "IP is not a usable address"},
      {"::%eth0", "", "IP is not a usable address"},
      {"", "", R"(invalid IP address "")"},
      {"example.org", "", R"(invalid IP address "example.org")"},
      {"1.2.3.4%eth0", "", R"(invalid IP address "1.2.3.4%eth0")"},
      {"fe80::1%", "", R"(invalid IP address "fe80::1%")"},
      {"010.1.1.1", "", R"(invalid IP address "010.1.1.1")"},
      {"198.51.100.7:6346", "", R"(invalid IP address "198.51.100.7:6346")"},
  };
  for (const Case& c : kCases) expectCase(normalizeIP(c.in), c);
}

TEST(AddressTest, IPFromEndpoint) {
  // The message tells which step refused the text: example.org:6346 splits and fails as an IP,
  // while example.org and 1:2:3 are no IP literals and fail in the split.
  const Case kCases[] = {
      {"198.51.100.7:6346", "198.51.100.7", ""},
      {" [::ffff:198.51.100.7]:6346 ", "198.51.100.7", ""},
      {"[2001:db8::1]:6346", "2001:db8::1", ""},
      {"198.51.100.7", "198.51.100.7", ""},  // a bare IP is taken as it is
      {"[2001:db8::1]", "2001:db8::1", ""},
      {"0.0.0.0", "", "IP is not a usable address"},
      {"0.0.0.0:6346", "", "IP is not a usable address"},
      {"   ", "", "endpoint is empty"},
      {"example.org:6346", "", R"(invalid IP address "example.org")"},
      {"example.org", "", "address example.org: missing port in address"},
      {"1:2:3", "", "address 1:2:3: too many colons in address"},
  };
  for (const Case& c : kCases) expectCase(ipFromEndpoint(c.in), c);
}

TEST(AddressTest, CanonicalEndpoint) {
  struct EndpointCase {
    std::string_view in, want;
  };
  // A bare IP and an unclosed bracket both fail to split, so they come back as given.
  const EndpointCase kCases[] = {
      {"198.51.100.7:6346", "198.51.100.7:6346"},
      {" [::ffff:198.51.100.7]:06346 ", "198.51.100.7:06346"},  // the port stays as written
      {"[2001:DB8::1]:6346", "[2001:db8::1]:6346"},
      {" example.org:6346 ", "example.org:6346"},  // not an IP: trimmed only
      {"198.51.100.7", "198.51.100.7"},
      {"[2001:db8::1", "[2001:db8::1"},
  };
  for (const EndpointCase& c : kCases) EXPECT_EQ(canonicalEndpoint(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace marlix::quarantine
