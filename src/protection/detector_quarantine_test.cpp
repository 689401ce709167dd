// The detector against a real quarantine on a temporary file: what a ban looks like once
// it is made, and which connections it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protection/detector.h"
#include "protection/detector_testing.h"
#include "quarantine/quarantine.h"
#include "quarantine/quarantine_testing.h"

namespace marlix::protection {
namespace {

using quarantine::testing::FakeConn;
using std::chrono::minutes;
using testutil::PlanTexts;
using testutil::PlayEvenly;

net::Endpoint endpointOf(std::string_view text) { return net::Endpoint::Parse(text).value(); }

class DetectorQuarantineTest : public ::testing::Test {
 protected:
  DetectorQuarantineTest()
      : start_(clock_.Now()),
        quarantine_({.path = dir_.path() / "data" / "peer-quarantine.json", .clock = &clock_}),
        binding_(quarantine_),
        detector_(binding_,
                  DetectorConfig{
                      .logger = Logger(), .clock = &clock_, .filter = testutil::NeutralFilter()}) {}

  // Registers a connection from `remote` and keeps it open as its owner would.
  FakeConn::Counters* track(std::string_view remote) {
    counters_.push_back(std::make_unique<FakeConn::Counters>());
    auto conn = quarantine_.TrackConn(
        std::make_unique<FakeConn>(endpointOf(remote), counters_.back().get()));
    EXPECT_NE(conn, nullptr) << remote;
    owned_.push_back(std::move(conn));
    return counters_.back().get();
  }

  // 300 queries over ten minutes from `peer`, 150 of them abusive: both lines hold.
  void flood(std::string_view peer, Time from) {
    PlayEvenly(detector_, clock_, peer, PlanTexts(300, 150, 0), from, minutes(10));
    detector_.WaitForEnforcements();
  }

  quarantine::testing::TempDir dir_;
  FakeClock clock_;
  const Time start_;
  quarantine::Quarantine quarantine_;
  QuarantineBinding binding_;
  std::vector<std::unique_ptr<FakeConn::Counters>> counters_;
  std::vector<std::unique_ptr<net::Conn>> owned_;
  Detector detector_;  // last: destroyed first, after its enforcements end
};

TEST_F(DetectorQuarantineTest, BansOnlyAConnectedAddressThenClosesAllItsConnections) {
  FakeConn::Counters* bystander = track("198.51.100.1:6346");
  flood("leaf:192.0.2.7:6346", start_);
  // Flooding, but nothing of it is tracked: no ban, and the address stays under watch.
  auto active = quarantine_.Active();
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());
  EXPECT_FALSE(std::filesystem::exists(quarantine_.path()));
  auto rows = detector_.ObservedOrigins(kDisplayMinRiskPercent, kMaxObservedOrigins);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].IP, "192.0.2.7");
  EXPECT_DOUBLE_EQ(rows[0].RiskPercent, 100);

  // Two connections of the address appear (a leaf and a backbone peer); the next query
  // from it brings the ban, and both are closed.
  FakeConn::Counters* leaf = track("192.0.2.7:6346");
  FakeConn::Counters* backbone = track("[::ffff:192.0.2.7]:7000");
  clock_.SetWall(start_ + minutes(10) + std::chrono::seconds(1));
  detector_.RecordInbound("leaf:192.0.2.7:6346", testutil::QueryMessage("zzspamword"));
  detector_.WaitForEnforcements();

  active = quarantine_.Active();
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  const quarantine::Record& r = (*active)[0];
  EXPECT_EQ(r.IP, "192.0.2.7");
  EXPECT_EQ(r.Strike, 1);
  EXPECT_EQ(r.Reason, "HIGH RATE + SUSTAINED BAD");
  EXPECT_EQ(r.TriggerEndpoint, "192.0.2.7:6346");  // without the leaf label
  EXPECT_EQ(r.Queries, 301);
  EXPECT_EQ(r.Abusive, 151);
  EXPECT_EQ(r.ClosedStreams, 2);
  EXPECT_EQ(r.BanUntil, clock_.Now() + minutes(30));
  EXPECT_TRUE(std::filesystem::exists(quarantine_.path()));

  EXPECT_EQ(leaf->closes, 1);
  EXPECT_EQ(backbone->closes, 1);
  EXPECT_EQ(bystander->closes, 0);
  EXPECT_FALSE(quarantine_.HasConnectedIP("192.0.2.7"));
  EXPECT_TRUE(quarantine_.HasConnectedIP("198.51.100.1"));
  // The address starts again from nothing, and comes back as a refused connection.
  EXPECT_TRUE(detector_.ObservedOrigins(0, 100).empty());
  FakeConn::Counters refused;
  EXPECT_EQ(
      quarantine_.TrackConn(std::make_unique<FakeConn>(endpointOf("192.0.2.7:6346"), &refused)),
      nullptr);
  EXPECT_EQ(refused.closes, 1);
}

TEST_F(DetectorQuarantineTest, EvidenceOfEveryPeerFormPassesTheQuarantine) {
  struct Case {
    std::string_view peer;
    std::string_view conn;
    std::string_view ip;
    std::string_view endpoint;
  };
  const Case kCases[] = {
      {"192.0.2.7:6346", "192.0.2.7:40000", "192.0.2.7", "192.0.2.7:6346"},
      {"[::ffff:192.0.2.8]:6346", "192.0.2.8:40000", "192.0.2.8", "192.0.2.8:6346"},
      {"leaf:[2001:db8::7]:6346", "[2001:db8::7]:40000", "2001:db8::7", "[2001:db8::7]:6346"},
  };
  Time from = start_;
  for (const Case& c : kCases) {
    FakeConn::Counters* conn = track(c.conn);
    flood(c.peer, from);
    from += minutes(11);
    EXPECT_EQ(conn->closes, 1) << c.peer;
    EXPECT_EQ(quarantine_.BanUntilForAddress(c.ip).has_value(), true) << c.peer;
  }
  auto active = quarantine_.Active();
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 3u);
  for (const Case& c : kCases) {
    bool found = false;
    for (const quarantine::Record& r : *active) {
      if (r.IP != c.ip) continue;
      found = true;
      EXPECT_EQ(r.TriggerEndpoint, c.endpoint);
      EXPECT_EQ(r.ClosedStreams, 1);
    }
    EXPECT_TRUE(found) << c.ip;
  }
}

}  // namespace
}  // namespace marlix::protection
