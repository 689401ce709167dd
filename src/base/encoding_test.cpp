/*
 * Checks the Base32 and hexadecimal codecs against published vectors, full round trips and tables
 * of malformed text. One vector table drives both codecs, with a helper stripping the padding so
 * each Base32 row also serves the unpadded form. The rejection tables hold inputs that are wrong
 * in one particular way, and the error tests compare the exact message, so both the wording and
 * the reported offset are part of the contract.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace marlix {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Cuts at the first '='. Without one, find gives npos and substr keeps the whole text, so
// "MZXW6YTB" comes back unchanged.
std::string Unpadded(std::string_view s) { return std::string(s.substr(0, s.find('='))); }

// RFC 4648 section 10.
struct Vector {
  std::string_view plain, base32, base16;
};
// The plain lengths 0 to 6 reach every possible final group: 2, 4, 5, 7 and 8 characters. The
// base16 column must stay upper case, since the hex test derives the lower-case form from it.
constexpr Vector kRfcVectors[] = {
    {"", "", ""},
    {"f", "MY======", "66"},
    {"fo", "MZXQ====", "666F"},
    {"foo", "MZXW6===", "666F6F"},
    {"foob", "MZXW6YQ=", "666F6F62"},
    {"fooba", "MZXW6YTB", "666F6F6261"},
    {"foobar", "MZXW6YTBOI======", "666F6F626172"},
};

TEST(Base32, RfcVectorsEncodeAndDecodeInBothForms) {
  for (const Vector& v : kRfcVectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(EncodeBase32(AsBytes(v.plain), /*pad=*/true), v.base32);
    EXPECT_EQ(EncodeBase32(AsBytes(v.plain)), Unpadded(v.base32));

    auto padded = DecodeBase32(v.base32);
    // ASSERT rather than EXPECT, because the next line dereferences the result and a failed one
    // holds no value.
    ASSERT_TRUE(padded) << padded.error().message();
    EXPECT_EQ(*padded, B(v.plain));
    auto bare = DecodeBase32NoPad(Unpadded(v.base32));
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_EQ(*bare, B(v.plain));
  }
}

TEST(Base32, Sha1IsThirtyTwoCharactersWithoutPadding) {
  // SHA-1 of "abc": the form every URN and content identity carries.
  auto digest = DecodeHex("a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_TRUE(digest);
  const std::string text = EncodeBase32(*digest);
  EXPECT_EQ(text, "VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5");
  // 20 bytes are 160 bits, exactly 32 characters of 5 bits, so the last group is full and padding
  // adds nothing.
  EXPECT_EQ(EncodeBase32(*digest, /*pad=*/true), text);
  // A multiple of 8 characters decodes alike with and without the padding rules.
  EXPECT_EQ(DecodeBase32(text).value(), *digest);
  EXPECT_EQ(DecodeBase32NoPad(text).value(), *digest);
}

TEST(Base32, RoundTripsEveryLengthAndByteValue) {
  Bytes data;
  // 131 is odd, so any 256 consecutive values of i give 256 different bytes modulo 256; 300 of
  // them cover every byte value.
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<std::uint8_t>(i * 131 + 7));
  // Lengths 0 to 41 pass through each remainder modulo 5 several times, with up to eight full
  // groups in front of the short one.
  for (std::size_t n = 0; n <= 41; ++n) {
    ByteView part(data.data(), n);
    EXPECT_EQ(DecodeBase32(EncodeBase32(part, true)).value(), Bytes(part.begin(), part.end())) << n;
    EXPECT_EQ(DecodeBase32NoPad(EncodeBase32(part)).value(), Bytes(part.begin(), part.end())) << n;
  }
  EXPECT_EQ(DecodeBase32(EncodeBase32(data, true)).value(), data);
}

TEST(Base32, PaddedDecoderRejects) {
  struct Case {
    std::string_view text, why;
  };
  // Each row fails at a different check. "MY" fails the multiple-of-8 test, "========" the limit
  // on padding, and "M=======" the group length. "MY==A===" passes those, as three trailing '='
  // leave five characters, and is refused when the '=' at offset 2 is looked up in the alphabet.
  // The NUL row gives its length explicitly, because a view made from the bare literal would stop
  // at the NUL.
  constexpr Case kCases[] = {
      {"mzxw6ytb", "lower case"},
      {"MZXW6yTB", "one lower-case letter"},
      {"MZXW6YT", "short group without padding"},
      {"MY", "short group without padding"},
      {"M=======", "one data character makes no byte"},
      {"MZX=====", "three data characters make no whole byte"},
      {"MZXW6Y==", "six data characters make no whole byte"},
      {"========", "padding only"},
      {"MY=====", "padding one short"},
      {"MY==A===", "data after padding"},
      {"MZXW6===MZXW6YTB", "padding before the last group"},
      {"MZXW6YT1", "digit outside the alphabet"},
      {"MZXW6YT8", "digit outside the alphabet"},
      {"MZXW 6YT", "blank"},
      {"MZXW6YTB\n", "line break"},
      {"MZXW6YTB\r\nMZXW6YTB", "line break inside"},
      {std::string_view("MZXW\0YTB", 8), "NUL"},
  };
  for (const Case& c : kCases) EXPECT_FALSE(DecodeBase32(c.text)) << c.why << ": " << c.text;
}

TEST(Base32, UnpaddedDecoderRejects) {
  // "M", "MZX", "MZXW6Y" and "MZXW6YTBM" end 1, 3, 6 and 1 characters past a full group. "mzxw6"
  // and "MZXW0" have a valid length, so only the alphabet check can refuse them.
  for (std::string_view text :
       {"MY======", "MZXW6YQ=", "M", "MZX", "MZXW6Y", "MZXW6YTBM", "mzxw6", "MZXW0"})
    EXPECT_FALSE(DecodeBase32NoPad(text)) << text;
}

TEST(Base32, ErrorNamesTheOffendingOffset) {
  // Eight characters and no padding, so the length checks pass and the offset comes from the
  // character loop: '!' is at index 6.
  auto r = DecodeBase32("MZXW6Y!B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "illegal base32 data at input byte 6");
}

TEST(Hex, RfcVectorsInBothCases) {
  for (const Vector& v : kRfcVectors) {
    std::string lower(v.base16);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(EncodeHexUpper(AsBytes(v.plain)), v.base16);
    EXPECT_EQ(EncodeHex(AsBytes(v.plain)), lower);
    EXPECT_EQ(DecodeHex(v.base16).value(), B(v.plain));
    EXPECT_EQ(DecodeHex(lower).value(), B(v.plain));
  }
}

TEST(Hex, RoundTripsEveryByteValueAndMixedCase) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(DecodeHex(EncodeHex(all)).value(), all);
  EXPECT_EQ(DecodeHex(EncodeHexUpper(all)).value(), all);
  EXPECT_EQ(DecodeHex("DeAdbEeF").value(), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST(Hex, Rejects) {
  struct Case {
    std::string_view text, want;
  };
  // Digits are checked in pairs before the length, so a bad digit wins over an odd length: "12-34"
  // has five characters but reports offset 2. "abc" reports the length, because its only full pair
  // is valid.
  constexpr Case kCases[] = {
      {"abc", "odd length hex string"},
      {"0", "odd length hex string"},
      {"zz", "invalid hex byte at input byte 0"},
      {"0g", "invalid hex byte at input byte 1"},
      {"0x12", "invalid hex byte at input byte 1"},
      {" 12 ", "invalid hex byte at input byte 0"},
      {"12-34", "invalid hex byte at input byte 2"},
  };
  for (const Case& c : kCases) {
    auto r = DecodeHex(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace marlix
