/*
 * Checks the core count first with masks built by hand, where the expected number is known on any
 * machine, and then against the real affinity of a thread.
 */
#include "base/cpus.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>
#include <vector>

namespace marlix {
namespace {

cpu_set_t MaskOf(const std::vector<int>& cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int c : cpus) CPU_SET(c, &mask);
  return mask;
}

TEST(AllowedCpuCountTest, CountsTheCoresOfTheMaskNotTheMachine) {
  struct Case {
    const char* name;
    std::vector<int> cpus;
    // Passed as the fallback, which must be ignored whenever a mask is given.
    unsigned machine;
    int want;
  };
  const Case cases[] = {
      {"six of eight, as taskset -c 2-7", {2, 3, 4, 5, 6, 7}, 8, 6},
      {"one core", {5}, 8, 1},
      {"every core", {0, 1, 2, 3, 4, 5, 6, 7}, 8, 8},
      {"scattered and high cores", {0, 63, 64, 1023}, 1024, 4},
      {"an empty mask still runs one thread", {}, 8, 1},
  };
  for (const Case& c : cases) {
    const cpu_set_t mask = MaskOf(c.cpus);
    EXPECT_EQ(AllowedCpuCount(&mask, c.machine), c.want) << c.name;
  }
}

TEST(AllowedCpuCountTest, WithoutAMaskTheMachineCountWithAtLeastOne) {
  EXPECT_EQ(AllowedCpuCount(nullptr, 8), 8);
  EXPECT_EQ(AllowedCpuCount(nullptr, 0), 1);  // the machine's count unknown
}

// The calling thread's own mask is what counts: a thread narrowed to one of its cores
// sees one.
TEST(AllowedCpuCountTest, FollowsTheCallingThreadsAffinity) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(AllowedCpuCount(), CPU_COUNT(&allowed));
  // The scan ends because a running thread has at least one core in its mask.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;

  // Neither starting value can pass the checks, so a thread body that did nothing would fail. Only
  // the new thread is narrowed, which leaves the test's own affinity as it was for later tests.
  int narrowing = -1, seen = 0;
  std::thread narrowed([&] {
    const cpu_set_t one = MaskOf({first});
    narrowing = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    seen = AllowedCpuCount();
  });
  narrowed.join();
  ASSERT_EQ(narrowing, 0);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace marlix
