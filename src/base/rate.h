// A token bucket: at most `burst` events at once and `per_second` sustained, on the
// steady time its caller passes in (a fake clock steers it in tests).
//
//   TokenBucket queries(10, 50);
//   if (!queries.Take(clock.SteadyNow())) ++dropped;
//
// Thread-safety: none; the owner serialises every call.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/clock.h"

namespace marlix {

class TokenBucket {
 public:
  // REQUIRES: per_second > 0, burst >= 1. Starts full.
  TokenBucket(double per_second, double burst)
      : per_second_(per_second), burst_(burst), tokens_(burst) {}

  // Takes one token at `now` when there is one. A time before the last call counts as the
  // last call's time.
  bool Take(SteadyTime now) {
    refill(now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  // Whether the bucket would be full at `now`: its owner has been quiet long enough that
  // forgetting the bucket changes nothing.
  bool Full(SteadyTime now) const {
    if (!last_) return true;
    return tokens_ + elapsedSeconds(now) * per_second_ >= burst_;
  }

 private:
  double elapsedSeconds(SteadyTime now) const {
    if (!last_ || now <= *last_) return 0;
    return std::chrono::duration<double>(now - *last_).count();
  }
  void refill(SteadyTime now) {
    tokens_ = std::min(burst_, tokens_ + elapsedSeconds(now) * per_second_);
    if (!last_ || now > *last_) last_ = now;
  }

  const double per_second_;
  const double burst_;
  double tokens_;
  std::optional<SteadyTime> last_;
};

}  // namespace marlix
