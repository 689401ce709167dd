/*
 * Pins down how user text becomes a network mode and what a mode then permits, with one table of
 * cases per operation. Normalize accepts loose spellings and yields a canonical text, which Mode
 * wraps; AllowsFamily and DialNetwork then answer from that text, the latter also weighing the
 * endpoint. The tests share no state, so a new rule is covered by adding a row to the matching
 * table.
 */
#include "netmode/mode.h"

#include <gtest/gtest.h>

namespace marlix::netmode {
namespace {

// Compared in full, so a change of wording in Normalize has to be repeated here.
constexpr std::string_view kModeError = "network mode must be ipv4, ipv6 or dual";

// Blank input means ipv4. Case and outer white space do not matter, but inner spacing does: "ipv4
// only" passes with one space and fails with two, and "ipv4+ipv6" passes while the reverse order
// fails.
TEST(NetworkModeTest, Normalize) {
  struct Case {
    std::string_view setting;
    std::string_view want;  // empty: fails
  };
  const Case kCases[] = {
      {"", kModeIPv4},
      {"   ", kModeIPv4},
      {"v4", kModeIPv4},
      {"ipv4", kModeIPv4},
      {"IPv4", kModeIPv4},
      {"ipv4 only", kModeIPv4},
      {"ipv4-only", kModeIPv4},
      {"\u00a0ipv4\u3000", kModeIPv4},  // Unicode white space is trimmed too
      {"v6", kModeIPv6},
      {"ipv6", kModeIPv6},
      {"ipv6 only", kModeIPv6},
      {"  IPv6-Only  ", kModeIPv6},
      {"\u0130PV6", kModeIPv6},  // capital I with dot lower-cases to i
      {"both", kModeDual},
      {"dual", kModeDual},
      {"Dual-Stack", kModeDual},
      {"ipv4+ipv6", kModeDual},
      {"ipv4 + ipv6", kModeDual},
      {"\tBOTH\n", kModeDual},
      {"ipv4/ipv6", ""},
      {"ipv4  only", ""},
      {"ipv6+ipv4", ""},
      {"4", ""},
      {"auto", ""},
      {"ipv4\u200b", ""},  // a zero-width space is not white space
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting);
    auto m = Normalize(c.setting);
    if (c.want.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
      // Normalize failed.
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message(), kModeError);
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_EQ(m->text(), c.want);
    }
  }
}

TEST(NetworkModeTest, FamilyOfEndpoint) {
  struct Case {
    std::string_view endpoint;
    std::string_view want;
  };
  const Case kCases[] = {
      {"192.0.2.1:6346", "ipv4"},
      {"[2001:db8::1]:6346", "ipv6"},
      {"[::ffff:192.0.2.1]:6346", "ipv4"},
      {"peer.example.org:6346", "dns"},
      {"2001:db8::1", "ipv6"},
      {"192.0.2.1", "ipv4"},
      {"[2001:db8::1]", "ipv6"},
      {"  203.0.113.5:6346  ", "ipv4"},
      {"[[2001:db8::1]]", "ipv6"},
      {"::ffff:10.0.0.1", "ipv4"},
      {"localhost", "dns"},
      {"", "dns"},
      {"[fe80::1%eth0]:6346", "dns"},
      {"01.2.3.4:6346", "dns"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FamilyOfEndpoint(c.endpoint), c.want) << c.endpoint;
}

// The family is trimmed and lower-cased but the mode is not: " DNS " passes under "ipv6", while
// "Dual" refuses ipv4. A dns family passes even with an empty mode.
TEST(NetworkModeTest, AllowsFamily) {
  struct Case {
    std::string_view mode;
    std::string_view family;
    bool want;
  };
  const Case kCases[] = {
      {"ipv4", "ipv4", true},  {"ipv4", "ipv6", false}, {"ipv4", "dns", true},
      {"ipv4", "", true},      {"ipv6", "ipv4", false}, {"ipv6", "ipv6", true},
      {"ipv6", "dns", true},   {"ipv6", " DNS ", true}, {"dual", "ipv4", true},
      {"dual", "IPv6", true},  {"dual", "dns", true},   {"dual", "ipx", false},
      {"dual", "ipv4 ", true}, {"", "ipv4", false},     {"", "ipv6", false},
      {"", "dns", true},       {"Dual", "ipv4", false}, {"both", "ipv6", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " / " + std::string(c.family));
    EXPECT_EQ(Mode(std::string(c.mode)).AllowsFamily(c.family), c.want);
  }
  // The mode tests compare the text exactly: only normalised modes allow anything.
  EXPECT_TRUE(Mode("dual").AllowsIPv4() && Mode("dual").AllowsIPv6());
  EXPECT_TRUE(Mode("ipv4").AllowsIPv4() && !Mode("ipv4").AllowsIPv6());
  EXPECT_TRUE(!Mode("ipv6").AllowsIPv4() && Mode("ipv6").AllowsIPv6());
  EXPECT_FALSE(Mode("IPv4").AllowsIPv4());
  // A Mode built without text allows neither family, although Normalize turns empty text into
  // ipv4.
  EXPECT_FALSE(Mode().AllowsIPv4() || Mode().AllowsIPv6());
}

TEST(NetworkModeTest, DialNetwork) {
  struct Case {
    std::string_view mode;
    std::string_view endpoint;
    std::string_view network;
    std::string_view want;
  };
  const Case kCases[] = {
      {"dual", "192.0.2.1:6346", "tcp", "tcp4"},
      {"dual", "[2001:db8::1]:6346", "tcp", "tcp6"},
      {"dual", "[::ffff:192.0.2.1]:6346", "tcp", "tcp4"},
      {"dual", "peer.example.org:6346", "tcp", "tcp"},
      {"dual", "192.0.2.1:6346", "udp", "udp4"},
      {"dual", "[2001:db8::1]:6346", " UDP ", "udp6"},
      {"dual", "peer.example.org:6346", "udp", "udp"},
      {"ipv6", "192.0.2.1:6346", "udp", "udp6"},
      {"ipv6", "peer.example.org:6346", "udp", "udp6"},
      {"ipv6", "192.0.2.1:6346", "tcp", "tcp6"},
      {"ipv4", "[2001:db8::1]:6346", "tcp", "tcp4"},
      {"ipv4", "peer.example.org:6346", "udp", "udp4"},
      {"ipv4", "192.0.2.1:6346", "udp4", "tcp4"},  // only "udp" itself picks the UDP base
      {"", "[2001:db8::1]:6346", "tcp", "tcp4"},
      {"something", "[2001:db8::1]:6346", "udp", "udp4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::string(c.endpoint) + " " +
                 std::string(c.network));
    EXPECT_EQ(Mode(std::string(c.mode)).DialNetwork(c.endpoint, c.network), c.want);
  }
}

}  // namespace
}  // namespace marlix::netmode
