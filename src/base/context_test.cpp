/*
 * Checks contexts, the sleeps built on them, and the queues and signals whose waits take a
 * context. Several tests need a thread that is already blocked: they poll until the system reports
 * it asleep or the fake clock counts it as a waiter, and only then cancel, advance, notify or
 * push. That order makes the wake itself the thing tested, not a condition that held before the
 * wait began. Bounds on the waits turn a lost wake into a failure instead of a hang.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/eventually_testing.h"
#include "base/queue.h"
#include "base/scope_exit.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  // A default context holds no state, and each accessor answers from that null state without
  // taking a lock or reading the clock.
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.Check());
}

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  // The stop request runs the grandchild's link callback on this thread before the call returns,
  // so the checks need no polling. The callback copies the child's error, which was set before the
  // stop was requested.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));

  // A child made from a cancelled parent starts cancelled.
  cancel_parent();
  // Linking to a source that has already stopped runs the callback inside its constructor, so the
  // new context is done before WithCancel returns.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Context, DoneOnceItsErrorIsSeen) {
  // Another thread's cancel sets the error and then stops the context's waits: a reader that
  // saw the error (a wait that ended at the deadline, say) must find the context done too.
  for (int i = 0; i < 2'000; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] { cancel(); });
    // Spins without sleeping to catch the moment between the error being set and the stop being
    // requested.
    while (!ctx.Err()) {
    }
    // Read before the join: after it the cancel has finished and the check would prove nothing.
    // The assertion waits until after the join, because returning early with a joinable thread
    // would terminate the process.
    const bool done = ctx.Done();
    canceller.join();
    ASSERT_TRUE(done) << "round " << i;
  }
}

TEST(Context, DeadlinePassesToChildrenWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);  // keeps the earlier deadline
  // The parent's time point is copied as it is, so the two compare exactly equal: about 20 ms from
  // now wins over 1 h.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // The wait is cut to the context's deadline, so this ends after about 20 ms, not 5 s. If the
  // timer thread has not fired yet, the check that follows the wait cancels the context itself.
  auto r = SleepFor(child, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
}

TEST(Context, EarlyCancelOfManyDeadlinesIsSafe) {
  // The deadline thread waits on the earliest entry while cancellations remove entries.
  for (int i = 0; i < 200; ++i) {
    // Deadlines cycle through 1, 2 and 3 ms. Odd rounds remove their entry early; even rounds just
    // drop their handles, so an entry can outlive its state and the timer thread then finds an
    // expired weak pointer.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1 + i % 3));
    if (i % 2) cancel();
  }
  auto [last, cancel_last] = WithTimeout(Context::Background(), 5ms);
  EXPECT_FALSE(SleepFor(last, 1s));
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs = 0, unregistered_runs = 0;
  ContextCallback kept = ctx.OnDone([&] { ++runs; });
  {
    // Goes out of scope before the cancel, which unregisters it.
    ContextCallback dropped = ctx.OnDone([&] { ++unregistered_runs; });
  }
  // The second call finds the error already set and returns, so the callback count stays at 1.
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(unregistered_runs, 0);
  // Registering on a done context runs at once.
  ContextCallback late = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Context, CancelWakesBlockedQueueTake) {
  BoundedQueue<int> q(4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The take has no deadline and nothing is ever put: only the cancellation can end it.
  std::atomic<pid_t> taker{0};
  // The copied handle shares its state with the one outside, so cancelling there reaches this
  // take.
  auto taken = std::async(std::launch::async, [&q, &taker, ctx = ctx] {
    // Published before the take so that the test can ask about this thread; 0 means it has not
    // started yet.
    taker = testing::CurrentThreadID();
    return q.Pop(ctx);
  });
  // Cancelled once the take is blocked, not on its way there.
  EXPECT_TRUE(testing::Eventually([&] { return taker != 0 && testing::ThreadSleeps(taker); }));
  cancel();
  // The bound only keeps a wake that never comes from hanging the test.
  ASSERT_TRUE(testing::ReadyWithin(taken));
  auto r = taken.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
}

TEST(ThreadSleeps, TellsABlockedThreadFromARunningOrEndedOne) {
  EXPECT_FALSE(testing::ThreadSleeps(testing::CurrentThreadID())) << "the caller runs";
  std::promise<void> release;
  std::atomic<pid_t> tid{0};
  std::thread blocked([&tid, released = release.get_future()] {
    tid = testing::CurrentThreadID();
    released.wait();
  });
  // A nonzero id alone would only show that the thread started; it must also have gone to sleep in
  // its wait.
  EXPECT_TRUE(testing::Eventually([&] { return tid != 0 && testing::ThreadSleeps(tid); }));
  release.set_value();
  blocked.join();
  EXPECT_FALSE(testing::ThreadSleeps(tid)) << "an ended thread";
}

TEST(Context, SleepOnAClockEndsWhenTheClockGetsThereOrTheContextEnds) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> woke{0};
  // The first hour is ended by the clock and must succeed; the second is ended by the cancel and
  // must fail. The counter tells the test which of them has returned.
  std::thread sleeper([&, ctx = ctx] {
    EXPECT_TRUE(SleepFor(ctx, clock, std::chrono::hours(1)));
    woke = 1;
    EXPECT_FALSE(SleepFor(ctx, clock, std::chrono::hours(1)));
    woke = 2;
  });
  // Runs on a failed assertion too, where destroying the joinable thread would terminate the
  // process. The cancel ends whichever sleep is under way, and a sleeper that still does not
  // finish aborts the test instead of blocking the join.
  ScopeExit end_on_every_path([&, cancel = cancel] {
    cancel();
    if (!testing::Eventually([&] { return woke == 2; })) testing::AbortOnHang("the sleeper");
    sleeper.join();
  });
  // The sleeper must have read the clock before it moves; otherwise its hour would be counted from
  // the advanced time.
  ASSERT_TRUE(testing::Eventually([&] { return clock.TimedWaiters() == 1; }));
  clock.Advance(std::chrono::minutes(59));
  // Another minute is what the sleep waits for.
  ASSERT_TRUE(testing::Eventually(
      [&] { return clock.NextWaitDeadline() == clock.SteadyNow() + std::chrono::minutes(1); }));
  EXPECT_EQ(woke, 0);
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(testing::Eventually([&] { return woke == 1; }));
}

TEST(Signal, AWaitOnAClockEndsWhenTheClockGetsThereOrOnNotify) {
  FakeClock clock;
  Signal signal;
  auto wait = [&] {
    return std::async(std::launch::async, [&] {
      return signal.WaitUntil(Context(), clock, clock.SteadyNow() + std::chrono::hours(1));
    });
  };
  // Each wait is collected before the next one starts, so a count of one waiter refers to the new
  // wait.
  auto timed = wait();
  ASSERT_TRUE(testing::Eventually([&] { return clock.TimedWaiters() == 1; }));
  clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(testing::GetWithinGuard(timed, "a wait whose time came"));

  auto notified = wait();
  ASSERT_TRUE(testing::Eventually([&] { return clock.TimedWaiters() == 1; }));
  signal.Notify();
  EXPECT_TRUE(testing::GetWithinGuard(notified, "a notified wait"));

  auto [ctx, cancel] = WithCancel(Context());
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] {
    return signal.WaitUntil(ctx, clock, clock.SteadyNow() + std::chrono::hours(1));
  });
  ASSERT_TRUE(testing::Eventually([&] { return clock.TimedWaiters() == 1; }));
  cancel();
  // A cancelled wait reports false, like one that ran out of time; here only the notify gives
  // true.
  EXPECT_FALSE(testing::GetWithinGuard(cancelled, "a cancelled wait"));
}

TEST(BoundedQueue, DropsWhenFullAndCounts) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  // The refused 3 is counted and never enters the queue, so the takes below see 1, 2 and 4 in
  // order.
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(4));
  EXPECT_EQ(q.Pop(Context()).value(), 2);
  EXPECT_EQ(q.Pop(Context()).value(), 4);
  EXPECT_FALSE(q.TryPop());
}

TEST(BoundedQueue, CloseDrainsThenFailsAndPushWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  // The one slot holds 1, so this push can finish only after the take below, whichever thread runs
  // first.
  std::thread pusher([&] { EXPECT_TRUE(q.Push(Context(), 2)); });
  EXPECT_EQ(q.Pop(Context()).value(), 1);
  // Joined before the close, so that 2 is in the queue by then and must still be handed out.
  pusher.join();
  q.Close();
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(Context()).value(), 2);
  auto r = q.Pop(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed()));

  BoundedQueue<int> empty(1);
  // An open queue that stays empty reports a timeout, which callers can tell from the closed error
  // above.
  auto timed = empty.PopUntil(Context(), std::chrono::steady_clock::now() + 5ms);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrorCode::kTimeout));
}

TEST(Signal, OneWaiterServesSeveralQueues) {
  auto signal = std::make_shared<Signal>();
  BoundedQueue<int> a(4), b(4);
  a.Attach(signal);
  b.Attach(signal);
  // The push comes once the waiter sleeps, so it is the push that wakes it.
  const pid_t waiter = testing::CurrentThreadID();
  std::thread producer([&] {
    if (testing::Eventually([&] { return testing::ThreadSleeps(waiter); })) b.TryPush(7);
  });
  EXPECT_TRUE(signal->WaitUntil(Context(), std::chrono::steady_clock::now() + testing::kHangGuard));
  producer.join();
  // The signal does not say which queue woke the waiter, so both are tried.
  EXPECT_FALSE(a.TryPop());
  EXPECT_EQ(b.TryPop(), 7);
  // Nothing pending: the wait runs to its tick.
  EXPECT_FALSE(signal->WaitUntil(Context(), std::chrono::steady_clock::now() + 5ms));
}

}  // namespace
}  // namespace marlix
