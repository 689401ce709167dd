// An open-addressing index of numbers by hash, as FlatIndex, in half the room: a slot is 4
// bytes, the number + 1 in its low 24 bits and the top 8 bits of the number's hash in the
// rest (0 when empty). The tag spares all but about one look-up in 256 a visit to a record
// that is not the key's; the slot does not hold enough of the hash to say where it belongs,
// so growing and removing ask the owner for a number's hash (`hash_of(number)`, the hash it
// was inserted under). For a table of many small records, where the index's doubling would
// otherwise cost as much as a record just after it grows.
//
//   CompactIndex index;
//   auto hash_of = [&](std::uint32_t n) { return Hash(records[n].key); };
//   index.Insert(Hash(key), number, hash_of);
//   std::size_t at = index.Find(Hash(key), [&](std::uint32_t n) { return records[n].key == key; });
//   if (at != CompactIndex::kNone) index.EraseAt(at, hash_of);
//
// Linear probing over a power of two of slots, at most 4/5 full; removal moves the later
// slots of the run back (no tombstones). Seed the hash where peers choose the keys.
//
// Thread-safety: none; the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace marlix {

class CompactIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The largest number a slot holds.
  static constexpr std::uint32_t kMaxNumber = (1u << 24) - 2;

  std::size_t size() const { return count_; }
  std::size_t SlotCount() const { return slots_.size(); }

  // The slot holding a number of hash `hash` for which `is_key(number)` holds, else kNone.
  template <class IsKey>
  std::size_t Find(std::uint32_t hash, IsKey&& is_key) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tagOf(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t s = slots_[i];
      if (s == 0) return kNone;
      if ((s & kTagMask) == tag && is_key((s & kNumberMask) - 1)) return i;
    }
  }

  // Adds `number` under `hash`; the index grows (doubling, from 64 slots) first when the
  // number would make it more than 4/5 full.
  // REQUIRES: number <= kMaxNumber; no number held has the same key (the caller looked
  // first); hash_of(n) is the hash each number held was inserted under.
  template <class HashOf>
  void Insert(std::uint32_t hash, std::uint32_t number, HashOf&& hash_of) {
    if (slots_.empty() || (count_ + 1) * 5 > slots_.size() * 4) grow(hash_of);
    place(hash, number);
    ++count_;
  }

  // Whether slot `at` holds a number, and which. REQUIRES: at < SlotCount().
  bool Holds(std::size_t at) const { return slots_[at] != 0; }
  std::uint32_t NumberAt(std::size_t at) const { return (slots_[at] & kNumberMask) - 1; }

  // Removes the number of slot `at`. A later slot of the run may move into `at`: a walk over
  // the slots that removes looks at `at` again. REQUIRES: Holds(at).
  template <class HashOf>
  void EraseAt(std::size_t at, HashOf&& hash_of) {
    // Later slots of the run move back into the hole unless their home lies between the
    // hole and them (wrapping around the end).
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = at;
    for (std::size_t j = (at + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
      const std::size_t home = hash_of((slots_[j] & kNumberMask) - 1) & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = 0;
    --count_;
  }

  void swap(CompactIndex& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(count_, other.count_);
  }

 private:
  static constexpr std::uint32_t kNumberMask = (1u << 24) - 1;
  static constexpr std::uint32_t kTagMask = ~kNumberMask;
  static constexpr std::size_t kInitialSlots = 64;

  static std::uint32_t tagOf(std::uint32_t hash) { return hash & kTagMask; }

  void place(std::uint32_t hash, std::uint32_t number) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = tagOf(hash) | (number + 1);
  }

  template <class HashOf>
  void grow(HashOf& hash_of) {
    std::vector<std::uint32_t> old(slots_.empty() ? kInitialSlots : slots_.size() * 2);
    old.swap(slots_);
    for (const std::uint32_t s : old) {
      if (s == 0) continue;
      const std::uint32_t number = (s & kNumberMask) - 1;
      place(static_cast<std::uint32_t>(hash_of(number)), number);
    }
  }

  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

}  // namespace marlix
