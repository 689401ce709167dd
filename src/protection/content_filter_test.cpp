#include "protection/content_filter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "protection/detector_testing.h"
#include "protection/query_text.h"

namespace marlix::protection {
namespace {

using testutil::NeutralFilter;
using testutil::NeutralPolicy;

TEST(ContentFilter, CombinesTheRolesByTheRule) {
  auto filter = NeutralFilter();
  struct Case {
    std::string_view text;  // already normalised
    bool want;
  };
  const Case kCases[] = {
      // Conclusive terms anywhere, on word boundaries only.
      {"zzspamword", true},
      {"some zzspamword here", true},
      {"zzspamwords", false},
      {"xzzspamword", false},
      // The whole-query pattern only when it is all of the query.
      {"zzwholeonly", true},
      {"zzwholeonly extra", false},
      {"an zzwholeonly", false},
      // Each qualifier counts only next to the companion, and the companion alone is nothing.
      {"zzqualone zzcompanion", true},
      {"zzcompanion and zzqualtwo", true},
      {"zzqualthree x zzcompanion", true},
      {"zzqualone", false},
      {"zzqualtwo zzqualthree", false},
      {"zzcompanion", false},
      {"zzcompanion zzwholeonly", false},
      {"", false},
      {"ordinary song title", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(filter->IsAbusive(c.text), c.want) << c.text;
    EXPECT_EQ(isAbusiveQuery(*filter, c.text), c.want) << c.text;
  }
}

TEST(ContentFilter, MatchesTheNormalisedTextWithoutFoldingCaseItself) {
  auto filter = NeutralFilter();
  EXPECT_FALSE(filter->IsAbusive("ZZSPAMWORD"));
  EXPECT_TRUE(filter->IsAbusive(normalizeQuery("ZZ\uFF33PAMWORD")));  // full-width S
  EXPECT_TRUE(filter->IsAbusive(normalizeQuery("zzqualone_zzcompanion")));
}

TEST(ContentFilter, EmptyPatternsLeaveTheirRoleUnused) {
  ContentPolicy policy = NeutralPolicy();
  policy.companion.clear();
  auto filter = ContentFilter::Compile(policy);
  ASSERT_TRUE(filter);
  EXPECT_FALSE((*filter)->IsAbusive("zzqualone zzcompanion"));
  EXPECT_TRUE((*filter)->IsAbusive("zzspamword"));

  auto none = ContentFilter::Compile(ContentPolicy{});
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->IsAbusive("anything at all"));
}

TEST(ContentFilter, WholeQueryRoleIsAnchoredEvenWhenThePolicyIsNot) {
  ContentPolicy policy;
  policy.whole_query = "a|b";
  auto filter = ContentFilter::Compile(policy);
  ASSERT_TRUE(filter);
  EXPECT_TRUE((*filter)->IsAbusive("a"));
  EXPECT_TRUE((*filter)->IsAbusive("b"));
  EXPECT_FALSE((*filter)->IsAbusive("a b"));
  EXPECT_FALSE((*filter)->IsAbusive("cab"));
}

TEST(ContentFilter, CompileErrorNamesThePattern) {
  struct Case {
    std::string ContentPolicy::*field;
    std::string_view prefix;
  };
  const Case kCases[] = {{&ContentPolicy::conclusive, "compile content pattern 1: "},
                         {&ContentPolicy::whole_query, "compile content pattern 3: "},
                         {&ContentPolicy::qualifier_c, "compile content pattern 6: "}};
  for (const Case& c : kCases) {
    ContentPolicy policy = NeutralPolicy();
    policy.*c.field = "(unclosed";
    auto filter = ContentFilter::Compile(policy);
    ASSERT_FALSE(filter) << c.prefix;
    EXPECT_TRUE(filter.error().message().starts_with(c.prefix)) << filter.error().message();
  }
}

TEST(DefaultContentPolicy, CompilesAndLeavesOrdinaryQueriesAlone) {
  ASSERT_TRUE(ContentFilter::Compile(DefaultContentPolicy()));
  auto filter = DefaultContentFilter();
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter, DefaultContentFilter());  // compiled once
  const std::string_view kOrdinary[] = {"free music",  "linux iso",        "ubuntu 24 04 desktop",
                                        "credit card", "panel discussion", "source code"};
  for (std::string_view q : kOrdinary) EXPECT_FALSE(filter->IsAbusive(q)) << q;
  // One text per role, so a broken default is caught here rather than in the field.
  const std::string_view kCaught[] = {"cvv dumps", "fullz", "ransomware builder", "fud keylogger",
                                      "infostealer leaked source"};
  for (std::string_view q : kCaught) EXPECT_TRUE(filter->IsAbusive(q)) << q;
}

// Each pattern alone in the conclusive role (abusive exactly when it matches anywhere) and
// in the whole-query role (when it matches all of the text), against RE2 run on every text.
// The patterns have required literals or none (too short, classes, repetitions, empty
// matches), fold case or not, anchor or not, alternate; the texts hold the literals, miss
// them narrowly, hold them in other cases or runes that fold to them, or are too short.
TEST(ContentFilter, SkippingPatternsWithoutTheirLiteralsChangesNoVerdict) {
  const std::string kPatterns[] = {
      R"(\b(?:credit card dumps?|cvv dumps?|carding tutorials?)\b)",
      R"(\b(?:leaked|cracked) (?:source|src)\b)",
      R"((?:fullz|cc dumps?))",
      "abc",
      "ab",
      "a",
      R"(\d+)",
      ".*",
      "x*",
      "^abc",
      "xyz$",
      "^$",
      "abc|de",
      "abc|defg",
      "[xy]zz",
      "[a-z]{3}q",
      "ab{2,}c",
      "ab?cde",
      "x.*yzw",
      "(?i)kelvin",
      "(?i)KELVIN",
      "(?i)k",
      "(?i)stark",
      "(?i)ſtar",
      "(?i)ǆungla",
      "ABC",
      "Abc",
      "ñandú",
      "(?s)ab.cd",
      R"(\bthe\b)",
      R"(\Bhe\B)",
      "(?:abc)?def",
      "(?:abc)*",
      "abc|x*",
      R"(abc|\d)",
      "(?:abc|d)efg",
      "abcd(?:e|)",
  };
  const std::string kTexts[] = {
      "",
      "a",
      "ab",
      "abc",
      "abcd",
      "xabc",
      "ab c",
      "abbc",
      "abbbc",
      "abcde",
      "acde",
      "de",
      "defg",
      "xyz",
      "xyz ",
      "abc xyz",
      "xzz",
      "yzz",
      "zzz",
      "abcq",
      "xyyzw",
      "xyzw",
      "x yzw",
      "kelvin",
      "KELVIN",
      "Kelvin",
      "\u212Aelvin",  // Kelvin sign
      "star",
      "STAR",
      "\u017Ftar",  // long s
      "stark",
      "\u017Ftar\u212A",
      "\u01C6ungla",
      "\u01C5ungla",
      "\u01C4UNGLA",
      "ABC",
      "Abc",
      "aBC",
      "ñandú",
      "ÑANDÚ",
      "nandu",
      "ab\ncd",
      "abxcd",
      "the",
      "other",
      "the other",
      "def",
      "abcdef",
      "abcefg",
      "abcdefg",
      "credit card dump",
      "credit card dumps",
      "cheap credit card dumpster",
      "cvv dump",
      "carding tutorials",
      "carding tutorial x",
      "leaked source",
      "cracked src",
      "leaked sources",
      "leakedsource",
      "fullz",
      " fullz ",
      "fullz cc",
      "cc dumps",
      "cc dump ",
      "harbour moon lantern tide",
      "12",
      "a1",
  };
  RE2::Options options;
  options.set_log_errors(false);
  for (const std::string& pattern : kPatterns) {
    const RE2 anywhere(pattern, options);
    const RE2 whole("^\\s*(?:" + pattern + ")\\s*$", options);
    ASSERT_TRUE(anywhere.ok()) << pattern;
    auto conclusive = ContentFilter::Compile({.conclusive = pattern});
    auto whole_query = ContentFilter::Compile({.whole_query = pattern});
    ASSERT_TRUE(conclusive && whole_query) << pattern;
    for (const std::string& text : kTexts) {
      if (text.empty()) continue;  // never abusive, whatever matches
      EXPECT_EQ((*conclusive)->IsAbusive(text), RE2::PartialMatch(text, anywhere))
          << pattern << " on \"" << text << "\"";
      EXPECT_EQ((*whole_query)->IsAbusive(text), RE2::PartialMatch(text, whole))
          << pattern << " (whole) on \"" << text << "\"";
    }
  }
}

// Random texts over letters of the default policy's literals, in both cases and with runes
// that fold to them, against the six patterns run by the plain rule.
TEST(ContentFilter, DefaultPolicyVerdictsMatchEveryPatternRunOnRandomTexts) {
  const ContentPolicy& policy = DefaultContentPolicy();
  RE2::Options options;
  options.set_log_errors(false);
  auto make = [&](const std::string& p) {
    return p.empty() ? nullptr : std::make_unique<RE2>(p, options);
  };
  const auto conclusive = make(policy.conclusive), qualifier_a = make(policy.qualifier_a),
             whole = make("^\\s*(?:" + policy.whole_query + ")\\s*$"),
             companion = make(policy.companion), qualifier_b = make(policy.qualifier_b),
             qualifier_c = make(policy.qualifier_c);
  auto partial = [](const std::unique_ptr<RE2>& re, const std::string& t) {
    return re != nullptr && RE2::PartialMatch(t, *re);
  };
  auto plain = [&](const std::string& t) {
    if (t.empty()) return false;
    if (partial(conclusive, t) || partial(whole, t)) return true;
    return partial(companion, t) &&
           (partial(qualifier_a, t) || partial(qualifier_b, t) || partial(qualifier_c, t));
  };
  const std::string_view kPieces[] = {
      "cvv ",    "dump",    "dumps",         "credit ", "card ", "carding ",   "tutorial",  "fullz",
      "cc ",     "leaked ", "cracked ",      "source",  "src",   "ransomware", "keylogger", "panel",
      "builder", "fud",     "undetectable",  " ",       "s",     "\u017F",     "CVV ",      "Dump",
      "FULLZ",   "x",       "\u212Aeylogger"};
  const auto filter = DefaultContentFilter();
  std::mt19937 rng(53);
  int abusive = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int pieces = static_cast<int>(rng() % 6);
    for (int p = 0; p < pieces; ++p) text += kPieces[rng() % std::size(kPieces)];
    const bool want = plain(text);
    abusive += want;
    ASSERT_EQ(filter->IsAbusive(text), want) << "\"" << text << "\"";
  }
  EXPECT_GT(abusive, 100);  // the stream reaches the verdicts it compares
}

}  // namespace
}  // namespace marlix::protection
