// Field readers for state files decoded with nlohmann::json, with the reading rule every
// store shares: a missing key or a null leaves the field as it is, and a value of another
// type (or an integer outside the field's range) fails with an error naming the key, so a
// damaged file is never half read.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace marlix {

namespace detail {
// Reads an integer in [min, max] into `bits` (a negative value as its two's complement);
// false when the key is missing or null.
Result<bool> readJsonInteger(const nlohmann::json& obj, std::string_view key, std::int64_t min,
                             std::uint64_t max, std::uint64_t& bits);
}  // namespace detail

// "<key>: want <what>", the error of a value of the wrong type, for readers of arrays and
// objects written beside these.
Error JsonWantError(std::string_view key, std::string_view what);

// An exception's message without nlohmann's kind tag ("[json.exception.parse_error.101] "),
// which tells a reader nothing; other messages as they are.
std::string_view WithoutJsonTag(std::string_view what);

// A JSON string ("<key>: want a string" otherwise).
Result<> ReadJsonText(const nlohmann::json& obj, std::string_view key, std::string& out);
// A JSON boolean ("<key>: want a boolean" otherwise).
Result<> ReadJsonBool(const nlohmann::json& obj, std::string_view key, bool& out);
// A list of JSON strings, a null element read as "" ("<key>: want an array" or "<key>:
// want strings" otherwise).
Result<> ReadJsonTextList(const nlohmann::json& obj, std::string_view key,
                          std::vector<std::string>& out);

// An RFC 3339 time text ("<key>: want a time string" for another type, "<key>: <cause>" for
// a text that is not a time).
Result<> ReadJsonTime(const nlohmann::json& obj, std::string_view key, Time& out);

// An integer that fits `Int` ("<key>: want an integer" for another type, "<key>: number out
// of range" beyond the type).
template <std::integral Int>
requires(!std::same_as<Int, bool>) Result<> ReadJsonInt(const nlohmann::json& obj,
                                                        std::string_view key, Int& out) {
  std::uint64_t bits = 0;
  auto found = detail::readJsonInteger(obj, key, std::numeric_limits<Int>::min(),
                                       std::numeric_limits<Int>::max(), bits);
  if (!found) return Fail(found.error());
  if (*found) out = static_cast<Int>(static_cast<std::int64_t>(bits));
  return {};
}

}  // namespace marlix
