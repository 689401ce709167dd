#include "quarantine/record.h"

#include <iterator>

namespace marlix::quarantine {

Duration BanLengthForStrike(std::int64_t strike) {
  constexpr std::int64_t kSteps = static_cast<std::int64_t>(std::size(kBanLadder));
  if (strike < 1) strike = 1;
  if (strike > kSteps) strike = kSteps;
  return kBanLadder[strike - 1];
}

}  // namespace marlix::quarantine
