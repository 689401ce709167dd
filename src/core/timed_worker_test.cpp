/*
 * Drives timed workers on a fake clock and compares the order of their steps, defer questions and
 * finish with an expected trace. A test starts a worker through the fixture, waits until the timer
 * sleeps toward the next deadline, and only then advances the clock. That order matters because a
 * step runs on its own thread and its next delay is scheduled after it returns. Most tests then
 * shut the coordinator down, which ends waiting workers and waits for a running step. Worker
 * functions and the test thread meet only in the locked trace and in flags or futures made for one
 * test.
 */
#include "core/detail/timed_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/eventually_testing.h"
#include "base/mutex.h"

namespace marlix::core::detail {
namespace {

using namespace std::chrono_literals;
using marlix::testing::Eventually;

// What the worker's functions saw, in order: "step@<seconds since t0>", "ready", "finish".
class StepTrace {
 public:
  explicit StepTrace(const FakeClock& clock) : clock_(clock), t0_(clock.SteadyNow()) {}
  void Step() {
    // The cast drops fractions, so a step that ran 1ns before 3s would be recorded as "step@2" and
    // fail the comparison.
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - t0_);
    add("step@" + std::to_string(s.count()));
  }
  void Add(std::string line) { add(std::move(line)); }
  std::vector<std::string> Lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  // Matches whole lines: "step saw the end" does not add to the count of "step".
  std::size_t Count(const std::string& line) const {
    MutexLock lock(mu_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  // Steps write from their own threads, `defer` from the timer's and `finish` from whichever
  // thread ends the worker, while the test reads; hence the lock, and the copy that Lines()
  // returns.
  void add(std::string line) {
    MutexLock lock(mu_);
    lines_.push_back(std::move(line));
  }
  const FakeClock& clock_;
  const SteadyTime t0_;
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// `clock` comes first because the start time, the timer and the trace are built from it; members
// are destroyed in reverse order, so it also goes last.
struct TimedRunFixture {
  FakeClock clock;
  const SteadyTime t0 = clock.SteadyNow();
  std::shared_ptr<Timer> timer = std::make_shared<Timer>(clock);
  shutdown::Coordinator workers{Context::Background()};
  std::shared_ptr<StepTrace> trace = std::make_shared<StepTrace>(clock);

  // True once the timer waits for t0 + `at`: every step due before it has returned.
  bool WaitsFor(Duration at) {
    // Polled, because the step returns on another thread. Advancing 3s before the step at 0 has
    // returned its 3s would place the next step at 6 instead of 3.
    return Eventually([&] { return clock.NextWaitDeadline() == t0 + at; });
  }
};

TEST(TimedWorkerTest, StepsRunAtOnceThenAfterTheDelaysTheyReturnUntilTheRunEnds) {
  TimedRunFixture f;
  auto delays = std::make_shared<std::vector<Duration>>(std::vector<Duration>{3s, 5s, 5s});
  ASSERT_TRUE(StartTimedWorker(f.workers, f.timer,
                               {.name = "ticker",
                                .step = [trace = f.trace, delays, i = std::size_t{0}](
                                            const Context&) mutable -> Result<Duration> {
                                  trace->Step();
                                  // The index stays on the last delay once the list is used up:
                                  // calls return 3s, 5s, 5s and then 5s again, so steps fall at 0,
                                  // 3 and 8 and the next one is due at 13.
                                  return (*delays)[std::min(i++, delays->size() - 1)];
                                },
                                .finish = [trace = f.trace] { trace->Add("finish"); }}));
  // The worker counts as running though it holds no thread.
  EXPECT_EQ(f.workers.Active(), 1);
  ASSERT_TRUE(f.WaitsFor(3s));
  // Stops 1ns short of the deadline; the timer must still be waiting for the same 3s afterwards.
  f.clock.Advance(3s - 1ns);
  ASSERT_TRUE(f.WaitsFor(3s));  // not yet due
  f.clock.Advance(1ns);
  ASSERT_TRUE(f.WaitsFor(8s));
  f.clock.Advance(5s);
  ASSERT_TRUE(f.WaitsFor(13s));
  EXPECT_EQ(f.trace->Lines(), (std::vector<std::string>{"step@0", "step@3", "step@8"}));

  // The end of the run ends the waiting worker at once: its finish, no further step.
  ASSERT_TRUE(f.workers.Shutdown(marlix::testing::kHangGuard));
  EXPECT_EQ(f.workers.Active(), 0);
  // The entry due at 13 was cancelled by the end, not left behind to fire into an ended worker.
  EXPECT_EQ(f.timer->Size(), 0u);
  EXPECT_EQ(f.trace->Lines(), (std::vector<std::string>{"step@0", "step@3", "step@8", "finish"}));
  EXPECT_FALSE(f.workers.TakeError().has_value());
}

TEST(TimedWorkerTest, AFailingStepEndsTheWorkerAndStopsTheRunWithItsError) {
  TimedRunFixture f;
  // With an hour's delay this worker is waiting when the other one fails. It has no `finish`,
  // which is optional.
  ASSERT_TRUE(StartTimedWorker(
      f.workers, f.timer,
      {.name = "quiet", .step = [](const Context&) -> Result<Duration> { return 1h; }}));
  ASSERT_TRUE(StartTimedWorker(
      f.workers, f.timer,
      {.name = "runtime-status",
       .step = [trace = f.trace, n = 0](const Context&) mutable -> Result<Duration> {
         trace->Step();
         // `n` lives in the closure across calls: the step at 0 makes it 1 and asks for 2s, the
         // step at 2 makes it 2 and fails.
         if (++n == 2) return Fail("update runtime status", Error("disk full"));
         return 2s;
       },
       .finish = [trace = f.trace] { trace->Add("finish"); }}));
  ASSERT_TRUE(f.WaitsFor(2s));
  f.clock.Advance(2s);
  // Waiting here, before Shutdown is called, shows that the step's error itself ended the run.
  ASSERT_TRUE(Eventually([&] { return f.workers.WorkerContext().Done(); }));
  // The other worker, waiting, ends with the run.
  ASSERT_TRUE(f.workers.Shutdown(marlix::testing::kHangGuard));
  auto err = f.workers.TakeError();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "worker runtime-status: update runtime status: disk full");
  EXPECT_EQ(f.trace->Lines(), (std::vector<std::string>{"step@0", "step@2", "finish"}));
  EXPECT_EQ(f.timer->Size(), 0u);
}

TEST(TimedWorkerTest, DeferDecidesOnTheTimerWhetherADueStepRunsNow) {
  TimedRunFixture f;
  // Atomic because `defer` reads it on the timer's thread while the step and the test write it
  // from others.
  auto work = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(
      StartTimedWorker(f.workers, f.timer,
                       {.name = "inbox",
                        .step = [trace = f.trace, work](const Context&) -> Result<Duration> {
                          trace->Step();
                          work->store(false);
                          return 1s;
                        },
                        .defer = [trace = f.trace, work]() -> std::optional<Duration> {
                          trace->Add("defer");
                          if (work->load()) return std::nullopt;
                          return 2s;
                        }}));
  // The first step comes without asking.
  ASSERT_TRUE(f.WaitsFor(1s));
  // Nothing to do: the due step is put off by the delay the question returned.
  f.clock.Advance(1s);
  // Once the timer waits for 3s, the first question has been answered with "not now". Setting the
  // flag earlier could let the step run at 1 already.
  ASSERT_TRUE(f.WaitsFor(3s));
  work->store(true);
  f.clock.Advance(2s);
  ASSERT_TRUE(f.WaitsFor(4s));
  // At 1 the flag is false, so 2s are added; at 3 it is true, so the step runs, clears it and asks
  // for 1s, which gives 4.
  EXPECT_EQ(f.trace->Lines(), (std::vector<std::string>{"step@0", "defer", "defer", "step@3"}));
  ASSERT_TRUE(f.workers.Shutdown(marlix::testing::kHangGuard));
}

TEST(TimedWorkerTest, AStepRunningAtTheEndFinishesBeforeTheWorkerEnds) {
  TimedRunFixture f;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  ASSERT_TRUE(StartTimedWorker(
      f.workers, f.timer,
      {.name = "slow",
       .step = [trace = f.trace, released](const Context& ctx) -> Result<Duration> {
         trace->Add("step");
         // Holds the step open until the test has seen the context end, so the Done() check that
         // follows has one possible answer.
         released.wait();
         trace->Add(ctx.Done() ? "step saw the end" : "step ran on");
         return 1s;
       },
       .finish = [trace = f.trace] { trace->Add("finish"); }}));
  // The step must be running before the shutdown starts; a worker still waiting would be ended
  // without any step.
  ASSERT_TRUE(Eventually([&] { return f.trace->Count("step") == 1; }));
  // Shutdown blocks until the step returns, and the step waits for this thread's release, so the
  // call needs a thread of its own.
  auto shutdown = std::async(std::launch::async, [&] { return f.workers.Shutdown(1h); });
  ASSERT_TRUE(Eventually([&] { return f.workers.WorkerContext().Done(); }));
  EXPECT_EQ(f.workers.Active(), 1) << "the running step is waited for";
  release->set_value();
  EXPECT_TRUE(marlix::testing::GetWithinGuard(shutdown, "Shutdown after the step"));
  EXPECT_EQ(f.trace->Lines(), (std::vector<std::string>{"step", "step saw the end", "finish"}));
  EXPECT_EQ(f.timer->Size(), 0u) << "no step after the end";
}

TEST(TimedWorkerTest, AStepComingDueWhileTheEndRunsItsCallbacksDoesNotStart) {
  TimedRunFixture f;
  ASSERT_TRUE(StartTimedWorker(f.workers, f.timer,
                               {.name = "auto-network-role",
                                .step = [trace = f.trace](const Context& ctx) -> Result<Duration> {
                                  trace->Add(ctx.Done() ? "step after the end" : "step");
                                  return 15s;
                                },
                                .finish = [trace = f.trace] { trace->Add("finish"); }}));
  ASSERT_TRUE(f.WaitsFor(15s));
  // Registered after the worker's own, so the end runs it first: the step comes due while
  // the context is already done and the worker has not heard of it yet.
  auto due = f.workers.WorkerContext().OnDone([&f] {
    // Makes the tick come due while the worker's phase is still waiting. The poll after it stops
    // on either outcome: the worker has ended, or a wrongly started step has added a second line.
    f.clock.Advance(15s);
    (void)Eventually([&f] { return f.workers.Active() == 0 || f.trace->Lines().size() > 1; });
  });
  ASSERT_TRUE(f.workers.Shutdown(marlix::testing::kHangGuard));
  EXPECT_EQ(f.workers.Active(), 0);
  // A single "finish": the tick ended the worker, and the worker's own callback, running later,
  // finds the phase already ended and returns.
  EXPECT_EQ(f.trace->Lines(), (std::vector<std::string>{"step", "finish"}));
  EXPECT_EQ(f.timer->Size(), 0u);
}

TEST(TimedWorkerTest, AStoppedTimerOrAnEndedRunEndsTheWorkerAtOnce) {
  TimedRunFixture f;
  // A stopped timer takes no entry, so the worker ends inside StartTimedWorker on the calling
  // thread. The start still succeeds, and the results can be read without waiting.
  f.timer->Stop(Timer::Pending::kDrop);
  auto step = [trace = f.trace](const Context&) -> Result<Duration> {
    trace->Add("step");
    return 1s;
  };
  ASSERT_TRUE(StartTimedWorker(
      f.workers, f.timer,
      {.name = "late", .step = step, .finish = [trace = f.trace] { trace->Add("finish"); }}));
  EXPECT_EQ(f.workers.Active(), 0);
  EXPECT_EQ(f.trace->Lines(), (std::vector<std::string>{"finish"}));

  TimedRunFixture g;
  auto [parent, cancel] = WithCancel(Context::Background());
  shutdown::Coordinator ended(parent);
  cancel();
  // The context was done before the worker existed; the tick checks it too, so the worker does not
  // depend on its callback alone to end.
  ASSERT_TRUE(StartTimedWorker(ended, g.timer, {.name = "after", .step = step}));
  EXPECT_TRUE(ended.Shutdown(marlix::testing::kHangGuard));
  EXPECT_EQ(g.timer->Size(), 0u);

  // The missing step is refused before the worker is attached, so the coordinator has nothing to
  // count or wait for.
  EXPECT_EQ(StartTimedWorker(g.workers, g.timer, {.name = "empty"}).error().message(),
            "worker \"empty\" is empty");
  g.workers.Seal();
  EXPECT_EQ(
      StartTimedWorker(g.workers, g.timer, {.name = "sealed", .step = step}).error().message(),
      "worker registration is sealed: sealed");
}

}  // namespace
}  // namespace marlix::core::detail
