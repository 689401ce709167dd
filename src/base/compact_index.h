// An open-addressing index of numbers by hash, as FlatIndex, in half the room: a slot is 4
// bytes, the number + 1 in its low 24 bits (0 when empty), above them how far the slot
// lies past the number's home (4 bits, kFar standing for kFar or more) and the top 4 bits
// of the number's hash as a tag. A look-up visits only the records whose slot names the
// key's home and tag, about one in 16 of the few that share its home. The slot does not
// hold enough of the hash to say where a far number belongs, nor where any number goes
// when the index doubles: then the index asks the owner for the number's hash
// (`hash_of(number)`, the hash it was inserted under). For a table of many small records,
// where the index's doubling would otherwise cost as much as a record just after it grows.
//
//   CompactIndex index;
//   auto hash_of = [&](std::uint32_t n) { return Hash(records[n].key); };
//   index.Insert(Hash(key), number, hash_of);
//   std::size_t at = index.Find(Hash(key), [&](std::uint32_t n) { return records[n].key == key; });
//   if (at != CompactIndex::kNone) index.EraseAt(at, hash_of);
//
// Linear probing in Robin Hood order over a power of two of slots, at most 4/5 full: a run
// holds its numbers by their homes, so a look-up stops at the first slot whose number lies
// nearer its home than the key would, and a removal moves the rest of the run back one
// slot, each a step nearer its home (no tombstones, and no record visited but a far one's).
// Seed the hash where peers choose the keys.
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
  // The distance from its home a slot keeps; one this far or farther is known only from the
  // number's hash.
  static constexpr std::uint32_t kFar = 15;

  std::size_t size() const { return count_; }
  std::size_t SlotCount() const { return slots_.size(); }

  // The slot holding a number of hash `hash` for which `is_key(number)` holds, else kNone.
  template <class IsKey>
  std::size_t Find(std::uint32_t hash, IsKey&& is_key) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tagOf(hash);
    std::size_t i = hash & mask;
    for (std::uint32_t d = 0; d < kFar; ++d, i = (i + 1) & mask) {
      const std::uint32_t s = slots_[i];
      // The key would have taken the place of a number nearer its home.
      if (s == 0 || distanceOf(s) < d) return kNone;
      if (distanceOf(s) == d && (s & kTagMask) == tag && is_key(numberOf(s))) return i;
    }
    // Past kFar the slots do not tell their homes: any far one may be the key's.
    for (;; i = (i + 1) & mask) {
      const std::uint32_t s = slots_[i];
      if (s == 0 || distanceOf(s) < kFar) return kNone;
      if ((s & kTagMask) == tag && is_key(numberOf(s))) return i;
    }
  }

  // Asks the processor for the slot where a look-up of `hash` starts, to be read soon: a
  // caller that knows the next few hashes overlaps their misses.
  void Prefetch(std::uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

  // Adds `number` under `hash`; the index grows (doubling, from 64 slots) first when the
  // number would make it more than 4/5 full.
  // REQUIRES: number <= kMaxNumber; no number held has the same key (the caller looked
  // first); hash_of(n) is the hash each number held was inserted under.
  template <class HashOf>
  void Insert(std::uint32_t hash, std::uint32_t number, HashOf&& hash_of) {
    if (slots_.empty() || (count_ + 1) * 5 > slots_.size() * 4) grow(hash_of);
    place(hash, number, hash_of);
    ++count_;
  }

  // Whether slot `at` holds a number, and which. REQUIRES: at < SlotCount().
  bool Holds(std::size_t at) const { return slots_[at] != 0; }
  std::uint32_t NumberAt(std::size_t at) const { return numberOf(slots_[at]); }

  // Removes the number of slot `at`. A later slot of the run may move into `at`: a walk over
  // the slots that removes looks at `at` again. REQUIRES: Holds(at).
  template <class HashOf>
  void EraseAt(std::size_t at, HashOf&& hash_of) {
    // The rest of the run moves back one slot, up to a slot at its home (or an empty one).
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = at;
    for (std::size_t j = (at + 1) & mask;; j = (j + 1) & mask) {
      const std::uint32_t s = slots_[j];
      if (s == 0 || distanceOf(s) == 0) break;
      std::size_t d = distanceOf(s);
      if (d == kFar) d = distance(j, hash_of(numberOf(s)), mask);
      slots_[hole] = withDistance(s, d - 1);
      hole = j;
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
  static constexpr int kDistanceShift = 24;
  static constexpr std::uint32_t kDistanceMask = 0xFu << kDistanceShift;
  static constexpr std::uint32_t kTagMask = 0xF000'0000u;
  static constexpr std::size_t kInitialSlots = 64;

  static std::uint32_t tagOf(std::uint32_t hash) { return hash & kTagMask; }
  static std::uint32_t numberOf(std::uint32_t s) { return (s & kNumberMask) - 1; }
  static std::uint32_t distanceOf(std::uint32_t s) { return (s & kDistanceMask) >> kDistanceShift; }
  // Slot `s` with distance `d` (kFar beyond it).
  static std::uint32_t withDistance(std::uint32_t s, std::size_t d) {
    const auto kept = static_cast<std::uint32_t>(d < kFar ? d : kFar);
    return (s & ~kDistanceMask) | (kept << kDistanceShift);
  }
  // How far slot `at` lies past the home of hash `hash`.
  static std::size_t distance(std::size_t at, std::size_t hash, std::size_t mask) {
    return (at - hash) & mask;
  }

  // Puts the number where Robin Hood order has it: past the numbers of its home and of the
  // homes before it, taking the slot of the first number nearer its home, which moves on.
  template <class HashOf>
  void place(std::uint32_t hash, std::uint32_t number, HashOf& hash_of) {
    const std::size_t mask = slots_.size() - 1;
    std::uint32_t moving = tagOf(hash) | (number + 1);  // its distance left 0
    std::size_t d = 0;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask, ++d) {
      const std::uint32_t s = slots_[i];
      if (s == 0) {
        slots_[i] = withDistance(moving, d);
        return;
      }
      std::size_t held = distanceOf(s);
      // A far slot is nearer its home than a far number only by its hash.
      if (held == kFar && d >= kFar) held = distance(i, hash_of(numberOf(s)), mask);
      if (held < d) {
        slots_[i] = withDistance(moving, d);
        moving = s & ~kDistanceMask;
        d = held;
      }
    }
  }

  template <class HashOf>
  void grow(HashOf& hash_of) {
    std::vector<std::uint32_t> old(slots_.empty() ? kInitialSlots : slots_.size() * 2);
    old.swap(slots_);
    for (const std::uint32_t s : old) {
      if (s == 0) continue;
      const std::uint32_t number = numberOf(s);
      place(static_cast<std::uint32_t>(hash_of(number)), number, hash_of);
    }
  }

  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

}  // namespace marlix
