#include "ultrapeer/detail/leaf_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace marlix::ultrapeer::detail {
namespace {

std::shared_ptr<leafPeer> leafAt(const std::string& ip, int port) {
  auto leaf = std::make_shared<leafPeer>();
  leaf->ip = ip;
  leaf->address = ip + ":" + std::to_string(port);
  return leaf;
}

// A leaf that reconnects from the same endpoint is hosted in place of its old link, whose
// departure comes later: that departure must not take the new leaf out. Routing's list is
// the same object until the leaves change, and a list taken before a change stays as it
// was for the sender that holds it.
TEST(LeafTableTest, AnEndedLinkDoesNotTakeOutItsSuccessor) {
  LeafTable table;
  const auto old_link = leafAt("198.51.100.1", 6346);
  const auto other = leafAt("198.51.100.2", 6346);
  table.Insert(old_link);
  table.Insert(other);
  const Server::HostedLeaves before = table.List();
  EXPECT_EQ(table.List(), before);
  ASSERT_EQ(before->size(), 2u);

  const auto new_link = leafAt("198.51.100.1", 6346);
  table.Insert(new_link);
  EXPECT_FALSE(table.Remove(old_link));
  EXPECT_EQ(table.Find("198.51.100.1:6346"), new_link);
  EXPECT_EQ(table.HeldBy("198.51.100.1").of_ip, 1);
  EXPECT_EQ(table.HeldBy("198.51.100.1").total, 2);

  ASSERT_TRUE(table.Remove(other));
  EXPECT_FALSE(table.Remove(other));
  const Server::HostedLeaves after = table.List();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front(), new_link);
  ASSERT_EQ(before->size(), 2u);  // the earlier list is untouched
  EXPECT_EQ(table.Find("198.51.100.2:6346"), nullptr);
}

// Hosts seen are counted by host, not endpoint, and stay counted after their leaves leave.
TEST(LeafTableTest, SeenHostsOutliveTheirLeaves) {
  LeafTable table;
  const auto a = leafAt("198.51.100.1", 6346);
  const auto b = leafAt("198.51.100.1", 6347);
  const auto v6 = std::make_shared<leafPeer>();
  v6->ip = "2001:db8::1";
  v6->address = "[2001:db8::1]:6346";
  for (const auto& leaf : {a, b, v6}) table.Insert(leaf);
  for (const auto& leaf : {a, b}) ASSERT_TRUE(table.Remove(leaf));
  std::size_t hosted = 0, seen = 0;
  table.Read([&](const LeafTable::Leaves& leaves, std::size_t n) {
    hosted = leaves.size();
    seen = n;
  });
  EXPECT_EQ(hosted, 1u);
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace marlix::ultrapeer::detail
