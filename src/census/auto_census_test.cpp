#include "census/auto_census.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "census/census_testing.h"

namespace marlix::census {
namespace {

using namespace std::chrono_literals;
using census::testing::FakePool;
using census::testing::ScriptedCrawls;
using marlix::testing::Eventually;

// A whole minute: the census jitter of this time is 10 s (1,780,000,000 mod 30).
using census::testing::kT0;

NetworkCensusSnapshot started(Time at, Time completed, std::int64_t responders = 4,
                              std::int64_t refusals = 0) {
  NetworkCensusSnapshot s;
  s.Status = kStatusComplete;
  s.StartedAt = at;
  s.CompletedAt = completed;
  s.NodesObserved = 100;
  s.HostsResponded = responders;
  s.ProbeNon200Responses = refusals;
  return s;
}

TEST(AutoCensusSchedule, DelayTable) {
  const Time s = kT0;
  struct Case {
    const char* name;
    Time now;
    Duration jitter;
    NetworkCensusSnapshot snapshot;
    Duration want;
  };
  const Case cases[] = {
      {"ten minutes after the start, less the jitter", s + 2min, 20s, started(s, s + 2min),
       7min + 40s},
      {"thirteen after a heavily throttled crawl", s + 2min, 20s, started(s, s + 2min, 10, 6),
       10min + 40s},
      {"from the completion without a start time", s + 2min, 0s, started(kZeroTime, s + 1min),
       9min},
      {"neither time", s, 20s, started(kZeroTime, kZeroTime), 10min + 20s},
      {"never negative", s + 11min, 20s, started(s, s + 2min), 0s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AutomaticCensusDelay(c.now, c.jitter, c.snapshot), c.want) << c.name;
  }
  EXPECT_EQ(AutomaticCensusInterval(started(s, s, 8, 4)), 13min);
  EXPECT_EQ(AutomaticCensusInterval(started(s, s, 8, 3)), 10min);
  EXPECT_EQ(AutomaticCensusInterval(started(s, s, 7, 7)), 10min);

  EXPECT_EQ(DeterministicCensusJitter(kT0), 10s);
  EXPECT_EQ(DeterministicCensusJitter(kT0 + 25s + 1ns), 5s + 1ns);
  EXPECT_EQ(DeterministicCensusJitter(Time(-Duration(31s))), 1s);
}

class FakeCensusHost final : public AutoCensusHost {
 public:
  explicit FakeCensusHost(const Clock& clock) : clock_(clock) {}
  bool IsUltrapeer() override { return ultrapeer; }
  void PublishNetworkCensusEstimate(const NetworkCensusSnapshot& s) override {
    MutexLock lock(mu);
    published.push_back({clock_.Now(), s.NodesObserved});
  }
  std::size_t publications() {
    MutexLock lock(mu);
    return published.size();
  }

  std::atomic<bool> ultrapeer = true;
  Mutex mu;
  std::vector<std::pair<Time, std::int64_t>> published GUARDED_BY(mu);

 private:
  const Clock& clock_;
};

class AutoCensusWorkerTest : public ::testing::Test {
 protected:
  AutoCensusWorkerTest()
      : clock_(kT0),
        crawls_(&clock_),
        census_(DefaultConfig(), clock_, crawls_.func()),
        host_(clock_) {
    CrawlResult r;
    r.Status = kStatusComplete;
    r.NodesObserved = 100;
    r.UltrapeersObserved = 10;
    r.LeavesObserved = 90;
    crawls_.next(r);
  }
  ~AutoCensusWorkerTest() override {
    cancel_();
    if (worker_.joinable()) worker_.join();
  }

  // Takes the schedule's steps as the core's timer does: one at once, then, whenever the
  // delay the last answer gave has passed on the clock, Defer, and Step when it is due.
  void start() {
    worker_ = std::thread([this, ctx = ctx_] {
      AutoCensusSchedule schedule(census_, pool_, host_, log_, clock_);
      Result<Duration> next = schedule.Step(ctx);
      while (next && SleepFor(ctx, clock_, *next)) {
        if (std::optional<Duration> later = schedule.Defer()) {
          next = *later;
        } else {
          next = schedule.Step(ctx);
        }
      }
    });
  }

  // Moves the clock from one wake-up of the worker to the next until `done` holds or the
  // clock passes `limit`. Before each move the worker has taken every step that does not
  // wait and the crawl it started has ended, so each step happens at an exact time.
  bool runUntil(const std::function<bool()>& done, Time limit) {
    for (;;) {
      if (done()) return true;
      if (clock_.Now() > limit) return false;
      std::optional<SteadyTime> next;
      const bool settled = Eventually([&] {
        if (done() || census_.Snapshot().Status == kStatusRunning) return done();
        next = clock_.NextWaitDeadline();
        return next && *next > clock_.SteadyNow();  // not the wait it just left
      });
      if (!settled) return false;
      if (done()) return true;
      clock_.Advance(*next - clock_.SteadyNow());
    }
  }

  FakeClock clock_;
  ScriptedCrawls crawls_;
  std::shared_ptr<FakePool> pool_ = std::make_shared<FakePool>();
  NetworkCensusState census_;
  FakeCensusHost host_;
  const Logger log_;
  std::pair<Context, CancelFunc> ctx_cancel_ = WithCancel(Context());
  Context& ctx_ = ctx_cancel_.first;
  CancelFunc& cancel_ = ctx_cancel_.second;
  std::thread worker_;
};

TEST_F(AutoCensusWorkerTest, CrawlsAboutEveryTenMinutesWhileUltrapeer) {
  start();
  ASSERT_TRUE(runUntil([&] { return crawls_.started() >= 1; }, kT0 + 20min));
  // The first: 600 s plus the jitter (10 s) after the promotion.
  EXPECT_EQ(crawls_.starts().at(0), kT0 + 610s);
  ASSERT_TRUE(runUntil([&] { return host_.publications() >= 1; }, kT0 + 20min));
  Time published_at;
  {
    MutexLock lock(host_.mu);
    published_at = host_.published[0].first;
    EXPECT_EQ(host_.published[0].second, 100);
  }
  // The next: ten minutes after the first started, less the jitter at publication.
  ASSERT_TRUE(runUntil([&] { return crawls_.started() >= 2; }, kT0 + 40min));
  EXPECT_EQ(crawls_.starts().at(1), kT0 + 610s + 10min - DeterministicCensusJitter(published_at));
  ASSERT_TRUE(runUntil([&] { return host_.publications() >= 2; }, kT0 + 40min));
}

TEST_F(AutoCensusWorkerTest, LeavingTheRoleCancelsTheFirstWait) {
  start();
  ASSERT_TRUE(runUntil([&] { return clock_.Now() >= kT0 + 300s; }, kT0 + 400s));
  host_.ultrapeer = false;
  ASSERT_TRUE(runUntil([&] { return clock_.Now() >= kT0 + 700s; }, kT0 + 800s));
  EXPECT_EQ(crawls_.started(), 0);
  // Promoted again at T + 700 s: a new first wait of 600 s plus the jitter of that time.
  const Time promoted = clock_.Now();
  host_.ultrapeer = true;
  ASSERT_TRUE(runUntil([&] { return crawls_.started() >= 1; }, kT0 + 30min));
  const Time first = crawls_.starts().at(0);
  EXPECT_GE(first, promoted + 600s);
  EXPECT_LE(first, promoted + 631s);  // the jitter, and the 1 s wait that noticed the role
}

TEST_F(AutoCensusWorkerTest, DeferAnswersOnTheRoleAndTheWaitAlone) {
  AutoCensusSchedule schedule(census_, pool_, host_, log_, clock_);
  host_.ultrapeer = false;
  // A leaf looks at the role every second; a promotion makes a step due at once.
  ASSERT_EQ(schedule.Step(ctx_), std::chrono::seconds(1));
  EXPECT_EQ(schedule.Defer(), std::chrono::seconds(1));
  host_.ultrapeer = true;
  EXPECT_EQ(schedule.Defer(), std::nullopt);
  // The step begins the first wait: the role is looked at twice a second until its end.
  ASSERT_EQ(schedule.Step(ctx_), kAutoCensusRoleCheck);
  clock_.Advance(610s - 200ms);
  EXPECT_EQ(schedule.Defer(), 200ms);
  clock_.Advance(100ms);
  host_.ultrapeer = false;
  EXPECT_EQ(schedule.Defer(), std::nullopt) << "the lost role is the step's to see";
  ASSERT_EQ(schedule.Step(ctx_), std::chrono::seconds(1));
  EXPECT_EQ(crawls_.started(), 0);
}

TEST_F(AutoCensusWorkerTest, ACrawlWithoutNodesWaitsForTheCooldown) {
  CrawlResult none;
  none.Status = kStatusComplete;
  crawls_.next(none);
  start();
  ASSERT_TRUE(runUntil([&] { return crawls_.started() >= 2; }, kT0 + 30min));
  EXPECT_EQ(host_.publications(), 0u);
  const auto starts = crawls_.starts();
  EXPECT_EQ(starts[1] - starts[0], kCensusCooldown);
}

}  // namespace
}  // namespace marlix::census
