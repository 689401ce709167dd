#include "protection/peer_identity.h"

#include <gtest/gtest.h>

#include <string_view>

namespace marlix::protection {
namespace {

TEST(DirectPeerIdentity, Table) {
  struct Case {
    std::string_view peer;
    bool ok;
    std::string_view ip;
    std::string_view endpoint;
  };
  const Case kCases[] = {
      // One address under every spelling the pool and the leaf server use.
      {"192.0.2.7:7000", true, "192.0.2.7", "192.0.2.7:7000"},
      {"[::ffff:192.0.2.7]:6346", true, "192.0.2.7", "192.0.2.7:6346"},
      {"leaf:192.0.2.7:6346", true, "192.0.2.7", "192.0.2.7:6346"},
      {"  leaf:192.0.2.7:6346  ", true, "192.0.2.7", "192.0.2.7:6346"},
      {"leaf:[::ffff:192.0.2.7]:6346", true, "192.0.2.7", "192.0.2.7:6346"},
      {"[2001:DB8::1]:6346", true, "2001:db8::1", "[2001:db8::1]:6346"},
      {"leaf:[2001:db8:0:0::7]:6346", true, "2001:db8::7", "[2001:db8::7]:6346"},
      // The port text is kept as written, even when empty.
      {"192.0.2.7:06346", true, "192.0.2.7", "192.0.2.7:06346"},
      {"192.0.2.7:", true, "192.0.2.7", "192.0.2.7:"},
      {"127.0.0.1:6346", true, "127.0.0.1", "127.0.0.1:6346"},
      // Refused: no port, a host name, unspecified addresses, zones, the label alone, a
      // label in another letter case, leftover text.
      {"192.0.2.7", false, "", ""},
      {"leaf:192.0.2.7", false, "", ""},
      {"host.example:6346", false, "", ""},
      {"leaf:host.example:6346", false, "", ""},
      {"0.0.0.0:6346", false, "", ""},
      {"[::]:6346", false, "", ""},
      {"[::ffff:0.0.0.0]:6346", false, "", ""},
      {"[fe80::1%eth0]:6346", false, "", ""},
      {"leaf:", false, "", ""},
      {"LEAF:192.0.2.7:6346", false, "", ""},
      {"", false, "", ""},
      {"192.0.2.7:6346:1", false, "", ""},
  };
  for (const Case& c : kCases) {
    auto id = directPeerIdentity(c.peer);
    ASSERT_EQ(id.has_value(), c.ok) << c.peer;
    if (!id) continue;
    EXPECT_EQ(id->ip, c.ip) << c.peer;
    EXPECT_EQ(id->endpoint, c.endpoint) << c.peer;
  }
}

}  // namespace
}  // namespace marlix::protection
