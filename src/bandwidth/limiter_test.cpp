#include "bandwidth/limiter.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_testing.h"
#include "base/mutex.h"

namespace marlix::bandwidth {
namespace {

using marlix::testing::Eventually;
using std::chrono::milliseconds;

TEST(PriorityTest, NamesWeightsAndParsing) {
  EXPECT_EQ(PriorityString(Priority::kNormal), "normal");
  EXPECT_EQ(PriorityString(Priority::kLow), "low");
  EXPECT_EQ(PriorityString(Priority::kHigh), "high");
  EXPECT_EQ(PriorityString(static_cast<Priority>(9)), "normal");
  EXPECT_EQ(PriorityWeight(Priority::kLow), 1);
  EXPECT_EQ(PriorityWeight(Priority::kNormal), 2);
  EXPECT_EQ(PriorityWeight(Priority::kHigh), 4);
  EXPECT_EQ(PriorityWeight(static_cast<Priority>(9)), 2);
  EXPECT_EQ(ParsePriority("  HIGH \t"), Priority::kHigh);
  EXPECT_EQ(ParsePriority(""), Priority::kNormal);
  EXPECT_EQ(ParsePriority("Low"), Priority::kLow);
  EXPECT_EQ(ParsePriority(" urgent ").error().message(), "unknown transfer priority \" urgent \"");
}

TEST(LimiterTest, LimitRangeAndSuggestedChunk) {
  for (int ok : {0, 10, 1048576}) EXPECT_TRUE(Limiter::New(ok)) << ok;
  for (int bad : {9, 1048577, -1}) {
    auto l = Limiter::New(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_TRUE(l.error().SameAs(ErrLimitRange()));
  }
  auto limiter = std::move(*Limiter::New(0));
  EXPECT_EQ(limiter->SuggestedChunk(32768), 32768);
  EXPECT_EQ(limiter->SuggestedChunk(0), 0);
  struct Case {
    int kib;
    std::int64_t want;
  } cases[] = {{10, 4096}, {16, 4096}, {32, 8192}, {128, 32768}, {1048576, 32768}};
  for (const Case& c : cases) {
    ASSERT_TRUE(limiter->SetKiB(c.kib));
    EXPECT_EQ(limiter->SuggestedChunk(32768), c.want) << c.kib;
  }
  EXPECT_FALSE(limiter->SetKiB(5));
  EXPECT_EQ(limiter->KiB(), 1048576);
}

// A WaitN on another thread, so the test can look at what it waits for.
std::future<Result<>> waitAsync(Limiter& l, const Context& ctx, std::int64_t n) {
  return std::async(std::launch::async, [&l, ctx, n] { return l.WaitN(ctx, n); });
}

bool ready(const std::future<Result<>>& f) {
  return f.wait_for(milliseconds(20)) == std::future_status::ready;
}

TEST(LimiterTest, GrantsAtTheStartOfEachBookedWindow) {
  FakeClock clock;
  auto limiter = std::move(*Limiter::New(100, clock));
  const SteadyTime t0 = clock.SteadyNow();
  ASSERT_TRUE(limiter->WaitN({}, 25600));  // idle: at once
  auto second = waitAsync(*limiter, {}, 25600);
  ASSERT_TRUE(Eventually([&] { return clock.NextWaitDeadline() == t0 + milliseconds(250); }));
  auto third = waitAsync(*limiter, {}, 25600);
  ASSERT_TRUE(Eventually([&] { return clock.TimedWaiters() == 2; }));
  clock.Advance(milliseconds(250) - Duration(1));
  // A nanosecond short of its window both still wait, the second for that window's start.
  EXPECT_EQ(clock.TimedWaiters(), 2u);
  EXPECT_EQ(clock.NextWaitDeadline(), t0 + milliseconds(250));
  EXPECT_EQ(second.wait_for(Duration::zero()), std::future_status::timeout);
  clock.Advance(Duration(1));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(clock.NextWaitDeadline(), t0 + milliseconds(500));
  clock.Advance(milliseconds(250));
  EXPECT_TRUE(third.get());

  // One byte at 10 KiB/s books 10^9 / 10240 ns rounded up.
  ASSERT_TRUE(limiter->SetKiB(10));
  const SteadyTime t1 = clock.SteadyNow();
  ASSERT_TRUE(limiter->WaitN({}, 1));
  auto next = waitAsync(*limiter, {}, 1);
  ASSERT_TRUE(Eventually([&] { return clock.NextWaitDeadline() == t1 + Duration(97657); }));
  clock.Advance(Duration(97657));
  EXPECT_TRUE(next.get());
}

TEST(LimiterTest, LimitChangeRebooksAndCancelEnds) {
  FakeClock clock;
  auto limiter = std::move(*Limiter::New(100, clock));
  const SteadyTime t0 = clock.SteadyNow();
  ASSERT_TRUE(limiter->WaitN({}, 102400));  // books one second
  auto waiting = waitAsync(*limiter, {}, 1024);
  ASSERT_TRUE(Eventually([&] { return clock.NextWaitDeadline() == t0 + std::chrono::seconds(1); }));
  ASSERT_TRUE(limiter->SetKiB(100));  // the same value wakes nobody
  EXPECT_FALSE(ready(waiting));
  ASSERT_TRUE(limiter->SetKiB(200));  // a new clock: the waiter books again from now
  EXPECT_TRUE(waiting.get());

  clock.Advance(std::chrono::seconds(1));  // past the 1024 bytes just booked
  ASSERT_TRUE(limiter->WaitN({}, 204800));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto canceled = waitAsync(*limiter, ctx, 1);
  ASSERT_TRUE(Eventually([&] { return clock.TimedWaiters() == 1; }));
  cancel();
  auto r = canceled.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));

  ASSERT_TRUE(limiter->SetKiB(0));
  EXPECT_TRUE(limiter->WaitN({}, 1 << 30));
  EXPECT_TRUE(limiter->WaitNWeighted({}, "k", 1 << 30, Priority::kLow));
}

// Fair requests of several keys, each on its own thread, recording the order of grants.
class FairHarness {
 public:
  explicit FairHarness(Limiter& l) : limiter_(l) {}
  ~FairHarness() {
    for (auto& t : threads_) t.join();
  }
  void Add(const std::string& key, Priority p, std::int64_t n, Context ctx = {}) {
    threads_.emplace_back([this, key, p, n, ctx] {
      auto r = limiter_.WaitNWeighted(ctx, key, n, p);
      MutexLock lock(mu_);
      order_.push_back(r ? key : key + "!");
    });
  }
  std::vector<std::string> Order() {
    MutexLock lock(mu_);
    return order_;
  }
  std::size_t Granted() { return Order().size(); }

 private:
  Limiter& limiter_;
  Mutex mu_;
  std::vector<std::string> order_;
  std::vector<std::thread> threads_;
};

TEST(LimiterTest, FairQueueServesBySmoothWeightedRoundRobin) {
  FakeClock clock;
  auto limiter = std::move(*Limiter::New(100, clock));
  constexpr std::int64_t kBlock = 10240;  // 100 ms at 100 KiB/s
  const milliseconds step(100);
  const SteadyTime t0 = clock.SteadyNow();
  ASSERT_TRUE(limiter->WaitN({}, kBlock));  // the clock is booked until t0 + 100 ms
  FairHarness fair(*limiter);
  // The first request holds the scheduler on its window while the others queue.
  fair.Add("A", Priority::kNormal, kBlock);
  ASSERT_TRUE(Eventually([&] { return clock.NextWaitDeadline() == t0 + step; }));
  for (int i = 0; i < 4; ++i) fair.Add("K1", Priority::kHigh, kBlock);
  for (int i = 0; i < 2; ++i) fair.Add("K2", Priority::kNormal, kBlock);
  fair.Add("K3", Priority::kLow, kBlock);
  ASSERT_TRUE(Eventually([&] { return limiter->FairWaiting() == 7; }));

  for (int grant = 1; grant <= 8; ++grant) {
    // Each grant comes exactly when its window, booked after the previous one, begins.
    ASSERT_TRUE(Eventually([&] { return clock.NextWaitDeadline() == t0 + grant * step; })) << grant;
    clock.Advance(step - Duration(1));
    EXPECT_EQ(fair.Granted(), static_cast<std::size_t>(grant - 1));
    clock.Advance(Duration(1));
    ASSERT_TRUE(Eventually([&] { return fair.Granted() == static_cast<std::size_t>(grant); }));
  }
  EXPECT_EQ(fair.Order(),
            (std::vector<std::string>{"A", "K1", "K2", "K1", "K3", "K1", "K2", "K1"}));
}

TEST(LimiterTest, FairRequestCancelAndLimitChanges) {
  FakeClock clock;
  auto limiter = std::move(*Limiter::New(100, clock));
  constexpr std::int64_t kBlock = 10240;
  const milliseconds step(100);
  const SteadyTime t0 = clock.SteadyNow();
  ASSERT_TRUE(limiter->WaitN({}, kBlock));
  FairHarness fair(*limiter);
  auto [ctx, cancel] = WithCancel(Context::Background());
  fair.Add("A", Priority::kNormal, kBlock, ctx);
  ASSERT_TRUE(Eventually([&] { return clock.NextWaitDeadline() == t0 + step; }));
  // Cancelled while the scheduler waits for its window: the booking is released, so the
  // clock is free again from the present moment.
  cancel();
  ASSERT_TRUE(Eventually([&] { return fair.Granted() == 1; }));
  ASSERT_TRUE(Eventually([&] { return clock.TimedWaiters() == 0; }));
  // Kept, the booking would hold the next block until t0 + 200 ms.
  // A kept booking would hold this wait until the fake clock moves, which it does not
  // before the check; so a generous real-time bound proves the release without timing it.
  auto plain = waitAsync(*limiter, {}, kBlock);
  EXPECT_EQ(plain.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  clock.Advance(step);

  // A limit change requeues the waited-for request at the head of its key; with the limit
  // at 0 every queued request goes at once.
  ASSERT_TRUE(limiter->WaitN({}, kBlock));
  fair.Add("B", Priority::kNormal, kBlock);
  ASSERT_TRUE(Eventually([&] { return clock.TimedWaiters() == 1; }));
  fair.Add("B", Priority::kNormal, kBlock);
  fair.Add("C", Priority::kLow, kBlock);
  ASSERT_TRUE(Eventually([&] { return limiter->FairWaiting() == 2; }));
  ASSERT_TRUE(limiter->SetKiB(0));
  ASSERT_TRUE(Eventually([&] { return fair.Granted() == 4; }));
  EXPECT_EQ(fair.Order()[0], "A!");
}

}  // namespace
}  // namespace marlix::bandwidth
