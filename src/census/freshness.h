// When a census figure may still be believed: one rule for crawls, received estimates and
// exchanged observations alike.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace marlix::census {

// A figure is believed for this long after it was observed.
inline constexpr Duration kCensusFreshFor = std::chrono::minutes(15);
// Clocks of other nodes may run ahead of ours by this much.
inline constexpr Duration kCensusFutureSkew = std::chrono::minutes(2);

// True when `t` is set, at most kCensusFutureSkew after `now` and at most kCensusFreshFor
// before it (exactly 15 minutes old is still fresh).
constexpr bool IsCensusFresh(Time t, Time now) {
  return !IsZero(t) && t - now <= kCensusFutureSkew && now - t <= kCensusFreshFor;
}

// `now`, or the clock's wall time for the zero time (every census operation takes its time
// this way, so tests can pass exact instants and callers the zero time).
inline Time CensusNow(Time now, const Clock& clock) { return IsZero(now) ? clock.Now() : now; }

}  // namespace marlix::census
