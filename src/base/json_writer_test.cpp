/*
 * Checks the JSON writer and its string and number functions against exact expected text.
 * WritePeers makes one set of calls for both the compact and the indented layout, so the two
 * results can be compared as parsed documents too. Escapes and floats are run from tables, and
 * most of their results are also read back with nlohmann::json, which shows that the text is valid
 * JSON as well as equal to the expected bytes. The last test drives the writer into each kind of
 * misuse and then reuses it after Take.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// A fixed moment, 2026-01-05 09:30:12 UTC, plus `frac`. With 507123400ns the formatted seconds
// read 12.5071234, without the trailing zeros.
Time atFraction(Duration frac) {
  using std::chrono::sys_days;
  using std::chrono::year;
  return Time{sys_days{year{2026} / 1 / 5} + 9h + 30min + 12s} + frac;
}

// Builds the text a JSON reader should get back: valid characters are copied, and each byte that
// DecodeRune cannot use turns into one replacement character. The pair \xe2\x82 therefore gives
// two of them, not one.
std::string EachBadByteReplaced(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    DecodedRune d = DecodeRune(s, pos);
    AppendRune(out, d.rune);
    pos += d.size;
  }
  return out;
}

// One host-cache style record, the same calls for both layouts.
void WritePeers(JsonWriter& w, bool with_record) {
  // Without a record "peers" is null rather than an empty array, and the early return leaves the
  // document closed.
  w.BeginObject().Key("version").Int(1).Key("peers");
  if (!with_record) {
    w.Null().EndObject();
    return;
  }
  // The record covers each kind of value. The largest std::uint64_t would not fit Int, and the
  // empty array and object must close without a line break even when indented.
  w.BeginArray()
      .BeginObject()
      .Key("address")
      .String("203.0.113.10:6346")
      .Key("last_success")
      .Time(kZeroTime)
      .Key("next_attempt")
      .Time(atFraction(507123400ns))
      .Key("failures")
      .Int(-2)
      .Key("successes")
      .Uint(std::numeric_limits<std::uint64_t>::max())
      .Key("score")
      .Double(12.5)
      .Key("proven")
      .Bool(true)
      .Key("tags")
      .BeginArray()
      .EndArray()
      .Key("extra")
      .BeginObject()
      .EndObject()
      .Key("user_agent")
      .String("<Marlix & co>")
      .EndObject()
      .EndArray()
      .EndObject();
}

TEST(JsonWriter, CompactDocument) {
  JsonWriter w;
  WritePeers(w, true);
  ASSERT_FALSE(w.error());
  // True only since the last EndObject emptied the stack; the values inside do not count as a
  // finished document.
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(
      w.str(),
      R"({"version":1,"peers":[{"address":"203.0.113.10:6346",)"
      R"("last_success":"0001-01-01T00:00:00Z","next_attempt":"2026-01-05T09:30:12.5071234Z",)"
      R"("failures":-2,"successes":18446744073709551615,"score":12.5,"proven":true,)"
      R"("tags":[],"extra":{},"user_agent":"\u003cMarlix \u0026 co\u003e"}]})");

  JsonWriter empty;
  WritePeers(empty, false);
  EXPECT_EQ(empty.Take(), R"({"version":1,"peers":null})");
}

TEST(JsonWriter, IndentedDocument) {
  JsonWriter w({.indent = 2});
  WritePeers(w, true);
  ASSERT_FALSE(w.error());
  // The expected text is a raw literal, so its line breaks and leading spaces are compared as they
  // stand; reindenting it would break the test.
  EXPECT_EQ(w.str(), R"({
  "version": 1,
  "peers": [
    {
      "address": "203.0.113.10:6346",
      "last_success": "0001-01-01T00:00:00Z",
      "next_attempt": "2026-01-05T09:30:12.5071234Z",
      "failures": -2,
      "successes": 18446744073709551615,
      "score": 12.5,
      "proven": true,
      "tags": [],
      "extra": {},
      "user_agent": "\u003cMarlix \u0026 co\u003e"
    }
  ]
})");
  // The reader sees the same document in both layouts.
  JsonWriter compact;
  WritePeers(compact, true);
  // Parsing drops the spaces and line breaks, so this compares the values alone.
  EXPECT_EQ(nlohmann::json::parse(w.str()), nlohmann::json::parse(compact.str()));

  JsonWriter nested({.indent = 2});
  nested.BeginArray().BeginArray().Int(1).Int(2).EndArray().BeginArray().EndArray().EndArray();
  // Elements of the inner array stand at two levels, four spaces, and its closing bracket at one;
  // the empty second array still gets its comma and its own line.
  EXPECT_EQ(nested.str(), "[\n  [\n    1,\n    2\n  ],\n  []\n]");
  JsonWriter top({.indent = 2});
  top.BeginObject().EndObject();
  EXPECT_EQ(top.str(), "{}");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string_view in;
    std::string_view html;     // AppendJsonString(escape_html = true)
    std::string_view no_html;  // AppendJsonString(escape_html = false)
    std::string_view log;      // AppendLogJsonString
  };
  const Case kCases[] = {
      {"plain", R"("plain")", R"("plain")", R"("plain")"},
      {R"(a"b\c/)", R"("a\"b\\c/")", R"("a\"b\\c/")", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\b\f")", R"("\u0008\u000c")"},
      {"\x00\x01\x1f"sv, R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\"", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")", R"("<a&b>")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // each byte
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\"",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\"",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
  };
  for (const Case& c : kCases) {
    std::string html, no_html, log;
    AppendJsonString(html, c.in, true);
    AppendJsonString(no_html, c.in, false);
    AppendLogJsonString(log, c.in);
    // The input goes through Quote in the failure message, since several cases hold control bytes
    // or broken UTF-8.
    EXPECT_EQ(html, c.html) << Quote(c.in);
    EXPECT_EQ(no_html, c.no_html) << Quote(c.in);
    EXPECT_EQ(log, c.log) << Quote(c.in);
    // Every form reads back as the text with each invalid byte replaced.
    for (const std::string& out : {html, no_html, log})
      EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), EachBadByteReplaced(c.in)) << out;
  }
}

TEST(JsonWriter, Floats) {
  struct Case {
    double v;
    std::string_view want;
  };
  // The values crowd around the two limits: 1e-6 and 9.999999999999999e20 are written without an
  // exponent, 9.99e-7 and 1e21 with one. 9007199254740993 is 2^53 + 1, which no double holds, so
  // the literal itself already is ...992. 2^63 needs only 16 digits to read back, and zeros fill
  // the other three places.
  const Case kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {32.0, "32"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1.234e-10, "1.234e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.2345678901234568e21, "1.2345678901234568e+21"},
      {9007199254740993.0, "9007199254740992"},  // large integer: nearest double
      {9223372036854775808.0, "9223372036854776000"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : kCases) {
    std::string out;
    ASSERT_TRUE(AppendJsonFloat(out, c.v)) << c.want;
    EXPECT_EQ(out, c.want);
    // -0.0 == 0.0 holds, so for negative zero only the text comparison above checks the sign.
    EXPECT_EQ(nlohmann::json::parse(out).get<double>(), c.v) << c.want;  // reads back exactly
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendJsonFloat(out, bad));
    EXPECT_EQ(out, "");
  }
}

TEST(JsonWriter, MisuseAndUnsupportedValuesStopTheWriter) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*write)(JsonWriter&);
    std::string_view error;
    std::string_view output;  // what was written before the error
  };
  // Several cases go on calling after the mistake, and their output must not grow. In the NaN case
  // Int(1) and EndArray come too late, so "[" is all there is, without a comma or closing bracket.
  // A dangling key keeps its colon, as Key had written it before the fault was seen.
  const Case kCases[] = {
      {"value without key", [](JsonWriter& w) { w.BeginObject().Int(1).EndObject(); },
       "json writer: value without a key", "{"},
      {"key in array", [](JsonWriter& w) { w.BeginArray().Key("a").Int(1).EndArray(); },
       "json writer: key outside an object or after another key", "["},
      {"key after key", [](JsonWriter& w) { w.BeginObject().Key("a").Key("b"); },
       "json writer: key outside an object or after another key", R"({"a":)"},
      {"dangling key", [](JsonWriter& w) { w.BeginObject().Key("a").EndObject(); },
       "json writer: EndObject does not close an object", R"({"a":)"},
      {"wrong end", [](JsonWriter& w) { w.BeginObject().EndArray(); },
       "json writer: EndArray does not close an array", "{"},
      {"end at top", [](JsonWriter& w) { w.EndObject(); },
       "json writer: EndObject does not close an object", ""},
      {"two documents", [](JsonWriter& w) { w.Int(1).Int(2); },
       "json writer: more than one top-level value", "1"},
      {"NaN", [](JsonWriter& w) { w.BeginArray().Double(std::nan("")).Int(1).EndArray(); },
       "json: unsupported value: NaN", "["},
      {"-Inf",
       [](JsonWriter& w) { w.BeginArray().Double(-std::numeric_limits<double>::infinity()); },
       "json: unsupported value: -Inf", "["},
  };
  for (const Case& c : kCases) {
    JsonWriter w;
    c.write(w);
    ASSERT_TRUE(w.error()) << c.name;
    EXPECT_EQ(w.error()->message(), c.error) << c.name;
    EXPECT_EQ(w.str(), c.output) << c.name;
  }

  // Take hands the text over and starts afresh.
  JsonWriter w;
  // The second Int is refused, so Take returns the "1" of the first one even though an error is
  // set.
  w.Int(1).Int(2);
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.Take(), "1");
  EXPECT_FALSE(w.error());
  // If this flag outlived Take, the String call below would be refused as a second top-level
  // value.
  EXPECT_FALSE(w.complete());
  w.String("again");
  EXPECT_EQ(w.str(), R"("again")");
}

}  // namespace
}  // namespace marlix
