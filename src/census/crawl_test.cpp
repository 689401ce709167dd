// The crawl: which endpoints it accepts, the order and size of its batches, its limits and
// every count it keeps, driven through a scripted probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "base/text.h"
#include "census/crawler.h"
#include "census/detail/crawl_rules.h"
#include "net/address_table_test.h"
#include "net/endpoint.h"

namespace marlix::census {
namespace {

using namespace std::chrono_literals;

TEST(CrawlEndpoint, OnlyNumericPublicEndpointsOfTheModeAreUsable) {
  struct Case {
    std::string_view mode;
    std::string_view input;
    std::string_view want;  // empty: unusable
  };
  const Case cases[] = {
      {"ipv4", "203.0.114.5:6346", "203.0.114.5:6346"},
      {"ipv4", "  203.0.114.5:6346\t", "203.0.114.5:6346"},
      {"ipv4", "[::ffff:203.0.114.9]:6346", "203.0.114.9:6346"},
      {"ipv4", "203.0.114.5:06346", "203.0.114.5:6346"},
      {"ipv4", "11.0.0.2:1", "11.0.0.2:1"},
      {"ipv4", "11.0.0.2:65535", "11.0.0.2:65535"},
      // Documentation and shared ranges are counted; only the listed kinds are refused.
      {"ipv4", "100.64.1.1:6346", "100.64.1.1:6346"},
      {"ipv4", "10.0.0.1:6346", ""},
      {"ipv4", "172.16.5.5:6346", ""},
      {"ipv4", "192.168.1.1:6346", ""},
      {"ipv4", "127.0.0.1:6346", ""},
      {"ipv4", "169.254.1.1:6346", ""},
      {"ipv4", "224.0.0.9:6346", ""},
      {"ipv4", "0.0.0.0:6346", ""},
      {"ipv4", "255.255.255.255:6346", ""},
      {"ipv4", "203.0.114.5:0", ""},
      {"ipv4", "203.0.114.5:65536", ""},
      {"ipv4", "203.0.114.5:x", ""},
      {"ipv4", "203.0.114.5", ""},
      {"ipv4", "host.example:6346", ""},
      {"ipv4", "", ""},
      {"ipv4", "[2a0b:1a6::3]:6346", ""},
      {"ipv6", "203.0.114.5:6346", ""},
      {"ipv6", "[2A0B:1A6:0:0::3]:6346", "[2a0b:1a6::3]:6346"},
      {"ipv6", "[2a0b:1a6::3%eth0]:6346", "[2a0b:1a6::3]:6346"},
      {"ipv6", "[fe80::1]:6346", ""},
      {"ipv6", "[fd00::1]:6346", ""},
      {"ipv6", "[::1]:6346", ""},
      {"ipv6", "[ff02::1]:6346", ""},
      {"dual", "203.0.114.5:6346", "203.0.114.5:6346"},
      {"dual", "[2a0b:1a6::3]:6346", "[2a0b:1a6::3]:6346"},
      {"bogus", "203.0.114.5:6346", ""},
  };
  for (const Case& c : cases) {
    auto got = detail::normalizePublicEndpoint(c.input, netmode::Mode(std::string(c.mode)));
    EXPECT_EQ(got.value_or(""), c.want) << c.mode << " " << c.input;
  }
}

// The rule on the shared table: global unicast and not private; the shared, documentation,
// benchmark and reserved ranges are crawled. The endpoint comes back in canonical text.
TEST(CrawlEndpoint, PublicRuleOverTheAddressTable) {
  using namespace net::testdata;
  for (const AddressRow& row : kAddressTable) {
    const bool want = (row.traits & kGlobalUnicast) && !(row.traits & kPrivate);
    const std::string endpoint = "[" + std::string(row.text) + "]:6346";
    auto got = detail::normalizePublicEndpoint(endpoint, netmode::Mode("dual"));
    ASSERT_EQ(got.has_value(), want) << endpoint;
    if (got) {
      EXPECT_EQ(*got, net::JoinHostPort(row.canonical, "6346")) << endpoint;
    }
  }
}

TEST(CrawlConfig, NormalisationFillsDefaultsAndCapsConcurrency) {
  const Config defaults = DefaultConfig();
  EXPECT_EQ(defaults, (Config{"ipv4", 2500ms, 3s, 512, 120s, 4}));
  EXPECT_EQ(detail::normalizeConfig(Config{}), defaults);
  EXPECT_EQ(detail::normalizeConfig(Config{"", -1s, 0s, -3, -1ns, 0}), defaults);
  EXPECT_EQ(detail::normalizeConfig(Config{"dual", 1ns, 2s, 1, 5s, 9}),
            (Config{"dual", 1ns, 2s, 1, 5s, 8}));
  // The mode is not checked here.
  EXPECT_EQ(detail::normalizeConfig(Config{.NetworkMode = "weird"}).NetworkMode, "weird");
}

TEST(CrawlStatusCounts, CodesAscendWithTheirCounts) {
  EXPECT_EQ(detail::formatStatusCounts({}), "");
  EXPECT_EQ(detail::formatStatusCounts({{503, 3}, {403, 1}}), "403=1,503=3");
  EXPECT_EQ(detail::formatStatusCounts({{503, 12}, {403, 3}, {1000, 1}}), "403=3,503=12,1000=1");
}

TEST(CrawlProbe, AnUnusableEndpointIsADialFailureWithoutADial) {
  for (std::string_view endpoint : {" 127.0.0.1:6346 ", "10.0.0.1:6346", "name.example:6346"}) {
    ProbeResult r = Probe(Context(), Config{}, endpoint);
    EXPECT_EQ(r.Endpoint, TrimSpace(endpoint));
    EXPECT_FALSE(r.Responded);
    EXPECT_EQ(r.FailureKind, kFailureDial);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message(), "invalid public crawler endpoint");
  }
}

// ---- Crawls through a scripted probe ----

// What a scripted host answers.
struct Host {
  std::string_view kind = {};  // "" crawler answer, else a failure kind
  std::int64_t status = 200;
  std::vector<std::string> peers = {};
  std::vector<std::string> leaves = {};
  bool peers_header = true;
  bool leaves_header = true;
};

// Answers each endpoint from a table (unknown endpoints fail to dial) and records the
// batches it sees.
class ScriptedNetwork {
 public:
  explicit ScriptedNetwork(std::map<std::string, Host> hosts) : hosts_(std::move(hosts)) {}

  ProbeFunc probe() {
    return [this](const Context& ctx, const Config& cfg, std::string_view endpoint) {
      {
        MutexLock lock(mu_);
        probed_.emplace_back(endpoint);
        configs_.push_back(cfg);
      }
      if (on_probe) on_probe(ctx, endpoint);
      ProbeResult r;
      r.Endpoint = endpoint;
      auto it = hosts_.find(std::string(endpoint));
      if (it == hosts_.end()) {
        r.FailureKind = kFailureDial;
        r.Err = Error("dial failed");
        return r;
      }
      const Host& h = it->second;
      r.Responded = true;
      r.StatusCode = h.kind == kFailureDial ? 0 : h.status;
      if (h.kind == kFailureDial) r.Responded = false;
      r.PeersHeaderPresent = h.peers_header;
      r.LeavesHeaderPresent = h.leaves_header;
      r.HeaderPeerEntries = static_cast<std::int64_t>(h.peers.size());
      r.HeaderLeafEntries = static_cast<std::int64_t>(h.leaves.size());
      if (h.kind.empty()) {
        r.Crawler = true;
        r.Peers = h.peers;
        r.Leaves = h.leaves;
      } else {
        r.FailureKind = h.kind;
        r.Err = Error("scripted failure");
      }
      return r;
    };
  }

  std::vector<std::string> probed() const {
    MutexLock lock(mu_);
    return probed_;
  }
  std::vector<Config> configs() const {
    MutexLock lock(mu_);
    return configs_;
  }

  std::function<void(const Context&, std::string_view)> on_probe;

 private:
  std::map<std::string, Host> hosts_;
  mutable Mutex mu_;
  std::vector<std::string> probed_;
  std::vector<Config> configs_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct CrawlRun {
  CrawlResult result;
  std::vector<CrawlResult> reports;
};

CrawlRun crawl(ScriptedNetwork& net, std::vector<std::string> seeds, Config cfg = {},
               const Context& ctx = Context(), const Clock* clock = nullptr,
               std::function<void(const CrawlResult&)> also = nullptr) {
  CrawlRun run;
  if (cfg.NetworkMode.empty()) cfg.NetworkMode = "dual";
  run.result = Crawl(
      ctx, cfg, seeds,
      [&](CrawlResult r) {
        if (also) also(r);
        run.reports.push_back(std::move(r));
      },
      CrawlEnv{net.probe(), clock});
  return run;
}

TEST(Crawl, SeedsAreNormalisedDeduplicatedAndCountedBeforeAnyProbe) {
  ScriptedNetwork net({});
  FakeClock clock;
  CrawlRun run = crawl(
      net, {"203.0.114.5:6346", " 203.0.114.5:6346 ", "10.0.0.1:6346", "[::ffff:203.0.114.9]:6346"},
      Config{.NetworkMode = "ipv4"}, Context(), &clock);
  ASSERT_FALSE(run.reports.empty());
  const CrawlResult& first = run.reports.front();
  EXPECT_EQ(first.Status, kStatusRunning);
  EXPECT_EQ(first.Seeds, 2);
  EXPECT_EQ(first.UltrapeersObserved, 2);
  EXPECT_EQ(first.NodesObserved, 2);
  EXPECT_EQ(first.IPv4Observed, 2);
  EXPECT_EQ(first.ProbesAttempted, 0);
  EXPECT_EQ(first.StartedAt, clock.Now());
  EXPECT_EQ(sorted(net.probed()),
            (std::vector<std::string>{"203.0.114.5:6346", "203.0.114.9:6346"}));
  // The probes get the normalised configuration.
  EXPECT_EQ(net.configs().front(), (Config{"ipv4", 2500ms, 3s, 512, 120s, 4}));
  // Both failed to dial: the crawl completes with nothing learned.
  EXPECT_EQ(run.result.Status, kStatusComplete);
  EXPECT_EQ(run.result.LastError, kErrNoCrawlerAnswers);
  EXPECT_EQ(run.result.ProbeDialFailures, 2);
  EXPECT_EQ(run.result.HostsResponded, 0);
  EXPECT_EQ(run.result.UltrapeersObserved, 2);
}

TEST(Crawl, NoUsableSeedIsIdle) {
  ScriptedNetwork net({});
  FakeClock clock;
  CrawlRun run = crawl(net, {"10.0.0.1:6346", "[2a0b:1a6::3]:6346", "host:1"},
                       Config{.NetworkMode = "ipv4"}, Context(), &clock);
  EXPECT_TRUE(net.probed().empty());
  EXPECT_EQ(run.result.Status, kStatusIdle);
  EXPECT_EQ(run.result.LastError, kErrNoSeeds);
  EXPECT_EQ(run.result.CompletedAt, clock.Now());
  ASSERT_EQ(run.reports.size(), 2u);
  EXPECT_EQ(run.reports[0].Status, kStatusRunning);
  EXPECT_EQ(run.reports[1], run.result);
}

// A small network: A answers 200 and names B, C and an IPv6 peer D; B refuses with 593 but
// names A (already queued) and E; C is busy (503); D answers without headers; E has
// nothing to say beyond leaves. Leaves: L1 (later named a peer by B, so an ultrapeer), L2
// (twice), a private one (unusable).
const std::string A = "203.0.114.1:6346", B = "203.0.114.2:6346", C = "203.0.114.3:6346",
                  D = "[2a0b:1a6::4]:6346", E = "203.0.114.5:6346", F = "203.0.114.6:6346",
                  L1 = "198.51.99.1:6346", L2 = "[2a0b:1a6::99]:6346";

std::map<std::string, Host> smallNetwork() {
  return {
      {A, Host{.peers = {B, C, "[2A0B:1A6::4]:6346", "10.1.1.1:6346"}, .leaves = {L1, L2}}},
      {B, Host{.status = 593, .peers = {A, L1, E}, .leaves = {L2, "192.168.1.1:1"}}},
      {C,
       Host{.kind = kFailureNon200, .status = 503, .peers_header = false, .leaves_header = false}},
      {D, Host{.kind = kFailureMissingHeaders,
               .status = 200,
               .peers_header = false,
               .leaves_header = false}},
      {E, Host{.peers = {}, .leaves = {"198.51.99.7:6346"}, .peers_header = false}},
      {L1, Host{.kind = kFailureIO, .status = 0, .peers_header = false, .leaves_header = false}},
  };
}

TEST(Crawl, WalksTheGraphLevelByLevelAndCountsEveryEndpointOnce) {
  ScriptedNetwork net(smallNetwork());
  FakeClock clock;
  CrawlRun run =
      crawl(net, {A}, Config{.NetworkMode = "dual", .Concurrency = 2}, Context(), &clock);

  // Breadth first, at most two at a time, each endpoint once; L1 became an ultrapeer when B
  // named it, after D and before E.
  const std::vector<std::string> probed = net.probed();
  ASSERT_EQ(probed.size(), 6u);
  EXPECT_EQ(probed[0], A);
  EXPECT_EQ(sorted({probed[1], probed[2]}), (std::vector<std::string>{B, C}));
  EXPECT_EQ(sorted({probed[3], probed[4]}), (std::vector<std::string>{L1, D}));
  EXPECT_EQ(probed[5], E);
  const CrawlResult& r = run.result;
  EXPECT_EQ(r.Status, kStatusComplete);
  EXPECT_EQ(r.Seeds, 1);
  EXPECT_EQ(r.ProbesAttempted, 6);
  EXPECT_EQ(r.HostsResponded, 6);
  EXPECT_EQ(r.CrawlerResponses, 3);  // A, B, E
  // Ultrapeers A B C D E L1; leaves L2 and E's leaf.
  EXPECT_EQ(r.UltrapeersObserved, 6);
  EXPECT_EQ(r.LeavesObserved, 2);
  EXPECT_EQ(r.NodesObserved, 8);
  EXPECT_EQ(r.IPv4Observed, 6);
  EXPECT_EQ(r.IPv6Observed, 2);
  EXPECT_EQ(r.ProbeNon200Responses, 1);
  EXPECT_EQ(r.ProbeNon200StatusSummary, "503=1");
  EXPECT_EQ(r.ProbeMissingCrawlerHeaders, 1);
  EXPECT_EQ(r.ProbeIOFailures, 1);
  EXPECT_EQ(r.ProbeDialFailures, 0);
  EXPECT_EQ(r.Probe593Responses, 1);
  EXPECT_EQ(r.Probe593WithHeaders, 1);
  EXPECT_EQ(r.Probe593PeersHeaders, 1);
  EXPECT_EQ(r.Probe593LeavesHeaders, 1);
  EXPECT_EQ(r.Probe593PeerEntries, 3);
  EXPECT_EQ(r.Probe593LeafEntries, 2);
  EXPECT_FALSE(r.Limited);
  EXPECT_EQ(r.LastError, "");

  // Running before the first batch and after each of the four, then the final record.
  ASSERT_EQ(run.reports.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run.reports[i].Status, kStatusRunning) << i;
  EXPECT_EQ(run.reports[1].ProbesAttempted, 1);
  EXPECT_EQ(run.reports[2].ProbesAttempted, 3);
  EXPECT_EQ(run.reports[1].LeavesObserved, 2);  // L1 and L2 after A's answer
  EXPECT_EQ(run.reports[2].LeavesObserved, 1);  // B named L1 a peer
  EXPECT_EQ(run.reports.back(), r);
}

TEST(Crawl, ProbeLimitEndsPartialOnlyWithWorkLeft) {
  // Five seeds go out as batches of 4 and 1; A's two peers are left over.
  const std::vector<std::string> seeds = {A, B, C, E, F};
  ScriptedNetwork net({{A, Host{.peers = {"203.0.114.7:6346", "203.0.114.8:6346"}}}});
  FakeClock clock;
  CrawlRun run = crawl(net, seeds, Config{.MaxProbes = 5, .Concurrency = 4}, Context(), &clock);
  EXPECT_EQ(net.probed().size(), 5u);
  ASSERT_EQ(run.reports.size(), 4u);
  EXPECT_EQ(run.reports[1].ProbesAttempted, 4);
  EXPECT_EQ(run.reports[2].ProbesAttempted, 5);
  EXPECT_EQ(run.result.Status, kStatusPartial);
  EXPECT_TRUE(run.result.Limited);
  EXPECT_EQ(run.result.LimitReason, kLimitProbes);
  EXPECT_EQ(run.result.UltrapeersObserved, 7);

  // The same limit with nothing left to probe is a complete crawl.
  ScriptedNetwork quiet({{A, Host{}}});
  run = crawl(quiet, seeds, Config{.MaxProbes = 5, .Concurrency = 4}, Context(), &clock);
  EXPECT_EQ(run.result.ProbesAttempted, 5);
  EXPECT_EQ(run.result.Status, kStatusComplete);
  EXPECT_FALSE(run.result.Limited);
  EXPECT_EQ(run.result.LimitReason, "");
}

TEST(Crawl, TimeLimitStopsNewBatchesButNotTheRunningOne) {
  // Each chain host names the next one; every probe takes 50 s on the crawl's clock.
  std::map<std::string, Host> hosts;
  std::vector<std::string> chain;
  for (int i = 1; i <= 5; ++i) chain.push_back("203.0.114." + std::to_string(i) + ":6346");
  for (int i = 0; i + 1 < 5; ++i) hosts[chain[i]] = Host{.peers = {chain[i + 1]}};
  ScriptedNetwork net(hosts);
  FakeClock clock;
  net.on_probe = [&](const Context&, std::string_view) { clock.Advance(50s); };
  const Time start = clock.Now();
  CrawlRun run = crawl(net, {chain[0]}, Config{.MaxDuration = 120s}, Context(), &clock);
  // Batches start at 0, 50 and 100 s; at 150 s none does.
  EXPECT_EQ(net.probed().size(), 3u);
  EXPECT_EQ(run.result.Status, kStatusPartial);
  EXPECT_EQ(run.result.LimitReason, kLimitTime);
  EXPECT_EQ(run.result.StartedAt, start);
  EXPECT_EQ(run.result.CompletedAt, start + 150s);
}

TEST(Crawl, CancellationEndsBeforeTheNextBatch) {
  std::map<std::string, Host> hosts = {{A, Host{.peers = {B}}}, {B, Host{.peers = {C}}}};
  ScriptedNetwork net(hosts);
  auto [ctx, cancel] = WithCancel(Context());
  FakeClock clock;
  CrawlRun run = crawl(net, {A}, Config{}, ctx, &clock, [&, cancel = cancel](const CrawlResult& r) {
    if (r.ProbesAttempted == 1) cancel();
  });
  EXPECT_EQ(net.probed(), std::vector<std::string>{A});
  EXPECT_EQ(run.result.Status, kStatusCancelled);
  EXPECT_EQ(run.result.LastError, "context canceled");
  EXPECT_EQ(run.result.CompletedAt, clock.Now());
  EXPECT_EQ(run.result.UltrapeersObserved, 2);
  ASSERT_EQ(run.reports.size(), 3u);
  EXPECT_EQ(run.reports.back(), run.result);
}

TEST(Crawl, ABatchRunsItsProbesAtTheSameTime) {
  // Every probe of the first batch waits until all four have started: a crawl that ran
  // them one after another would time out here.
  std::map<std::string, Host> hosts = {{A, Host{.peers = {B, C, E, F}}}};
  ScriptedNetwork net(hosts);
  Mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<bool> all_met{true};
  net.on_probe = [&](const Context&, std::string_view endpoint) {
    if (endpoint == A) return;
    MutexLock lock(mu);
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock.Native(), marlix::testing::kHangGuard,
                     [&]() REQUIRES(mu) { return started >= 4; }))
      all_met = false;
  };
  CrawlRun run = crawl(net, {A}, Config{.Concurrency = 4});
  EXPECT_TRUE(all_met);
  EXPECT_EQ(run.result.ProbesAttempted, 5);
}

}  // namespace
}  // namespace marlix::census
