#include "ultrapeer/detail/leaf_route_index.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gnutella/message.h"
#include "gnutella/qrp_update.h"

namespace marlix::ultrapeer::detail {
namespace {

using gnutella::Message;
using gnutella::QRPTable;
using gnutella::QueryRoutingHashes;

Message update(Bytes payload) {
  return gnutella::MakeMessage(gnutella::MessageID{}, gnutella::kTypeRouteTableUpdate, 1, 0,
                               std::move(payload));
}

Message resetOf(std::uint32_t slots, std::uint8_t infinity) {
  return update({gnutella::kQRPVariantReset, static_cast<std::uint8_t>(slots),
                 static_cast<std::uint8_t>(slots >> 8), static_cast<std::uint8_t>(slots >> 16),
                 static_cast<std::uint8_t>(slots >> 24), infinity});
}

// A whole uncompressed patch in one chunk.
Message patchOf(std::uint8_t width, ByteView data) {
  Bytes p{gnutella::kQRPVariantPatch, 1, 1, gnutella::kQRPCompressorNone, width};
  p.insert(p.end(), data.begin(), data.end());
  return update(std::move(p));
}

void apply(QRPTable& table, const Message& m) {
  auto r = table.Apply(m);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// The matcher the index stands in for: each leaf's own table, one by one.
bool perLeafMatch(const QRPTable& table, const QueryRoutingHashes& keys) {
  return table.Ready() && table.MatchRoutingHashes(keys, 1);
}

// The code of a key that lands in `slot` of a table of 2^bits slots (any low bits).
std::uint32_t codeAt(std::uint32_t slot, unsigned bits, std::uint32_t low = 0x1234) {
  if (bits == 0) return low;
  return slot << (32 - bits) | (low & ((1u << (32 - bits)) - 1));
}

std::shared_ptr<leafPeer> newLeaf(int n) {
  auto leaf = std::make_shared<leafPeer>();
  leaf->address = "198.51.100." + std::to_string(n) + ":6346";
  return leaf;
}

// A value table of 16 slots with infinity 3: slots 0..3 at 0, 1, 2, 3 (2 is present but
// beyond TTL 1, 3 is absent), the rest absent.
QRPTable valueTable() {
  QRPTable t;
  apply(t, resetOf(16, 3));
  Bytes deltas(16, 0);
  for (int i = 0; i < 3; ++i)
    deltas[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i - 3);
  apply(t, patchOf(8, deltas));
  return t;
}

// The rule's edges, each against what the table itself answers and against the outcome
// the rule gives: words all of one or two, two thirds of three or more, URNs any, What's
// New any present slot (even one beyond TTL 1).
TEST(LeafRouteIndexTest, TheMatchRuleAtItsEdges) {
  const QRPTable table = valueTable();
  const unsigned bits = 4;
  const std::uint32_t near0 = codeAt(0, bits), near1 = codeAt(1, bits), far = codeAt(2, bits),
                      absent = codeAt(3, bits), other = codeAt(9, bits);
  struct Case {
    const char* name;
    QueryRoutingHashes keys;
    bool want;
  };
  const Case cases[] = {
      {"one word near", {false, {}, {near1}}, true},
      {"one word present beyond TTL 1", {false, {}, {far}}, false},
      {"one word at infinity", {false, {}, {absent}}, false},
      {"two words both near", {false, {}, {near0, near1}}, true},
      {"two words one missing", {false, {}, {near0, other}}, false},
      {"a word twice", {false, {}, {near0, near0}}, true},
      {"three words two match", {false, {}, {near0, other, near1}}, true},
      {"three words one matches", {false, {}, {near0, other, absent}}, false},
      {"four words two match", {false, {}, {near0, near1, other, absent}}, false},
      {"four words three match", {false, {}, {near0, near1, other, near0}}, true},
      {"URN alone", {false, {near0}, {}}, true},
      {"URN missing, words match", {false, {other}, {near1}}, true},
      {"URN missing, no words", {false, {other}, {}}, false},
      {"no keys", {false, {}, {}}, false},
      {"What's New with a slot beyond TTL 1", {true, {}, {}}, true},
  };
  LeafRouteIndex index;
  const std::vector<std::shared_ptr<leafPeer>> leaves = {newLeaf(1)};
  index.Set(*leaves[0], table);
  LeafRouteIndex::RunMatches out;
  for (const Case& c : cases) {
    const QueryRoutingHashes* keys[] = {&c.keys};
    index.Match(leaves, keys, out);
    EXPECT_EQ(perLeafMatch(table, c.keys), c.want) << c.name;
    EXPECT_EQ(out.Matched(0, 0), c.want) << c.name;
  }

  // A table that has only slots beyond TTL 1 still answers What's New; one with no present
  // slot (a one-slot one-bit table whose padding bits are set) does not, nor any key.
  QRPTable far_only;
  apply(far_only, resetOf(8, 5));
  apply(far_only, patchOf(4, Bytes{0xD0, 0, 0, 0}));  // slot 0: 5 - 3 = 2
  QRPTable padded;
  apply(padded, resetOf(1, 1));
  apply(padded, patchOf(1, Bytes{0x7F}));
  index.Set(*leaves[0], far_only);
  const QueryRoutingHashes whats_new{true, {}, {}};
  const QueryRoutingHashes slot0{false, {}, {codeAt(0, 3)}};
  const QueryRoutingHashes* both[] = {&whats_new, &slot0};
  index.Match(leaves, both, out);
  EXPECT_TRUE(out.Matched(0, 0));
  EXPECT_FALSE(out.Matched(0, 1));
  index.Set(*leaves[0], padded);
  index.Match(leaves, both, out);
  EXPECT_FALSE(out.Matched(0, 0));
  EXPECT_FALSE(out.Matched(0, 1));
  EXPECT_EQ(index.Columns(3), 0) << "a table that changed size left its old size";
  EXPECT_EQ(index.Columns(0), 1);

  // The largest size: only its last slot.
  QRPTable largest;
  apply(largest, resetOf(gnutella::kMaxQRPSize, 1));
  Bytes last(gnutella::kMaxQRPSize / 8, 0);
  last.back() = 0x01;
  apply(largest, patchOf(1, last));
  index.Set(*leaves[0], largest);
  const QueryRoutingHashes top{false, {}, {0xFFFFFFFFu}};
  const QueryRoutingHashes bottom{false, {}, {0x00000FFFu}};
  const QueryRoutingHashes* ends[] = {&top, &bottom};
  index.Match(leaves, ends, out);
  EXPECT_TRUE(out.Matched(0, 0));
  EXPECT_FALSE(out.Matched(0, 1));
  EXPECT_EQ(index.Columns(20), 1);
}

// A leaf whose table is reset (not ready), or that left, matches nothing; its column goes
// to the next leaf, which must not inherit any of its slots; a leaf still in an older list
// after it left is not taken for the newcomer.
TEST(LeafRouteIndexTest, ColumnsOfLeavesThatResetOrLeftMatchNothing) {
  LeafRouteIndex index;
  const auto stays = newLeaf(1), gone = newLeaf(2), reset = newLeaf(3), next = newLeaf(4);
  QRPTable full, empty;
  apply(full, resetOf(8, 1));
  apply(full, patchOf(1, Bytes{0xFF}));
  apply(empty, resetOf(8, 1));
  apply(empty, patchOf(1, Bytes{0x00}));
  index.Set(*stays, empty);  // the size keeps its rows throughout
  index.Set(*gone, full);
  index.Set(*reset, full);
  QRPTable after_reset = full;
  apply(after_reset, resetOf(8, 1));
  ASSERT_FALSE(after_reset.Ready());
  index.Set(*reset, after_reset);
  index.Remove(*gone);
  index.Set(*next, empty);
  EXPECT_EQ(index.Columns(3), 2);

  const std::vector<std::shared_ptr<leafPeer>> leaves = {stays, gone, reset, next};
  const QueryRoutingHashes any{false, {}, {codeAt(5, 3)}};
  const QueryRoutingHashes* keys[] = {&any};
  LeafRouteIndex::RunMatches out;
  index.Match(leaves, keys, out);
  for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_FALSE(out.Matched(i, 0)) << i;
}

// The index against each leaf's own table over a random life of many leaves: tables of
// sizes from 1 slot up, 1-, 4- and 8-bit entries, infinities from 1 to 127, incremental
// patches, RESETs, departures, more leaves of one size than a word of columns, and random
// queries of every shape.
TEST(LeafRouteIndexTest, AgreesWithEachLeafsTableThroughRandomLives) {
  std::mt19937 rng(20261217);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  constexpr int kLeaves = 200;
  const unsigned kBits[] = {0, 1, 3, 6, 6, 6, 6, 6, 6, 8, 12, 16};

  std::vector<std::shared_ptr<leafPeer>> leaves;
  std::vector<QRPTable> tables(kLeaves);
  for (int i = 0; i < kLeaves; ++i) leaves.push_back(newLeaf(i));
  LeafRouteIndex index;

  // Random patch data for `table` (which has had its RESET): dense or sparse, with values
  // near, present beyond TTL 1 and absent.
  auto patchData = [&](std::uint32_t slots, std::uint8_t width) {
    const int density = pick(0, 100);
    Bytes data(gnutella::qrpDecodedSize(static_cast<int>(slots), width), 0);
    for (std::uint8_t& b : data) {
      if (pick(0, 99) >= density) continue;
      b = static_cast<std::uint8_t>(pick(0, 255));
      // Deltas that bring infinity to 0, 1 or 2 from any infinity are common in practice.
      if (width == 8 && pick(0, 1) == 0) b = static_cast<std::uint8_t>(-pick(125, 127));
    }
    return data;
  };
  auto newTable = [&](int i) {
    const unsigned bits = kBits[pick(0, std::size(kBits) - 1)];
    const std::uint32_t slots = 1u << bits;
    const std::uint8_t width =
        std::array<std::uint8_t, 3>{1, 4, 8}[static_cast<std::size_t>(pick(0, 2))];
    const auto infinity = static_cast<std::uint8_t>(pick(0, 3) == 0 ? pick(1, 2) : pick(1, 127));
    QRPTable& t = tables[static_cast<std::size_t>(i)];
    apply(t, resetOf(slots, infinity));
    apply(t, patchOf(width, patchData(slots, width)));
  };
  auto randomCode = [&] { return static_cast<std::uint32_t>(rng()); };
  auto randomKeys = [&] {
    QueryRoutingHashes k;
    k.WhatsNew = pick(0, 19) == 0;
    for (int n = pick(0, 5) == 0 ? pick(1, 2) : 0; n > 0; --n) k.URNCodes.push_back(randomCode());
    for (int n = pick(0, 9) == 0 ? pick(7, 40) : pick(0, 6); n > 0; --n) {
      if (!k.WordCodes.empty() && pick(0, 4) == 0) {
        k.WordCodes.push_back(k.WordCodes.back());
      } else {
        k.WordCodes.push_back(randomCode());
      }
    }
    return k;
  };

  for (int i = 0; i < kLeaves; ++i) {
    newTable(i);
    index.Set(*leaves[static_cast<std::size_t>(i)], tables[static_cast<std::size_t>(i)]);
  }
  EXPECT_GT(index.Columns(6), 64) << "one size's columns span more than a word";

  LeafRouteIndex::RunMatches out;
  std::vector<QueryRoutingHashes> queries;
  std::vector<const QueryRoutingHashes*> keys;
  std::array<int, 2> outcomes{};  // the comparisons that did not match, and those that did
  for (int step = 0; step < 600; ++step) {
    const int i = pick(0, kLeaves - 1);
    QRPTable& t = tables[static_cast<std::size_t>(i)];
    leafPeer& leaf = *leaves[static_cast<std::size_t>(i)];
    switch (pick(0, 9)) {
      case 0:  // leaves
        t.Release();
        index.Remove(leaf);
        break;
      case 1:  // a RESET alone: not ready until its sequence comes
        if (t.Size() > 0) apply(t, resetOf(static_cast<std::uint32_t>(t.Size()), 2));
        index.Set(leaf, t);
        break;
      case 2:
      case 3:  // an incremental patch of the same size and family
        if (t.Ready()) {
          // Only the widths of the table's family apply; the others fail and are dropped.
          const auto slots = static_cast<std::uint32_t>(t.Size());
          for (std::uint8_t width : {std::uint8_t{1}, std::uint8_t{4}, std::uint8_t{8}}) {
            QRPTable tried = t;
            if (pick(0, 1) == 0 && tried.Apply(patchOf(width, patchData(slots, width)))) {
              t = tried;
              break;
            }
          }
        } else {
          newTable(i);
        }
        index.Set(leaf, t);
        break;
      default:
        newTable(i);
        index.Set(leaf, t);
        break;
    }

    queries.clear();
    for (int q = pick(1, 8); q > 0; --q) queries.push_back(randomKeys());
    keys.clear();
    for (const QueryRoutingHashes& k : queries) keys.push_back(&k);
    index.Match(leaves, keys, out);
    for (std::size_t l = 0; l < leaves.size(); ++l) {
      for (std::size_t q = 0; q < queries.size(); ++q) {
        const bool want = perLeafMatch(tables[l], queries[q]);
        ASSERT_EQ(out.Matched(l, q), want)
            << "step " << step << " leaf " << l << " query " << q << " size " << tables[l].Size();
        ++outcomes[want];
      }
      if (tables[l].Ready()) {
        ASSERT_EQ(out.PassPercent(l), tables[l].DensePassPercent()) << "leaf " << l;
      }
    }
  }
  int columns = 0;
  for (unsigned b = 0; b <= 20; ++b) columns += index.Columns(b);
  int ready = 0;
  for (const QRPTable& t : tables) ready += t.Ready();
  EXPECT_EQ(columns, ready);
  // Both answers are common, or the comparison proves little.
  EXPECT_GT(outcomes[0], 10000);
  EXPECT_GT(outcomes[1], 10000);
}

}  // namespace
}  // namespace marlix::ultrapeer::detail
