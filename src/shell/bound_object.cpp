/*
 * Builds JSON answers as ready-made text and reads a call's arguments from the parsed JSON array.
 * Each typed accessor goes through operator[], which turns an index past the end into null. It
 * then maps null to the type's zero value, checks the stored type and converts, or fails with a
 * message that names the argument. Args only points at the array, so the array must outlive it.
 */
#include "shell/bound_object.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace marlix::shell {
namespace {

// One shared null with static lifetime, so that operator[] can return a reference even when no
// such element exists.
const nlohmann::json& nullValue() {
  static const nlohmann::json kNull;
  return kNull;
}

// The JSON type names of a typed parameter's complaint.
std::string_view typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::binary:
      return "binary";
    case nlohmann::json::value_t::discarded:
      return "nothing";
    // Signed, unsigned and floating-point values all land here, so 2.5 passed for an integer reads
    // "want an integer, got number".
    default:
      return "number";
  }
}

// The index counts from 0 but the message counts from 1: i = 1 is reported as "argument 2".
Error wrongType(std::size_t i, std::string_view want, const nlohmann::json& got) {
  return Error(fmt::format("argument {}: want {}, got {}", i + 1, want, typeName(got)));
}

}  // namespace

JsonText JsonText::String(std::string_view s) {
  std::string out;
  AppendJsonString(out, s, /*escape_html=*/true);
  return JsonText(std::move(out));
}

Result<JsonText> JsonText::From(JsonWriter& writer) {
  // The writer's own error goes first, because it says more than the general complaint about an
  // unfinished document.
  if (writer.error()) return Fail(*writer.error());
  if (!writer.complete()) return Fail("JSON document is not complete");
  return JsonText(writer.Take());
}

std::size_t Args::size() const { return array_->size(); }

const nlohmann::json& Args::operator[](std::size_t i) const {
  // The bounds check is required: indexing a const JSON array past its end is undefined behaviour.
  return i < array_->size() ? (*array_)[i] : nullValue();
}

Result<std::string> Args::String(std::size_t i) const {
  const auto& v = (*this)[i];
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Fail(wrongType(i, "a string", v));
  return v.get<std::string>();
}

Result<bool> Args::Bool(std::size_t i) const {
  const auto& v = (*this)[i];
  if (v.is_null()) return false;
  if (!v.is_boolean()) return Fail(wrongType(i, "a boolean", v));
  return v.get<bool>();
}

Result<std::int64_t> Args::Int(std::size_t i) const {
  const auto& v = (*this)[i];
  if (v.is_null()) return std::int64_t{0};
  // is_number_integer() is also true for unsigned values, so the second test leaves just the
  // signed ones. The parser stores -5 as signed and 5 as unsigned.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Fail(fmt::format("argument {}: {} does not fit a signed 64-bit integer", i + 1, u));
    return static_cast<std::int64_t>(u);
  }
  return Fail(wrongType(i, "an integer", v));
}

Result<std::uint64_t> Args::Uint(std::size_t i) const {
  const auto& v = (*this)[i];
  if (v.is_null()) return std::uint64_t{0};
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Unsigned values have returned already, so an integer the parser left for this branch is
  // negative.
  if (v.is_number_integer())
    return Fail(fmt::format("argument {}: want an integer of at least 0, got {}", i + 1,
                            v.get<std::int64_t>()));
  return Fail(wrongType(i, "an integer of at least 0", v));
}

Result<double> Args::Double(std::size_t i) const {
  const auto& v = (*this)[i];
  if (v.is_null()) return 0.0;
  // Integers pass too: -5 reads as -5.0.
  if (!v.is_number()) return Fail(wrongType(i, "a number", v));
  return v.get<double>();
}

Result<std::vector<std::string>> Args::Strings(std::size_t i) const {
  const auto& v = (*this)[i];
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(wrongType(i, "an array of strings", v));
  out.reserve(v.size());
  for (const auto& item : v) {
    // One wrong element fails the whole argument, and the message gives that element's type, not
    // its position.
    if (!item.is_string())
      return Fail(
          fmt::format("argument {}: want an array of strings, found {}", i + 1, typeName(item)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace marlix::shell
