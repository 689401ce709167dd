// An open-addressing index of numbers by hash, for tables that keep their keys themselves
// (in a pool of records, say) and want a look-up to touch one slot line before the record:
//
//   FlatIndex index;                               // numbers of records in `records`
//   index.Insert(HashBytes(key, seed), number);
//   std::size_t at = index.Find(HashBytes(key, seed),
//                               [&](std::uint32_t n) { return records[n].key == key; });
//   if (at != FlatIndex::kNone) use(records[index.NumberAt(at)]);
//
// A slot is 8 bytes: the number + 1 (0 when empty) and the low 32 bits of the key's hash,
// which place the slot (linear probing over a power of two of slots, at most 4/5 full) and
// spare most look-ups a visit to a record that is not the key's. Removal moves the later
// slots of the run back (no tombstones), so a table under churn never needs a rebuild.
// The hash must be seeded by the table (RandomHashSeed) where peers choose the keys: keys
// that land in one run make every look-up walk it.
//
// Thread-safety: none; the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace marlix {

class FlatIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Numbers held.
  std::size_t size() const { return count_; }
  // Slots, used or not: a slot number is below it.
  std::size_t SlotCount() const { return slots_.size(); }

  // The slot holding a number of hash `hash` for which `is_key(number)` holds, else kNone.
  template <class IsKey>
  std::size_t Find(std::uint32_t hash, IsKey&& is_key) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const slot& s = slots_[i];
      if (s.number == 0) return kNone;
      if (s.hash == hash && is_key(s.number - 1)) return i;
    }
  }

  // Adds `number` under `hash`; the index grows (doubling, from 64 slots) first when the
  // number would make it more than 4/5 full.
  // REQUIRES: number < 2^32 - 1; no number held has the same key (the caller looked first).
  void Insert(std::uint32_t hash, std::uint32_t number);

  // Whether slot `at` holds a number, and which. REQUIRES: at < SlotCount().
  bool Holds(std::size_t at) const { return slots_[at].number != 0; }
  std::uint32_t NumberAt(std::size_t at) const { return slots_[at].number - 1; }

  // Removes the number of slot `at`. A later slot of the run may move into `at`: a walk over
  // the slots that removes looks at `at` again. REQUIRES: Holds(at).
  void EraseAt(std::size_t at);

  void swap(FlatIndex& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(count_, other.count_);
  }

 private:
  struct slot {
    std::uint32_t number = 0;  // + 1; 0 when empty
    std::uint32_t hash = 0;
  };

  void grow();

  std::vector<slot> slots_;
  std::size_t count_ = 0;
};

// A 64-bit hash of `n` bytes, mixed with `seed` throughout: without the seed, keys that
// collide cannot be chosen.
inline std::uint64_t HashBytes(const void* data, std::size_t n, std::uint64_t seed) {
  // Each 16 bytes are folded in by a 64x64->128-bit multiply of their two words, mixed with
  // the state and the seed, whose halves are then folded together.
  constexpr std::uint64_t kA = 0xA0761D6478BD642FULL;
  constexpr std::uint64_t kB = 0xE7037ED1A0B428DBULL;
  constexpr std::uint64_t kC = 0x8EBC6AF09C88C6E3ULL;
  auto mum = [](std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
  };
  auto load = [](const unsigned char* p, std::size_t k) {
    std::uint64_t w = 0;
    if (k > 0) std::memcpy(&w, p, k);
    return w;
  };
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = seed ^ kA;
  std::size_t left = n;
  for (; left > 16; left -= 16, p += 16) h = mum(load(p, 8) ^ kA ^ h, load(p + 8, 8) ^ kB ^ seed);
  const std::uint64_t a = left > 8 ? load(p, 8) : load(p, left);
  const std::uint64_t b = left > 8 ? load(p + 8, left - 8) : 0;
  h = mum(a ^ kA ^ h, b ^ kB ^ seed);
  return mum(h ^ kC, static_cast<std::uint64_t>(n) ^ kB);
}

inline std::uint64_t HashBytes(std::string_view s, std::uint64_t seed) {
  return HashBytes(s.data(), s.size(), seed);
}

// A seed from the system's random source, for a table's hash.
std::uint64_t RandomHashSeed();

}  // namespace marlix
