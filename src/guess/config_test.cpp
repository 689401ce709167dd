/*
 * Checks how settings are completed, which ones stop a client from being created, and the exact
 * JSON of the counters. The first two tests run tables of cases, one calling withDefaults directly
 * and the other going through Client::New, which shows that the client applies the same rules. The
 * last test needs no client.
 */
#include "guess/config.h"

#include <gtest/gtest.h>

#include "guess/client.h"
#include "guess/guess_testing.h"

namespace marlix::guess {
namespace {

using namespace std::chrono_literals;

TEST(ConfigTest, Defaults) {
  struct Case {
    std::string_view name;
    Config in;
    int max_hosts, pool, concurrency, wave;
  };
  // Sets just the four related sizes. The timeouts, payload limit and mode stay unset, so each row
  // also checks their defaults below.
  auto cfg = [](int max_hosts, int pool, int concurrency, int wave) {
    Config c;
    c.MaxHosts = max_hosts;
    c.CandidatePool = pool;
    c.Concurrency = concurrency;
    c.WaveSize = wave;
    return c;
  };
  const std::vector<Case> kCases = {
      {"all defaults", cfg(0, 0, 0, 0), 75, 500, 5, 10},
      {"negatives take defaults", cfg(-1, -1, -2, -3), 75, 500, 5, 10},
      {"pool raised to max hosts", cfg(600, 100, 0, 0), 600, 600, 5, 10},
      {"wave follows concurrency", cfg(0, 0, 7, 0), 75, 500, 7, 14},
      {"wave raised to concurrency", cfg(0, 0, 8, 3), 75, 500, 8, 8},
      {"concurrency 16 allowed", cfg(0, 0, 16, 0), 75, 500, 16, 32},
      {"explicit values kept", cfg(20, 40, 2, 6), 20, 40, 2, 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = withDefaults(c.in);
    // Stops the test here on a refusal, since the checks below read the config out of the result.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->MaxHosts, c.max_hosts);
    EXPECT_EQ(cfg->CandidatePool, c.pool);
    EXPECT_EQ(cfg->Concurrency, c.concurrency);
    EXPECT_EQ(cfg->WaveSize, c.wave);
    EXPECT_EQ(cfg->QueryKeyTimeout, 2500ms);
    EXPECT_EQ(cfg->QueryKeyTTL, 23h);
    EXPECT_EQ(cfg->QueryCooldown, 30min);
    EXPECT_EQ(cfg->MaxPayloadBytes, 4194304u);
    EXPECT_EQ(cfg->NetworkMode.text(), "ipv4");  // the empty setting means IPv4
  }
}

TEST(ConfigTest, NewRefusesBadInput) {
  // Declared before the table because its rows hold this object's address.
  testing::FakeHostSource source;
  struct Case {
    std::string_view name;
    HostSource* source;
    Config cfg;
    std::string_view want;
  };
  // Each row has a single fault, so the expected message shows which check refused it. 17 is the
  // smallest concurrency over the limit.
  const std::vector<Case> kCases = {
      {"no host source", nullptr, {}, "GUESS host source is empty"},
      {"too many workers", &source, testing::With<Config>([](Config& c) { c.Concurrency = 17; }),
       "GUESS concurrency must not exceed 16"},
      {"unknown mode", &source,
       testing::With<Config>([](Config& c) { c.NetworkMode = netmode::Mode("ipx"); }),
       "network mode must be ipv4, ipv6 or dual"},
  };
  for (const Case& c : kCases) {
    auto client = Client::New(c.source, Logger::Discard(), c.cfg);
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error().message(), c.want) << c.name;
  }
  // Spaces and capitals in the mode are accepted, and the running client must hold the normalised
  // text, not the text given.
  auto ok = Client::New(&source, Logger::Discard(), testing::With<Config>([](Config& c) {
    c.NetworkMode = netmode::Mode(" Dual ");
  }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->config().NetworkMode.text(), "dual");
}

TEST(ConfigTest, StatsKeys) {
  // Filled by position, so the values follow the field order of Stats. Each counter has a
  // different number, so two swapped fields in the writer would change the text. A field inserted
  // in the middle shifts the later numbers.
  Stats s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  JsonWriter w;
  WriteStats(w, s);
  ASSERT_FALSE(w.error().has_value());
  // Compares the whole text, so key order and the absence of spaces matter too.
  EXPECT_EQ(w.str(), R"({"hosts_attempted":1,"queries_sent":2,"query_keys_requested":3,)"
                     R"("query_key_cache_hits":4,"query_keys_received":5,"acknowledgements":6,)"
                     R"("query_hits":7,"discovered_hosts":8,"datagrams_in":9,"datagrams_out":10,)"
                     R"("bytes_in":11,"bytes_out":12})");
}

}  // namespace
}  // namespace marlix::guess
