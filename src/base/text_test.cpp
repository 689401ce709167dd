#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marlix {
namespace {

using namespace std::string_view_literals;

TEST(Text, DecodeRune) {
  struct Case {
    std::string_view s;
    std::size_t pos;
    DecodedRune want;
  };
  const Case kCases[] = {
      {"a", 0, {U'a', 1}},
      {"\xc3\xa9", 0, {0xE9, 2}},
      {"\xe2\x82\xac", 0, {0x20AC, 3}},
      {"\xf0\x9f\x98\x80", 0, {0x1F600, 4}},
      {"\xf4\x8f\xbf\xbf", 0, {0x10FFFF, 4}},
      {"\xef\xbf\xbd", 0, {kRuneError, 3}},  // a real U+FFFD is three bytes wide
      {"x\xc3\xa9", 1, {0xE9, 2}},
      {"", 0, {kRuneError, 0}},
      {"ab", 2, {kRuneError, 0}},
      {"\x80", 0, {kRuneError, 1}},              // stray continuation byte
      {"\xff", 0, {kRuneError, 1}},              // never a lead byte
      {"\xc0\x80", 0, {kRuneError, 1}},          // overlong NUL
      {"\xc1\xbf", 0, {kRuneError, 1}},          // overlong
      {"\xe0\x80\x80", 0, {kRuneError, 1}},      // overlong three-byte form
      {"\xf0\x80\x80\x80", 0, {kRuneError, 1}},  // overlong four-byte form
      {"\xed\xa0\x80", 0, {kRuneError, 1}},      // surrogate U+D800
      {"\xf4\x90\x80\x80", 0, {kRuneError, 1}},  // U+110000
      {"\xe2\x82", 0, {kRuneError, 1}},          // truncated
      {"\xe2\x82x", 0, {kRuneError, 1}},         // bad continuation
      {"\xf0\x9f\x98", 0, {kRuneError, 1}},      // truncated astral rune
  };
  for (const Case& c : kCases) {
    DecodedRune got = DecodeRune(c.s, c.pos);
    EXPECT_EQ(got.rune, c.want.rune) << Quote(c.s) << " at " << c.pos;
    EXPECT_EQ(got.size, c.want.size) << Quote(c.s) << " at " << c.pos;
  }
}

TEST(Text, AppendRuneRoundTripsAndReplacesNonRunes) {
  for (char32_t r : {U'\0', U'A', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000',
                     U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(DecodeRune(s), (DecodedRune{r, s.size()})) << static_cast<std::uint32_t>(r);
    EXPECT_TRUE(IsValidUTF8(s));
  }
  for (char32_t r :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(s, "\uFFFD") << static_cast<std::uint32_t>(r);
  }
}

TEST(Text, ValidityAndRepair) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view repaired;  // with the default replacement
  };
  const Case kCases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       false,
       "a\uFFFD"
       "b"},
      {"a\xff\xfe\xfd"
       "b",
       false,
       "a\uFFFD"
       "b"},                                                  // one run, one mark
      {"\xe2\x82", false, "\uFFFD"},                          // truncated: one run
      {"\xed\xa0\x80", false, "\uFFFD"},                      // surrogate bytes
      {"\xff\xe2\x82\xac\xff", false, "\uFFFD\u20AC\uFFFD"},  // two runs
      {"\xc0\x80x", false, "\uFFFDx"},                        // overlong
      {"ok\xf0\x9f\x98", false, "ok\uFFFD"},                  // cut astral rune
      {"\xef\xbf\xbd", true, "\xef\xbf\xbd"},                 // U+FFFD itself is valid
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired) << Quote(c.in);
  }
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xff",
                        "?"),
            "a?b?");
  EXPECT_EQ(ToValidUTF8("\xff\xff", ""), "");
}

TEST(Text, Quote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"marlix.log", R"("marlix.log")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1f\x7f"sv, R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"\xff", R"("\xff")"},                         // invalid bytes one by one
      {"a\xe2\x82", R"("a\xe2\x82")"},               // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate bytes
      {"\xc2\x80", R"("\u0080")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen (format)
      {"\xe3\x80\x80", R"("\u3000")"},               // ideographic space
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte-order mark
      {"\xcd\xb8", R"("\u0378")"},                   // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag (format)
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},       // noncharacter
      {"\xf0\x90\x90\x80", "\"\xf0\x90\x90\x80\""},  // astral letter kept
  };
  for (const Case& c : kCases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, TrimSpace) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  peer  ", "peer"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                              // no-break and ideographic space
      {"\xc2\x85x\xe2\x80\xa9", "x"},                              // NEL and paragraph separator
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space stays
      {"\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},                          // U+180E is not white space
      {" x\xff ", "x\xff"},                                        // invalid bytes are not space
      {"\xff \xff", "\xff \xff"},
      {" a b ", "a b"},
      {"\x80\x80 ", "\x80\x80"},  // stray continuation bytes before a space
      {"peer", "peer"},
      {"x\r", "x"},
      {"\x1fx\x7f", "\x1fx\x7f"},  // controls that are not white space stay
  };
  for (const Case& c : kCases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Text, SplitFields) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(SplitFields(""), Fields{});
  EXPECT_EQ(SplitFields(" \t\r\n "), Fields{});
  EXPECT_EQ(SplitFields("GNUTELLA/0.6   593\tBusy now "),
            (Fields{"GNUTELLA/0.6", "593", "Busy", "now"}));
  // Unicode space separates; invalid bytes and zero width space do not.
  EXPECT_EQ(SplitFields("a\xc2\xa0"
                        "b\xe2\x80\x8b\xff c"),
            (Fields{"a", "b\xe2\x80\x8b\xff", "c"}));
}

TEST(Text, CaseMapping) {
  struct Case {
    std::string_view in;
    std::string_view lower;
    std::string_view upper;
  };
  const Case kCases[] = {
      {"HeLLo 123", "hello 123", "HELLO 123"},
      {"\xc3\x80\xc3\xa9", "\xc3\xa0\xc3\xa9", "\xc3\x80\xc3\x89"},  // À é
      {"Stra\u00DFe", "stra\u00DFe", "STRA\u00DFE"},  // ß has no simple upper-case form
      {"\xe1\xba\x9e", "\xc3\x9f", "\xe1\xba\x9e"},   // capital sharp s
      {"\xc4\xb0", "i", "\xc4\xb0"},                  // İ
      {"\xc4\xb1", "\xc4\xb1", "I"},                  // ı
      {"\xc5\xbf", "\xc5\xbf", "S"},                  // long s
      {"\xc7\x85", "\xc7\x86", "\xc7\x84"},           // title-case dž
      {"\xcf\x82\xce\xa3", "\xcf\x82\xcf\x83", "\xce\xa3\xce\xa3"},  // final sigma stays
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},  // Deseret, astral
      {"a\xff"
       "B",
       "a\uFFFD"
       "b",
       "A\uFFFD"
       "B"},  // each bad byte
      {"\xe2\x82", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << Quote(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << Quote(c.in);
  }
  EXPECT_EQ(AsciiToLower("MiXeD \xc3\x80\xff"), "mixed \xc3\x80\xff");
  EXPECT_EQ(AsciiToUpper("MiXeD \xc3\xa0\xff"), "MIXED \xc3\xa0\xff");
}

TEST(Text, SplitKeepsEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(Split("", ','), Pieces{""});
  EXPECT_EQ(Split("a", ','), Pieces{"a"});
  EXPECT_EQ(Split(",a,,b,", ','), (Pieces{"", "a", "", "b", ""}));
}

TEST(Text, AsciiHasPrefixFold) {
  EXPECT_TRUE(AsciiHasPrefixFold("URN:SHA1:ABC", "urn:sha1:"));
  EXPECT_TRUE(AsciiHasPrefixFold("bytes=0-1", "BYTES="));
  EXPECT_TRUE(AsciiHasPrefixFold("anything", ""));
  EXPECT_FALSE(AsciiHasPrefixFold("urn:sha", "urn:sha1:"));  // shorter than the prefix
  EXPECT_FALSE(AsciiHasPrefixFold("urn;sha1:", "urn:sha1:"));
  // Only ASCII letters fold: the Kelvin sign is not "k", "@" is not "`".
  EXPECT_FALSE(
      AsciiHasPrefixFold("\xe2\x84\xaa"
                         "ey",
                         "key"));
  EXPECT_FALSE(AsciiHasPrefixFold("@", "`"));
}

TEST(Text, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case kCases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"Go", "Go!", false},
      {"abc", "", false},
      {"k", "\xe2\x84\xaa", true},  // Kelvin sign
      {"K", "\xe2\x84\xaa", true},
      {"s", "\xc5\xbf", true},             // long s
      {"\xc3\x9f", "ss", false},           // simple folding only
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß and capital sharp s
      {"\xcf\x83", "\xcf\x82", true},      // σ ς
      {"\xce\xa3", "\xcf\x82", true},      // Σ ς
      {"i", "\xc4\xb0", false},            // dotted capital I folds to itself
      {"I", "\xc4\xb1", false},            // dotless i folds to itself
      {"\xc7\x85", "\xc7\x86", true},      // dž forms
      {"\xc7\x84", "\xc7\x85", true},
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},  // Deseret
      {"\xe1\xbe\x88", "\xe1\xbe\x80", true},          // with prosgegrammeni
      {"\xe1\xbe\x88", "\xe1\xbc\x80\xce\xb9", false},
      {"\xff", "\xfe", true},  // invalid bytes compare as U+FFFD
      {"\xff", "\xef\xbf\xbd", true},
      {"A\xff", "a", false},
      {"User-Agent", "user-agent", true},
      {"User-Agent", "User-Agenz", false},
      {"@", "`", false},  // next to the letters, but no case of each other
      {"[", "{", false},
      {"user-agen\xe2\x84\xaa", "USER-AGENk", true},  // ASCII, then a rune to decode
      {"ab\xc3\xa9", "AB\xc3\x89x", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }
}

TEST(Text, Normalization) {
  struct Case {
    std::string_view in;
    std::string_view nfc;
    std::string_view nfkc;
  };
  const Case kCases[] = {
      {"plain", "plain", "plain"},
      {"cafe\xcc\x81", "caf\xc3\xa9", "caf\xc3\xa9"},  // combining acute composes
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x84\xab", "\xc3\x85", "\xc3\x85"},  // Angstrom sign
      {"\xef\xac\x81", "\xef\xac\x81", "fi"},    // ligature: compatibility only
      {"\xe2\x91\xa0", "\xe2\x91\xa0", "1"},     // circled one
      {"\xef\xbc\xa1\xef\xbc\xa2", "\xef\xbc\xa1\xef\xbc\xa2", "AB"},         // full-width
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80", "\xea\xb0\x80"},           // Hangul jamo
      {"a\xcc\x87\xcc\xa3", "\xe1\xba\xa1\xcc\x87", "\xe1\xba\xa1\xcc\x87"},  // reordered marks
      {"\xf0\x9d\x90\x80", "\xf0\x9d\x90\x80", "A"},  // mathematical bold A (astral)
      // Invalid bytes stay and separate the stretches around them.
      {"e\xff\xcc\x81", "e\xff\xcc\x81", "e\xff\xcc\x81"},
      {"cafe\xcc\x81\xff\xef\xac\x81", "caf\xc3\xa9\xff\xef\xac\x81",
       "caf\xc3\xa9\xff"
       "fi"},
      {"\x00"
       "e\xcc\x81"sv,
       "\x00\xc3\xa9"sv, "\x00\xc3\xa9"sv},  // NUL is plain text
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NormalizeNFC(c.in), c.nfc) << Quote(c.in);
    EXPECT_EQ(NormalizeNFKC(c.in), c.nfkc) << Quote(c.in);
  }
}

TEST(Text, RuneClasses) {
  struct Case {
    char32_t r;
    bool letter, number, mark, punct, space, print;
  };
  const Case kCases[] = {
      {U'a', true, false, false, false, false, true},
      {U'Z', true, false, false, false, false, true},
      {U'5', false, true, false, false, false, true},
      {U'!', false, false, false, true, false, true},
      {U'$', false, false, false, false, false, true},  // currency symbol
      {U' ', false, false, false, false, true, true},   // the one printable space
      {U'\t', false, false, false, false, true, false},
      {U'\x1c', false, false, false, false, false, false},   // not space, unlike White_Space
      {0x85, false, false, false, false, true, false},       // NEL
      {0xA0, false, false, false, false, true, false},       // no-break space
      {0xAD, false, false, false, false, false, false},      // soft hyphen
      {0xBD, false, true, false, false, false, true},        // ½ (No)
      {0x301, false, false, true, false, false, true},       // combining acute (Mn)
      {0x378, false, false, false, false, false, false},     // unassigned
      {0x663, false, true, false, false, false, true},       // Arabic-Indic three (Nd)
      {0x180E, false, false, false, false, false, false},    // Mongolian vowel separator
      {0x200B, false, false, false, false, false, false},    // zero width space
      {0x2028, false, false, false, false, true, false},     // line separator
      {0x2163, false, true, false, false, false, true},      // Roman numeral four (Nl)
      {0x3000, false, false, false, false, true, false},     // ideographic space
      {0x4E2D, true, false, false, false, false, true},      // CJK ideograph
      {0xD800, false, false, false, false, false, false},    // surrogate
      {0xE000, false, false, false, false, false, false},    // private use
      {0xFFFD, false, false, false, false, false, true},     // replacement character (So)
      {0x10400, true, false, false, false, false, true},     // Deseret capital
      {0x1F600, false, false, false, false, false, true},    // emoji (So)
      {0xE0001, false, false, false, false, false, false},   // language tag (Cf)
      {0x110000, false, false, false, false, false, false},  // not a rune
  };
  for (const Case& c : kCases) {
    const auto code = static_cast<std::uint32_t>(c.r);
    EXPECT_EQ(IsLetter(c.r), c.letter) << std::hex << code;
    EXPECT_EQ(IsNumber(c.r), c.number) << std::hex << code;
    EXPECT_EQ(IsMark(c.r), c.mark) << std::hex << code;
    EXPECT_EQ(IsPunct(c.r), c.punct) << std::hex << code;
    EXPECT_EQ(IsSpace(c.r), c.space) << std::hex << code;
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << code;
  }
}

}  // namespace
}  // namespace marlix

namespace marlix {
namespace {

TEST(ParseInt64Test, AcceptsSignedDecimalOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
    std::string_view error = "";
  } cases[] = {
      {"0", 0},
      {"+12", 12},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", std::nullopt,
       "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", std::nullopt,
       "parsing \"99999999999999999999999\": value out of range"},
      {"", std::nullopt, "parsing \"\": invalid syntax"},
      {"-", std::nullopt, "parsing \"-\": invalid syntax"},
      {" 1", std::nullopt, "parsing \" 1\": invalid syntax"},
      {"12a", std::nullopt, "parsing \"12a\": invalid syntax"},
      {"1_000", std::nullopt, "parsing \"1_000\": invalid syntax"},
      {"0x10", std::nullopt, "parsing \"0x10\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = ParseInt64(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace marlix
