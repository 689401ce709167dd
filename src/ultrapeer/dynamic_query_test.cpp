/*
 * Checks how a dynamic query is planned and how the scheduler paces it. A plan puts the rotated
 * targets first and the other proven addresses after them; the scheduler sends the first few as a
 * probe with TTL 1 and then a batch of up to four on each tick, until there are enough results,
 * the list or lifetime runs out, or the role goes off. Most scheduler tests move a fake clock and
 * call RunDue themselves, so each step runs on the test's thread; the last ones let a timer's
 * thread run the steps and wait for what the host recorded.
 */
#include "ultrapeer/dynamic_query.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "base/timer.h"

namespace marlix::ultrapeer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The flags go first with the high byte leading, then the criteria and a closing zero byte: 0x8005
// becomes 0x80, 0x05.
Bytes QueryPayload(std::uint16_t flags, std::string_view criteria) {
  Bytes p{static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags & 0xFF)};
  p.insert(p.end(), criteria.begin(), criteria.end());
  p.push_back(0);
  return p;
}

// id0 sets the first ID byte, which decides the plan's rotation; tests that expect addresses in
// their given order pass 0.
gnutella::Message LeafQuery(std::uint8_t id0, std::uint8_t ttl, std::uint16_t flags) {
  gnutella::MessageID id{};
  id[0] = id0;
  id[8] = 0xFF;
  return gnutella::MakeMessage(id, gnutella::kTypeQuery, ttl, 0, QueryPayload(flags, "free music"));
}

std::vector<std::string> Addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("203.0.113.{}:6346", 10 + i));
  return out;
}

TEST(DynamicQueryPlan, RotationByFirstIDByte) {
  const std::vector<std::string> abc{"a", "b", "c"};
  struct Case {
    std::uint8_t byte0;
    std::vector<std::string> want;
  };
  // The rotation starts at the byte modulo the list size: 5 mod 3 = 2 starts at "c", and 255 mod 3
  // = 0 leaves the order as it is.
  const Case cases[] = {
      {0, {"a", "b", "c"}}, {1, {"b", "c", "a"}}, {5, {"c", "a", "b"}}, {255, {"a", "b", "c"}}};
  for (const Case& c : cases) EXPECT_EQ(rotateByIDByte(abc, c.byte0), c.want) << int(c.byte0);
  // An empty list has no size to take a remainder by, so it has to come back empty before any
  // rotation.
  EXPECT_TRUE(rotateByIDByte({}, 7).empty());
}

TEST(DynamicQueryPlan, OrderIsRotatedTargetsThenTheRestOfTheRotatedProven) {
  // ID byte 0 = 3: targets {b, d} rotate by 1 -> {d, b}; proven {a..e} by 3 -> {d, e, a, b, c}.
  const DynamicQueryPlan plan =
      PlanDynamicQuery({"b", "d"}, {"a", "b", "c", "d", "e"}, LeafQuery(3, 3, 0));
  // The targets d and b are dropped from the rotated proven list {d, e, a, b, c}, which leaves e,
  // a, c; no address is asked twice.
  EXPECT_THAT(plan.order, ElementsAre("d", "b", "e", "a", "c"));
  EXPECT_EQ(plan.probes, 2u);

  // Both lists are the same here, so the order holds five addresses, not ten. Targets beyond the
  // probe limit keep their place and go out with the later batches.
  const DynamicQueryPlan many = PlanDynamicQuery(Addresses(5), Addresses(5), LeafQuery(0, 3, 0));
  EXPECT_EQ(many.probes, kDynamicProbePeers);
  EXPECT_EQ(many.order, Addresses(5));

  const DynamicQueryPlan none = PlanDynamicQuery({}, {"a", "b"}, LeafQuery(1, 3, 0));
  EXPECT_EQ(none.probes, 0u);
  // 1 mod 2 = 1 starts at "b". With no targets nothing is probed, and the proven list alone makes
  // up the order.
  EXPECT_THAT(none.order, ElementsAre("b", "a"));
}

TEST(DynamicQueryPlan, LaterTTLAndWantedResults) {
  struct TTLCase {
    std::uint8_t ttl, want;
  };
  // The later TTL is one less than the query's, held between 1 and 2: 1 stays at 1 instead of
  // falling to 0, and 255 gives 2.
  for (TTLCase c : {TTLCase{1, 1}, {2, 1}, {3, 2}, {4, 2}, {7, 2}, {255, 2}}) {
    EXPECT_EQ(dynamicLaterTTL(c.ttl), c.want) << int(c.ttl);
  }
  struct WantCase {
    Bytes payload;
    std::uint64_t want;
  };
  // With bit 15 set, the low nine bits are the wanted count: 0x81FF gives 511. A count of zero, a
  // clear bit 15 or a payload too short for its flags falls back to 50.
  const WantCase cases[] = {
      {QueryPayload(0x8005, "abc"), 5},           {QueryPayload(0x81FF, "abc"), 511},
      {QueryPayload(0xFE00 | 0x8000, "abc"), 50},                     // count bits 0
      {QueryPayload(0x0005, "abc"), 50},                              // bit 15 clear
      {QueryPayload(0xE000, "abc"), 50},          {Bytes{0x80}, 50},  // does not parse
  };
  for (const WantCase& c : cases) EXPECT_EQ(dynamicWantedResults(c.payload), c.want);
}

// Records every batch; the role can be switched.
class RecordingHost final : public DynamicQueryHost {
 public:
  struct Batch {
    std::vector<std::string> addresses;
    std::uint8_t ttl;
  };
  struct Ended {
    gnutella::MessageID id;
    bool enough;
  };

  bool DynamicRoleEnabled() const override { return enabled.load(); }
  void SendDynamicBatch(const gnutella::Message& query, std::span<const std::string> addresses,
                        std::uint8_t ttl) override {
    MutexLock lock(mu);
    EXPECT_EQ(query.Header.Type, gnutella::kTypeQuery);
    // The addresses are copied because the span only views the scheduler's list.
    batches.push_back({{addresses.begin(), addresses.end()}, ttl});
  }
  void DynamicQueryEnded(const gnutella::MessageID& id, const DynamicQueryState*,
                         bool enough) override {
    MutexLock lock(mu);
    ended.push_back({id, enough});
  }

  std::vector<Batch> Batches() {
    MutexLock lock(mu);
    return batches;
  }
  std::vector<Ended> Ends() {
    MutexLock lock(mu);
    return ended;
  }

  // The role is atomic and the records are kept under mu because, with a timer, the callbacks come
  // from its thread while the test reads them. Batches and Ends hand out copies for the same
  // reason.
  std::atomic<bool> enabled{true};
  Mutex mu;
  std::vector<Batch> batches;
  std::vector<Ended> ended;
};

// The scheduler is declared last: it is built from the clock and host, and must be destroyed
// before them. With manual timing a step runs only when the test calls RunDue.
struct ManualScheduler {
  FakeClock clock;
  RecordingHost host;
  DynamicQueryScheduler scheduler{clock, host, DynamicQueryTiming{.manual = true}};
};

TEST(DynamicQueryScheduler, ProbesThenWidensAndStopsAtTheFirstTickWithEnoughResults) {
  // TTL 2 and flags 0x8005: 10 proven, 2 route-table targets; 5 results wanted.
  ManualScheduler s;
  const auto proven = Addresses(10);
  const std::vector<std::string> targets{proven[3], proven[7]};
  auto query = LeafQuery(0, 2, 0x8005);
  auto state = std::make_shared<DynamicQueryState>();
  ASSERT_TRUE(s.scheduler.Start(query, PlanDynamicQuery(targets, proven, query), state));

  // RunDue returns the time of the next step, or nothing once no query is left; the checks below
  // read it both ways.
  auto next = s.scheduler.RunDue();  // the probe
  ASSERT_EQ(s.host.Batches().size(), 1u);
  EXPECT_EQ(s.host.Batches()[0].addresses, targets);
  EXPECT_EQ(s.host.Batches()[0].ttl, 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next - s.clock.SteadyNow(), kDynamicTickInterval);

  s.clock.Advance(1499ms);
  s.scheduler.RunDue();
  EXPECT_EQ(s.host.Batches().size(), 1u) << "no batch before the first tick";

  // 1499 + 1 = 1500 ms: the batch is due exactly on the tick, not after it.
  s.clock.Advance(1ms);
  s.scheduler.RunDue();
  ASSERT_EQ(s.host.Batches().size(), 2u);
  // Entries 3 and 7 were already probed, so the first four of the remaining eight are 0, 1, 2 and
  // 4.
  EXPECT_THAT(s.host.Batches()[1].addresses,
              ElementsAre(proven[0], proven[1], proven[2], proven[4]));
  EXPECT_EQ(s.host.Batches()[1].ttl, 1);  // m = TTL - 1 = 1

  // One result short of the wanted 5, so the next tick still sends.
  state->results = 4;
  s.clock.Advance(1500ms);
  s.scheduler.RunDue();
  ASSERT_EQ(s.host.Batches().size(), 3u);
  EXPECT_THAT(s.host.Batches()[2].addresses,
              ElementsAre(proven[5], proven[6], proven[8], proven[9]));

  // The probe of 2 and two batches of 4 have used up all ten addresses, so this tick could end the
  // query for either reason. The end must be reported as enough results, which means the results
  // are looked at before the end of the list.
  state->results = 5;
  s.clock.Advance(1500ms);
  EXPECT_FALSE(s.scheduler.RunDue());
  EXPECT_EQ(s.host.Batches().size(), 3u);
  ASSERT_EQ(s.host.Ends().size(), 1u);
  EXPECT_TRUE(s.host.Ends()[0].enough);
  EXPECT_EQ(s.host.Ends()[0].id, query.Header.ID);
  EXPECT_EQ(s.scheduler.Running(), 0u);
}

TEST(DynamicQueryScheduler, HighTTLBatchesUseTTL2AndTheListRunsOut) {
  ManualScheduler s;
  const auto proven = Addresses(6);
  auto query = LeafQuery(0, 7, 0);  // no bit 15: 50 wanted
  // Targets and proven are the same six addresses: three are probed and three are left for one
  // batch, smaller than the usual four.
  auto plan = PlanDynamicQuery(proven, proven, query);
  EXPECT_EQ(plan.wanted, 50u);
  ASSERT_TRUE(s.scheduler.Start(query, plan, std::make_shared<DynamicQueryState>()));
  s.scheduler.RunDue();
  s.clock.Advance(kDynamicTickInterval);
  s.scheduler.RunDue();  // entries 3..5
  s.clock.Advance(kDynamicTickInterval);
  // The end comes one tick after the last batch, which leaves its hits an interval to arrive.
  EXPECT_FALSE(s.scheduler.RunDue());  // list used up: ends without a send
  const auto batches = s.host.Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].ttl, 1);
  EXPECT_THAT(batches[1].addresses, ElementsAre(proven[3], proven[4], proven[5]));
  EXPECT_EQ(batches[1].ttl, 2);
  ASSERT_EQ(s.host.Ends().size(), 1u);
  EXPECT_FALSE(s.host.Ends()[0].enough);
}

TEST(DynamicQueryScheduler, LifetimeEndsTheQueryAtFifteenSeconds) {
  ManualScheduler s;
  // Nine batches of four use 36 addresses, so with 64 the list cannot run out before the lifetime
  // does.
  const auto proven = Addresses(64);
  auto query = LeafQuery(0, 3, 0);
  ASSERT_TRUE(s.scheduler.Start(query, PlanDynamicQuery({}, proven, query),
                                std::make_shared<DynamicQueryState>()));
  s.scheduler.RunDue();
  EXPECT_TRUE(s.host.Batches().empty()) << "no route-table targets: no probe";
  int ticks = 0;
  // The limit on ticks keeps a query that never ends from hanging the test.
  while (s.scheduler.Running() > 0 && ticks < 100) {
    s.clock.Advance(kDynamicTickInterval);
    s.scheduler.RunDue();
    ++ticks;
  }
  // Ticks at 1.5 s .. 13.5 s send; at 15 s the lifetime wins over the tick.
  EXPECT_EQ(s.host.Batches().size(), 9u);
  // Ten ticks of 1.5 s make the 15 s lifetime; the last one ends the query without sending.
  EXPECT_EQ(ticks, 10);
  ASSERT_EQ(s.host.Ends().size(), 1u);
  EXPECT_FALSE(s.host.Ends()[0].enough);
}

TEST(DynamicQueryScheduler, RoleOffSendsNothingMoreAndEnds) {
  ManualScheduler s;
  const auto proven = Addresses(10);
  auto query = LeafQuery(0, 3, 0);
  ASSERT_TRUE(s.scheduler.Start(query, PlanDynamicQuery(proven, proven, query),
                                std::make_shared<DynamicQueryState>()));
  s.scheduler.RunDue();
  s.host.enabled = false;
  s.clock.Advance(kDynamicTickInterval);
  // Seven addresses are still unsent and the lifetime is far off, so only the role can have ended
  // the query.
  EXPECT_FALSE(s.scheduler.RunDue());
  EXPECT_EQ(s.host.Batches().size(), 1u);
  EXPECT_EQ(s.host.Ends().size(), 1u);

  // Started while the role is off: no probe at all.
  ASSERT_TRUE(s.scheduler.Start(query, PlanDynamicQuery(proven, proven, query),
                                std::make_shared<DynamicQueryState>()));
  // Start does not look at the role and accepts the query; the first step finds the role off and
  // ends it before the probe.
  EXPECT_FALSE(s.scheduler.RunDue());
  EXPECT_EQ(s.host.Batches().size(), 1u);
}

TEST(DynamicQueryScheduler, ManyQueriesShareTheOneScheduleAndTheCapHolds) {
  ManualScheduler s;
  const auto proven = Addresses(20);
  for (std::size_t i = 0; i < kMaxRunningDynamicQueries; ++i) {
    auto query = LeafQuery(static_cast<std::uint8_t>(i), 3, 0);
    ASSERT_TRUE(s.scheduler.Start(query, PlanDynamicQuery(proven, proven, query),
                                  std::make_shared<DynamicQueryState>()));
  }
  EXPECT_FALSE(s.scheduler.Start(LeafQuery(0, 3, 0), {}, std::make_shared<DynamicQueryState>()));
  s.scheduler.RunDue();
  // A single RunDue works through every query that is due, so each one has had its probe.
  EXPECT_EQ(s.host.Batches().size(), kMaxRunningDynamicQueries);
  // Stop drops the queries at once, without waiting for a step. It is final: Start is refused
  // afterwards although nothing is running any more.
  s.scheduler.Stop();
  EXPECT_EQ(s.scheduler.Running(), 0u);
  EXPECT_FALSE(s.scheduler.Start(LeafQuery(0, 3, 0), {}, std::make_shared<DynamicQueryState>()));
}

TEST(DynamicQueryScheduler, RunningQueriesShareAByteBudget) {
  ManualScheduler s;
  const auto proven = Addresses(4);
  // Queries of 4 KiB in all: the budget takes a whole number of them, and no more.
  auto big = [](std::uint8_t id0) {
    gnutella::Message q = LeafQuery(id0, 3, 0);
    // Header and payload together make 4096 bytes, the size held against the budget. The header's
    // length is then set again, since the resize does not change it.
    q.Payload.resize(4096 - gnutella::kHeaderSize, 'x');
    q.Header.Length = static_cast<std::uint32_t>(q.Payload.size());
    return q;
  };
  const std::size_t fit = kDynamicQueryByteBudget / 4096;
  for (std::size_t i = 0; i < fit; ++i) {
    auto q = big(static_cast<std::uint8_t>(i));
    // Each of these has to be accepted, so the byte budget must be used up no later than the limit
    // on running queries is reached.
    ASSERT_TRUE(s.scheduler.Start(q, PlanDynamicQuery(proven, proven, q),
                                  std::make_shared<DynamicQueryState>()))
        << i;
  }
  // The budget is a multiple of 4096, so the queries fill it to the last byte and one more cannot
  // fit.
  EXPECT_EQ(s.scheduler.HeldBytes(), kDynamicQueryByteBudget);
  EXPECT_FALSE(s.scheduler.Start(big(0), {}, std::make_shared<DynamicQueryState>()));
  // Once the queries end, their bytes are free again.
  s.scheduler.RunDue();
  // One jump over the whole lifetime ends them all in the next step, although each still has its
  // fourth address unsent.
  s.clock.Advance(kDynamicLifetime);
  s.scheduler.RunDue();
  EXPECT_EQ(s.scheduler.Running(), 0u);
  EXPECT_EQ(s.scheduler.HeldBytes(), 0u);
  auto q = big(1);
  EXPECT_TRUE(s.scheduler.Start(q, PlanDynamicQuery(proven, proven, q),
                                std::make_shared<DynamicQueryState>()));
}

TEST(DynamicQueryScheduler, ThreadRunsQueriesOnItsOwnWithShortIntervals) {
  RecordingHost host;
  DynamicQueryScheduler scheduler(SystemClock(), host,
                                  DynamicQueryTiming{.tick = 20ms, .lifetime = 10s});
  const auto proven = Addresses(10);
  auto state = std::make_shared<DynamicQueryState>();
  // Three results are wanted, but the state's count stays at zero, so the query goes through its
  // whole list.
  auto query = LeafQuery(0, 3, 0x8003);
  ASSERT_TRUE(scheduler.Start(query, PlanDynamicQuery(proven, proven, query), state));
  // Probe of 3, then batches of 4 and 3: the list is used up after two ticks.
  ASSERT_TRUE(marlix::testing::Eventually([&] { return !host.Ends().empty(); }));
  ASSERT_EQ(host.Ends().size(), 1u);
  std::vector<std::string> sent;
  for (const auto& b : host.Batches())
    sent.insert(sent.end(), b.addresses.begin(), b.addresses.end());
  // Joined together, the batches give the plan's order exactly: nothing is skipped, repeated or
  // moved between the probe and the ticks.
  EXPECT_THAT(sent, ElementsAreArray(proven));
  // Read without waiting, so a query must have left the running set before its end is reported to
  // the host.
  EXPECT_EQ(scheduler.Running(), 0u);
}

// Starts a second query from inside the first one's probe, as a leaf's reader thread can
// while the timer's thread is sending: the scheduler then finds a query not yet probed
// when it computes its next wait.
class StartingHost final : public DynamicQueryHost {
 public:
  bool DynamicRoleEnabled() const override { return true; }
  void SendDynamicBatch(const gnutella::Message& query, std::span<const std::string>,
                        std::uint8_t) override {
    // The ID check and the exchange let only the first query's first batch start another; the
    // second query's own probe must not.
    if (query.Header.ID[0] == 1 && !started_second.exchange(true)) {
      auto second = LeafQuery(2, 3, 0);
      // Start is called here from inside the scheduler's own callback, so a step may not hold a
      // lock that Start needs while it sends.
      EXPECT_TRUE(scheduler->Start(second, PlanDynamicQuery(Addresses(3), Addresses(3), second),
                                   std::make_shared<DynamicQueryState>()));
    }
    MutexLock lock(mu);
    // Recorded after Start has returned: if Start sent the second probe itself, 2 would come
    // before 1.
    probed.push_back(query.Header.ID[0]);
  }
  void DynamicQueryEnded(const gnutella::MessageID&, const DynamicQueryState*, bool) override {}

  std::vector<std::uint8_t> Probed() {
    MutexLock lock(mu);
    return probed;
  }

  // Has to be set before the first Start, because the probe may call back at once on another
  // thread.
  DynamicQueryScheduler* scheduler = nullptr;
  std::atomic<bool> started_second{false};
  Mutex mu;
  std::vector<std::uint8_t> probed;
};

TEST(DynamicQueryScheduler, AQueryStartedDuringAStepIsProbedAtOnce) {
  StartingHost host;
  // With a tick this long, a second probe that waited for the first query's schedule would come
  // far later than one sent at once.
  DynamicQueryScheduler scheduler(SystemClock(), host,
                                  DynamicQueryTiming{.tick = 10s, .lifetime = 20s});
  host.scheduler = &scheduler;
  auto first = LeafQuery(1, 3, 0);
  ASSERT_TRUE(scheduler.Start(first, PlanDynamicQuery(Addresses(3), Addresses(3), first),
                              std::make_shared<DynamicQueryState>()));
  // The second probe must not wait for the first query's tick (10 s).
  EXPECT_TRUE(marlix::testing::Eventually([&] { return host.Probed().size() >= 2; }));
  EXPECT_THAT(host.Probed(), ElementsAre(1, 2));
}

// The pace follows the timer's clock: a FakeClock decides when each batch goes, and the
// scheduler holds no thread or entry of its own once its queries have ended or it stopped.
TEST(DynamicQueryScheduler, StepsAreEntriesOnASharedTimerThatFollowItsClock) {
  struct Case {
    const char* name;
    bool stop_after_probe;
  };
  for (const Case c :
       {Case{"runs to the end of its list", false}, Case{"stopped after its probe", true}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const SteadyTime t0 = clock.SteadyNow();
    auto timer = std::make_shared<Timer>(clock);
    // Declared before the scheduler, so the host is still there for a step that runs while the
    // scheduler is being destroyed.
    RecordingHost host;
    DynamicQueryScheduler scheduler(clock, host, DynamicQueryTiming{}, timer);
    const auto proven = Addresses(10);
    auto query = LeafQuery(0, 3, 0);
    ASSERT_TRUE(scheduler.Start(query, PlanDynamicQuery(proven, proven, query),
                                std::make_shared<DynamicQueryState>()));
    // The probe is due at once; then the timer waits for the first tick, on the clock.
    ASSERT_TRUE(marlix::testing::Eventually([&] { return host.Batches().size() == 1; }));
    // Waiting for this deadline shows that the next step has been set before the clock moves. As
    // the clock still stands at t0, it also shows that the first tick is counted from the start.
    ASSERT_TRUE(marlix::testing::Eventually(
        [&] { return clock.NextWaitDeadline() == t0 + kDynamicTickInterval; }));
    EXPECT_EQ(timer->Size(), 1u) << "one entry for the running query";

    if (c.stop_after_probe) {
      scheduler.Stop();
      // Checked without waiting: Stop has taken the entry off the timer by the time it returns.
      EXPECT_EQ(timer->Size(), 0u) << "the entry is cancelled: nothing of the query can run";
      EXPECT_EQ(scheduler.Running(), 0u);
      EXPECT_TRUE(host.Ends().empty()) << "a dropped query is not reported as ended";
      continue;
    }
    // Probe of 3, batches of 4 and 3 on the next two ticks, and the third tick ends it.
    for (std::size_t batches = 2; batches <= 3; ++batches) {
      // Each batch is awaited before the clock moves on; otherwise two ticks could fall together
      // and be handled as one step.
      clock.Advance(kDynamicTickInterval);
      ASSERT_TRUE(marlix::testing::Eventually([&] { return host.Batches().size() == batches; }));
    }
    // All ten addresses are out by now, but the end is only reported on the tick after the last
    // batch.
    EXPECT_TRUE(host.Ends().empty());
    clock.Advance(kDynamicTickInterval);
    ASSERT_TRUE(marlix::testing::Eventually([&] { return host.Ends().size() == 1u; }));
    EXPECT_EQ(host.Batches().size(), 3u);
    EXPECT_EQ(scheduler.Running(), 0u);
    // This one is awaited because the host hears of the end from within the step, whose entry may
    // leave the timer a moment later.
    ASSERT_TRUE(marlix::testing::Eventually([&] { return timer->Size() == 0u; }))
        << "no entry is left waiting once no query runs";
  }
}

}  // namespace
}  // namespace marlix::ultrapeer
