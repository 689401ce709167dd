// A byte-rate limiter shared by every transfer in one direction (all downloads, or all
// uploads).
//
// A transfer asks before each block it moves. Every grant books the block's transfer time
// on a reservation clock at the configured rate, and a grant is released when its booked
// window begins: the first block after an idle period goes at once, each following one
// waits for the windows booked before it. Transfers that name a key are served by one
// scheduler thread per limiter, which shares the rate among the waiting keys by smooth
// weighted round robin (weights from Priority). A limit of 0 lets everything through at
// once.
//
// Thread-safety: every public operation is safe from any thread. One mutex guards all
// state and is never held while a caller waits for its window (the wait releases it).
// A missing limiter is a null pointer; callers treat it as unlimited.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "bandwidth/priority.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace marlix::bandwidth {

inline constexpr int kMinLimitKiB = 10;
inline constexpr int kMaxLimitKiB = 1048576;
// A key that comes back after more than this idle time starts again at credit 0.
inline constexpr Duration kFairIdleReset = std::chrono::seconds(30);

// "bandwidth limit must be 0 (unlimited) or between 10 and 1048576 KiB/s".
const Error& ErrLimitRange();
// "bandwidth limiter is unavailable", for callers holding no limiter.
const Error& ErrLimiterUnavailable();

class Limiter {
 public:
  // Refuses a limit that is neither 0 nor within kMinLimitKiB..kMaxLimitKiB; otherwise
  // starts the fair scheduler thread, which the destructor stops. `clock` times every
  // booking and wait and must outlive the limiter.
  static Result<std::unique_ptr<Limiter>> New(int limit_kib, const Clock& clock = SystemClock());
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Changes the limit (range as New). The same value changes nothing; another one resets
  // the reservation clock, makes every waiter book again from now and requeues the fair
  // request the scheduler was waiting for at the head of its key.
  Result<> SetKiB(int limit_kib);
  int KiB() const;

  // The block size to ask for: `want` when unlimited, else at most a quarter second of
  // budget and never below 4096 bytes; 0 for `want` <= 0.
  std::int64_t SuggestedChunk(std::int64_t want) const;

  // Waits until `n` bytes are granted on the plain reservation clock. Ok at once for n <= 0
  // or no limit; the context's error if it ends first (the booking stays on the clock).
  Result<> WaitN(const Context& ctx, std::int64_t n);

  // As WaitN, but served by the fair scheduler under `key` (trimmed; an empty key falls back
  // to WaitN) with the weight of `priority`. A cancelled request's booking is released.
  Result<> WaitNWeighted(const Context& ctx, std::string_view key, std::int64_t n,
                         Priority priority);

  // Fair requests queued and not yet picked by the scheduler.
  std::size_t FairWaiting() const;

 private:
  struct State;
  explicit Limiter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace marlix::bandwidth
