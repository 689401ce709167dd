#include "app/detail/raw_json.h"

#include <nlohmann/json.hpp>

namespace marlix::app::detail {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// `i` at the opening quote; the index after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// `i` at the first byte of a value; the index after it.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number or a literal: up to the next delimiter.
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

std::string decodeKey(std::string_view quoted) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return nlohmann::json::parse(quoted).get<std::string>();
}

// Calls `each(i)` at the start of every member (object) or element (array) of the container
// opening at `json`'s first token.
template <class Each>
bool walkContainer(std::string_view json, char open, Each each) {
  std::size_t i = skipSpace(json, 0);
  if (i >= json.size() || json[i] != open) return false;
  i = skipSpace(json, i + 1);
  const char close = open == '{' ? '}' : ']';
  while (i < json.size() && json[i] != close) {
    i = skipSpace(json, each(i));
    if (i < json.size() && json[i] == ',') i = skipSpace(json, i + 1);
  }
  return true;
}

}  // namespace

bool RawObjectMembers(std::string_view json, std::vector<RawMember>& out) {
  return walkContainer(json, '{', [&](std::size_t i) {
    const std::size_t key_end = skipString(json, i);
    std::string key = decodeKey(json.substr(i, key_end - i));
    std::size_t v = skipSpace(json, key_end);
    v = skipSpace(json, v + 1);  // the colon
    const std::size_t end = skipValue(json, v);
    out.push_back({std::move(key), json.substr(v, end - v)});
    return end;
  });
}

bool RawArrayElements(std::string_view json, std::vector<std::string_view>& out) {
  return walkContainer(json, '[', [&](std::size_t i) {
    const std::size_t end = skipValue(json, i);
    out.push_back(json.substr(i, end - i));
    return end;
  });
}

std::string CompactJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] == '"') {
      const std::size_t end = skipString(json, i);
      out.append(json.substr(i, end - i));
      i = end;
    } else {
      if (!isSpace(json[i])) out.push_back(json[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace marlix::app::detail
