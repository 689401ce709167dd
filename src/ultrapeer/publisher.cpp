/*
 * Decides when a publication is due and merges presence bitmaps; Due only reads the state, so the
 * caller must follow each success with Published.
 */
#include "ultrapeer/publisher.h"

namespace marlix::ultrapeer {

bool readyCountCrossedZero(int last, int now) {
  return last == -1 || (last == 0 && now > 0) || (last > 0 && now == 0);
}

bool PublisherSchedule::Due(bool forced, int ready_leaves, SteadyTime now) const {
  // The last_at_ test must precede the dereference below, undefined on an empty optional.
  if (forced || readyCountCrossedZero(last_count_, ready_leaves) || !last_at_) return true;
  return now - *last_at_ >= min_interval_;
}

void PublisherSchedule::Published(int ready_leaves, SteadyTime now) {
  last_at_ = now;
  last_count_ = ready_leaves;
}

bool orPresence(std::span<std::uint8_t> table, ByteView bits) {
  if (bits.size() != table.size()) return false;
  for (std::size_t i = 0; i < table.size(); ++i) table[i] |= bits[i];
  return true;
}

}  // namespace marlix::ultrapeer
