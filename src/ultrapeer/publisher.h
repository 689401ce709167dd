// The inter-ultrapeer route table: one presence table of the node's own library and its
// hosted leaves' tables, published to the backbone so that neighbours doing last-hop
// routing spare this node queries it cannot answer.
//
// Publication is paced: a change is published at once the first time and whenever the
// number of leaves with a ready table goes from none to some or back, otherwise at most
// once per kInterUPQRPPeriod (the publisher's tick picks up what waited). The pacing
// decision and the table arithmetic live here; the publisher task itself is a method of
// Server (publisher.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/io.h"

namespace marlix::ultrapeer {

// Slots of the inter-ultrapeer table (one bit each) and its size in bytes.
inline constexpr std::uint32_t kInterUPQRPSlots = 131072;
inline constexpr std::size_t kInterUPQRPBytes = kInterUPQRPSlots / 8;
// The publisher's tick, and the least time between two unforced publications.
inline constexpr std::chrono::seconds kInterUPQRPPeriod{300};

// When a publication goes ahead. State private to the one publisher task.
//
// Thread-safety: not safe for concurrent use; owned by the publisher task.
class PublisherSchedule {
 public:
  explicit PublisherSchedule(Duration min_interval = kInterUPQRPPeriod)
      : min_interval_(min_interval) {}

  // Whether an attempt with `ready_leaves` leaves ready at `now` publishes: always when
  // forced (the tick), at the first publication, when the ready-leaf count crossed zero
  // since the last one, or when the last one is at least the minimum interval ago.
  bool Due(bool forced, int ready_leaves, SteadyTime now) const;
  // Records a successful publication.
  void Published(int ready_leaves, SteadyTime now);

  // The ready-leaf count at the last publication, -1 before the first.
  int LastCount() const { return last_count_; }

 private:
  Duration min_interval_;
  std::optional<SteadyTime> last_at_;
  int last_count_ = -1;
};

// --- Exposed for tests and sibling code. ---

// True when the ready-leaf count went from `last` (-1: never published) to `now` across
// zero: never published, none to some, or some to none.
bool readyCountCrossedZero(int last, int now);

// ORs `bits` into `table` when both have the same size; otherwise leaves `table` alone and
// returns false.
bool orPresence(std::span<std::uint8_t> table, ByteView bits);

}  // namespace marlix::ultrapeer
