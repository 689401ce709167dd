#include "base/clock.h"

namespace marlix {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

constexpr Time kFakeStart = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock() : FakeClock(kFakeStart) {}

FakeClock::FakeClock(Time start)
    : wall_ns_(start.time_since_epoch().count()), steady_ns_(std::int64_t{1'000'000'000'000}) {}

}  // namespace marlix
