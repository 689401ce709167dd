// The UDP host-cache client against scripted caches on loopback; names and service ports
// come from a fake resolver, so no name server is asked.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_testing.h"
#include "base/scope_exit.h"
#include "peers/bootstrap_udp.h"
#include "peers/bootstrap_udp_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using namespace testing;

UDPBootstrapConfig loopbackConfig(std::vector<std::string> hosts) {
  UDPBootstrapConfig cfg;
  cfg.Enabled = true;
  cfg.Hosts = std::move(hosts);
  cfg.Timeout = 30s;
  cfg.MaxAttempts = static_cast<int>(cfg.Hosts.size());
  cfg.MaxHosts = 500;
  cfg.MaxDatagrams = 128;
  cfg.MaxBytes = 131072;
  cfg.NetworkMode = netmode::Mode("ipv4");
  return cfg;
}

std::unique_ptr<UDPBootstrapper> mustBuild(const UDPBootstrapConfig& cfg,
                                           net::Resolver& resolver = net::SystemResolver()) {
  auto b = NewUDPBootstrapper(cfg, resolver);
  EXPECT_TRUE(b) << b.error().message();
  return b ? std::move(*b) : nullptr;
}

const GGEPExtension kIPP{"IPP", entries({{{1, 2, 3, 4}, 6346}, {{5, 6, 7, 8}, 6347}})};

TEST(UDPBootstrapperExchange, SendsThePingOfTheMode) {
  for (std::string_view mode : {"ipv4", "dual", "ipv6"}) {
    LoopbackCache cache([](const Bytes& ping) {
      return std::vector<LoopbackCache::Reply>{{pong(idOf(ping), 6346, {8, 8, 8, 8})}};
    });
    UDPBootstrapConfig cfg = loopbackConfig({"127.0.0.1:1"});
    cfg.MaxDatagrams = 1;
    cfg.NetworkMode = netmode::Mode(std::string(mode));
    auto b = mustBuild(cfg);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto got = b->exchange(ctx, "cache.test:1", cache.Endpoint());
    ASSERT_TRUE(got) << mode << ": " << got.error().message();
    EXPECT_EQ(joined(got->Addresses), "8.8.8.8:6346");
    const auto pings = cache.Pings();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0], buildUDPHostCachePing(idOf(pings[0]), b->scpFlags())) << mode;
  }
}

TEST(UDPBootstrapperExchange, TakesOnlyPongsToItsPingFromTheCache) {
  LoopbackCache cache([](const Bytes& ping) {
    const MessageID id = idOf(ping);
    Bytes bad_length = pong(id, 6346, {9, 9, 9, 9}, {kIPP});
    bad_length[19] ^= 1;
    return std::vector<LoopbackCache::Reply>{
        {pong(id, 6346, {9, 9, 9, 1}, {kIPP}), /*from_other=*/true},
        {pong(idOf(0x42), 6346, {9, 9, 9, 2}, {kIPP})},
        {bad_length},
        {pong(id, 6346, {8, 8, 8, 8}, {kIPP})},
    };
  });
  UDPBootstrapConfig cfg = loopbackConfig({"127.0.0.1:1"});
  cfg.MaxDatagrams = 4;  // ends the exchange once the last datagram is in
  auto b = mustBuild(cfg);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto got = b->exchange(ctx, "cache.test:1", cache.Endpoint());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->URL, "udp://cache.test:1");
  EXPECT_EQ(joined(got->Addresses), "8.8.8.8:6346 1.2.3.4:6346 5.6.7.8:6347");
  EXPECT_EQ(got->RawLines, 4);  // every datagram counts, whoever sent it
  EXPECT_EQ(got->PrimaryError, "");
}

TEST(UDPBootstrapperExchange, EndsAtTheDeadlineWithoutAMatchingPong) {
  LoopbackCache cache([](const Bytes& ping) {
    return std::vector<LoopbackCache::Reply>{
        {pong(idOf(ping), 6346, {9, 9, 9, 1}, {kIPP}), /*from_other=*/true},
        {pong(idOf(0x42), 6346, {9, 9, 9, 2}, {kIPP})},
    };
  });
  auto b = mustBuild(loopbackConfig({"127.0.0.1:1"}));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto got = b->exchange(ctx, "cache.test:1", cache.Endpoint());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "received no matching IPP pong");
}

TEST(UDPBootstrapperExchange, Limits) {
  struct Case {
    std::string_view name;
    int max_hosts;
    int max_datagrams;
    std::int64_t max_bytes;
    int pongs;              // pongs sent, each with its own address and kIPP
    std::size_t pad;        // zero bytes appended to the first pong (each pong is 55 bytes)
    std::string_view want;  // addresses, or the error text
    int datagrams;          // -1 for an error
  };
  const Case kCases[] = {
      {"host limit stops reading", 2, 128, 131072, 2, 0, "7.7.7.0:6346 1.2.3.4:6346", 1},
      {"datagram limit", 500, 2, 131072, 3, 0,
       "7.7.7.0:6346 1.2.3.4:6346 5.6.7.8:6347 7.7.7.1:6346", 2},
      {"bytes exactly at the limit", 500, 128, 1024, 2, 1024 - 2 * 55,
       "7.7.7.0:6346 1.2.3.4:6346 5.6.7.8:6347 7.7.7.1:6346", 2},
      {"one byte over the limit drops what was collected", 500, 128, 1024, 2, 1024 - 2 * 55 + 1,
       "UDP bootstrap exceeds 1024 bytes", -1},
  };
  for (const Case& c : kCases) {
    LoopbackCache cache([&](const Bytes& ping) {
      std::vector<LoopbackCache::Reply> out;
      for (int i = 0; i < c.pongs; ++i) {
        Bytes p = pong(idOf(ping), 6346, {7, 7, 7, static_cast<std::uint8_t>(i)}, {kIPP});
        EXPECT_EQ(p.size(), 55u);
        // Padding after the block keeps the pong valid: the reader stops at the last
        // extension. The length field follows the padded size.
        if (i == 0) p.resize(p.size() + c.pad, 0);
        const std::uint32_t len = static_cast<std::uint32_t>(p.size() - gnutella::kHeaderSize);
        p[19] = static_cast<std::uint8_t>(len);
        p[20] = static_cast<std::uint8_t>(len >> 8);
        out.push_back({std::move(p)});
      }
      return out;
    });
    UDPBootstrapConfig cfg = loopbackConfig({"127.0.0.1:1"});
    cfg.MaxHosts = c.max_hosts;
    cfg.MaxDatagrams = c.max_datagrams;
    cfg.MaxBytes = c.max_bytes;
    auto b = mustBuild(cfg);
    // Every case ends at a limit; the deadline only keeps one that misses it from hanging.
    auto [ctx, cancel] = WithTimeout(Context::Background(), marlix::testing::kHangGuard);
    auto got = b->exchange(ctx, "cache.test:1", cache.Endpoint());
    if (c.datagrams < 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(joined(got->Addresses), c.want) << c.name;
    EXPECT_EQ(got->RawLines, c.datagrams) << c.name;
  }
}

TEST(UDPBootstrapperExchange, CancelWakesTheRead) {
  LoopbackCache cache([](const Bytes&) { return std::vector<LoopbackCache::Reply>{}; });
  auto b = mustBuild(loopbackConfig({"127.0.0.1:1"}));
  // No deadline: without the wake-up the read would never end.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return b->exchange(ctx, "cache.test:1", cache.Endpoint());
  });
  ScopeExit cancel_on_every_path([cancel = cancel] { cancel(); });
  ASSERT_TRUE(marlix::testing::Eventually([&] { return !cache.Pings().empty(); }));
  cancel();
  auto got = marlix::testing::GetWithinGuard(pending, "the read after its cancel");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled())) << got.error().message();
}

TEST(UDPBootstrapperFetch, FallsThroughFailingCachesToOneThatAnswers) {
  LoopbackCache cache([](const Bytes& ping) {
    return std::vector<LoopbackCache::Reply>{{pong(idOf(ping), 6346, {8, 8, 8, 8}, {kIPP})}};
  });
  FakeResolver resolver;
  resolver.names["uhc.test"] = {net::IpAddr::V4Loopback(), net::IpAddr::V4(127, 0, 0, 4)};
  resolver.services["gnutella-uhc"] = cache.Port();
  UDPBootstrapConfig cfg =
      loopbackConfig({"gone.test:6346", "uhc.test:nameless", "uhc.test:gnutella-uhc"});
  cfg.MaxDatagrams = 1;
  cfg.Timeout = 9s;  // 3 s per cache
  auto b = mustBuild(cfg, resolver);
  auto got = b->Fetch(Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->URL, "udp://uhc.test:gnutella-uhc");
  EXPECT_EQ(joined(got->Addresses), "8.8.8.8:6346 1.2.3.4:6346 5.6.7.8:6347");
  EXPECT_EQ(got->RawLines, 1);
  EXPECT_EQ(cache.Pings().size(), 1u);
}

TEST(UDPBootstrapperFetch, JoinsTheFailuresOfEveryCache) {
  FakeResolver resolver;
  resolver.names["v6only.test"] = {*net::IpAddr::Parse("2001:db8::1")};
  UDPBootstrapConfig cfg =
      loopbackConfig({"gone.test:6346", "v6only.test:6346", "127.0.0.1:nameless"});
  cfg.Timeout = 3s;
  auto b = mustBuild(cfg, resolver);
  auto got = b->Fetch(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "gone.test:6346: resolve: lookup gone.test: no such host\n"
            "v6only.test:6346: resolve: lookup v6only.test: no suitable address\n"
            "127.0.0.1:nameless: parse port: lookup udp/nameless: unknown port");
}

TEST(UDPBootstrapperFetch, EndedContextAsksNoFurtherCache) {
  FakeResolver resolver;
  resolver.names["a.test"] = {net::IpAddr::V4Loopback()};
  resolver.names["b.test"] = {net::IpAddr::V4Loopback()};
  auto b = mustBuild(loopbackConfig({"a.test:1", "b.test:2"}), resolver);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto got = b->Fetch(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled())) << got.error().message();
  EXPECT_EQ(got.error().message().find('\n'), std::string::npos) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("a.test:1: ")) << got.error().message();
}

}  // namespace
}  // namespace marlix::peers
