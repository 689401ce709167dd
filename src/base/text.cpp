#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace marlix {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

constexpr bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Appends `digits` lower-case hex digits of v.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// The rune that ends at s[end - 1]: the same validity rules as DecodeRune, read backwards.
DecodedRune decodeLastRune(std::string_view s, std::size_t end) {
  if (end == 0) return {kRuneError, 0};
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) return {static_cast<char32_t>(s[end - 1]), 1};
  // Walk back over at most three continuation bytes to the byte that should lead.
  std::size_t start = end - 1;
  std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s.substr(0, end), start);
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

utf8proc_category_t categoryOf(char32_t r) {
  if (r > kMaxRune) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

char32_t simpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t simpleUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // utf8proc maps ß to ẞ, but ß has no simple upper-case mapping of its own.
  if (r == 0xDF || r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// Runes whose full case folding expands to several runes but which still have a simple
// (one-rune) folding of their own; every other multi-rune folding leaves the rune as it is.
// The list is that of Unicode 15.0, the version of the utf8proc data used for the rest.
char32_t specialSimpleFold(char32_t r) {
  if (r == 0x1E9E) return 0x00DF;                // capital sharp s
  if (r >= 0x1F88 && r <= 0x1F8F) return r - 8;  // Greek with prosgegrammeni
  if (r >= 0x1F98 && r <= 0x1F9F) return r - 8;
  if (r >= 0x1FA8 && r <= 0x1FAF) return r - 8;
  switch (r) {
    case 0x1FBC:
      return 0x1FB3;
    case 0x1FCC:
      return 0x1FC3;
    case 0x1FFC:
      return 0x1FF3;
    default:
      return 0;
  }
}

// The representative of r's class under simple case folding: two runes fold equal
// exactly when their keys match.
char32_t simpleFoldKey(char32_t r) {
  if (r < 0x80) return simpleLower(r);
  if (r > kMaxRune) return r;
  if (char32_t special = specialSimpleFold(r)) return special;
  utf8proc_int32_t folded[4];
  int boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), folded, 4,
                                               UTF8PROC_CASEFOLD, &boundclass);
  return n == 1 ? static_cast<char32_t>(folded[0]) : r;
}

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(map(b)));
      ++pos;
      continue;
    }
    DecodedRune d = DecodeRune(s, pos);
    AppendRune(out, map(d.rune));  // an invalid byte decodes as U+FFFD, which maps to itself
    pos += d.size;
  }
  return out;
}

std::string normalize(std::string_view s, utf8proc_option_t options) {
  std::string out;
  out.reserve(s.size());
  auto flush = [&](std::string_view run) {
    bool ascii = true;
    for (char c : run) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {  // ASCII text is already in every normal form
      out.append(run);
      return;
    }
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
                                      static_cast<utf8proc_ssize_t>(run.size()), &mapped, options);
    if (n >= 0 && mapped != nullptr) {
      out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
    } else {
      out.append(run);  // only out of memory can get here: the run is valid UTF-8
    }
    std::free(mapped);
  };
  std::size_t run_start = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    DecodedRune d = DecodeRune(s, pos);
    if (d.size == 1 && d.rune == kRuneError) {
      flush(s.substr(run_start, pos - run_start));
      out.push_back(s[pos]);
      run_start = pos + 1;
    }
    pos += d.size;
  }
  flush(s.substr(run_start));
  return out;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};

  // Lead byte: sequence length and the allowed range of the second byte, which is what
  // rules out overlong forms, surrogates and values beyond U+10FFFF.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (left < need) return {kRuneError, 1};
  if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
  r = (r << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < need; ++i) {
    if (!isContinuation(p[i])) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t pos = AsciiPrefixLength(s); pos < s.size();) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    DecodedRune d = DecodeRune(s, pos);
    if (d.size == 1) return false;  // a valid non-ASCII rune is never one byte
    pos += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  // The ASCII the text begins with (all of it, mostly) is taken in one copy.
  std::size_t pos = AsciiPrefixLength(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, pos));
  bool in_invalid_run = false;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      out.push_back(s[pos++]);
      in_invalid_run = false;
      continue;
    }
    DecodedRune d = DecodeRune(s, pos);
    if (d.size == 1) {
      if (!in_invalid_run) out.append(replacement);
      in_invalid_run = true;
      ++pos;
      continue;
    }
    out.append(s.substr(pos, d.size));
    in_invalid_run = false;
    pos += d.size;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    DecodedRune d = DecodeRune(s, pos);
    if (d.size == 1 && d.rune == kRuneError) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[pos]), 2);
      ++pos;
      continue;
    }
    pos += d.size;
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out.append("\\x");
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          appendHex(out, r, 4);
        } else {
          out.append("\\U");
          appendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(fmt::format("parsing {}: invalid syntax", Quote(text)));
  // Accumulate as a negative number so INT64_MIN fits.
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(fmt::format("parsing {}: invalid syntax", Quote(text)));
    const int d = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) overflow = true;
    if (!overflow) value = value * 10 - d;
  }
  if (overflow || (!negative && value == std::numeric_limits<std::int64_t>::min()))
    return Fail(fmt::format("parsing {}: value out of range", Quote(text)));
  return negative ? value : -value;
}

namespace text_detail {

std::string_view trimSpaceDecoding(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    DecodedRune d = decodeLastRune(s, end);
    if (!IsSpace(d.rune)) break;
    end -= d.size;
  }
  return s.substr(start, end - start);
}

}  // namespace text_detail

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    DecodedRune r = DecodeRune(s, pos);
    if (IsSpace(r.rune)) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += r.size;
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string ToLower(std::string_view s) { return mapRunes(s, simpleLower); }

std::string ToUpper(std::string_view s) { return mapRunes(s, simpleUpper); }

std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::string AsciiToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return out;
}

bool EqualFold(std::string_view s, std::string_view t) {
  // The ASCII both begin with compares ignoring ASCII case: no ASCII rune folds to another
  // ASCII rune but its other case. Decoding starts at the first byte that is not ASCII.
  auto lower = [](unsigned char b) { return b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b; };
  const std::size_t n = std::min(s.size(), t.size());
  std::size_t k = 0;
  for (; k < n; ++k) {
    const auto a = static_cast<unsigned char>(s[k]);
    const auto b = static_cast<unsigned char>(t[k]);
    if ((a | b) >= 0x80) break;
    if (lower(a) != lower(b)) return false;
  }
  if (k == n) return s.size() == t.size();  // no rune folds to nothing
  std::size_t i = k, j = k;
  while (i < s.size() && j < t.size()) {
    DecodedRune a = DecodeRune(s, i);
    DecodedRune b = DecodeRune(t, j);
    i += a.size;
    j += b.size;
    if (a.rune == b.rune) continue;
    if (simpleFoldKey(a.rune) != simpleFoldKey(b.rune)) return false;
  }
  return i == s.size() && j == t.size();
}

std::string NormalizeNFC(std::string_view s) {
  return normalize(s, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
}

std::string NormalizeNFKC(std::string_view s) {
  return normalize(
      s, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
}

bool IsLetter(char32_t r) {
  switch (categoryOf(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsNumber(char32_t r) {
  utf8proc_category_t c = categoryOf(r);
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

bool IsMark(char32_t r) {
  utf8proc_category_t c = categoryOf(r);
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_ME;
}

bool IsFormat(char32_t r) { return categoryOf(r) == UTF8PROC_CATEGORY_CF; }

bool IsPunct(char32_t r) {
  utf8proc_category_t c = categoryOf(r);
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x100) return false;
  // Beyond Latin-1, White_Space is exactly the space, line and paragraph separators.
  utf8proc_category_t c = categoryOf(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  utf8proc_category_t c = categoryOf(r);
  // Letters, marks, numbers, punctuation and symbols: categories Lu (1) through So (22).
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

}  // namespace marlix
