#include "ultrapeer/detail/leaf_slots.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "ultrapeer/detail/leaf_table.h"

namespace marlix::ultrapeer::detail {
namespace {

using Slot = Server::LeafSlot;

std::shared_ptr<leafPeer> hostedLeaf(const std::string& ip) {
  auto leaf = std::make_shared<leafPeer>();
  leaf->ip = ip;
  leaf->address = ip + ":6346";
  return leaf;
}

// Reservations whose handshake context ends when the part hands back their cancel, as the
// server's caller does.
struct Handshakes {
  LeafSlots& slots;
  std::vector<Context> contexts;

  Server::LeafReservation reserve(const std::string& ip) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    contexts.push_back(ctx);
    auto r = slots.Reserve(ip, cancel);
    if (r.displaced) (*r.displaced)();
    return r;
  }
  // The indexes (in reservation order) of the handshakes cancelled so far.
  std::vector<int> ended() const {
    std::vector<int> out;
    for (int i = 0; i < static_cast<int>(contexts.size()); ++i)
      if (contexts[i].Done()) out.push_back(i);
    return out;
  }
};

// With every slot taken, each newcomer ends the oldest handshake still in progress, in the
// order they were reserved, and passes over the ones that succeeded however old; once only
// those are left it is refused and nobody is cancelled.
TEST(LeafSlotsTest, NewcomersDisplaceUnfinishedReservationsOldestFirst) {
  LeafTable table;
  LeafSlots slots(4, table);
  Handshakes hs{slots, {}};
  const auto done_first = hs.reserve("198.51.100.1");   // #0
  const auto open_a = hs.reserve("198.51.100.2");       // #1
  const auto done_second = hs.reserve("198.51.100.3");  // #2
  const auto open_b = hs.reserve("198.51.100.4");       // #3
  ASSERT_TRUE(slots.Complete(done_first.ticket));
  ASSERT_TRUE(slots.Complete(done_second.ticket));

  const auto c = hs.reserve("198.51.100.5");  // #4 displaces #1
  EXPECT_EQ(c.slot, Slot::kReserved);
  EXPECT_EQ(hs.ended(), std::vector<int>{1});
  const auto d = hs.reserve("198.51.100.6");  // #5 displaces #3
  EXPECT_EQ(d.slot, Slot::kReserved);
  EXPECT_EQ(hs.ended(), (std::vector<int>{1, 3}));
  const auto e = hs.reserve("198.51.100.7");  // #6 displaces #4, the newcomer before it
  EXPECT_EQ(e.slot, Slot::kReserved);
  EXPECT_EQ(hs.ended(), (std::vector<int>{1, 3, 4}));

  // A displaced reservation can no longer succeed, and giving it back frees nothing.
  EXPECT_FALSE(slots.Complete(open_a.ticket));
  EXPECT_FALSE(slots.Complete(c.ticket));
  slots.Release(open_b.ticket);
  ASSERT_TRUE(slots.Complete(d.ticket));
  ASSERT_TRUE(slots.Complete(e.ticket));
  EXPECT_EQ(hs.reserve("198.51.100.8").slot, Slot::kFull);
  EXPECT_EQ(hs.ended(), (std::vector<int>{1, 3, 4}));
}

// An admitted leaf takes its reservation's place in the table: the slot stays taken
// through the admission (it is neither freed nor counted twice) and is freed when the leaf
// leaves the table.
TEST(LeafSlotsTest, AnAdmittedLeafKeepsItsSlotUntilItLeavesTheTable) {
  LeafTable table;
  LeafSlots slots(2, table);
  Handshakes hs{slots, {}};
  const auto first = hs.reserve("198.51.100.1");
  const auto second = hs.reserve("198.51.100.2");
  ASSERT_TRUE(slots.Complete(first.ticket));
  ASSERT_TRUE(slots.Complete(second.ticket));
  EXPECT_EQ(hs.reserve("198.51.100.3").slot, Slot::kFull);

  const auto leaf = hostedLeaf("198.51.100.1");
  slots.Admit(leaf, first.ticket);
  EXPECT_EQ(table.HeldBy("198.51.100.1").total, 1);
  EXPECT_EQ(hs.reserve("198.51.100.3").slot, Slot::kFull);
  // The reservation is gone: neither completing it nor giving it back frees the slot.
  EXPECT_FALSE(slots.Complete(first.ticket));
  slots.Release(first.ticket);
  EXPECT_EQ(hs.reserve("198.51.100.3").slot, Slot::kFull);

  ASSERT_TRUE(table.Remove(leaf));
  EXPECT_EQ(hs.reserve("198.51.100.3").slot, Slot::kReserved);
  EXPECT_TRUE(hs.ended().empty());
}

}  // namespace
}  // namespace marlix::ultrapeer::detail
