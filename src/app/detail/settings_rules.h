// The value rules the settings file and the settings operations share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace marlix::app::detail {

inline bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }
// Transfer rate limits in KiB/s: 0 (unlimited) or 10..1048576.
inline bool speedLimitOK(std::int64_t v) { return v == 0 || inRange(v, 10, 1048576); }
inline std::string trimLower(std::string_view s) { return AsciiToLower(TrimSpace(s)); }

}  // namespace marlix::app::detail
