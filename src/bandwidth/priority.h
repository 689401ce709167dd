// Transfer priority: how large a share of a limiter's rate a transfer key gets while
// several keys wait.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace marlix::bandwidth {

// Stored as one byte; a value outside the three names reads as normal.
enum class Priority : std::uint8_t { kNormal = 0, kLow = 1, kHigh = 2 };

// "normal", "low" or "high" (any other value: "normal").
std::string_view PriorityString(Priority p);
// 2 for normal, 1 for low, 4 for high (any other value: 2).
int PriorityWeight(Priority p);

// "" or "normal", "low", "high", trimmed and in any letter case. Anything else fails with
// `unknown transfer priority "<text as given>"`; the caller then uses normal.
Result<Priority> ParsePriority(std::string_view text);

}  // namespace marlix::bandwidth
