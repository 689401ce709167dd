/*
 * Pins down how the JSON field readers and WithoutJsonTag behave at their edges. Each reader takes
 * a parsed document, a key and a variable: a missing key or a null succeeds and leaves the
 * variable alone, a good value replaces it, and a bad one gives an error whose text starts with
 * the key. The tests therefore start from a recognisable old value and look at both the message
 * and what the variable holds afterwards.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace marlix {
namespace {

using nlohmann::json;

// Reads `key` of `text` into an Int that starts at 7; returns the value or the error text.
template <class Int>
std::string ReadInt(const char* text) {
  // None of the documents passed in holds a 7, so a result of "7" shows that the field was left
  // untouched.
  Int v = 7;
  auto r = ReadJsonInt(json::parse(text), "n", v);
  return r ? std::to_string(v) : r.error().message();
}

TEST(JsonFields, IntegersFitTheFieldOrFailNamingTheKey) {
  EXPECT_EQ(ReadInt<int>(R"({})"), "7");
  EXPECT_EQ(ReadInt<int>(R"({"n": null})"), "7");
  EXPECT_EQ(ReadInt<int>(R"({"n": -2147483648})"), "-2147483648");
  // One above the int maximum, 2^31 - 1. The text is still a valid JSON integer, so the refusal
  // has to come from the check against the type of the field.
  EXPECT_EQ(ReadInt<int>(R"({"n": 2147483648})"), "n: number out of range");
  EXPECT_EQ(ReadInt<int>(R"({"n": -2147483649})"), "n: number out of range");
  EXPECT_EQ(ReadInt<std::uint32_t>(R"({"n": 4294967295})"), "4294967295");
  EXPECT_EQ(ReadInt<std::uint32_t>(R"({"n": -1})"), "n: number out of range");
  EXPECT_EQ(ReadInt<std::int64_t>(R"({"n": -9223372036854775808})"), "-9223372036854775808");
  // This is 2^63, which fits the unsigned 64-bit form of a JSON number but not std::int64_t; a
  // plain conversion would turn it negative instead of failing.
  EXPECT_EQ(ReadInt<std::int64_t>(R"({"n": 9223372036854775808})"), "n: number out of range");
  EXPECT_EQ(ReadInt<std::uint64_t>(R"({"n": 18446744073709551615})"), "18446744073709551615");
  EXPECT_EQ(ReadInt<std::uint64_t>(R"({"n": 0})"), "0");
  EXPECT_EQ(ReadInt<std::uint64_t>(R"({"n": -1})"), "n: number out of range");
  // Fractions are refused rather than rounded, and neither a numeric string nor a boolean is
  // converted.
  EXPECT_EQ(ReadInt<int>(R"({"n": 1.5})"), "n: want an integer");
  EXPECT_EQ(ReadInt<int>(R"({"n": "1"})"), "n: want an integer");
  EXPECT_EQ(ReadInt<int>(R"({"n": true})"), "n: want an integer");
}

TEST(JsonFields, TextAndBooleansKeepTheFieldWhenAbsent) {
  const json doc = json::parse(R"({"s": "x", "b": true, "nul": null, "num": 1})");
  std::string s = "old";
  bool b = false;
  ASSERT_TRUE(ReadJsonText(doc, "missing", s));
  ASSERT_TRUE(ReadJsonText(doc, "nul", s));
  EXPECT_EQ(s, "old");
  ASSERT_TRUE(ReadJsonText(doc, "s", s));
  EXPECT_EQ(s, "x");
  ASSERT_TRUE(ReadJsonBool(doc, "nul", b));
  EXPECT_FALSE(b);
  ASSERT_TRUE(ReadJsonBool(doc, "b", b));
  EXPECT_TRUE(b);
  EXPECT_EQ(ReadJsonText(doc, "num", s).error().message(), "num: want a string");
  EXPECT_EQ(ReadJsonBool(doc, "s", b).error().message(), "s: want a boolean");
  // The failed read of "num" above was given s as its target, and s still holds its earlier text.
  EXPECT_EQ(s, "x");
}

TEST(JsonFields, TextListsReadNullElementsAsEmpty) {
  const json doc =
      json::parse(R"({"l": ["a", null, ""], "nul": null, "mixed": ["a", 1], "s": "a"})");
  std::vector<std::string> list = {"old"};
  ASSERT_TRUE(ReadJsonTextList(doc, "missing", list));
  ASSERT_TRUE(ReadJsonTextList(doc, "nul", list));
  EXPECT_EQ(list, std::vector<std::string>{"old"});
  ASSERT_TRUE(ReadJsonTextList(doc, "l", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(ReadJsonTextList(doc, "mixed", list).error().message(), "mixed: want strings");
  EXPECT_EQ(ReadJsonTextList(doc, "s", list).error().message(), "s: want an array");
  // "mixed" fails at its second element, after a good "a"; the list still has its three old
  // elements, so a half-read list never shows.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", ""}));
}

TEST(JsonFields, TimesAreRFC3339Texts) {
  const json doc = json::parse(R"({"t": "2026-01-05T09:30:12.5Z", "n": 5, "bad": "noon"})");
  Time t = kZeroTime;
  ASSERT_TRUE(ReadJsonTime(doc, "missing", t));
  EXPECT_EQ(t, kZeroTime);
  ASSERT_TRUE(ReadJsonTime(doc, "t", t));
  EXPECT_EQ(FormatRFC3339(t), "2026-01-05T09:30:12.5Z");
  EXPECT_EQ(ReadJsonTime(doc, "n", t).error().message(), "n: want a time string");
  auto bad = ReadJsonTime(doc, "bad", t);
  ASSERT_FALSE(bad);
  // Only the start of the message is fixed here; the full text is printed if the check fails.
  EXPECT_TRUE(bad.error().message().starts_with("bad: parsing time")) << bad.error().message();
}

TEST(JsonFields, MessagesLoseOnlyTheLibrarysTag) {
  struct Case {
    std::string_view in, want;
  };
  // The tag goes only when it is a json.exception one with text after it; a tag alone or some
  // other bracketed word stays as it is.
  const Case kCases[] = {
      {"[json.exception.parse_error.101] parse error at line 1, column 2: x",
       "parse error at line 1, column 2: x"},
      {"[json.exception.out_of_range.406] number overflow parsing '1e400'",
       "number overflow parsing '1e400'"},
      {"[json.exception.type_error.302]", "[json.exception.type_error.302]"},
      {"[other] text", "[other] text"},
      {"plain", "plain"},
  };
  for (const Case& c : kCases) EXPECT_EQ(WithoutJsonTag(c.in), c.want) << c.in;
  // What the library throws reads so.
  try {
    // 1e400 is beyond the largest double, about 1.8e308, so parsing throws and the next line is
    // reached only if it did not.
    const nlohmann::json doc = nlohmann::json::parse("1e400");
    ADD_FAILURE() << "no exception: " << doc.dump();
  } catch (const nlohmann::json::exception& e) {
    EXPECT_EQ(WithoutJsonTag(e.what()), "number overflow parsing '1e400'");
  }
}

}  // namespace
}  // namespace marlix
