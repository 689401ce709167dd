// A first-in, first-out table of at most `capacity` records keyed by message ID, for the
// collector's search tables: a ring of slots reused in place (an evicted record's texts keep
// their room for the next) and an open-addressing index of slot numbers, so that recording
// a query allocates nothing once the ring is full.
//
// Thread-safety: none; the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/flat_index.h"
#include "gnutella/message.h"

namespace marlix::observability {

template <class Record>
class IDRing {
 public:
  // REQUIRES: 0 < capacity < 2^32 - 1.
  explicit IDRing(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const { return count_; }
  // Numbers in the index: size() unless an evicted ID was left in it (for tests; a stale
  // number is never taken for its slot's new ID, it only lengthens the runs).
  std::size_t IndexedForTest() const { return index_.size(); }

  // The record of `id`, or nullptr. `hash` is the ID's hash, the same for every call.
  Record* Find(const gnutella::MessageID& id, std::uint32_t hash) {
    const std::size_t at = index_.Find(hash, [&](std::uint32_t n) { return slots_[n].id == id; });
    return at == FlatIndex::kNone ? nullptr : &slots_[index_.NumberAt(at)].record;
  }

  // Adds `id` as the newest, evicting the oldest when the ring is full, and returns its
  // record: a reused one still holds what its last ID left, so the caller sets every field.
  // REQUIRES: `id` is not held.
  Record& Add(const gnutella::MessageID& id, std::uint32_t hash) {
    std::size_t n = count_;  // the ring starts at slot 0 until it is first full
    if (count_ == capacity_) {
      n = oldest_;
      const std::size_t at = index_.Find(slots_[n].hash, [n](std::uint32_t k) { return k == n; });
      index_.EraseAt(at);
      oldest_ = oldest_ + 1 == capacity_ ? 0 : oldest_ + 1;
    } else {
      if (n == slots_.size()) slots_.emplace_back();
      ++count_;
    }
    slot& s = slots_[n];
    s.id = id;
    s.hash = hash;
    index_.Insert(hash, static_cast<std::uint32_t>(n));
    return s.record;
  }

  // Forgets every ID; the slots stay for reuse.
  void Clear() {
    FlatIndex().swap(index_);
    count_ = 0;
    oldest_ = 0;
  }

  // Calls f(id, record) for every ID held, oldest first.
  template <class F>
  void ForEachOldestFirst(F&& f) const {
    for (std::size_t i = 0, n = oldest_; i < count_; ++i, n = n + 1 == capacity_ ? 0 : n + 1)
      f(slots_[n].id, slots_[n].record);
  }

 private:
  struct slot {
    gnutella::MessageID id{};
    std::uint32_t hash = 0;
    Record record{};
  };

  const std::size_t capacity_;
  // Grows to `capacity_` slots and stays; the oldest of a full ring is `oldest_`, the
  // others follow it around the ring.
  std::vector<slot> slots_;
  std::size_t count_ = 0;
  std::size_t oldest_ = 0;
  FlatIndex index_;
};

}  // namespace marlix::observability
