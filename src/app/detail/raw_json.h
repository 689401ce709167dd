// Spans of JSON text that is already known to be valid (nlohmann::json::accept): the members
// of an object and the elements of an array as the text holds them, so large values (a search
// tab with its results) are carried verbatim, never decoded and encoded again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marlix::app::detail {

struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // the value's text
};

// The members of `json` in text order when it is an object (keys repeated as written);
// false when it is another value.
bool RawObjectMembers(std::string_view json, std::vector<RawMember>& out);

// The elements of `json` when it is an array; false when it is another value.
bool RawArrayElements(std::string_view json, std::vector<std::string_view>& out);

// `json` without the white space between its tokens.
std::string CompactJson(std::string_view json);

}  // namespace marlix::app::detail
