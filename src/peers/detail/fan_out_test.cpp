#include "peers/detail/fan_out.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/host_store_record.h"

namespace marlix::peers::detail {
namespace {

std::vector<std::string> hosts(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back("198.51.100." + std::to_string(first + i) + ":6346");
  return out;
}

// The bound counts every queued host, whichever peer named it, and a take gives all the
// room back: a burst from many peers is cut at the bound, and the next pass's hosts are
// taken again. Each peer's hosts stay together in order of first arrival.
TEST(FanOutTest, LearnedHostsShareOneBoundThatATakeResets) {
  FanOut part(5);
  part.QueueHosts("a", kSourcePongHostVector, hosts(1, 2));
  part.QueueHosts("b", kSourcePongHostVector, hosts(3, 2));
  part.QueueHosts("a", kSourcePongHostVector, hosts(5, 3));  // one fits
  part.QueueHosts("", kSourceGuessIPP, hosts(8, 1));         // none fits

  std::vector<LearnedHosts> taken = part.TakeHosts();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].peer, "a");
  EXPECT_EQ(taken[0].hosts, (std::vector<std::string>{"198.51.100.1:6346", "198.51.100.2:6346",
                                                      "198.51.100.5:6346"}));
  EXPECT_EQ(taken[1].peer, "b");
  EXPECT_EQ(taken[1].hosts, hosts(3, 2));

  part.QueueHosts("", kSourceGuessIPP, hosts(20, 6));
  taken = part.TakeHosts();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].source, kSourceGuessIPP);
  EXPECT_EQ(taken[0].hosts, hosts(20, 5));
  EXPECT_TRUE(part.TakeHosts().empty());
}

}  // namespace
}  // namespace marlix::peers::detail
