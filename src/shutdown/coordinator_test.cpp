#include "shutdown/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/eventually_testing.h"
#include "base/mutex.h"

namespace marlix::shutdown {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// A door a worker waits at, ignoring its context, until the test opens it.
struct Gate {
  Mutex mu;
  std::condition_variable cv;
  bool open = false;

  void Open() {
    {
      MutexLock lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    MutexLock lock(mu);
    cv.wait(lock.Native(), [&]() REQUIRES(mu) { return open; });
  }
};

// Blocks until `ctx` is done: woken by the cancellation itself, no polling.
void WaitForDone(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  ctx.Wait(cv, lock, [] { return false; });
}

// Waits for cancellation and ends cleanly.
Worker UntilDone() {
  return [](const Context& ctx) -> Result<> {
    WaitForDone(ctx);
    return {};
  };
}

TEST(CoordinatorTest, LaunchRefusesBadRegistrationsAndStartsNothing) {
  Coordinator c(Context::Background());
  EXPECT_EQ(c.Launch("", UntilDone()).error().message(), "worker name is empty");
  EXPECT_EQ(c.Launch("peer-network", Worker()).error().message(),
            "worker \"peer-network\" is empty");
  c.Seal();
  c.Seal();  // a second seal changes nothing
  EXPECT_EQ(c.Launch("runtime-status", UntilDone()).error().message(),
            "worker registration is sealed: runtime-status");
  EXPECT_EQ(c.Active(), 0);
  EXPECT_TRUE(c.Shutdown(1s).has_value());
}

TEST(CoordinatorTest, NonPositiveTimeoutChangesNothing) {
  Coordinator c(Context::Background());
  ASSERT_TRUE(c.Launch("a", UntilDone()));
  for (Duration timeout : {Duration::zero(), Duration(-1)}) {
    EXPECT_EQ(c.Shutdown(timeout).error().message(), "shutdown timeout must be positive");
  }
  // Not cancelled, not sealed: the worker still runs and registration stays open.
  EXPECT_FALSE(c.WorkerContext().Done());
  EXPECT_EQ(c.Active(), 1);
  ASSERT_TRUE(c.Launch("b", UntilDone()));
  EXPECT_EQ(c.Active(), 2);
  EXPECT_TRUE(c.Shutdown(marlix::testing::kHangGuard).has_value());
  EXPECT_EQ(c.Active(), 0);
}

TEST(CoordinatorTest, ShutdownReturnsAtOnceWhenWorkersHaveEnded) {
  Coordinator c(Context::Background());
  ASSERT_TRUE(c.Launch("quick", [](const Context&) -> Result<> { return {}; }));
  ASSERT_TRUE(Eventually([&] { return c.Active() == 0; }));
  // Nothing to wait for: neither call waits for its hour.
  auto shutdowns = std::async(
      std::launch::async, [&] { return c.Shutdown(1h).has_value() && c.Shutdown(1h).has_value(); });
  EXPECT_TRUE(marlix::testing::GetWithinGuard(shutdowns, "Shutdown with nothing running"));
  EXPECT_FALSE(c.TakeError().has_value());
}

TEST(CoordinatorTest, FirstRealFailureIsQueuedWrappedAndCancelsEveryone) {
  Coordinator c(Context::Background());
  Gate second_may_fail;
  ASSERT_TRUE(c.Launch("waiter", UntilDone()));
  ASSERT_TRUE(c.Launch(
      "first", [](const Context&) -> Result<> { return Fail("first", Error("disk full")); }));
  ASSERT_TRUE(c.Launch("second", [&](const Context& ctx) -> Result<> {
    second_may_fail.Wait();
    EXPECT_TRUE(ctx.Done());
    return Fail("second failure");
  }));
  ASSERT_TRUE(Eventually([&] { return c.WorkerContext().Done(); }));
  second_may_fail.Open();
  ASSERT_TRUE(c.Shutdown(marlix::testing::kHangGuard).has_value());

  auto err = c.TakeError();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "worker first: first: disk full");
  // Taken once; the second failure came after the cancellation and was dropped.
  EXPECT_FALSE(c.TakeError().has_value());
}

TEST(CoordinatorTest, OnlyRealFailuresCount) {
  struct Case {
    const char* name;
    Error error;
    bool counts;
  };
  const Case cases[] = {
      {"canceled", ErrCanceled(), false},
      {"wrapped canceled", Error::Wrap("read peer", ErrCanceled()), false},
      {"canceled kind", Error("stopped", ErrorCode::kCanceled), false},
      // A deadline of the worker's own making is a failure like any other.
      {"deadline", ErrDeadlineExceeded(), true},
      {"plain", Error("bind: address in use"), true},
  };
  for (const Case& tc : cases) {
    Coordinator c(Context::Background());
    ASSERT_TRUE(c.Launch("w", [e = tc.error](const Context&) -> Result<> { return Fail(e); }));
    ASSERT_TRUE(Eventually([&] { return c.Active() == 0; })) << tc.name;
    EXPECT_EQ(c.WorkerContext().Done(), tc.counts) << tc.name;
    auto err = c.TakeError();
    EXPECT_EQ(err.has_value(), tc.counts) << tc.name;
    if (err) {
      EXPECT_EQ(err->message(), "worker w: " + tc.error.message());
    }
  }
}

TEST(CoordinatorTest, ParentCancellationStopsWorkersWithoutAnError) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  Coordinator c(parent);
  ASSERT_TRUE(c.Launch("w", [](const Context& ctx) -> Result<> {
    WaitForDone(ctx);
    return Fail(*ctx.Err());
  }));
  cancel_parent();
  ASSERT_TRUE(c.Shutdown(marlix::testing::kHangGuard).has_value());
  EXPECT_FALSE(c.TakeError().has_value());
}

TEST(CoordinatorTest, DestroyingCancelsWithoutWaiting) {
  auto gate = std::make_shared<Gate>();
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  {
    Coordinator c(Context::Background());
    ASSERT_TRUE(c.Launch("w", [gate, saw_cancel](const Context& ctx) -> Result<> {
      gate->Wait();
      saw_cancel->store(ctx.Done());
      return {};
    }));
  }  // returns although the worker is still waiting at the gate
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return saw_cancel->load(); }));
}

TEST(CoordinatorTest, AttachedWorkersCountUntilTheyEndAndTheirFailureCancelsEveryone) {
  Coordinator c(Context::Background());
  EXPECT_EQ(c.Attach("").error().message(), "worker name is empty");
  ASSERT_TRUE(c.Launch("waiter", UntilDone()));
  auto ticking = c.Attach("runtime-status");
  auto quiet = c.Attach("runtime-control");
  ASSERT_TRUE(ticking && quiet);
  EXPECT_EQ(c.Active(), 3);

  // A clean end and a second end of the same worker count once.
  quiet->End({});
  quiet->End(Fail("too late"));
  EXPECT_EQ(c.Active(), 2);
  EXPECT_FALSE(c.WorkerContext().Done());

  ticking->End(Fail("update runtime status", Error("disk full")));
  EXPECT_TRUE(c.WorkerContext().Done());
  ASSERT_TRUE(c.Shutdown(marlix::testing::kHangGuard).has_value());
  auto err = c.TakeError();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "worker runtime-status: update runtime status: disk full");
  EXPECT_EQ(c.Attach("late").error().message(), "worker registration is sealed: late");
}

TEST(CoordinatorTest, AnAttachedWorkerLetGoEndsCleanlyAndShutdownWaitsForTheOthers) {
  Coordinator c(Context::Background());
  {
    auto dropped = c.Attach("dropped");
    ASSERT_TRUE(dropped);
    // Moved twice: only the last holder ends it.
    shutdown::AttachedWorker moved = std::move(*dropped);
    shutdown::AttachedWorker again;
    again = std::move(moved);
    EXPECT_EQ(c.Active(), 1);
  }
  EXPECT_EQ(c.Active(), 0);
  EXPECT_FALSE(c.WorkerContext().Done());

  auto held = c.Attach("held");
  ASSERT_TRUE(held);
  auto shutdown = std::async(std::launch::async, [&] { return c.Shutdown(1h); });
  // Shutdown cancels, then waits for the attached worker to report its end.
  ASSERT_TRUE(Eventually([&] { return c.WorkerContext().Done(); }));
  EXPECT_EQ(c.Active(), 1);
  held->End(Fail(*c.WorkerContext().Err()));
  auto done = marlix::testing::GetWithinGuard(shutdown, "Shutdown after the attached end");
  EXPECT_TRUE(done.has_value());
  EXPECT_FALSE(c.TakeError().has_value());
}

// Counts the threads that have finished exiting: a thread-local's destructor runs in a
// thread's exit, after its function has returned, with the libraries' own per-thread
// clean-up. It dawdles so that an exit not waited for is still under way when looked at.
std::atomic<int> exited_threads{0};
struct ExitMark {
  bool armed = false;
  ~ExitMark() {
    if (!armed) return;
    [[maybe_unused]] volatile int sink = 0;
    for (int i = 0; i < 20'000'000; ++i) sink = i;
    exited_threads.fetch_add(1);
  }
};
thread_local ExitMark exit_mark;

TEST(CoordinatorTest, ADrainedShutdownReturnsAfterEveryWorkerThreadHasExited) {
  exited_threads = 0;
  Coordinator c(Context::Background());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(c.Launch("launched", [](const Context& ctx) -> Result<> {
      exit_mark.armed = true;
      WaitForDone(ctx);
      return {};
    }));
  }
  auto stepped = c.Attach("stepped");
  ASSERT_TRUE(stepped);
  // A step ends its worker from its own thread, as the last thing it does.
  auto step = std::make_shared<AttachedWorker>(std::move(*stepped));
  ASSERT_TRUE(step->Go([step] {
    exit_mark.armed = true;
    step->End({});
  }));
  ASSERT_TRUE(c.Shutdown(marlix::testing::kHangGuard).has_value());
  EXPECT_EQ(exited_threads.load(), 5);

  // An ended worker starts nothing more.
  AttachedWorker ended;
  EXPECT_EQ(ended.Go([] {}).error().message(), "worker \"\" has ended");
}

// What a stuck worker uses. Owned by the worker's captures, so it lives as long as the
// worker needs it whoever else lets go.
struct Component {
  explicit Component(std::shared_ptr<std::atomic<bool>> freed) : freed(std::move(freed)) {}
  ~Component() { freed->store(true); }
  std::shared_ptr<std::atomic<bool>> freed;
  std::string state = "serving";
};

TEST(CoordinatorTest, StuckWorkerOutlivesTimedOutShutdownAndCoordinator) {
  auto gate = std::make_shared<Gate>();
  auto freed = std::make_shared<std::atomic<bool>>(false);
  auto component = std::make_shared<Component>(freed);
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto coordinator = std::make_unique<Coordinator>(parent);
  ASSERT_TRUE(coordinator->Launch("drains-fast", UntilDone()));
  ASSERT_TRUE(coordinator->Launch("stuck", [gate, component](const Context&) -> Result<> {
    gate->Wait();  // ignores cancellation
    component->state += " and still serving";
    return Fail("gave up late");
  }));

  // The worker that heeds cancellation has ended before the short wait starts, however
  // slowly a loaded machine schedules it: only the stuck one is left to time out.
  cancel_parent();
  ASSERT_TRUE(Eventually([&] { return coordinator->Active() == 1; }));
  auto result = coordinator->Shutdown(50ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "shutdown timed out after 50ms with 1 worker(s) active");
  EXPECT_EQ(coordinator->Active(), 1);

  // Everything the caller holds goes away while the worker is still inside its function.
  coordinator.reset();
  component.reset();
  EXPECT_FALSE(freed->load());
  gate->Open();
  // The worker touches the component and the coordinator's bookkeeping after its owner
  // let go; under AddressSanitizer a use of freed memory would end the test here.
  ASSERT_TRUE(Eventually([&] { return freed->load(); }));
}

}  // namespace
}  // namespace marlix::shutdown
