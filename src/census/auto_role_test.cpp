/*
 * Checks the rules that move a node between the leaf and ultrapeer roles on its own, first as free
 * functions over tables of boundary values, then as a state machine driven through simulated
 * hours. The state takes link health, topology and the current role from a fake host and asks that
 * host for the switch. Time reaches an evaluation as an argument, while inbound observations and
 * the schedule read a fake clock, so nothing sleeps. The longer tests are single timelines: each
 * evaluation builds on the periods and due times left by the ones before it, so their steps cannot
 * be reordered.
 */
#include "census/auto_role.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "census/census_testing.h"
#include "net/address_table_test.h"
#include "net/endpoint.h"

namespace marlix::census {
namespace {

using namespace std::chrono_literals;
using marlix::testing::Eventually;

using census::testing::kNodeID;
using census::testing::kT0;

// Meets the quality rule, which needs two proven peers, one measured round trip and an average
// from 1 to 2000 ms.
const AutoRoleHealth kGood{.ProvenPeers = 3, .MeasuredRTTPeers = 2, .AverageRTTMillis = 180};
// One proven peer short of the minimum; its round trip alone would pass.
const AutoRoleHealth kPoor{.ProvenPeers = 1, .MeasuredRTTPeers = 1, .AverageRTTMillis = 180};
// 600 / 30 is exactly 20 leaves per ultrapeer, the lowest ratio that signals a need.
const NetworkTopologyEstimate kScarce{true, 30, 600, kT0, "local"};
// One leaf fewer gives 19.97, just under the threshold, so capacity counts as sufficient.
const NetworkTopologyEstimate kAmple{true, 30, 599, kT0, "local"};

// Stands in for the node: tests set its public fields between evaluations and read back the
// switches that were asked for.
class FakeHost final : public AutoRoleHost {
 public:
  bool IsUltrapeer() override { return ultrapeer; }
  AutoRoleHealth LinkHealth() override {
    ++evaluations;
    return health;
  }
  NetworkTopologyEstimate Topology() override { return topology; }
  void WithRoleLock(const std::function<void()>& fn) override {
    MutexLock lock(role_mu);
    // Runs with the lock held but before fn, so fn meets whatever the hook changed, as if another
    // caller had held the lock first.
    if (under_role_lock) under_role_lock();
    fn();
  }
  Result<> SetNetworkRoleLocked(bool up, int target) override {
    // Recorded before the refusal check, so the list counts attempts and not only successful
    // switches.
    switches.emplace_back(up, target);
    if (refuse) return Fail("role change refused");
    ultrapeer = up;
    return {};
  }

  std::atomic<bool> ultrapeer = false;
  AutoRoleHealth health = kGood;
  // By default there is no census estimate, and with no header votes in the health either, the
  // need stays unknown.
  NetworkTopologyEstimate topology;
  bool refuse = false;
  std::function<void()> under_role_lock;  // a manual change that got the role lock first
  std::vector<std::pair<bool, int>> switches;
  std::atomic<int> evaluations = 0;
  Mutex role_mu;
};

TEST(AutoRoleJitter, FixedPerNodeAndBelowTheSpan) {
  const Duration j = DeterministicAutoRoleJitter("abc123", 30min);
  // The digest's first 8 bytes, little-endian, modulo 1,800,000,000,000 ns.
  EXPECT_EQ(j, Duration(1'207'992'401'632));
  // Case and surrounding white space are removed from the ID before hashing, so all spellings of
  // one ID share a delay.
  EXPECT_EQ(DeterministicAutoRoleJitter("  ABC123\t", 30min), j);
  EXPECT_NE(DeterministicAutoRoleJitter("ABC124", 30min), j);
  for (std::string_view id : {std::string_view(""), std::string_view("a"), kNodeID}) {
    const Duration d = DeterministicAutoRoleJitter(id, 30min);
    EXPECT_GE(d, Duration::zero()) << id;
    EXPECT_LT(d, 30min) << id;
  }
  // A zero or negative span must give no delay and must not reach the modulo. With a span of 1 ns
  // the remainder can only be 0.
  EXPECT_EQ(DeterministicAutoRoleJitter("ABC123", Duration::zero()), Duration::zero());
  EXPECT_EQ(DeterministicAutoRoleJitter("ABC123", -1s), Duration::zero());
  EXPECT_EQ(DeterministicAutoRoleJitter("ABC123", 1ns), Duration::zero());
}

TEST(AutoRoleInbound, OnlyPublicAddressesProveReachability) {
  struct Case {
    std::string_view remote;
    bool proves;
  };
  // The IPv4-mapped form is judged as the IPv4 address inside it, and surrounding blanks are
  // ignored. Host names fail because nothing is resolved.
  const Case cases[] = {
      {"93.184.216.34:6346", true},
      {" 93.184.216.34:51000 ", true},
      {"[2a00:1450:4001:81b::200e]:6346", true},
      {"[::ffff:93.184.216.34]:6346", true},
      {"10.0.0.5:6346", false},
      {"192.168.1.2:6346", false},
      {"100.64.1.1:6346", false},
      {"198.51.100.7:6346", false},
      {"192.0.2.1:6346", false},
      {"203.0.113.9:6346", false},
      {"198.18.0.1:6346", false},
      {"127.0.0.1:6346", false},
      {"169.254.3.4:6346", false},
      {"[fe80::1]:6346", false},
      {"[2001:db8::1]:6346", false},
      {"[fd00::1]:6346", false},
      {"0.0.0.0:6346", false},
      {"224.0.0.5:6346", false},
      {"93.184.216.34", false},  // no port
      {"example.com:6346", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PublicInboundRemote(c.remote), c.proves) << c.remote;
}

// The rule on the shared table: global unicast outside the private, shared, documentation
// and benchmark ranges, in either form of an IPv4 host.
TEST(AutoRoleInbound, PublicInboundRemoteOverTheAddressTable) {
  using namespace net::testdata;
  for (const AddressRow& row : kAddressTable) {
    const bool want = (row.traits & kGlobalUnicast) &&
                      !(row.traits & (kPrivate | kCGNAT | kDocumentation | kBenchmark));
    // Brackets go around every row, so IPv4 texts are also tried in bracketed form.
    const std::string remote = "[" + std::string(row.text) + "]:6346";
    EXPECT_EQ(PublicInboundRemote(remote), want) << remote;
  }
}

TEST(AutoRoleSignals, NeedAndQualityTables) {
  const NetworkTopologyEstimate none;
  struct NeedCase {
    const char* name;
    NetworkTopologyEstimate topology;
    AutoRoleHealth health;
    AutoRoleNeed want;
  };
  // In the expected value the first flag says that a signal exists, the second that ultrapeers are
  // needed. The census decides when it can form a ratio; with zero ultrapeers it cannot, and the
  // peers' headers decide. Those need at least two asking links to be a signal, and at least half
  // of the proven links to show a need: 2 of 4 does, 2 of 5 does not, and a lone asking link says
  // nothing even as 1 of 1.
  const NeedCase needs[] = {
      {"20.0 leaves per ultrapeer", kScarce, {}, {true, true, "Marlix Network Census"}},
      {"19.97 leaves per ultrapeer", kAmple, {}, {true, false, "Marlix Network Census"}},
      {"census wins over headers",
       kAmple,
       {.ProvenPeers = 4, .UltrapeerNeededPeers = 4},
       {true, false, "Marlix Network Census"}},
      {"no ultrapeer in the topology",
       {true, 0, 10, kT0, "local"},
       {.ProvenPeers = 4, .UltrapeerNeededPeers = 2},
       {true, true, "X-Ultrapeer-Needed"}},
      {"2 of 4 links",
       none,
       {.ProvenPeers = 4, .UltrapeerNeededPeers = 2},
       {true, true, "X-Ultrapeer-Needed"}},
      {"2 of 5 links",
       none,
       {.ProvenPeers = 5, .UltrapeerNeededPeers = 2},
       {true, false, "X-Ultrapeer-Needed"}},
      {"1 of 1 link", none, {.ProvenPeers = 1, .UltrapeerNeededPeers = 1}, {}},
      {"1 of 3 links", none, {.ProvenPeers = 3, .UltrapeerNeededPeers = 1}, {}},
  };
  for (const NeedCase& c : needs) {
    EXPECT_EQ(AutoRoleNeedFromSignals(c.topology, c.health), c.want) << c.name;
  }

  struct QualityCase {
    AutoRoleHealth health;
    bool good;
  };
  // Each failing row breaks one condition only. The 2000 ms limit is inclusive, and an average of
  // 0 is refused even when a peer is counted as measured.
  const QualityCase qualities[] = {
      {{.ProvenPeers = 2, .MeasuredRTTPeers = 1, .AverageRTTMillis = 2000}, true},
      {{.ProvenPeers = 2, .MeasuredRTTPeers = 1, .AverageRTTMillis = 2001}, false},
      {{.ProvenPeers = 2, .MeasuredRTTPeers = 0, .AverageRTTMillis = 100}, false},
      {{.ProvenPeers = 2, .MeasuredRTTPeers = 1, .AverageRTTMillis = 0}, false},
      {{.ProvenPeers = 1, .MeasuredRTTPeers = 1, .AverageRTTMillis = 100}, false},
  };
  for (const QualityCase& c : qualities) {
    EXPECT_EQ(AutoRoleConnectionQuality(c.health), c.good)
        << c.health.ProvenPeers << " " << c.health.MeasuredRTTPeers << " "
        << c.health.AverageRTTMillis;
  }
}

class AutoRoleTest : public ::testing::Test {
 protected:
  // Evaluates at the given time without moving clock_, so a test that also depends on the clock
  // must set it separately.
  std::string decide(Time at) {
    state_.Evaluate(host_, at);
    return state_.Snapshot().Decision;
  }

  // Declared before state_, which is constructed with it.
  FakeClock clock_{kT0};
  FakeHost host_;
  // 4 is the target passed when switching to leaf and 32 the one passed when switching to
  // ultrapeer.
  AutoNetworkRoleState state_{true, 4, 32, kNodeID, clock_};
};

TEST_F(AutoRoleTest, ALeafEarnsItsPromotionStepByStep) {
  ASSERT_GT(state_.Jitter(), 1min);  // this node ID's delay, so the wait can be seen
  EXPECT_EQ(state_.Snapshot().Decision, "Building stability history");
  EXPECT_EQ(state_.Snapshot().RequiredStableFor, 2h);

  host_.health = kPoor;
  EXPECT_EQ(decide(kT0), "Building stable Leaf connectivity");
  host_.health = kGood;
  // The healthy period starts at the first good evaluation, not at kT0, so the two hours end at
  // kT0 + 2h + 1min.
  EXPECT_EQ(decide(kT0 + 1min), "Building 2h stability history");
  EXPECT_EQ(state_.Snapshot().HealthySince, kT0 + 1min);
  EXPECT_EQ(decide(kT0 + 1min + 2h - 1s), "Building 2h stability history");
  EXPECT_EQ(state_.Snapshot().StableFor, 2h - 1s);
  EXPECT_EQ(decide(kT0 + 1min + 2h), "Waiting for proven public inbound reachability");

  state_.ObserveInbound("10.0.0.5:6346");
  state_.ObserveInbound("[2001:db8::1]:6346");
  EXPECT_EQ(decide(kT0 + 2h + 2min), "Waiting for proven public inbound reachability");
  // ObserveInbound takes no time and stamps the proof from the clock, which would otherwise still
  // stand at kT0.
  clock_.SetWall(kT0 + 2h + 2min);
  state_.ObserveInbound("93.184.216.34:6346");
  const Time t = kT0 + 2h + 3min;
  EXPECT_EQ(decide(t), "Waiting for network Ultrapeer-capacity signal");
  EXPECT_TRUE(state_.Snapshot().PublicInboundProven);
  EXPECT_EQ(state_.Snapshot().LastPublicInboundAt, kT0 + 2h + 2min);
  host_.topology = kAmple;
  EXPECT_EQ(decide(t), "Network currently has sufficient Ultrapeer capacity");
  EXPECT_EQ(state_.Snapshot().LeavesPerUltrapeer, 599.0 / 30);

  host_.topology = kScarce;
  EXPECT_EQ(decide(t), "Eligible · waiting for promotion jitter");
  // The delay counts from the first evaluation at which all conditions hold together, not from the
  // end of the two hours.
  const Time due = t + state_.Jitter();
  EXPECT_EQ(state_.Snapshot().PromotionAt, due);
  EXPECT_FALSE(state_.Snapshot().PromotionEligible);
  EXPECT_EQ(decide(due - 1ns), "Eligible · waiting for promotion jitter");
  EXPECT_EQ(state_.Snapshot().PromotionAt, due);  // held while every condition holds
  EXPECT_TRUE(host_.switches.empty());

  // The evaluation comes 10 s late on purpose: PromotionAt keeps the planned time, while
  // LastPromotionAt below records the actual one.
  EXPECT_EQ(decide(due + 10s), "Automatic Ultrapeer · promoted by Marlix");
  EXPECT_EQ(host_.switches, (std::vector<std::pair<bool, int>>{{true, 32}}));
  AutoNetworkRoleStatus s = state_.Snapshot();
  EXPECT_EQ(s.ActiveRole, "ultrapeer");
  EXPECT_TRUE(s.AutomaticUltrapeer);
  EXPECT_FALSE(s.PromotionEligible);
  EXPECT_EQ(s.PromotionAt, due);
  EXPECT_EQ(s.HealthySince, kT0 + 1min);
  EXPECT_EQ(decide(due + 25s), "Automatic Ultrapeer · settling after promotion");
  EXPECT_EQ(state_.Snapshot().LastPromotionAt, due + 10s);
}

TEST_F(AutoRoleTest, AnUnmetConditionRestartsTheJitter) {
  host_.topology = kScarce;
  state_.NotePublicInbound(kT0);
  EXPECT_EQ(decide(kT0), "Building 2h stability history");
  // Two minutes before the proof lapses. The wait is still running at kT0 + 6h only because this
  // node's jitter is longer than that; a different node ID could break the timeline.
  const Time eligible = kT0 + 6h - 2min;
  EXPECT_EQ(decide(eligible), "Eligible · waiting for promotion jitter");
  // The inbound proof lapses after exactly 6 hours.
  EXPECT_EQ(decide(kT0 + 6h), "Eligible · waiting for promotion jitter");
  EXPECT_EQ(decide(kT0 + 6h + 1ns), "Waiting for proven public inbound reachability");
  EXPECT_TRUE(IsZero(state_.Snapshot().PromotionAt));
  state_.NotePublicInbound(kT0 + 6h + 1min);
  EXPECT_EQ(decide(kT0 + 6h + 1min), "Eligible · waiting for promotion jitter");
  // A full new delay, three minutes later than the first due time; the part already waited is not
  // credited.
  EXPECT_EQ(state_.Snapshot().PromotionAt, kT0 + 6h + 1min + state_.Jitter());
  // Poor quality clears the two-hour clock too.
  host_.health = kPoor;
  EXPECT_EQ(decide(kT0 + 6h + 2min), "Building stable Leaf connectivity");
  host_.health = kGood;
  EXPECT_EQ(decide(kT0 + 6h + 3min), "Building 2h stability history");
  EXPECT_EQ(state_.Snapshot().StableFor, Duration::zero());
}

TEST_F(AutoRoleTest, AnAutomaticUltrapeerReturnsAfterThirtyPoorMinutes) {
  host_.topology = kScarce;
  state_.NotePublicInbound(kT0 + 2h);
  // Starts the healthy period. The next call, exactly two hours later, finds every condition met
  // and sets the due time that promoted repeats.
  decide(kT0);
  decide(kT0 + 2h);
  const Time promoted = kT0 + 2h + state_.Jitter();
  ASSERT_EQ(decide(promoted), "Automatic Ultrapeer · promoted by Marlix");

  // Poor quality while settling does not count.
  host_.health = kPoor;
  EXPECT_EQ(decide(promoted + 29min), "Automatic Ultrapeer · settling after promotion");
  // Settling ends here, and the poor period starts with this evaluation. At 59 minutes it is 29
  // minutes old; counted from the promotion it would already have caused a demotion.
  EXPECT_EQ(decide(promoted + 30min), "Automatic Ultrapeer · connection quality under observation");
  EXPECT_EQ(decide(promoted + 59min), "Automatic Ultrapeer · connection quality under observation");
  // One good evaluation restarts the 30 minutes.
  host_.health = kGood;
  EXPECT_EQ(decide(promoted + 59min + 15s), "Automatic Ultrapeer · healthy");
  host_.health = kPoor;
  const Time poor = promoted + 60min;
  EXPECT_EQ(decide(poor), "Automatic Ultrapeer · connection quality under observation");
  EXPECT_EQ(decide(poor + 30min - 1s),
            "Automatic Ultrapeer · connection quality under observation");
  // Only the promotion so far: one second short of 30 minutes asks for nothing.
  ASSERT_EQ(host_.switches.size(), 1u);

  // A refused switch changes nothing and is tried again at the next evaluation.
  host_.refuse = true;
  EXPECT_EQ(decide(poor + 30min), "Automatic Ultrapeer · connection quality under observation");
  EXPECT_EQ(host_.switches.size(), 2u);
  host_.refuse = false;
  // The refusal left the poor period running, so the retry succeeds 15 s later instead of after
  // another 30 minutes.
  EXPECT_EQ(decide(poor + 30min + 15s), "Returned to Leaf after prolonged poor backbone health");
  EXPECT_EQ(host_.switches.back(), (std::pair<bool, int>{false, 4}));
  // Back to the start: a leaf again, with no healthy period.
  host_.health = kGood;
  EXPECT_EQ(decide(poor + 31min), "Building 2h stability history");
  EXPECT_FALSE(state_.Snapshot().AutomaticUltrapeer);
  EXPECT_EQ(state_.Snapshot().HealthySince, poor + 31min);
  EXPECT_EQ(state_.Snapshot().LastDemotionAt, poor + 30min + 15s);
}

TEST_F(AutoRoleTest, AManualChangeOfModeWinsOverADueSwitch) {
  host_.topology = kScarce;
  state_.NotePublicInbound(kT0 + 2h);
  decide(kT0);
  decide(kT0 + 2h);
  // The user turns automatic selection off while the evaluation waits for the role lock.
  host_.under_role_lock = [&] { state_.Configure(false, 4, 32, true); };
  // The switch is due at exactly this time, so only the check made again under the role lock can
  // stop it. The hook runs inside this call, which makes the race repeatable without a second
  // thread.
  decide(kT0 + 2h + state_.Jitter());
  EXPECT_TRUE(host_.switches.empty());
  EXPECT_EQ(state_.Snapshot().Decision, "Manual network role");
  EXPECT_FALSE(state_.Snapshot().PromotionEligible);

  host_.under_role_lock = nullptr;
  host_.ultrapeer = true;
  // In manual mode the evaluation still reports the host's actual role, but asks for no switch.
  EXPECT_EQ(decide(kT0 + 3h), "Manual network role");
  AutoNetworkRoleStatus s = state_.Snapshot();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.ActiveRole, "ultrapeer");
  EXPECT_TRUE(IsZero(s.PromotionAt));

  // On again with reset: the two-hour clock starts anew, the inbound proof stays.
  state_.Configure(true, 4, 32, true);
  host_.ultrapeer = false;
  // The link has been good since kT0, so without the reset the two hours would already be met. The
  // inbound proof is one hour old, well within its six.
  EXPECT_EQ(decide(kT0 + 3h), "Building 2h stability history");
  EXPECT_TRUE(state_.Snapshot().PublicInboundProven);
}

// Decision and role are readable before any evaluation has run.
TEST(AutoRoleState, StartsAsConfigured) {
  FakeClock clock(kT0);
  AutoNetworkRoleState off(false, 4, 32, kNodeID, clock);
  EXPECT_EQ(off.Snapshot().Decision, "Manual network role");
  EXPECT_EQ(off.Snapshot().ActiveRole, "leaf");
  EXPECT_FALSE(off.IsEnabled());
  EXPECT_EQ(UnavailableAutoNetworkRoleStatus().Decision, "Auto role unavailable");
}

TEST(AutoRoleWorker, EvaluatesAtOnceThenEveryFifteenSecondsInTheSameRhythm) {
  FakeClock clock(kT0);
  FakeHost host;
  AutoNetworkRoleState state(true, 4, 32, kNodeID, clock);
  AutoRoleSchedule schedule(state, host, clock);
  // Step evaluates, then returns the wait until the next tick; the ticks stay on multiples of 15 s
  // from the first step.
  EXPECT_EQ(schedule.Step(), 15s);
  EXPECT_EQ(host.evaluations, 1);
  clock.Advance(15s);
  EXPECT_EQ(schedule.Step(), 15s);
  // A step that comes late does not make up the missed ticks: the next keeps the rhythm.
  clock.Advance(40s);
  // The clock stands at 55 s: the ticks at 30 s and 45 s are skipped and the next is at 60 s.
  EXPECT_EQ(schedule.Step(), 5s);
  // Nor does one that comes early (or twice) move it.
  clock.Advance(2s);
  // At 57 s the same tick at 60 s is still ahead.
  EXPECT_EQ(schedule.Step(), 3s);
  // One evaluation for each of the four steps, with none added for the skipped ticks and none
  // saved on the early step.
  EXPECT_EQ(host.evaluations, 4);
}

}  // namespace
}  // namespace marlix::census
