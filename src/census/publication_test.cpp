/*
 * Checks what the publisher sends, to whom and in which order, by running scripted crawls through
 * a real census state and exchange round. Only the edges are fakes: the clock, the crawl function,
 * the pool, the links and the log sink. A test queues a crawl result, lets the state run it on its
 * own thread, publishes the snapshot it left and then reads the recorded messages and log lines.
 * The clock moves only when told to, so ages and expected times are exact.
 */
#include "census/publication.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/eventually_testing.h"
#include "census/census_testing.h"

namespace marlix::census {
namespace {

using namespace std::chrono_literals;
using census::testing::FakePool;
using census::testing::ScriptedCrawls;
using gnutella::MarlixCensusObservation;
using marlix::testing::Eventually;

using census::testing::kNodeID;
using census::testing::kT0;

// Records each message before answering with an outcome the test has set, so the vectors count
// attempts, including those that fail.
class FakeLinks final : public CensusLinks {
 public:
  bool IsUltrapeer() override { return ultrapeer; }
  CensusSendOutcome BroadcastToMarlixLeaves(const gnutella::Message& m) override {
    to_leaves.push_back(m);
    return leaves_outcome;
  }
  CensusSendOutcome BroadcastToMarlixProven(const gnutella::Message& m) override {
    to_ultrapeers.push_back(m);
    return {2, std::nullopt};
  }
  Result<> SendToLeaf(std::string_view leaf, const gnutella::Message& m) override {
    to_leaf.emplace_back(leaf, m);
    // The message is already recorded by now, which is how a refused send still shows up as one
    // entry.
    if (refuse_leaf) return Fail("leaf gone");
    return {};
  }

  bool ultrapeer = true;
  CensusSendOutcome leaves_outcome{3, std::nullopt};
  bool refuse_leaf = false;
  std::vector<gnutella::Message> to_leaves;
  std::vector<gnutella::Message> to_ultrapeers;
  std::vector<std::pair<std::string, gnutella::Message>> to_leaf;
};

// The defaults make a crawl that passes the publisher's checks: counts that add up, such as 40 +
// 960 = 1000, and no refusals, so it is not throttled. Tests then spoil single fields.
CrawlResult crawled(std::int64_t ultrapeers, std::int64_t leaves, Time at) {
  CrawlResult r;
  r.Status = kStatusComplete;
  r.StartedAt = at - 2min;
  r.CompletedAt = at;
  r.UltrapeersObserved = ultrapeers;
  r.LeavesObserved = leaves;
  r.NodesObserved = ultrapeers + leaves;
  r.HostsResponded = ultrapeers;
  return r;
}

class CensusPublicationTest : public ::testing::Test {
 protected:
  CensusPublicationTest()
      : clock_(kT0),
        census_(DefaultConfig(), clock_, crawls_.func()),
        round_(clock_),
        publisher_(census_, round_, links_, kNodeID, Logger(sink_, clock_), clock_) {}

  // Runs a crawl with the scripted result and returns the census record it left.
  NetworkCensusSnapshot crawl(CrawlResult r) {
    // Without this step a second crawl in the same test would be refused by the cooldown.
    clock_.Advance(kCensusCooldown);
    crawls_.next(std::move(r));
    EXPECT_TRUE(census_.Start(Context(), pool_));
    // The crawl runs on another thread. The state changes the status and stores the crawl for its
    // estimates under one lock, so once the status has moved on, the estimates are ready too.
    EXPECT_TRUE(Eventually([&] { return census_.Snapshot().Status != kStatusRunning; }));
    return census_.Snapshot();
  }

  // Takes the text between the quotes after the seven characters of the key: with the key at 10
  // and the closing quote at 20, that is 3 characters from 17. It relies on messages without
  // quotes of their own.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : sink_->Lines()) {
      const auto at = line.find("\"msg\":\"");
      out.push_back(line.substr(at + 7, line.find('"', at + 7) - at - 7));
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the clock, script, pool and links
  // outlive the census state, whose destructor waits for a crawl still running.
  FakeClock clock_;
  ScriptedCrawls crawls_;
  std::shared_ptr<FakePool> pool_ = std::make_shared<FakePool>();
  std::shared_ptr<CaptureLogSink> sink_ = std::make_shared<CaptureLogSink>();
  FakeLinks links_;
  NetworkCensusState census_;
  CensusExchangeRound round_;
  CensusPublisher publisher_;
};

TEST_F(CensusPublicationTest, ACrawlClosesTheRoundAndReachesLeavesAndUltrapeers) {
  // Two other ultrapeers' observations arrived since the last round.
  const Time now = kT0 + 5min;
  ASSERT_TRUE(round_.ObserveFrom("198.51.100.1:6346", {{1}, 1200, 60, 1140, now - 1min}, now));
  ASSERT_TRUE(round_.ObserveFrom("198.51.100.2:6346", {{2}, 900, 50, 850, now - 2min}, now));
  const NetworkCensusSnapshot s = crawl(crawled(40, 960, now));
  publisher_.PublishNetworkCensusEstimate(s);

  // Publishing emptied the round, so these observations cannot be counted again in the next one.
  EXPECT_EQ(round_.Len(now), 0u);
  ASSERT_EQ(links_.to_ultrapeers.size(), 1u);
  auto sent = gnutella::ParseMarlixCensusExchange(links_.to_ultrapeers[0]);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 3u);  // sorted by nodes: 900, 1000 (own), 1200
  EXPECT_EQ((*sent)[1],
            (MarlixCensusObservation{CensusExchangeOriginID(kNodeID), 1000, 40, 960, now}));
  // The consensus (the median, our own 1000) went to the leaves, then the topology.
  ASSERT_EQ(links_.to_leaves.size(), 2u);
  EXPECT_EQ(gnutella::ParseMarlixCensusEstimate(links_.to_leaves[0]),
            (gnutella::MarlixCensusEstimate{1000, now}));
  EXPECT_EQ(gnutella::ParseMarlixCensusTopology(links_.to_leaves[1]),
            (gnutella::MarlixCensusTopology{40, 960, now}));
  // The time is when the consensus was stored, so `now` has to equal the fake clock's time after
  // the crawl.
  EXPECT_EQ(census_.EndpointEstimate(now, true),
            (NetworkEndpointEstimate{true, 1000, now, "marlix-exchange", 3}));
  // The order matters: the consensus is stored before the estimate goes to the leaves.
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "network census probe diagnostics", "MRLX census exchange consensus",
                "MRLX census exchange published", "Marlix network census estimate published",
                "Marlix network topology estimate published"}));
}

// Nine minutes lie between the crawls, so the first is still inside the 15-minute window and its
// 1000 nodes win over 800, together with its own older time.
TEST_F(CensusPublicationTest, ALargerFreshCrawlHoldsAgainstASmallSample) {
  links_.ultrapeer = false;  // no exchange: the local crawls answer
  publisher_.PublishNetworkCensusEstimate(crawl(crawled(50, 950, kT0 + 1min)));
  // Only the second publication is looked at from here on.
  links_.to_leaves.clear();
  sink_->Clear();
  publisher_.PublishNetworkCensusEstimate(crawl(crawled(40, 760, kT0 + 10min)));
  ASSERT_FALSE(links_.to_leaves.empty());
  EXPECT_EQ(gnutella::ParseMarlixCensusEstimate(links_.to_leaves[0]),
            (gnutella::MarlixCensusEstimate{1000, kT0 + 1min}));
  EXPECT_TRUE(links_.to_ultrapeers.empty());
  const auto lines = sink_->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("msg":"network census low sample held","raw_nodes":800,)"
                          R"("stable_nodes":1000,)"),
            std::string::npos)
      << lines[1];
}

TEST_F(CensusPublicationTest, APartialBroadcastToLeavesHoldsBackTheTopology) {
  // Two leaves took the estimate and one failed; that single error is what stops the topology.
  links_.leaves_outcome = {2, Error("send to leaf 3: broken pipe")};
  publisher_.PublishNetworkCensusEstimate(crawl(crawled(40, 960, kT0 + 5min)));
  EXPECT_EQ(links_.to_leaves.size(), 1u);
}

TEST_F(CensusPublicationTest, AThrottledOrUnusableCrawlIsNotObserved) {
  // Heavily throttled: skipped with a note, yet the round still closes on what others sent.
  const Time now = kT0 + 5min;
  ASSERT_TRUE(round_.ObserveFrom("198.51.100.1:6346", {{1}, 1200, 60, 1140, now}, now));
  CrawlResult throttled = crawled(40, 960, now);
  // Ten answers reach the minimum of eight, and twice 6 refusals is 12, at least 10, so this crawl
  // counts as throttled.
  throttled.HostsResponded = 10;
  throttled.ProbeNon200Responses = 6;
  publisher_.PublishCensusExchangeRound(crawl(throttled));
  ASSERT_EQ(links_.to_ultrapeers.size(), 1u);
  EXPECT_EQ(gnutella::ParseMarlixCensusExchange(links_.to_ultrapeers[0])->size(), 1u);
  // The round is called directly here, so no diagnostics line comes before the note.
  EXPECT_EQ(messages()[0], "MRLX census exchange local observation skipped");

  // Nothing at all for a crawl that is stale, has no nodes, or whose counts do not add up,
  // nor while the pool is a leaf.
  links_.to_ultrapeers.clear();
  NetworkCensusSnapshot s = census_.Snapshot();
  // One answer without refusals lifts the throttling, so each copy below is turned away for its
  // own defect alone.
  s.HostsResponded = 1;
  s.ProbeNon200Responses = 0;
  NetworkCensusSnapshot stale = s, empty = s, uneven = s;
  stale.CompletedAt = clock_.Now() - 16min;
  empty.NodesObserved = 0;
  uneven.LeavesObserved = 1;
  for (const auto& bad : {stale, empty, uneven}) publisher_.PublishCensusExchangeRound(bad);
  links_.ultrapeer = false;
  // Now the crawl itself is fresh and adds up, which leaves the leaf role as the only reason to
  // send nothing.
  s.CompletedAt = clock_.Now();
  publisher_.PublishCensusExchangeRound(s);
  EXPECT_TRUE(links_.to_ultrapeers.empty());
}

TEST_F(CensusPublicationTest, ANewLeafGetsTheCurrentEstimates) {
  publisher_.PublishNetworkCensusEstimateToLeaf("198.51.100.20:6346");
  EXPECT_TRUE(links_.to_leaf.empty());  // nothing to tell yet

  links_.ultrapeer = false;
  // The crawl is not published; the state alone remembers it, and that is enough for a leaf
  // connecting later.
  crawl(crawled(40, 960, kT0 + 5min));
  publisher_.PublishNetworkCensusEstimateToLeaf("198.51.100.20:6346");
  ASSERT_EQ(links_.to_leaf.size(), 2u);
  EXPECT_EQ(links_.to_leaf[0].first, "198.51.100.20:6346");
  EXPECT_EQ(gnutella::ParseMarlixCensusEstimate(links_.to_leaf[0].second),
            (gnutella::MarlixCensusEstimate{1000, kT0 + 5min}));
  EXPECT_EQ(gnutella::ParseMarlixCensusTopology(links_.to_leaf[1].second),
            (gnutella::MarlixCensusTopology{40, 960, kT0 + 5min}));

  links_.to_leaf.clear();
  links_.refuse_leaf = true;
  publisher_.PublishNetworkCensusEstimateToLeaf("198.51.100.21:6346");
  EXPECT_EQ(links_.to_leaf.size(), 1u);  // no topology after a failed estimate
}

}  // namespace
}  // namespace marlix::census
