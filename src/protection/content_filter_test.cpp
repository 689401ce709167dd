#include "protection/content_filter.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace marlix::protection
