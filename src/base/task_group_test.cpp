/*
 * Runs real threads, holding tasks on a latch or a promise where a check needs them still running,
 * so the expected counts do not depend on timing.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

namespace marlix {
namespace {

TEST(TaskGroupTest, WaitReturnsOnlyAfterEveryTaskEnded) {
  TaskGroup group;
  std::atomic<int> done{0};
  // No task can end before count_down, so Running() must be exactly 8 however the threads are
  // scheduled.
  std::latch release(1);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(group.Go([&] {
      release.wait();
      done.fetch_add(1);
    }));
  }
  EXPECT_EQ(group.Running(), 8);
  release.count_down();
  group.Wait();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(group.Running(), 0);
}

TEST(TaskGroupTest, TasksMayStartTasksAndTheGroupIsReusableAfterWait) {
  TaskGroup group;
  std::atomic<int> done{0};
  ASSERT_TRUE(group.Go([&] {
    // Go raises the count from 1 to 2 before the outer task can lower it, so Wait never sees zero
    // in between.
    group.Go([&] { done.fetch_add(1); });
    done.fetch_add(1);
  }));
  group.Wait();
  // The inner task was started before the outer one ended, so Wait covered it too.
  EXPECT_EQ(done.load(), 2);
  ASSERT_TRUE(group.Go([&] { done.fetch_add(1); }));
  group.Wait();
  EXPECT_EQ(done.load(), 3);
}

TEST(TaskGroupTest, WaitForGivesUpWhileATaskRuns) {
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(group.Go([released] { released.wait(); }));
  EXPECT_FALSE(group.WaitFor(std::chrono::milliseconds(20)));
  EXPECT_EQ(group.Running(), 1);
  release.set_value();
  // The 30 seconds are only a ceiling: the wait ends once the count reaches zero.
  EXPECT_TRUE(group.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(group.Running(), 0);
}

}  // namespace
}  // namespace marlix
