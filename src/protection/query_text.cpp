#include "protection/query_text.h"

#include <algorithm>
#include <array>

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

// What normalizeQuery makes of each ASCII byte: kSplit for a separator or white space,
// else the byte lower-cased; the table is filled by the tests the general way makes.
constexpr unsigned char kSplit = 0xFF;
struct asciiTable {
  std::array<unsigned char, 0x80> out{};
  asciiTable() {
    for (char32_t r = 0; r < 0x80; ++r) {
      const auto c = static_cast<unsigned char>(r);
      out[r] = isSeparator(r) || IsSpace(r) ? kSplit : c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    }
  }
};

// normalizeQuery for text that is all ASCII, in one pass: ASCII is already NFKC, only A-Z
// have lower-case forms among it, and no zero-width character is ASCII.
void normalizeASCIIQuery(std::string_view text, std::string& out) {
  static const asciiTable table;
  out.clear();
  out.reserve(text.size());
  bool pending_space = false;
  for (const char c : text) {
    const unsigned char o = table.out[static_cast<unsigned char>(c)];
    if (o == kSplit) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(static_cast<char>(o));
  }
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string normalizeQuery(std::string_view text) {
  std::string out;
  normalizeQueryInto(text, out);
  return out;
}

void normalizeQueryInto(std::string_view text, std::string& out) {
  if (isASCII(text)) {
    normalizeASCIIQuery(text, out);
    return;
  }
  const std::string lowered = ToLower(NormalizeNFKC(text));
  out.clear();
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
