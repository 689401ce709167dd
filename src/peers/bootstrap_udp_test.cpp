#include "peers/bootstrap_udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "peers/bootstrap_udp_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(UDPHostCachePing, BytesForEachNetworkMode) {
  // IDs go out as drawn: neither byte 8 nor byte 15 is forced.
  MessageID id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x10 + i);
  id[8] = 0x00;
  id[15] = 0x7F;
  struct Case {
    std::string_view mode;
    std::uint8_t scp;
  };
  const Case kCases[] = {{"ipv4", 0x00}, {"dual", 0x04}, {"ipv6", 0x0C}};
  for (const Case& c : kCases) {
    Bytes want(id.begin(), id.end());
    const Bytes rest = {0x00, 0x01,  0x00, 16,  0,   0,    0,   0xC3, 0x03, 'S', 'C', 'P',
                        0x41, c.scp, 0x82, 'V', 'C', 0x45, 'M', 'R',  'L',  'X', 0x01};
    want.insert(want.end(), rest.begin(), rest.end());
    ASSERT_EQ(want.size(), kUDPHostCachePingSize);
    EXPECT_EQ(buildUDPHostCachePing(id, c.scp), want) << c.mode;

    UDPBootstrapConfig cfg;
    cfg.Enabled = true;
    cfg.Hosts = {"127.0.0.1:6346"};
    cfg.Timeout = 1s;
    cfg.MaxAttempts = cfg.MaxHosts = cfg.MaxDatagrams = 1;
    cfg.MaxBytes = 1024;
    cfg.NetworkMode = netmode::Mode(std::string(c.mode));
    auto b = NewUDPBootstrapper(cfg);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ((*b)->scpFlags(), c.scp) << c.mode;
  }
}

TEST(NewUDPBootstrapper, ChecksInOrder) {
  struct Case {
    std::string_view name;
    std::function<void(UDPBootstrapConfig&)> edit;
    std::string_view want;  // "" for success
  };
  const Case kCases[] = {
      {"valid", [](UDPBootstrapConfig&) {}, ""},
      {"empty list before time-out",
       [](UDPBootstrapConfig& c) {
         c.Hosts.clear();
         c.Timeout = 0s;
       },
       "UDP bootstrap host list is empty"},
      {"time-out before attempts",
       [](UDPBootstrapConfig& c) {
         c.Timeout = 0s;
         c.MaxAttempts = 0;
       },
       "UDP bootstrap timeout must be positive"},
      {"attempts 0", [](UDPBootstrapConfig& c) { c.MaxAttempts = 0; },
       "UDP bootstrap max attempts must be between 1 and 3"},
      {"attempts above the host count", [](UDPBootstrapConfig& c) { c.MaxAttempts = 4; },
       "UDP bootstrap max attempts must be between 1 and 3"},
      {"hosts 2001 before datagrams",
       [](UDPBootstrapConfig& c) {
         c.MaxHosts = 2001;
         c.MaxDatagrams = 0;
       },
       "UDP bootstrap max hosts must be between 1 and 2000"},
      {"datagrams 513", [](UDPBootstrapConfig& c) { c.MaxDatagrams = 513; },
       "UDP bootstrap max datagrams must be between 1 and 512"},
      {"datagrams 512", [](UDPBootstrapConfig& c) { c.MaxDatagrams = 512; }, ""},
      {"bytes 1023", [](UDPBootstrapConfig& c) { c.MaxBytes = 1023; },
       "UDP bootstrap max bytes must be between 1024 and 4194304"},
      {"bytes 4194305", [](UDPBootstrapConfig& c) { c.MaxBytes = 4194305; },
       "UDP bootstrap max bytes must be between 1024 and 4194304"},
      {"mode before entries",
       [](UDPBootstrapConfig& c) {
         c.NetworkMode = netmode::Mode("v5");
         c.Hosts[0] = "no-port";
       },
       "network mode must be ipv4, ipv6 or dual"},
      {"entry without port", [](UDPBootstrapConfig& c) { c.Hosts[1] = " uhc.example "; },
       R"(invalid UDP host cache " uhc.example ": address uhc.example: missing port in address)"},
      {"entry with a service name and blanks",
       [](UDPBootstrapConfig& c) { c.Hosts[1] = " uhc.example:gnutella "; }, ""},
  };
  for (const Case& c : kCases) {
    UDPBootstrapConfig cfg;
    cfg.Enabled = true;
    cfg.Hosts = {"a.example:1", "b.example:2", "c.example:3"};
    cfg.Timeout = 36s;
    cfg.MaxAttempts = 3;
    cfg.MaxHosts = 500;
    cfg.MaxDatagrams = 128;
    cfg.MaxBytes = 131072;
    cfg.NetworkMode = netmode::Mode("dual");
    c.edit(cfg);
    auto b = NewUDPBootstrapper(cfg);
    if (c.want.empty()) {
      ASSERT_TRUE(b) << c.name << ": " << b.error().message();
      EXPECT_NE(b->get(), nullptr) << c.name;
    } else {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().message(), c.want) << c.name;
    }
  }
  UDPBootstrapConfig off;
  off.MaxAttempts = -1;
  auto none = NewUDPBootstrapper(off);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get(), nullptr);
}

TEST(UDPBootstrapper, NextHostsRotates) {
  struct Case {
    int attempts;
    std::vector<std::string_view> want;  // successive calls
  };
  const Case kCases[] = {
      {9, {"1 2 3 4 5 6 7 8 9", "1 2 3 4 5 6 7 8 9"}},
      {3, {"1 2 3", "4 5 6", "7 8 9", "1 2 3"}},
      {4, {"1 2 3 4", "5 6 7 8", "9 1 2 3", "4 5 6 7"}},
  };
  for (const Case& c : kCases) {
    UDPBootstrapConfig cfg;
    cfg.Enabled = true;
    for (int i = 1; i <= 9; ++i) cfg.Hosts.push_back(std::to_string(i));
    for (std::string& h : cfg.Hosts) h += ":1";
    cfg.Timeout = 36s;
    cfg.MaxAttempts = c.attempts;
    cfg.MaxHosts = cfg.MaxDatagrams = 1;
    cfg.MaxBytes = 1024;
    auto b = NewUDPBootstrapper(cfg);
    ASSERT_TRUE(b) << b.error().message();
    for (std::string_view want : c.want) {
      std::string got;
      for (const std::string& h : (*b)->nextHosts())
        got += (got.empty() ? "" : " ") + h.substr(0, h.find(':'));
      EXPECT_EQ(got, want) << "attempts " << c.attempts;
    }
  }
}

TEST(UDPCacheTimeout, SharedAndClamped) {
  struct Case {
    Duration total;
    std::size_t entries;
    Duration want;
  };
  const Case kCases[] = {
      {36s, 9, 4s}, {5s, 9, 1s}, {36s, 3, 8s}, {10s, 4, 2500ms}, {500ms, 1, 1s},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(udpCacheTimeout(c.total, c.entries), c.want)
        << c.total.count() << " over " << c.entries;
}

TEST(ParseUDPHostCachePong, Table) {
  const MessageID id = idOf(0xAB);
  const std::array<std::uint8_t, 4> kPublic = {8, 8, 4, 4};
  const GGEPExtension ipp2{"IPP", entries({{{1, 2, 3, 4}, 6346}, {{5, 6, 7, 8}, 6347}})};
  Bytes ipp13 = entries({{{1, 2, 3, 4}, 1}, {{5, 6, 7, 8}, 2}});
  ipp13.push_back(9);
  struct Case {
    std::string_view name;
    Bytes datagram;
    int allowance;
    std::string_view want;  // addresses joined by spaces, or the error text
    bool matched;
    bool ok = true;
  };
  const Case kCases[] = {
      {"own address and two IPP entries", pong(id, 6346, kPublic, {ipp2}), 500,
       "8.8.4.4:6346 1.2.3.4:6346 5.6.7.8:6347", true},
      {"bare 37-byte pong", pong(id, 6346, kPublic), 500, "8.8.4.4:6346", true},
      {"own port 0 is skipped", pong(id, 0, kPublic, {ipp2}), 500, "1.2.3.4:6346 5.6.7.8:6347",
       true},
      {"own private address is dropped", pong(id, 6346, {10, 0, 0, 1}, {ipp2}), 500,
       "1.2.3.4:6346 5.6.7.8:6347", true},
      {"IPP of 13 bytes is ignored whole", pong(id, 6346, kPublic, {{"IPP", ipp13}}), 500,
       "8.8.4.4:6346", true},
      {"IPP entry with port 0 is skipped",
       pong(id, 0, kPublic, {{"IPP", entries({{{1, 2, 3, 4}, 0}, {{5, 6, 7, 8}, 2}})}}), 500,
       "5.6.7.8:2", true},
      {"IPP6: mapped becomes IPv4, documentation and zero dropped",
       pong(id, 0, kPublic,
            {{"IPP6", entries({{v6("::ffff:9.9.9.9"), 6346},
                               {v6("2001:db8::1"), 6346},
                               {v6("::"), 6346},
                               {v6("2a00:1450:4001::1"), 6346},
                               {v6("2a00:1450:4001::2"), 0}})}}),
       500, "9.9.9.9:6346 [2a00:1450:4001::1]:6346", true},
      {"IPP6 of the wrong size is ignored", pong(id, 0, kPublic, {{"IPP6", Bytes(17, 1)}, ipp2}),
       500, "1.2.3.4:6346 5.6.7.8:6347", true},
      {"repeats dropped, other extensions ignored",
       pong(id, 6346, {1, 2, 3, 4}, {{"VC", {'X', 'X', 'X', 'X'}}, ipp2}), 500,
       "1.2.3.4:6346 5.6.7.8:6347", true},
      {"allowance cuts the IPP entries", pong(id, 6346, kPublic, {ipp2}), 2,
       "8.8.4.4:6346 1.2.3.4:6346", true},
      {"allowance used up by the own address", pong(id, 6346, kPublic, {{"IPP", Bytes(7, 0)}}), 1,
       "8.8.4.4:6346", true},
      {"another ID", pong(idOf(0xAC), 6346, kPublic, {ipp2}), 500, "", false},
      {"a ping with our ID", pong(id, 6346, kPublic, {}, gnutella::kTypePing), 500, "", false},
      {"shorter than a header", Bytes(22, 0xAB), 500,
       "UDP packet is shorter than a Gnutella header", false, false},
      {"allowance 0", pong(id, 6346, kPublic), 0, "max hosts must be positive", false, false},
  };
  for (const Case& c : kCases) {
    auto got = parseUDPHostCachePong(c.datagram, c.allowance, id);
    if (!c.ok) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(joined(got->addresses), c.want) << c.name;
    EXPECT_EQ(got->matched, c.matched) << c.name;
  }
}

TEST(ParseUDPHostCachePong, MalformedPongs) {
  const MessageID id = idOf(0x11);
  Bytes longer = pong(id, 6346, {8, 8, 8, 8});
  longer.push_back(0);  // one byte more than the length field says
  Bytes short_payload = pong(id, 6346, {8, 8, 8, 8});
  short_payload.resize(36);
  short_payload[19] = 13;
  Bytes bad_ggep = pong(id, 6346, {8, 8, 8, 8});
  const Bytes broken = {0xC3, 0x83, 'I', 'P', 'P', 0x7F};  // length runs past the end
  bad_ggep.insert(bad_ggep.end(), broken.begin(), broken.end());
  bad_ggep[19] = static_cast<std::uint8_t>(bad_ggep.size() - gnutella::kHeaderSize);

  for (const Bytes& d : {longer, short_payload}) {
    auto got = parseUDPHostCachePong(d, 10, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid UDP pong payload length");
  }
  EXPECT_FALSE(parseUDPHostCachePong(bad_ggep, 10, id));
}

TEST(IsTimeout, RecognisesWrappedTimeouts) {
  EXPECT_TRUE(isTimeout(Error::Wrap("read udp4 0.0.0.0:1", ErrTimeout())));
  EXPECT_TRUE(isTimeout(ErrDeadlineExceeded()));
  EXPECT_FALSE(isTimeout(ErrCanceled()));
  EXPECT_FALSE(isTimeout(Error::Wrap("read udp4 0.0.0.0:1", ErrClosed())));
}

}  // namespace
}  // namespace marlix::peers
