// UTF-8 text: decoding, quoting, trimming, case mapping, normalisation and rune classes.
//
// Text travels as UTF-8 in std::string and std::string_view, and nothing here assumes it is
// valid: a byte that does not start a valid sequence decodes as U+FFFD of width 1, so every
// function has a defined result for arbitrary bytes. Unicode data comes from utf8proc.
//
// Thread-safety: every function is safe from any thread (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marlix {

inline constexpr char32_t kRuneError = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

// One decoded rune and the number of bytes it took.
struct DecodedRune {
  char32_t rune = kRuneError;
  std::size_t size = 0;
  bool operator==(const DecodedRune&) const = default;
};

// Decodes the rune starting at s[pos]. Invalid UTF-8 (bad lead or continuation byte,
// overlong form, surrogate, beyond U+10FFFF, truncated sequence) gives {U+FFFD, 1}; pos at
// or past the end gives {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s, std::size_t pos = 0);

// Appends the UTF-8 form of r; a surrogate or a value beyond U+10FFFF appends U+FFFD.
void AppendRune(std::string& out, char32_t r);

// How many bytes `s` begins with below 0x80. Eight at a time: names, tokens and most values
// are ASCII throughout, and the functions here skip that run before they decode.
inline std::size_t AsciiPrefixLength(std::string_view s) {
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= s.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}
inline bool IsASCII(std::string_view s) { return AsciiPrefixLength(s) == s.size(); }

bool IsValidUTF8(std::string_view s);

// Replaces each run of invalid bytes by one `replacement`; valid text is unchanged.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");

// `s` in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \"; printable runes
// (IsPrint) kept; bytes below 0x20, 0x7F and each byte of invalid UTF-8 as \xhh; other
// runes as \uhhhh or, above U+FFFF, \Uhhhhhhhh (lower-case hex). Error messages use it
// for values that came from outside.
std::string Quote(std::string_view s);

namespace text_detail {
// TrimSpace of text that begins or ends with white space or with a byte beyond ASCII.
std::string_view trimSpaceDecoding(std::string_view s);
}  // namespace text_detail

// `s` without white space (IsSpace) at both ends: a view into `s`. Text that begins and ends
// with ASCII other than white space (names, tokens, most values) has nothing to trim, and
// says so without a call.
[[gnu::always_inline]] inline std::string_view TrimSpace(std::string_view s) {
  auto solid = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < '\t' || b > '\r');
  };
  if (s.empty() || (solid(s.front()) && solid(s.back()))) return s;
  return text_detail::trimSpaceDecoding(s);
}

// The fields of `s` between runs of white space (IsSpace), as views into `s`; none for
// text that is empty or all space.
std::vector<std::string_view> SplitFields(std::string_view s);

// The pieces of `s` around each `sep`, empty ones included (the whole of `s` when it holds
// no `sep`), as views into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep);

// A signed 64-bit decimal integer: an optional "+" or "-" and at least one digit, nothing
// else (no blanks). Fails with `parsing "<text>": invalid syntax` or
// `parsing "<text>": value out of range`, the text quoted as Quote does.
Result<std::int64_t> ParseInt64(std::string_view text);

// Per-rune simple case mapping (one rune to one rune, no context, no locale). Each byte
// of invalid UTF-8 becomes U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Only A-Z (a-z) change; every other byte is kept as it is.
std::string AsciiToLower(std::string_view s);
std::string AsciiToUpper(std::string_view s);
// True when `s` begins with `prefix`, A-Z and a-z compared as equal; every other byte must
// match exactly. For the ASCII tokens of protocols ("urn:sha1:", "bytes=", "http://").
inline bool AsciiHasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

// True when s and t are equal under simple Unicode case folding, rune by rune ("K",
// "k" and KELVIN SIGN are equal; "ß" and "ss" are not). Invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view s, std::string_view t);

// Canonical composition (NFC) and compatibility composition (NFKC). Invalid UTF-8 bytes
// are kept as they are and act as boundaries: the valid stretches between them are
// normalised each on its own, so the result is valid exactly when the input was.
std::string NormalizeNFC(std::string_view s);
std::string NormalizeNFKC(std::string_view s);

// Rune classes by Unicode general category. Values that are not runes (surrogates,
// beyond U+10FFFF) are in no class.
bool IsLetter(char32_t r);  // L
bool IsNumber(char32_t r);  // N
bool IsMark(char32_t r);    // M
bool IsPunct(char32_t r);   // P
// Invisible format characters (Cf): bidirectional controls, zero-width characters, the
// soft hyphen, the byte order mark.
bool IsFormat(char32_t r);
// Tab, line feed, vertical tab, form feed, carriage return, U+0085, U+00A0 and every other
// rune with the Unicode White_Space property.
bool IsSpace(char32_t r);
// Letters, marks, numbers, punctuation, symbols and U+0020 (no other space).
bool IsPrint(char32_t r);

}  // namespace marlix
