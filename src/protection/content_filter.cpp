#include "protection/content_filter.h"

#include <fmt/format.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <vector>

namespace marlix::protection {
namespace {

// Literals shorter than this are no use as a filter (most texts hold them).
constexpr int kMinLiteral = 3;
constexpr int kSlotBits = 12;

// The slot of the three bytes at `p`, lower-cased as RE2 lower-cases ASCII for its literals.
std::size_t slotOf(const char* p) {
  auto lower = [](char c) {
    const auto u = static_cast<std::uint32_t>(static_cast<unsigned char>(c));
    return u - 'A' < 26 ? u + ('a' - 'A') : u;
  };
  const std::uint32_t key = lower(p[0]) << 16 | lower(p[1]) << 8 | lower(p[2]);
  return (key * 0x9E3779B1u) >> (32 - kSlotBits);
}

// The literals one of which every match of `pattern` holds, lower case; empty when RE2
// finds no such set (the pattern may then match any text). A match makes RE2's condition on
// the literals true; the condition only ever asks for literals to be present, so when it is
// false with none present, a match needs at least one.
std::vector<std::string> requiredLiterals(const std::string& pattern, const RE2::Options& options) {
  re2::FilteredRE2 filter(kMinLiteral);
  int id = 0;
  if (filter.Add(pattern, options, &id) != RE2::NoError) return {};
  std::vector<std::string> literals;
  filter.Compile(&literals);
  std::vector<int> none, potential;
  filter.AllPotentials(none, &potential);
  if (!potential.empty()) return {};
  for (const std::string& l : literals) {
    if (l.size() < static_cast<std::size_t>(kMinLiteral)) return {};
  }
  return literals;
}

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

// For each slot of three bytes, the patterns with a required literal that starts with bytes
// of that slot; a text whose every three bytes fall in slots without a pattern's bit cannot
// hold any of its literals. Slots are shared by chance, which only runs a pattern needlessly.
struct ContentFilter::literalIndex {
  std::array<std::uint8_t, std::size_t{1} << kSlotBits> starts{};
  unsigned unfiltered = 0;  // patterns without required literals
};

unsigned ContentFilter::candidates(std::string_view text) const {
  constexpr unsigned kAll = 0x3F;
  // RE2 lower-cases other letters by tables of its own; those texts run every pattern.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return kAll;
  }
  unsigned bits = literals_->unfiltered;
  for (std::size_t i = 0; i + kMinLiteral <= text.size() && bits != kAll; ++i) {
    bits |= literals_->starts[slotOf(text.data() + i)];
  }
  return bits;
}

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
  auto literals = std::make_unique<literalIndex>();
  for (const Slot& slot : slots) {
    auto re = compilePattern(++number, slot.pattern);
    if (!re) return Fail(re.error());
    slot.re = std::move(*re);
    if (slot.re == nullptr) continue;
    const unsigned bit = 1u << (number - 1);
    const std::vector<std::string> required = requiredLiterals(slot.pattern, slot.re->options());
    if (required.empty()) literals->unfiltered |= bit;
    for (const std::string& l : required) literals->starts[slotOf(l.data())] |= bit;
  }
  filter->literals_ = std::move(literals);
  return filter;
}

bool ContentFilter::IsAbusive(std::string_view normalized) const {
  if (normalized.empty()) return false;
  const unsigned may = candidates(normalized);
  auto matches = [&](int number, const std::unique_ptr<re2::RE2>& re) {
    return (may >> (number - 1) & 1) != 0 && partial(re, normalized);
  };
  if (matches(1, conclusive_)) return true;
  if (matches(3, whole_query_)) return true;
  // The qualifiers alone are common words; only next to the companion do they tell.
  // The companion goes first: one pattern that rarely matches spares the three qualifiers.
  if (!matches(4, companion_)) return false;
  return matches(2, qualifier_a_) || matches(5, qualifier_b_) || matches(6, qualifier_c_);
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
