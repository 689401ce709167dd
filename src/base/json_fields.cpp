/*
 * Looks up one key per call in a parsed JSON object and writes the caller's variable only after
 * the value has passed its checks. Integers of every width share one non-template reader, which
 * hands the value back as 64 raw bits for the ReadJsonInt template to narrow.
 */
#include "base/json_fields.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"

namespace marlix {

using nlohmann::json;

namespace detail {

Result<bool> readJsonInteger(const json& obj, std::string_view key, std::int64_t min,
                             std::uint64_t max, std::uint64_t& bits) {
  auto it = obj.find(key);
  // On a value that is not an object, find returns end(), so it reads like a missing key.
  if (it == obj.end() || it->is_null()) return false;
  // Tested before the signed case because is_number_integer also holds for unsigned values, and
  // one above the int64 maximum must not pass through the signed type.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > max) return Fail(fmt::format("{}: number out of range", key));
    bits = v;
    return true;
  }
  if (!it->is_number_integer()) return Fail(JsonWantError(key, "an integer"));
  const auto v = it->get<std::int64_t>();
  // The v > 0 test guards the cast: -1 would turn into 2^64 - 1 and look too large.
  if (v < min || (v > 0 && static_cast<std::uint64_t>(v) > max))
    return Fail(fmt::format("{}: number out of range", key));
  // For -1 all 64 bits are set, and ReadJsonInt's cast through int64 gives -1 again.
  bits = static_cast<std::uint64_t>(v);
  return true;
}

}  // namespace detail

Error JsonWantError(std::string_view key, std::string_view what) {
  return Error(fmt::format("{}: want {}", key, what));
}

std::string_view WithoutJsonTag(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    // A tag with no closing "] " leaves the message whole.
    if (const std::size_t end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  return what;
}

Result<> ReadJsonText(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(JsonWantError(key, "a string"));
  out = it->get<std::string>();
  return {};
}

Result<> ReadJsonBool(const json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(JsonWantError(key, "a boolean"));
  out = it->get<bool>();
  return {};
}

Result<> ReadJsonTextList(const json& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(JsonWantError(key, "an array"));
  // Filled aside so that a bad element, such as the 5 in ["a", 5], leaves `out` unchanged.
  std::vector<std::string> list;
  list.reserve(it->size());
  for (const json& v : *it) {
    if (v.is_null()) {
      list.emplace_back();
    } else if (v.is_string()) {
      list.push_back(v.get<std::string>());
    } else {
      return Fail(JsonWantError(key, "strings"));
    }
  }
  out = std::move(list);
  return {};
}

Result<> ReadJsonTime(const json& obj, std::string_view key, Time& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(JsonWantError(key, "a time string"));
  auto t = ParseRFC3339(it->get<std::string>());
  if (!t) return Fail(key, t.error());
  out = *t;
  return {};
}

}  // namespace marlix
