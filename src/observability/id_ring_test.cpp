#include "observability/id_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "base/flat_index.h"

namespace marlix::observability {
namespace {

gnutella::MessageID idOf(std::uint32_t n) {
  gnutella::MessageID id{};
  id[0] = static_cast<std::uint8_t>(n);
  id[1] = static_cast<std::uint8_t>(n >> 8);
  id[15] = 0x5A;
  return id;
}

// A record that remembers which ID filled it last, to catch a record handed back for the
// wrong ID or a reused one read as new.
struct tagged {
  std::uint32_t filled_by = 0;
  int bumps = 0;
};

// The ring against a queue of IDs and a map of their records, under random look-ups,
// additions (duplicates are looked up first, as the collector does), clears and full walks.
// Small hashes put many IDs in one run of the index, so that eviction moves slots back.
TEST(IDRingTest, MatchesAQueueAndAMapUnderRandomUse) {
  for (const std::size_t capacity : {1u, 2u, 3u, 7u, 64u, 500u}) {
    for (const std::uint32_t hash_bits : {3u, 32u}) {
      std::mt19937 rng(20260117u + static_cast<unsigned>(capacity) * 7 + hash_bits);
      const std::uint64_t seed = 0x1234567u + capacity;
      auto hashOf = [&](const gnutella::MessageID& id) {
        const auto h = static_cast<std::uint32_t>(HashBytes(id.data(), id.size(), seed));
        return hash_bits == 32 ? h : h & ((1u << hash_bits) - 1);
      };
      IDRing<tagged> ring(capacity);
      std::deque<gnutella::MessageID> order;
      std::map<gnutella::MessageID, tagged> records;
      const auto pool = static_cast<std::uint32_t>(capacity * 3 + 2);
      for (int step = 0; step < 8000; ++step) {
        const std::uint32_t roll = rng() % 1000;
        if (roll < 3) {
          ring.Clear();
          order.clear();
          records.clear();
          continue;
        }
        const std::uint32_t n = rng() % pool;
        const gnutella::MessageID id = idOf(n);
        tagged* got = ring.Find(id, hashOf(id));
        auto want = records.find(id);
        ASSERT_EQ(got != nullptr, want != records.end())
            << "capacity " << capacity << " step " << step << " id " << n;
        if (got != nullptr) {
          ASSERT_EQ(got->filled_by, want->second.filled_by);
          ASSERT_EQ(got->bumps, want->second.bumps);
          ++got->bumps;
          ++want->second.bumps;
        } else {
          if (order.size() == capacity) {
            records.erase(order.front());
            order.pop_front();
          }
          order.push_back(id);
          records[id] = tagged{n, 0};
          tagged& added = ring.Add(id, hashOf(id));
          added = tagged{n, 0};
        }
        ASSERT_EQ(ring.size(), order.size());
        ASSERT_EQ(ring.IndexedForTest(), order.size());
        if (step % 97 == 0 || capacity < 8) {
          std::vector<std::pair<gnutella::MessageID, std::uint32_t>> walked;
          ring.ForEachOldestFirst([&](const gnutella::MessageID& held, const tagged& r) {
            walked.emplace_back(held, r.filled_by);
          });
          std::vector<std::pair<gnutella::MessageID, std::uint32_t>> expected;
          for (const gnutella::MessageID& held : order)
            expected.emplace_back(held, records.at(held).filled_by);
          ASSERT_EQ(walked, expected) << "capacity " << capacity << " step " << step;
        }
      }
    }
  }
}

}  // namespace
}  // namespace marlix::observability
