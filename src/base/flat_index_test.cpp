#include "base/flat_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/compact_index.h"

namespace marlix {
namespace {

// FlatIndex under CompactIndex's calls: it needs no number's hash.
struct FlatIndexCalls {
  static constexpr std::size_t kNone = FlatIndex::kNone;
  FlatIndex index;
  std::size_t size() const { return index.size(); }
  std::size_t SlotCount() const { return index.SlotCount(); }
  template <class IsKey>
  std::size_t Find(std::uint32_t hash, IsKey&& is_key) const {
    return index.Find(hash, is_key);
  }
  void Insert(std::uint32_t hash, std::uint32_t number, auto&&) { index.Insert(hash, number); }
  bool Holds(std::size_t at) const { return index.Holds(at); }
  std::uint32_t NumberAt(std::size_t at) const { return index.NumberAt(at); }
  void EraseAt(std::size_t at, auto&&) { index.EraseAt(at); }
};

// Random inserts, finds and removals (by look-up and by a sweep over the slots, as a table's
// cleanup walks them) under hashes of several shapes: every answer matches a plain map's.
// Hashes that share their low bits make long runs, wrap them around the end of the slots
// and put slots whose home lies before the hole behind it, which is where a removal's
// backward shift goes wrong. Hashes that share their top bits give CompactIndex's slots
// one tag.
template <class Index>
void ExpectAgreesWithAPlainMapThroughChurn() {
  struct Case {
    const char* name;
    std::function<std::uint32_t(std::uint32_t key)> hash;
  };
  const Case cases[] = {
      {"spread", [](std::uint32_t k) { return static_cast<std::uint32_t>(k * 2654435761u); }},
      {"one run", [](std::uint32_t) { return 5u; }},
      {"few homes", [](std::uint32_t k) { return (k % 7) * 3; }},
      {"homes at the end", [](std::uint32_t k) { return 0xFFFF'FFFFu - k % 5; }},
      {"equal low bits", [](std::uint32_t k) { return (k % 11) << 20; }},
      {"equal top bits", [](std::uint32_t k) { return (k * 2654435761u) >> 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Index index;
    std::map<std::uint32_t, std::uint32_t> model;  // key -> number
    std::vector<std::uint32_t> key_of;             // number -> key
    std::mt19937 rng(18);
    auto hash_of = [&](std::uint32_t n) { return c.hash(key_of[n]); };
    auto find = [&](std::uint32_t key) {
      return index.Find(c.hash(key), [&](std::uint32_t n) { return key_of[n] == key; });
    };
    for (int step = 0; step < 6000; ++step) {
      const std::uint32_t key = rng() % 400;
      const int op = static_cast<int>(rng() % 100);
      const std::size_t at = find(key);
      auto it = model.find(key);
      ASSERT_EQ(at != Index::kNone, it != model.end()) << step;
      if (at != Index::kNone) {
        ASSERT_EQ(index.NumberAt(at), it->second) << step;
      }
      if (op < 55) {
        if (it != model.end()) continue;
        const auto number = static_cast<std::uint32_t>(key_of.size());
        key_of.push_back(key);
        index.Insert(c.hash(key), number, hash_of);
        model[key] = number;
      } else if (op < 95) {
        if (it == model.end()) continue;
        index.EraseAt(at, hash_of);
        model.erase(it);
      } else {
        // Sweep away the odd keys: a removal may move a later slot into this one.
        for (std::size_t i = 0; i < index.SlotCount();) {
          if (index.Holds(i) && key_of[index.NumberAt(i)] % 2 == 1) {
            index.EraseAt(i, hash_of);
          } else {
            ++i;
          }
        }
        std::erase_if(model, [](const auto& kv) { return kv.first % 2 == 1; });
      }
      ASSERT_EQ(index.size(), model.size()) << step;
    }
    for (std::uint32_t key = 0; key < 400; ++key) {
      const std::size_t at = find(key);
      auto it = model.find(key);
      ASSERT_EQ(at != Index::kNone, it != model.end()) << key;
      if (at != Index::kNone) {
        EXPECT_EQ(index.NumberAt(at), it->second);
      }
    }
    // Nothing is held twice.
    std::set<std::uint32_t> held;
    for (std::size_t i = 0; i < index.SlotCount(); ++i) {
      if (index.Holds(i)) {
        EXPECT_TRUE(held.insert(index.NumberAt(i)).second);
      }
    }
    EXPECT_EQ(held.size(), model.size());
  }
}

TEST(FlatIndex, AgreesWithAPlainMapThroughChurn) {
  ExpectAgreesWithAPlainMapThroughChurn<FlatIndexCalls>();
}

TEST(CompactIndex, AgreesWithAPlainMapThroughChurn) {
  ExpectAgreesWithAPlainMapThroughChurn<CompactIndex>();
}

// The largest number a slot holds comes back whole beside a full tag, and a number whose
// hash has the key's tag and home is still told apart by the key.
TEST(CompactIndex, KeepsTheLargestNumberAndTellsEqualTagsApart) {
  CompactIndex index;
  const std::uint32_t big = CompactIndex::kMaxNumber;
  auto hash_of = [&](std::uint32_t n) { return n == big ? 0xFF00'0001u : 0xFF00'0041u; };
  index.Insert(0xFF00'0001u, big, hash_of);
  index.Insert(0xFF00'0041u, 7, hash_of);  // the same home among 64 slots
  const std::size_t at = index.Find(0xFF00'0001u, [&](std::uint32_t n) { return n == big; });
  ASSERT_NE(at, CompactIndex::kNone);
  EXPECT_EQ(index.NumberAt(at), big);
  const std::size_t seven = index.Find(0xFF00'0041u, [](std::uint32_t n) { return n == 7; });
  ASSERT_NE(seven, CompactIndex::kNone);
  EXPECT_EQ(index.NumberAt(seven), 7u);
  EXPECT_NE(seven, at);
  index.EraseAt(at, hash_of);
  EXPECT_EQ(index.Find(0xFF00'0001u, [&](std::uint32_t n) { return n == big; }),
            CompactIndex::kNone);
  EXPECT_NE(index.Find(0xFF00'0041u, [](std::uint32_t n) { return n == 7; }), CompactIndex::kNone);
}

// Every byte of the key, its length and the seed change the hash: keys that differ in one
// byte anywhere (the tail of a key that is not a multiple of 8 or 16 bytes included), or
// only by trailing zero bytes, do not collide by construction.
TEST(HashBytes, EveryByteLengthAndSeedCount) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string key(n, 'a');
    const std::uint64_t h = HashBytes(key, 1);
    EXPECT_NE(HashBytes(key, 2), h) << n;
    EXPECT_NE(HashBytes(key + '\0', 1), h) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string changed = key;
      changed[i] = 'b';
      EXPECT_NE(HashBytes(changed, 1), h) << n << " " << i;
    }
  }
  EXPECT_EQ(HashBytes(std::string_view(), 3), HashBytes("", 3));
}

}  // namespace
}  // namespace marlix
