// The text rules every SHA-1 of the downloads module follows.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace marlix::downloads::detail {

// True for exactly 32 characters of A-Z and 2-7; with `fold` lower-case letters count too.
inline bool isBase32SHA1(std::string_view text, bool fold) {
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (fold && c >= 'a' && c <= 'z');
    if (!letter && !(c >= '2' && c <= '7')) return false;
  }
  return true;
}

// Trimmed and upper-cased (ASCII letters only: a SHA-1 has no others).
inline std::string upperSHA1(std::string_view text) { return AsciiToUpper(TrimSpace(text)); }

}  // namespace marlix::downloads::detail
