// Readers of one field of a decoded JSON object, with the lenient rules every state file of
// this module follows: a missing key or null leaves the field as it is; a value of another
// type (or an integer out of the field's range) is an error naming the key.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marlix::downloads::detail {

inline Error jsonTypeError(std::string_view key, std::string_view want) {
  return Error(fmt::format("cannot read {} as {}", key, want));
}

inline Result<> readJsonString(const nlohmann::json& object, std::string_view key,
                               std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(jsonTypeError(key, "text"));
  out = it->get<std::string>();
  return {};
}

template <class Int>
Result<> readJsonInt(const nlohmann::json& object, std::string_view key, Int& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return Fail(jsonTypeError(key, "an integer in range"));
    out = static_cast<Int>(v);
    return {};
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
      return Fail(jsonTypeError(key, "an integer in range"));
    out = static_cast<Int>(v);
    return {};
  }
  return Fail(jsonTypeError(key, "an integer"));
}

inline Result<> readJsonBool(const nlohmann::json& object, std::string_view key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(jsonTypeError(key, "a boolean"));
  out = it->get<bool>();
  return {};
}

}  // namespace marlix::downloads::detail
