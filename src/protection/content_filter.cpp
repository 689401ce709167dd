#include "protection/content_filter.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace marlix::protection {
namespace {

Result<std::unique_ptr<re2::RE2>> compilePattern(int number, const std::string& pattern) {
  if (pattern.empty()) return std::unique_ptr<re2::RE2>();
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) return Fail(fmt::format("compile content pattern {}: {}", number, re->error()));
  return re;
}

bool partial(const std::unique_ptr<re2::RE2>& re, std::string_view text) {
  return re != nullptr && RE2::PartialMatch(text, *re);
}

}  // namespace

ContentFilter::ContentFilter() = default;
ContentFilter::~ContentFilter() = default;

Result<std::shared_ptr<const ContentFilter>> ContentFilter::Compile(const ContentPolicy& policy) {
  std::shared_ptr<ContentFilter> filter(new ContentFilter());
  struct Slot {
    const std::string& pattern;
    std::unique_ptr<re2::RE2>& re;
  };
  // The whole-query role is anchored here, so a policy cannot weaken it by leaving the
  // anchors out of its text.
  const std::string whole =
      policy.whole_query.empty() ? "" : "^\\s*(?:" + policy.whole_query + ")\\s*$";
  const Slot slots[] = {{policy.conclusive, filter->conclusive_},
                        {policy.qualifier_a, filter->qualifier_a_},
                        {whole, filter->whole_query_},
                        {policy.companion, filter->companion_},
                        {policy.qualifier_b, filter->qualifier_b_},
                        {policy.qualifier_c, filter->qualifier_c_}};
  int number = 0;
  for (const Slot& slot : slots) {
    auto re = compilePattern(++number, slot.pattern);
    if (!re) return Fail(re.error());
    slot.re = std::move(*re);
  }
  return filter;
}

bool ContentFilter::IsAbusive(std::string_view normalized) const {
  if (normalized.empty()) return false;
  if (partial(conclusive_, normalized)) return true;
  if (partial(whole_query_, normalized)) return true;
  // The qualifiers alone are common words; only next to the companion do they tell.
  // The companion goes first: one pattern that rarely matches spares the three qualifiers.
  if (!partial(companion_, normalized)) return false;
  return partial(qualifier_a_, normalized) || partial(qualifier_b_, normalized) ||
         partial(qualifier_c_, normalized);
}

bool isAbusiveQuery(const ContentFilter& filter, std::string_view normalized) {
  return filter.IsAbusive(normalized);
}

std::shared_ptr<const ContentFilter> DefaultContentFilter() {
  static const std::shared_ptr<const ContentFilter> filter = [] {
    auto compiled = ContentFilter::Compile(DefaultContentPolicy());
    // The defaults are tested to compile; should they ever not, filter nothing rather
    // than ban on a broken rule.
    return compiled ? *compiled : ContentFilter::Compile(ContentPolicy{}).value();
  }();
  return filter;
}

}  // namespace marlix::protection
