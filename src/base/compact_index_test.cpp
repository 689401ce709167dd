#include "base/compact_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <unordered_map>
#include <vector>

namespace marlix {
namespace {

// The index as a bounded table uses it: numbers reused once free, the oldest key removed to
// make room when the bound is reached (found by its number, as an eviction does), keys
// removed from the middle of their runs, finds of held and missing keys, and sweeps over the
// slots. Every answer, and the number in every slot found, matches an unordered_map's.
//
// The hashes come in shapes that make the index's hard cases common: one home for every key
// (a run as long as the table holds, nearly all of it farther from home than a slot tells),
// a few homes (runs that merge, and far slots that move back to tell their distance again),
// homes at the end (runs that wrap around), one tag (every slot of a home visited), and a
// spread hash to show the plain case and the growths under it.
struct hashCase {
  const char* name;
  std::function<std::uint32_t(std::uint32_t key)> hash;
};

const hashCase kHashCases[] = {
    {"spread", [](std::uint32_t k) { return k * 2654435761u; }},
    {"one home", [](std::uint32_t) { return 0x3000'0005u; }},
    {"one home, three tags", [](std::uint32_t k) { return ((k % 3) << 28) | 9u; }},
    {"few homes", [](std::uint32_t k) { return (k % 7) * 5; }},
    {"homes 16 apart",
     [](std::uint32_t k) { return (k % 24) * 16 + (k * 2654435761u & 0xF000'0000u); }},
    {"homes at the end", [](std::uint32_t k) { return 0xFFFF'FFFFu - k % 9; }},
    {"one tag", [](std::uint32_t k) { return (k * 2654435761u) >> 8; }},
};

struct boundCase {
  std::size_t bound;  // keys held at most; the oldest goes for a new one at the bound
  std::uint32_t keys;
  int steps;
};

void churn(const hashCase& h, const boundCase& b, unsigned seed) {
  CompactIndex index;
  std::unordered_map<std::uint32_t, std::uint32_t> model;  // key -> number
  std::deque<std::uint32_t> arrivals;                      // keys held, oldest first
  std::vector<std::uint32_t> key_of;                       // number -> key
  std::vector<std::uint32_t> free_numbers;
  std::mt19937 rng(seed);
  auto hash_of = [&](std::uint32_t n) { return h.hash(key_of[n]); };
  auto find = [&](std::uint32_t key) {
    return index.Find(h.hash(key), [&](std::uint32_t n) { return key_of[n] == key; });
  };
  auto remove = [&](std::uint32_t key) {
    const std::uint32_t number = model.at(key);
    const std::size_t at = index.Find(h.hash(key), [&](std::uint32_t n) { return n == number; });
    ASSERT_NE(at, CompactIndex::kNone) << key;
    ASSERT_EQ(index.NumberAt(at), number);
    index.EraseAt(at, hash_of);
    model.erase(key);
    std::erase(arrivals, key);
    free_numbers.push_back(number);
  };
  std::uint64_t evicted = 0;
  for (int step = 0; step < b.steps; ++step) {
    const std::uint32_t key = rng() % b.keys;
    const int op = static_cast<int>(rng() % 1000);  // of 1000: record, remove, sweep, or find
    const std::size_t at = find(key);
    auto it = model.find(key);
    ASSERT_EQ(at != CompactIndex::kNone, it != model.end()) << step;
    if (at != CompactIndex::kNone) {
      ASSERT_EQ(index.NumberAt(at), it->second) << step;
    }
    if (op < 700) {
      if (it != model.end()) continue;
      if (model.size() >= b.bound) {
        remove(arrivals.front());
        ++evicted;
      }
      std::uint32_t number = 0;
      if (!free_numbers.empty()) {
        number = free_numbers.back();
        free_numbers.pop_back();
        key_of[number] = key;
      } else {
        number = static_cast<std::uint32_t>(key_of.size());
        key_of.push_back(key);
      }
      index.Insert(h.hash(key), number, hash_of);
      model[key] = number;
      arrivals.push_back(key);
    } else if (op < 850) {
      if (it != model.end()) remove(key);
    } else if (op >= 998) {
      // Sweep away keys of one remainder: a removal may move a later slot into this one.
      const std::uint32_t odd = rng() % 3;
      for (std::size_t i = 0; i < index.SlotCount();) {
        if (index.Holds(i) && key_of[index.NumberAt(i)] % 3 == odd) {
          const std::uint32_t number = index.NumberAt(i);
          index.EraseAt(i, hash_of);
          model.erase(key_of[number]);
          std::erase(arrivals, key_of[number]);
          free_numbers.push_back(number);
        } else {
          ++i;
        }
      }
      for (const auto& [k, n] : model) ASSERT_NE(k % 3, odd) << step;
    }
    ASSERT_EQ(index.size(), model.size()) << step;
  }
  EXPECT_GT(evicted, static_cast<std::uint64_t>(b.steps / 20)) << "the bound was not reached";
  for (std::uint32_t key = 0; key < b.keys; ++key) {
    const std::size_t at = find(key);
    auto it = model.find(key);
    ASSERT_EQ(at != CompactIndex::kNone, it != model.end()) << key;
    if (at != CompactIndex::kNone) {
      EXPECT_EQ(index.NumberAt(at), it->second) << key;
    }
  }
  // Every number held once, and as many as the model holds.
  std::vector<int> seen(key_of.size());
  std::size_t held = 0;
  for (std::size_t i = 0; i < index.SlotCount(); ++i) {
    if (!index.Holds(i)) continue;
    ++held;
    EXPECT_EQ(++seen[index.NumberAt(i)], 1) << i;
  }
  EXPECT_EQ(held, model.size());
}

TEST(CompactIndex, AgreesWithAnUnorderedMapThroughBoundedChurn) {
  // Small bounds fill the slots to 4/5 before a growth; the larger ones grow mid-churn.
  const boundCase bounds[] = {
      {.bound = 51, .keys = 300, .steps = 20'000},
      {.bound = 100, .keys = 400, .steps = 20'000},
      {.bound = 400, .keys = 1600, .steps = 20'000},
  };
  unsigned seed = 53;
  for (const hashCase& h : kHashCases) {
    for (const boundCase& b : bounds) {
      SCOPED_TRACE(testing::Message() << h.name << ", bound " << b.bound);
      churn(h, b, seed++);
      if (HasFatalFailure()) return;
    }
  }
}

// Keys of one home fill a run far past the distance a slot keeps; removing from its head,
// middle and end moves the far slots back, and each is still found where its distance
// drops below kFar, at it, and beyond.
TEST(CompactIndex, FindsEveryKeyOfALongRunAsItsHeadMiddleAndEndGo) {
  constexpr std::uint32_t kKeys = 2 * CompactIndex::kFar + 10;
  for (const std::uint32_t home : {0u, 30u, 63u}) {  // 63: the run wraps around 64 slots
    SCOPED_TRACE(home);
    CompactIndex index;
    std::vector<std::uint32_t> hash_of_number;
    auto hash_of = [&](std::uint32_t n) { return hash_of_number[n]; };
    for (std::uint32_t n = 0; n < kKeys; ++n) {
      hash_of_number.push_back((n << 28) | home);  // tags differ only as far as 4 bits go
      index.Insert(hash_of_number[n], n, hash_of);
    }
    std::vector<bool> held(kKeys, true);
    auto expectHeld = [&] {
      for (std::uint32_t n = 0; n < kKeys; ++n) {
        const std::size_t at =
            index.Find(hash_of_number[n], [&](std::uint32_t m) { return m == n; });
        ASSERT_EQ(at != CompactIndex::kNone, held[n]) << n;
        if (held[n]) {
          EXPECT_EQ(index.NumberAt(at), n);
        }
      }
    };
    ASSERT_NO_FATAL_FAILURE(expectHeld());
    for (const std::uint32_t gone : {0u, 20u, kKeys - 1, 1u, 16u, 15u, 14u}) {
      const std::size_t at =
          index.Find(hash_of_number[gone], [&](std::uint32_t m) { return m == gone; });
      ASSERT_NE(at, CompactIndex::kNone);
      index.EraseAt(at, hash_of);
      held[gone] = false;
      ASSERT_NO_FATAL_FAILURE(expectHeld()) << gone;
    }
    // A key of the home that was never added is missing however far the run goes.
    EXPECT_EQ(index.Find(home, [](std::uint32_t) { return false; }), CompactIndex::kNone);
  }
}

}  // namespace
}  // namespace marlix
