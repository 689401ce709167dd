/*
 * Checks the path from kernel text to a chosen IPv6 address. Two fixed texts, an address list and
 * a route table that share interface names, go through the parsers, are joined by
 * adapterAddressesOf and end in selectStableLocalIPv6. The expected values are worked out from
 * those texts, so changing a row there can shift indexes, counts and metrics in several tests. The
 * last test reads the running machine instead and compares only counts.
 */
#include "peers/local_ipv6.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"

namespace marlix::peers {
namespace {

// A laptop with a wired link (private addresses only) and a wireless link with global
// addresses in every state the kernel reports, laid out as the kernel writes the file.
constexpr std::string_view kIfInet6 =
    "fe8000000000000000fc00fffe000001 04 40 20 80     eth0\n"
    "00000000000000000000000000000001 01 80 10 80       lo\n"
    "fd000000000000000000000000000002 04 40 00 82     eth0\n"
    "2a0b01a6000000000000000000000006 05 40 00 00    wlan0\n"   // SLAAC, stable
    "2a0b01a6000000001234567890abcdef 05 40 00 01    wlan0\n"   // temporary
    "2a0b01a6000000000000000000000002 05 40 00 c0    wlan0\n"   // tentative
    "2a0b01a6000000000000000000000003 05 40 00 a0    wlan0\n"   // deprecated
    "2a0b01a6000000000000000000000004 05 40 00 c8    wlan0\n"   // duplicate detection failed
    "2a0b01a6000000000000000000000005 05 40 00 44    wlan0\n"   // optimistic
    "2a0b01a600000000000000000000000a 05 40 00 80    wlan0\n"   // static
    "26064700470000000000000000001111 0c 40 00 80     tun0\n";  // a tunnel

// Default routes: the wireless one preferred over the wired one, the loopback's reject
// route ignored, the tunnel has none.
constexpr std::string_view kIPv6Route =
    "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000258 00000002 00000000 00000003    wlan0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000002 00000259 00000002 00000000 00000003    wlan0\n"
    "2a0b01a6000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000064 00000001 00000000 00000001     tun0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000001 00000001 00000000 00000002     tun0\n"  // down
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";

// Entries keep the order of the lines, which is why the checks below can pick rows of kIfInet6 by
// index.
TEST(ParseIfInet6, ReadsTheKernelLayout) {
  auto entries = parseIfInet6(kIfInet6);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 11u);

  const IfInet6Entry& lo = (*entries)[1];
  EXPECT_EQ(lo.ip.String(), "::1");
  EXPECT_EQ(lo.interface_index, 1u);
  // The prefix length is hexadecimal too: 80 in the text is 128.
  EXPECT_EQ(lo.prefix_length, 128u);
  EXPECT_EQ(lo.scope, 0x10u);
  EXPECT_EQ(lo.flags, static_cast<std::uint32_t>(IFA_F_PERMANENT));
  EXPECT_EQ(lo.interface_name, "lo");

  // Row 4 has flags 01 and nothing else, so the whole flag word equals IFA_F_TEMPORARY.
  const IfInet6Entry& temporary = (*entries)[4];
  EXPECT_EQ(temporary.ip.String(), "2a0b:1a6::1234:5678:90ab:cdef");
  EXPECT_EQ(temporary.flags, static_cast<std::uint32_t>(IFA_F_TEMPORARY));
  EXPECT_EQ((*entries)[10].interface_index, 12u) << "the index is hexadecimal";
  EXPECT_EQ((*entries)[10].ip.String(), "2606:4700:4700::1111");
}

TEST(ParseIfInet6, ToleratesBlankLinesAndNoFinalNewline) {
  // The last line ends in a tab instead of a newline. The tab counts as a separator, so it must
  // not end up in the interface name, and the end of the text closes the line.
  auto entries = parseIfInet6(
      "\n00000000000000000000000000000001 01 80 10 80 lo\n\n"
      "2a0b01a6000000000000000000000001 1f 40 00 80 veth-a\t");
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  // 1f in hexadecimal is 31.
  EXPECT_EQ((*entries)[1].interface_index, 31u);
  EXPECT_EQ((*entries)[1].interface_name, "veth-a");
  auto empty = parseIfInet6("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ParseIfInet6, RefusesMalformedLines) {
  constexpr std::string_view kGood = "00000000000000000000000000000001 01 80 10 80 lo\n";
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  // Each row trips a different check. The 31-digit address fails on length, while the one ending
  // in g has the right length but is not hexadecimal. An unsigned from_chars takes no minus sign,
  // stops at the z of 8z before the end of the field, and reports 100000000 as out of range
  // because it needs 33 bits.
  const Case cases[] = {
      {"00000000000000000000000000000001 01 80 10 lo", "line 2: want 6 fields, have 5"},
      {"00000000000000000000000000000001 01 80 10 80 lo extra", "line 2: want 6 fields, have 7"},
      {"0000000000000000000000000000001 01 80 10 80 lo",
       "line 2: invalid address \"0000000000000000000000000000001\""},
      {"0000000000000000000000000000000g 01 80 10 80 lo",
       "line 2: invalid address \"0000000000000000000000000000000g\""},
      {"00000000000000000000000000000001 -1 80 10 80 lo", "line 2: invalid interface index \"-1\""},
      {"00000000000000000000000000000001 01 8z 10 80 lo", "line 2: invalid prefix length \"8z\""},
      {"00000000000000000000000000000001 01 80 10 100000000 lo",
       "line 2: invalid flags \"100000000\""},
  };
  for (const Case& c : cases) {
    auto got = parseIfInet6(std::string(kGood) + std::string(c.line) + "\n");
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ParseIPv6DefaultRouteMetrics, LowestUsableDefaultRoutePerInterface) {
  auto metrics = parseIPv6DefaultRouteMetrics(kIPv6Route);
  ASSERT_TRUE(metrics) << metrics.error().message();
  // eth0's 0x100 route is a /64, so its default route at 0x400 counts. wlan0 has two default
  // routes, and 0x258 is lower than 0x259. tun0 is absent because its 0x64 route is a /64 and its
  // default route lacks RTF_UP; lo is absent because its route has RTF_REJECT set and RTF_UP
  // clear.
  const DefaultRouteMetrics want = {{"eth0", 0x400}, {"wlan0", 0x258}};
  EXPECT_EQ(*metrics, want);

  // The metric has eight characters, but parsing stops at the x, and a field must be consumed to
  // its end.
  auto bad = parseIPv6DefaultRouteMetrics(
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 0000040x 00000001 00000000 00000003 eth0\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "line 1: invalid metric \"0000040x\"");
  // The leading blank line is skipped but still counted, so the short line is number 2.
  auto short_line = parseIPv6DefaultRouteMetrics("\n00000000000000000000000000000000 00 eth0\n");
  ASSERT_FALSE(short_line);
  EXPECT_EQ(short_line.error().message(), "line 2: want 10 fields, have 3");
}

TEST(AdapterAddressesOf, SelectsTheStableAddressOfTheKernelLists) {
  auto entries = parseIfInet6(kIfInet6);
  ASSERT_TRUE(entries);
  auto metrics = parseIPv6DefaultRouteMetrics(kIPv6Route);
  ASSERT_TRUE(metrics);

  // Only the set of running interfaces changes from case to case; the entries and metrics stay the
  // same.
  struct Case {
    std::string_view name;
    std::unordered_set<std::string> running;
    std::string_view want;  // "" for none
  };
  const Case cases[] = {
      // On wlan0 only the SLAAC (::6) and static (::a) addresses are usable and stable;
      // the lower text wins between them. wlan0's default route beats eth0's and the tunnel,
      // which has no default route, sorts last.
      {"all up", {"lo", "eth0", "wlan0", "tun0"}, "2a0b:1a6::6"},
      {"wireless down: the tunnel", {"lo", "eth0", "tun0"}, "2606:4700:4700::1111"},
      {"only private links up", {"lo", "eth0"}, ""},
      {"nothing up", {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<AdapterAddress> addresses = adapterAddressesOf(*entries, *metrics, c.running);
    // Addresses on interfaces that are not running stay in the list with up false, so the size is
    // the same in each case, even with nothing running.
    ASSERT_EQ(addresses.size(), entries->size());
    std::optional<net::IpAddr> got = selectStableLocalIPv6(addresses);
    // With wlan0 down, the tunnel wins despite having the highest possible metric, since eth0 and
    // lo hold no public address. With the tunnel down as well, nothing is left to pick.
    EXPECT_EQ(got ? got->String() : "", c.want) << c.name;
  }

  // The flags each kernel state maps to.
  std::vector<AdapterAddress> addresses =
      adapterAddressesOf(*entries, *metrics, {"lo", "eth0", "wlan0", "tun0"});
  struct Flags {
    std::string_view ip;
    bool preferred, temporary;
    std::uint32_t metric;
  };
  // Flags are tested bit by bit. c0 is tentative plus permanent, so ::2 is not preferred, while 80
  // is permanent alone and leaves ::a preferred. The temporary address stays preferred because
  // that flag is reported separately. The metric belongs to the interface, so the wlan0 rows share
  // 0x258.
  const Flags flags[] = {
      {"2a0b:1a6::6", true, false, 0x258},
      {"2a0b:1a6::1234:5678:90ab:cdef", true, true, 0x258},
      {"2a0b:1a6::2", false, false, 0x258},
      {"2a0b:1a6::3", false, false, 0x258},
      {"2a0b:1a6::4", false, false, 0x258},
      {"2a0b:1a6::5", false, false, 0x258},
      {"2a0b:1a6::a", true, false, 0x258},
      {"fd00::2", true, false, 0x400},
      {"2606:4700:4700::1111", true, false, kNoDefaultRouteMetric},
  };
  for (const Flags& f : flags) {
    // Addresses are matched by their printed form, so the table must use the shortened spelling
    // that String() gives.
    auto it = std::find_if(addresses.begin(), addresses.end(),
                           [&](const AdapterAddress& a) { return a.ip.String() == f.ip; });
    // Must stop the test here, because the checks below dereference the iterator.
    ASSERT_NE(it, addresses.end()) << f.ip;
    EXPECT_EQ(it->preferred, f.preferred) << f.ip;
    EXPECT_EQ(it->temporary, f.temporary) << f.ip;
    EXPECT_EQ(it->metric, f.metric) << f.ip;
    // Holds for each row because the running set above names all four interfaces.
    EXPECT_TRUE(it->up) << f.ip;
  }
}

// The real lists of this machine: whatever they hold, they must read without error and
// hold every address the kernel lists.
TEST(ListLocalIPv6Addresses, ReadsThisMachinesInterfaces) {
  auto addresses = ListLocalIPv6Addresses();
  ASSERT_TRUE(addresses) << addresses.error().message();
  auto text = ReadFileText("/proc/thread-self/net/if_inet6", kMaxIfInet6Bytes);
  // A missing file is the one accepted read failure; the listing must then have succeeded with no
  // addresses.
  if (!text) {
    ASSERT_TRUE(text.error().Is(ErrorCode::kNotExist)) << text.error().message();
    EXPECT_TRUE(addresses->empty());
    return;
  }
  auto entries = parseIfInet6(*text);
  ASSERT_TRUE(entries) << entries.error().message();
  // The join makes one address per entry and drops none, whatever its state, so the counts must
  // match.
  EXPECT_EQ(addresses->size(), entries->size());
}

}  // namespace
}  // namespace marlix::peers
