// Field readers for state files decoded with nlohmann::json, with the reading rule every
// store shares: a missing key or a null leaves the field as it is, and a value of another
// type fails, so a damaged file is never half read.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"

namespace marlix {

// A JSON string.
Result<> ReadJsonText(const nlohmann::json& obj, const char* key, std::string& out);
// An integer that fits a signed 64-bit value ("number out of range" beyond it).
Result<> ReadJsonInt(const nlohmann::json& obj, const char* key, std::int64_t& out);
// A non-negative integer that fits an unsigned 64-bit value.
Result<> ReadJsonUint(const nlohmann::json& obj, const char* key, std::uint64_t& out);

}  // namespace marlix
