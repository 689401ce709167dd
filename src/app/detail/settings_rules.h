// Helpers the settings file and the settings operations share; the rules themselves are the
// settings table's (core/settings_table.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace marlix::app::detail {

inline bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }
inline std::string trimLower(std::string_view s) { return AsciiToLower(TrimSpace(s)); }

}  // namespace marlix::app::detail
