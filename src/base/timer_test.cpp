/*
 * Drives a Timer through its public methods, mostly on a FakeClock that moves when the test
 * advances it, so no test sleeps through a deadline. The usual sequence is to schedule, wait until
 * the timer's thread is seen waiting for the expected deadline, advance the clock, then wait for
 * the callbacks' effects. Where a callback has to be caught in the middle, latches hold it there
 * while Cancel or Stop is called from another thread. Callbacks run on the timer's thread, so what
 * they share with the test is atomic, a latch or a log with a lock.
 */
#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_testing.h"
#include "base/mutex.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// What the callbacks of one test did, in order.
class TimerRunLog {
 public:
  // Called on the timer's thread, or on the test's own when Stop runs the leftovers, while the
  // test may be reading; hence the lock.
  void Add(std::string what) {
    MutexLock lock(mu_);
    lines_.push_back(std::move(what));
  }
  // Returns a copy, so the caller can compare it after the lock is gone and while callbacks go on
  // adding.
  std::vector<std::string> Lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  std::size_t Size() const { return Lines().size(); }
  // The callback keeps a pointer to this log, so the log must outlive the timer. The tests declare
  // the log first; the timer is then destroyed first, and its destructor joins the thread.
  Timer::Callback Adder(std::string what) {
    return [this, what] { Add(what); };
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;

// True once the timer's thread waits for `due` on `clock`: everything due before it has run.
bool WaitsFor(const FakeClock& clock, SteadyTime due) {
  // The deadline is matched exactly, so this also checks which entry is at the head of the queue.
  return Eventually([&] { return clock.NextWaitDeadline() == due; });
}

// The queue is ordered by deadline and then by id, and ids grow with each schedule, so equal
// deadlines keep their order. After(1s) lands on the same t0 + 1s as the At calls because the fake
// clock has not moved.
TEST(TimerTest, RunsByDeadlineThenInScheduleOrder) {
  FakeClock clock;
  const SteadyTime t0 = clock.SteadyNow();
  TimerRunLog log;
  Timer timer(clock);
  ASSERT_NE(timer.At(t0 + 2s, log.Adder("late")), Timer::kNone);
  ASSERT_NE(timer.At(t0 + 1s, log.Adder("first of 1s")), Timer::kNone);
  ASSERT_NE(timer.After(1s, log.Adder("second of 1s")), Timer::kNone);
  ASSERT_NE(timer.At(t0 + 1s, log.Adder("third of 1s")), Timer::kNone);
  EXPECT_EQ(timer.Size(), 4u);

  ASSERT_TRUE(WaitsFor(clock, t0 + 1s));
  clock.Advance(1s - 1ns);
  // Still short of the deadline: the thread goes on waiting for it, nothing ran.
  ASSERT_TRUE(WaitsFor(clock, t0 + 1s));
  EXPECT_EQ(log.Size(), 0u);

  // The clock now equals the deadline exactly. The thread waits while the time is less than the
  // deadline, so equality is enough to run all three.
  clock.Advance(1ns);
  ASSERT_TRUE(Eventually([&] { return log.Size() == 3; }));
  ASSERT_TRUE(WaitsFor(clock, t0 + 2s));
  EXPECT_EQ(log.Lines(), (Lines{"first of 1s", "second of 1s", "third of 1s"}));

  // An entry already due runs without the clock moving.
  ASSERT_NE(timer.At(t0, log.Adder("overdue")), Timer::kNone);
  ASSERT_TRUE(Eventually([&] { return log.Size() == 4; }));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return log.Size() == 5; }));
  EXPECT_EQ(log.Lines().back(), "late");
  // An entry leaves the queue before its callback is called, so the size is already zero when
  // "late" shows up in the log.
  EXPECT_EQ(timer.Size(), 0u);
  EXPECT_EQ(clock.TimedWaiters(), 0u) << "an empty timer waits on no deadline";
}

TEST(TimerTest, AnEarlierDeadlineWakesTheWaitingThreadAndCallbacksMaySchedule) {
  FakeClock clock;
  const SteadyTime t0 = clock.SteadyNow();
  TimerRunLog log;
  Timer timer(clock);
  ASSERT_NE(timer.At(t0 + 100s, log.Adder("far")), Timer::kNone);
  // The thread must be in its timed wait before the next entry arrives; otherwise it might pick up
  // the nearer deadline without having been woken.
  ASSERT_TRUE(WaitsFor(clock, t0 + 100s));

  // Scheduled from outside while the thread waits for a later deadline.
  ASSERT_NE(timer.At(t0 + 10s,
                     [&] {
                       log.Add("outer");
                       // From a callback: one due now (runs next, before any later deadline) and
                       // one later.
                       timer.After(5s, log.Adder("inner later"));
                       // Scheduled second but run first: its deadline is t0 + 10s, against t0 +
                       // 15s for the other. Scheduling from here works because the timer releases
                       // its mutex while a callback runs.
                       timer.After(0s, log.Adder("inner now"));
                     }),
            Timer::kNone);
  ASSERT_TRUE(WaitsFor(clock, t0 + 10s));
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return log.Size() == 2; }));
  ASSERT_TRUE(WaitsFor(clock, t0 + 15s));
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return log.Size() == 3; }));
  // "far" is still queued at the end and never runs; the timer's destructor drops it.
  ASSERT_TRUE(WaitsFor(clock, t0 + 100s));
  EXPECT_EQ(log.Lines(), (Lines{"outer", "inner now", "inner later"}));
}

TEST(TimerTest, CancelKeepsAWaitingEntryFromRunning) {
  FakeClock clock;
  const SteadyTime t0 = clock.SteadyNow();
  TimerRunLog log;
  Timer timer(clock);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  // Moving `held` in makes the callback its sole owner, so `watch` expires exactly when the
  // callback is destroyed.
  const Timer::Id first = timer.At(t0 + 1s, [&log, held = std::move(held)] { log.Add("first"); });
  const Timer::Id second = timer.At(t0 + 1s, log.Adder("second"));
  const Timer::Id later = timer.At(t0 + 2s, log.Adder("later"));
  ASSERT_TRUE(WaitsFor(clock, t0 + 1s));

  EXPECT_TRUE(timer.Cancel(first));
  EXPECT_TRUE(watch.expired()) << "a cancelled entry's callback is released";
  EXPECT_FALSE(timer.Cancel(first)) << "only once";
  EXPECT_FALSE(timer.Cancel(Timer::kNone));
  // `later` is the highest id handed out so far, so this one belongs to no entry.
  EXPECT_FALSE(timer.Cancel(later + 1000));

  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return log.Size() == 1; }));
  ASSERT_TRUE(WaitsFor(clock, t0 + 2s));
  EXPECT_FALSE(timer.Cancel(second)) << "it already ran";

  // Cancelling the entry the thread waits for lets it wait for nothing.
  EXPECT_TRUE(timer.Cancel(later));
  ASSERT_TRUE(Eventually([&] { return clock.TimedWaiters() == 0; }));
  // Goes far past the cancelled deadline. Were "later" still queued, it would sort ahead of the
  // marker and be in the log before it.
  clock.Advance(1h);
  ASSERT_NE(timer.After(0s, log.Adder("marker")), Timer::kNone);
  ASSERT_TRUE(Eventually([&] { return log.Size() == 2; }));
  EXPECT_EQ(log.Lines(), (Lines{"second", "marker"}));
}

// The timer is declared before the latches and flags, so those are destroyed first. Waiting below
// for Cancel's result is what ends the callback's use of them.
TEST(TimerTest, CancelWaitsForTheRunningCallback) {
  FakeClock clock;
  Timer timer(clock);
  std::latch entered(1);
  std::latch release(1);
  std::atomic<bool> cancel_started{false};
  std::atomic<bool> cancel_returned{false};
  std::atomic<bool> returned_before_end{false};
  const Timer::Id id = timer.After(0s, [&] {
    entered.count_down();
    release.wait();
    // Records from inside the callback whether Cancel had already returned; true would mean that
    // it did not wait.
    returned_before_end = cancel_returned.load();
  });
  ASSERT_NE(id, Timer::kNone);
  // A plain assertion could return while the callback sits in release.wait(), and the timer's
  // destructor would then join a thread that nobody lets go.
  if (!testing::Eventually([&] { return entered.try_wait(); }))
    testing::AbortOnHang("the callback's start");

  // Cancel blocks until the callback ends, and the callback ends after the release below, so
  // calling it on this thread would deadlock.
  auto cancelled = std::async(std::launch::async, [&] {
    cancel_started = true;
    const bool kept = timer.Cancel(id);
    cancel_returned = true;
    return kept;
  });
  // The flag is set just before the call, so Cancel may come before or after the callback's end.
  // The results expected below are the same in both cases.
  ASSERT_TRUE(Eventually([&] { return cancel_started.load(); }));
  release.count_down();
  EXPECT_FALSE(testing::GetWithinGuard(cancelled, "Cancel of a running callback"))
      << "a one-shot entry that is running is not kept from running";
  EXPECT_FALSE(returned_before_end.load()) << "Cancel returned while its callback ran";
}

TEST(TimerTest, PeriodicTicksKeepTheirRhythmAndDropMissedTicks) {
  FakeClock clock;
  const SteadyTime t0 = clock.SteadyNow();
  std::atomic<int> ticks{0};
  Timer timer(clock);
  // Atomic because the callback reads it on the timer's thread. The clock stands still until the
  // id is stored, so the first tick cannot see kNone.
  std::atomic<Timer::Id> id{Timer::kNone};
  std::atomic<bool> stop_from_inside{false};
  id = timer.Every(10s, [&] {
    ticks.fetch_add(1);
    if (stop_from_inside) {
      // On the timer's own thread Cancel does not wait, as it would wait for itself. It returns
      // true because the later ticks are prevented.
      EXPECT_TRUE(timer.Cancel(id.load()));
    }
  });
  ASSERT_NE(id.load(), Timer::kNone);
  EXPECT_EQ(timer.Every(0s, [] {}), Timer::kNone);

  ASSERT_TRUE(WaitsFor(clock, t0 + 10s));
  clock.Advance(10s);
  ASSERT_TRUE(WaitsFor(clock, t0 + 20s));
  EXPECT_EQ(ticks.load(), 1);

  // Three and a half periods at once: one tick, and the next one on the period's grid.
  clock.Advance(35s);
  // The tick due at t0 + 20s runs at t0 + 45s. Its successor would be t0 + 30s, which is past, so
  // (45 - 30) / 10 + 1 = 2 more periods are added, giving t0 + 50s; the ticks at 30s and 40s are
  // lost.
  ASSERT_TRUE(WaitsFor(clock, t0 + 50s));
  EXPECT_EQ(ticks.load(), 2);

  // A periodic entry cancelled from its own callback ticks no more.
  stop_from_inside = true;
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return ticks.load() == 3; }));
  // The count moves before the callback cancels; the timer runs one callback at a time, so
  // once a later entry has run, that tick (and its Cancel) is over.
  std::atomic<bool> later{false};
  ASSERT_NE(timer.After(0s, [&] { later = true; }), Timer::kNone);
  ASSERT_TRUE(Eventually([&] { return later.load(); }));
  EXPECT_EQ(timer.Size(), 0u) << "a cancelled periodic entry is not queued again";
  EXPECT_FALSE(timer.Cancel(id.load()));
  EXPECT_EQ(ticks.load(), 3);
}

TEST(TimerTest, CancellingARunningPeriodicEntryFromOutsideEndsItsTicks) {
  FakeClock clock;
  Timer timer(clock);
  std::latch entered(1);
  std::latch release(1);
  std::atomic<int> ticks{0};
  const Timer::Id id = timer.Every(1s, [&] {
    // fetch_add returns the old count, so the first tick alone blocks; a later one would just be
    // counted.
    if (ticks.fetch_add(1) == 0) {
      entered.count_down();
      release.wait();
    }
  });
  clock.Advance(1s);
  if (!testing::Eventually([&] { return entered.try_wait(); }))
    testing::AbortOnHang("the callback's start");
  auto cancelled = std::async(std::launch::async, [&] { return timer.Cancel(id); });
  // The callback may finish before Cancel gets the lock. The entry is then queued again for its
  // next tick, and Cancel removes it there and still returns true.
  release.count_down();
  EXPECT_TRUE(testing::GetWithinGuard(cancelled, "Cancel of a running periodic entry"));
  EXPECT_EQ(timer.Size(), 0u);
  clock.Advance(10s);
  // Adding 100 keeps the two sources apart: one tick plus this entry is 101, while a tick that
  // survived the cancel would be due earlier, run first and make it 102.
  ASSERT_NE(timer.After(0s, [&] { ticks.fetch_add(100); }), Timer::kNone);
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= 100; }));
  EXPECT_EQ(ticks.load(), 101);
}

TEST(TimerTest, StopRunsOrDropsWhatIsPending) {
  struct Case {
    const char* name;
    Timer::Pending pending;
    Lines want;
  };
  const Case cases[] = {
      {"drop", Timer::Pending::kDrop, {"due"}},
      // Not yet due, in deadline order, on Stop's caller's thread; periodic ones are not run.
      {"run", Timer::Pending::kRun, {"due", "in 1s", "in 2s (scheduled first)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TimerRunLog log;
    std::thread::id ran_on;
    Timer timer(clock);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    // Scheduled before the 1s entry yet expected after it, so the order of the leftovers must come
    // from their deadlines.
    timer.After(2s, [&log, &ran_on, held = std::move(held)] {
      log.Add("in 2s (scheduled first)");
      ran_on = std::this_thread::get_id();
    });
    timer.After(1s, log.Adder("in 1s"));
    timer.Every(1s, log.Adder("periodic"));
    timer.After(0s, log.Adder("due"));
    // Waits until "due" has run, so that Stop finds just the entries whose time has not come.
    ASSERT_TRUE(Eventually([&] { return log.Size() == 1; }));

    timer.Stop(c.pending);
    EXPECT_EQ(log.Lines(), c.want);
    EXPECT_TRUE(watch.expired()) << "Stop releases every callback";
    EXPECT_EQ(timer.Size(), 0u);
    if (c.pending == Timer::Pending::kRun) {
      EXPECT_EQ(ran_on, std::this_thread::get_id());
    }

    // After Stop nothing is taken, and nothing more runs.
    EXPECT_EQ(timer.After(0s, log.Adder("after stop")), Timer::kNone);
    clock.Advance(1h);
    // A second Stop returns at once, so asking for kRun now does not bring back entries that the
    // first call dropped.
    timer.Stop(Timer::Pending::kRun);
    EXPECT_EQ(log.Lines(), c.want);
  }
}

TEST(TimerTest, StopWaitsForTheRunningCallback) {
  Timer timer;  // the real clock: the entry is due at once
  std::latch entered(1);
  std::latch release(1);
  std::atomic<bool> ended{false};
  ASSERT_NE(timer.After(0s,
                        [&] {
                          entered.count_down();
                          release.wait();
                          ended = true;
                        }),
            Timer::kNone);
  // The callback must have started before Stop is called; an entry still waiting would be dropped
  // and `ended` would stay false.
  if (!testing::Eventually([&] { return entered.try_wait(); }))
    testing::AbortOnHang("the callback's start");
  auto stopped = std::async(std::launch::async, [&] {
    timer.Stop(Timer::Pending::kDrop);
    // Read right after Stop returns: Stop joins the thread, so the callback's last write has to be
    // visible here, whether the release came before or after the call.
    return ended.load();
  });
  release.count_down();
  EXPECT_TRUE(testing::GetWithinGuard(stopped, "Stop with a callback running"));
}

}  // namespace
}  // namespace marlix
