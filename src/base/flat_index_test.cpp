#include "base/flat_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace marlix {
namespace {

// Random inserts, finds and removals (by look-up and by a sweep over the slots, as a table's
// cleanup walks them) under hashes of several shapes: every answer matches a plain map's.
// Hashes that share their low bits make long runs, wrap them around the end of the slots
// and put slots whose home lies before the hole behind it, which is where a removal's
// backward shift goes wrong.
TEST(FlatIndex, AgreesWithAPlainMapThroughChurn) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlatIndex index;
    std::map<std::uint32_t, std::uint32_t> model;  // key -> number
    std::vector<std::uint32_t> key_of;             // number -> key
    std::mt19937 rng(18);
    auto find = [&](std::uint32_t key) {
      return index.Find(c.hash(key), [&](std::uint32_t n) { return key_of[n] == key; });
    };
    for (int step = 0; step < 6000; ++step) {
      const std::uint32_t key = rng() % 400;
      const int op = static_cast<int>(rng() % 100);
      const std::size_t at = find(key);
      auto it = model.find(key);
      ASSERT_EQ(at != FlatIndex::kNone, it != model.end()) << step;
      if (at != FlatIndex::kNone) {
        ASSERT_EQ(index.NumberAt(at), it->second) << step;
      }
      if (op < 55) {
        if (it != model.end()) continue;
        const auto number = static_cast<std::uint32_t>(key_of.size());
        key_of.push_back(key);
        index.Insert(c.hash(key), number);
        model[key] = number;
      } else if (op < 95) {
        if (it == model.end()) continue;
        index.EraseAt(at);
        model.erase(it);
      } else {
        // Sweep away the odd keys: a removal may move a later slot into this one.
        for (std::size_t i = 0; i < index.SlotCount();) {
          if (index.Holds(i) && key_of[index.NumberAt(i)] % 2 == 1) {
            index.EraseAt(i);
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
      ASSERT_EQ(at != FlatIndex::kNone, it != model.end()) << key;
      if (at != FlatIndex::kNone) {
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
