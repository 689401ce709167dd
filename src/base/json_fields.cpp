#include "base/json_fields.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace marlix {

using nlohmann::json;

Result<> ReadJsonText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fmt::format("{}: want a string", key));
  out = it->get<std::string>();
  return {};
}

Result<> ReadJsonInt(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Fail(fmt::format("{}: number out of range", key));
    out = static_cast<std::int64_t>(v);
    return {};
  }
  if (!it->is_number_integer()) return Fail(fmt::format("{}: want an integer", key));
  out = it->get<std::int64_t>();
  return {};
}

Result<> ReadJsonUint(const json& obj, const char* key, std::uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return {};
  }
  if (it->is_number_integer()) return Fail(fmt::format("{}: number out of range", key));
  return Fail(fmt::format("{}: want an integer", key));
}

}  // namespace marlix
