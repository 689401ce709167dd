#include "base/flat_index.h"

#include <random>

namespace marlix {

namespace {

constexpr std::size_t kInitialSlots = 64;

}  // namespace

void FlatIndex::grow() {
  std::vector<slot> old(slots_.empty() ? kInitialSlots : slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const slot& s : old) {
    if (s.number == 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].number != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void FlatIndex::Insert(std::uint32_t hash, std::uint32_t number) {
  if (slots_.empty() || (count_ + 1) * 5 > slots_.size() * 4) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].number != 0) i = (i + 1) & mask;
  slots_[i] = {number + 1, hash};
  ++count_;
}

void FlatIndex::EraseAt(std::size_t at) {
  // Later slots of the run move back into the hole unless their home lies between the hole
  // and them (wrapping around the end).
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = at;
  for (std::size_t j = (at + 1) & mask; slots_[j].number != 0; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = {};
  --count_;
}

std::uint64_t RandomHashSeed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace marlix
