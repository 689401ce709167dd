// The content side of the abuse detector: six regular expressions, each with a role, and
// the one rule that combines them into "this query is abusive".
//
// The expressions are a content policy the operator supplies (ContentPolicy); the
// combination rule is fixed here. They are matched against the normalised query text
// (query_text.h), which is already lower case, so they carry no case-folding flag.
//
// Each pattern runs only on texts that hold one of the literals any match of it needs
// (RE2's own analysis of the pattern); a pattern without such literals runs on every text.
//
// Thread-safety: a compiled ContentFilter is immutable; IsAbusive is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace marlix::protection {

// RE2 syntax. An empty pattern never matches, so a policy may leave a role unused.
struct ContentPolicy {
  std::string conclusive;   // 1: terms that are abusive on their own
  std::string qualifier_a;  // 2: counts only together with `companion`
  std::string whole_query;  // 3: abusive on its own, but must cover the whole query
  std::string companion;    // 4: the companion of the three qualifiers
  std::string qualifier_b;  // 5: counts only together with `companion`
  std::string qualifier_c;  // 6: counts only together with `companion`
};

class ContentFilter {
 public:
  // Compiles every pattern once. Fails with "compile content pattern <n>: <cause>"
  // (n from 1 to 6 in the order of ContentPolicy).
  static Result<std::shared_ptr<const ContentFilter>> Compile(const ContentPolicy& policy);

  ~ContentFilter();
  ContentFilter(const ContentFilter&) = delete;
  ContentFilter& operator=(const ContentFilter&) = delete;

  // True when, tested in this order: `conclusive` matches anywhere; `whole_query` matches
  // the whole text (white space around it allowed); `qualifier_a`, `qualifier_b` or
  // `qualifier_c` matches together with `companion`. An empty text is never abusive.
  bool IsAbusive(std::string_view normalized) const;

 private:
  struct literalIndex;

  ContentFilter();
  // Which patterns may match `text`: a bit per pattern, in the order of ContentPolicy.
  unsigned candidates(std::string_view text) const;

  std::unique_ptr<const literalIndex> literals_;
  // nullptr for an empty pattern.
  std::unique_ptr<re2::RE2> conclusive_, qualifier_a_, whole_query_, companion_, qualifier_b_,
      qualifier_c_;
};

// The operator's production policy, compiled once on first use; see
// default_content_policy.cpp for the patterns.
const ContentPolicy& DefaultContentPolicy();
std::shared_ptr<const ContentFilter> DefaultContentFilter();

// Exposed for tests and sibling code: the named step of the detector.
bool isAbusiveQuery(const ContentFilter& filter, std::string_view normalized);

}  // namespace marlix::protection
