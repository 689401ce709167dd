/*
 * Tests the hand-applied ban and the two protection lists against a real quarantine register with
 * fake connections. The fixture gives the register to the application through the script, and
 * connect adds tracked connections to it, so a ban can be checked from both ends: the record
 * returned and the closes counted. The ban is called directly on the application, while the lists
 * are called by operation name and judged by their JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/desktop_app.h"
#include "app/desktop_app_testing.h"
#include "quarantine/quarantine.h"
#include "quarantine/quarantine_testing.h"

namespace marlix::app {
namespace {

using Json = nlohmann::json;
using ::testing::StartsWith;

// 300 queries in 10 minutes, 80 of them filtered (40 abusive, 40 spam): HIGH RATE.
DirectOriginQuarantineRequest highRate() {
  // Sits exactly on the minimum of 10 minutes and 300 queries, so the cases with 9.99 and 299 fail
  // by the smallest step. The counters agree: 40 + 40 = 80.
  return {.ip = "192.0.2.7",
          .endpoint = "192.0.2.7:6346",
          .hops = 0,
          .observed_minutes = 10,
          .queries = 300,
          .filtered = 80,
          .abusive = 40,
          .spam = 40};
}

class DesktopProtectionTest : public DesktopAppTest {
 protected:
  void SetUp() override {
    // The register is put into the script before make() builds the application.
    script_->quarantine = &register_;
    app_ = make();
    ASSERT_TRUE(app_);
  }
  // A live tracked connection from `ip`.
  void connect(const char* ip) {
    // Every connection uses port 6346 and reports to the shared counters_. The tracked connection
    // is kept in conns_, because it would be destroyed at the end of this helper otherwise.
    auto conn = register_.TrackConn(std::make_unique<quarantine::testing::FakeConn>(
        *net::Endpoint::Parse(std::string(ip) + ":6346"), &counters_));
    ASSERT_TRUE(conn);
    conns_.push_back(std::move(conn));
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // application goes before the connections, and the register and counters they use go last.
  quarantine::testing::FakeConn::Counters counters_;
  quarantine::Quarantine register_{{.path = tmp_ / "peer-quarantine.json", .clock = &clock_}};
  std::vector<std::unique_ptr<net::Conn>> conns_;
  std::unique_ptr<DesktopApp> app_;
};

// Each case spoils a request that would otherwise pass, and the table follows the order of the
// checks. The first case has two faults, hops and address, and expects the hops message, which
// pins down which check runs first.
TEST_F(DesktopProtectionTest, GatesInOrder) {
  connect("192.0.2.7");
  struct Case {
    std::string name;
    std::function<void(DirectOriginQuarantineRequest&)> change;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {"hops 1 before the address",
       [](auto& r) {
         r.hops = 1;
         r.ip = "bad";
       },
       "refusing quarantine: only direct Hops=0 evidence may trigger enforcement"},
      {"bad ip", [](auto& r) { r.ip = "example.org"; }, "invalid direct origin IP: "},
      {"unusable ip", [](auto& r) { r.ip = "0.0.0.0"; },
       "invalid direct origin IP: IP is not a usable address"},
      {"endpoint without port", [](auto& r) { r.endpoint = "192.0.2.7"; },
       "invalid direct origin endpoint: "},
      {"endpoint of another ip", [](auto& r) { r.endpoint = "192.0.2.8:6346"; },
       "refusing quarantine: endpoint IP does not match direct origin IP"},
      {"not connected",
       [](auto& r) {
         r.ip = "192.0.2.9";
         r.endpoint = "";
       },
       "refusing quarantine: exact IP is not a currently tracked direct TCP neighbor"},
      {"9.99 minutes", [](auto& r) { r.observed_minutes = 9.99; },
       "refusing quarantine: minimum observation gate is not satisfied"},
      {"299 queries", [](auto& r) { r.queries = 299; },
       "refusing quarantine: minimum observation gate is not satisfied"},
      {"filtered not the sum",
       [](auto& r) {
         // 4 + 5 is 9 and not 10, so the counters contradict each other.
         r.filtered = 10;
         r.abusive = 4;
         r.spam = 5;
       },
       "refusing quarantine: invalid evidence counters"},
      {"negative count", [](auto& r) { r.filtered = -1; },
       "refusing quarantine: invalid evidence counters"},
      {"neither rule",
       [](auto& r) {
         // 300 queries in 20 minutes are 15 a minute, and none of them is abusive. The sum 0 + 200
         // is right, so the request gets past the counter check and fails on the thresholds.
         r.observed_minutes = 20;
         r.filtered = 200;
         r.abusive = 0;
         r.spam = 200;
       },
       "refusing quarantine: server-side policy thresholds are not satisfied"},
  };
  for (const auto& c : cases) {
    DirectOriginQuarantineRequest r = highRate();
    c.change(r);
    auto got = app_->ApplyDirectOriginQuarantine(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), StartsWith(c.error)) << c.name;
  }
  // After all the refusals the register is still empty and the live connection was never closed.
  auto active = register_.Active();
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());
  EXPECT_EQ(counters_.closes, 0);
}

TEST_F(DesktopProtectionTest, BansAndClosesTheConnections) {
  connect("192.0.2.7");
  connect("192.0.2.7");
  DirectOriginQuarantineRequest r = highRate();
  // Spaces, brackets and the IPv4-mapped form must all come off, or the address would match
  // neither the endpoint nor the two connections.
  r.ip = " [::ffff:192.0.2.7] ";
  auto record = app_->ApplyDirectOriginQuarantine(r);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->IP, "192.0.2.7");
  EXPECT_EQ(record->Reason, "HIGH RATE");
  EXPECT_EQ(record->Strike, 1);
  EXPECT_DOUBLE_EQ(record->QueriesPerMin, 30);
  EXPECT_NEAR(record->FilteredPercent, 26.67, 0.01);
  EXPECT_EQ(record->ClosedStreams, 2);
  EXPECT_EQ(record->TriggerEndpoint, "192.0.2.7:6346");
  EXPECT_EQ(counters_.closes, 2);

  // Both lines: 50 % filtered at 30 a minute with 60 abusive.
  connect("198.51.100.4");
  r = {.ip = "198.51.100.4",
       .endpoint = "",
       .hops = 0,
       .observed_minutes = 10,
       .queries = 300,
       .filtered = 150,
       .abusive = 60,
       .spam = 90};
  record = app_->ApplyDirectOriginQuarantine(r);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->Reason, "HIGH RATE + SUSTAINED BAD");
}

TEST_F(DesktopProtectionTest, ListsFollowTheViewAndTheDetector) {
  connect("192.0.2.7");
  ASSERT_TRUE(app_->ApplyDirectOriginQuarantine(highRate()));
  // The page's start view is not one that shows the bans.
  auto listed = call(*app_, "ListActiveDirectOriginQuarantines", Json::array());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, "[]");
  EXPECT_EQ(*call(*app_, "ListObservedDirectOriginIPs", Json::array()), "[]");

  // One entry on each side of the display threshold: the one at 39.9 must be missing from the
  // answer.
  script_->observed = {{"192.0.2.7", 100, 1800000000}, {"192.0.2.8", 39.9, 1800000001}};
  Json observed = Json::parse(*call(*app_, "ListObservedDirectOriginIPs", Json::array()));
  EXPECT_EQ(observed,
            Json::parse(R"([{"ip":"192.0.2.7","riskPercent":100,"lastSeenUnix":1800000000}])"));

  // The diagnostics view shows it; leaving expert mode leaves that view for the network view.
  ASSERT_TRUE(call(*app_, "SetActiveView", {"network-diagnostics"}));
  Json bans = Json::parse(*call(*app_, "ListActiveDirectOriginQuarantines", Json::array()));
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0]["ip"], "192.0.2.7");
  EXPECT_EQ(bans[0]["reason"], "HIGH RATE");
  EXPECT_EQ(bans[0]["disconnectedStreams"], 1);
  EXPECT_EQ(bans[0]["triggerEndpoint"], "192.0.2.7:6346");
  ASSERT_TRUE(call(*app_, "SetExpertMode", {false}));
  EXPECT_EQ(*call(*app_, "ListActiveDirectOriginQuarantines", Json::array()), "[]");
  ASSERT_TRUE(call(*app_, "SetActiveView", {"stats"}));
  // The ban was there all along; only the view had hidden it.
  EXPECT_NE(*call(*app_, "ListActiveDirectOriginQuarantines", Json::array()), "[]");

  // The hand-applied ban is not offered to the page.
  for (const auto& op : app_->Operations()) EXPECT_NE(op.name, "ApplyDirectOriginQuarantine");
}

}  // namespace
}  // namespace marlix::app
