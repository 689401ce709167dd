#include "protection/query_text.h"

#include <algorithm>

#include "base/text.h"

namespace marlix::protection {
namespace {

bool isSeparator(char32_t r) {
  switch (r) {
    case U'+':
    case U'-':
    case U'.':
    case U'/':
    case U':':
    case U'\\':
    case U'_':
    case U'|':
      return true;
    default:
      return false;
  }
}

bool isZeroWidth(char32_t r) {
  return r == U'\u200B' || r == U'\u200C' || r == U'\u200D' || r == U'\uFEFF';
}

// The published FNV-1a parameters for 64 bits.
constexpr std::uint64_t kFNVOffsetBasis = 14695981039346656037ULL;
constexpr std::uint64_t kFNVPrime = 1099511628211ULL;

// normalizeQuery for text that is all ASCII, in one pass: ASCII is already NFKC, only A-Z
// have lower-case forms among it, and no zero-width character is ASCII.
std::string normalizeASCIIQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const char c : text) {
    if (isSeparator(static_cast<char32_t>(c)) || IsSpace(static_cast<char32_t>(c))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  }
  return out;
}

}  // namespace

std::string normalizeQuery(std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return normalizeASCIIQuery(text);
  }
  const std::string lowered = ToLower(NormalizeNFKC(text));
  std::string out;
  out.reserve(lowered.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const DecodedRune d = DecodeRune(lowered, pos);
    pos += d.size;
    if (isZeroWidth(d.rune)) continue;
    if (isSeparator(d.rune) || IsSpace(d.rune)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    AppendRune(out, d.rune);
  }
  return out;
}

std::uint64_t queryHash(std::string_view text) {
  std::uint64_t h = kFNVOffsetBasis;
  for (const char c : text) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFNVPrime;
  }
  return h;
}

}  // namespace marlix::protection
