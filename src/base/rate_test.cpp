#include "base/rate.h"

#include <gtest/gtest.h>

namespace marlix {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucketTest, BurstThenTheSustainedRate) {
  const SteadyTime t0{};
  TokenBucket b(10, 3);
  EXPECT_TRUE(b.Full(t0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.Take(t0)) << i;
  EXPECT_FALSE(b.Take(t0));
  EXPECT_FALSE(b.Full(t0));
  // A tenth of a second brings one token back, and never more than the burst.
  EXPECT_FALSE(b.Take(t0 + 50ms));
  EXPECT_TRUE(b.Take(t0 + 100ms));
  EXPECT_FALSE(b.Take(t0 + 100ms));
  EXPECT_TRUE(b.Full(t0 + 1h));
  int taken = 0;
  while (b.Take(t0 + 1h)) ++taken;
  EXPECT_EQ(taken, 3);
}

TEST(TokenBucketTest, TimeGoingBackwardsAddsNothing) {
  const SteadyTime t0 = SteadyTime{} + 10s;
  TokenBucket b(1, 1);
  EXPECT_TRUE(b.Take(t0));
  EXPECT_FALSE(b.Take(t0 - 5s));
  EXPECT_FALSE(b.Take(t0 + 500ms));
  EXPECT_TRUE(b.Take(t0 + 1s));
}

}  // namespace
}  // namespace marlix
