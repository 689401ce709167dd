/*
 * Builds the paths used to ask a source for a file and turns the text of its reply headers into
 * checked values. The list readers skip an item that does not fit and go on with the next, while
 * parseContentRange rejects its header as a whole. validateContentRangeSubset stands on that
 * parser: the parser settles the syntax, the validator compares the numbers with the request. Byte
 * ranges are inclusive at both ends. No state is kept between calls, so they can come in any
 * order.
 */
#include "downloads/detail/transfer_headers.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "downloads/detail/sha1_text.h"
#include "downloads/detail/sources.h"
#include "net/endpoint.h"
#include "net/ip.h"
#include "net/uri.h"

namespace marlix::downloads::detail {
namespace {

// Zero, negative and unreadable text all give nothing, so remoteQueueDelay falls through to its
// next choice.
std::optional<std::int64_t> positiveSeconds(std::string_view text) {
  auto v = ParseInt64(TrimSpace(text));
  if (!v || *v <= 0) return std::nullopt;
  return *v;
}

Duration clampSeconds(std::int64_t s) {
  return std::chrono::seconds(std::clamp<std::int64_t>(s, 1, 30));
}

}  // namespace

std::string urnPath(std::string_view sha1) { return "/uri-res/N2R?urn:sha1:" + upperSHA1(sha1); }

std::string legacyPath(std::uint32_t index, std::string_view name) {
  return fmt::format("/get/{}/{}/", index, net::EscapePathSegment(name));
}

// The first spelling met is the one kept. With limit 2, {"A:1"} and {"a:1", "b:2", "c:3"} give
// "A:1", "b:2".
std::vector<std::string> mergeEndpointStrings(const std::vector<std::string>& first,
                                              const std::vector<std::string>& second, int limit) {
  std::vector<std::string> out;
  // The loop tests the limit only after adding an entry, so a limit of zero has to leave here.
  if (limit < 1) return out;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&first, &second}) {
    for (const std::string& text : *list) {
      std::string_view t = TrimSpace(text);
      if (t.empty() || !seen.insert(AsciiToLower(t)).second) continue;
      out.emplace_back(t);
      if (std::ssize(out) >= limit) return out;
    }
  }
  return out;
}

std::vector<ByteRange> parseAvailableRanges(const std::vector<std::string>& values,
                                            std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (size <= 0) return ranges;
  // Counts across all values, so splitting a long list over several headers does not raise the
  // cap.
  std::size_t items = 0;
  for (const std::string& value : values) {
    std::string_view v = TrimSpace(value);
    if (!AsciiHasPrefixFold(v, "bytes")) continue;
    for (std::string_view item : Split(TrimSpace(v.substr(5)), ',')) {
      if (items++ >= kMaxAvailableRangeItems) break;
      item = TrimSpace(item);
      if (item.empty()) continue;
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) continue;
      auto start = ParseInt64(TrimSpace(item.substr(0, dash)));
      auto end = ParseInt64(TrimSpace(item.substr(dash + 1)));
      // A start past the file drops the range, but an end past it is only trimmed: for size 1000,
      // 900-2000 becomes 900-999 and 1000-1200 is dropped.
      if (!start || !end || *start < 0 || *end < *start || *start >= size) continue;
      ranges.push_back({*start, std::min(*end, size - 1)});
    }
  }
  // The merge below looks only at the last range it kept, so it depends on ascending starts.
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) {
    return a.Start != b.Start ? a.Start < b.Start : a.End < b.End;
  });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : ranges) {
    // A range that starts at most one byte after the previous end joins it; the end is at
    // most size - 1, so End + 1 cannot overflow.
    if (!merged.empty() && r.Start <= merged.back().End + 1) {
      // The larger end wins because a range can lie inside the one before: 0-99 followed by 10-20
      // stays 0-99.
      merged.back().End = std::max(merged.back().End, r.End);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

Result<ContentRange> parseContentRange(std::string_view header) {
  header = TrimSpace(header);
  if (header.empty()) return Fail("missing Content-Range header");
  auto invalid = [&] { return Fail(fmt::format("invalid Content-Range {}", Quote(header))); };
  if (!AsciiHasPrefixFold(header, "bytes ") && !AsciiHasPrefixFold(header, "bytes="))
    return invalid();
  // Both accepted prefixes are six characters long, so one offset serves either form.
  const auto halves = Split(TrimSpace(header.substr(6)), '/');
  if (halves.size() != 2) return invalid();
  const auto ends = Split(halves[0], '-');
  if (ends.size() != 2) return invalid();
  auto first = ParseInt64(TrimSpace(ends[0]));
  auto last = ParseInt64(TrimSpace(ends[1]));
  auto total = ParseInt64(TrimSpace(halves[1]));
  if (!first || !last || !total) return invalid();
  return ContentRange{*first, *last, *total};
}

// A reply may be shorter than asked but may not start elsewhere. For 1000-1999 of 5000, "bytes
// 1000-1499/5000" returns 1499, while an end of 2999 or another total fails.
Result<std::int64_t> validateContentRangeSubset(std::string_view header, std::int64_t start,
                                                std::int64_t end, std::int64_t size) {
  auto range = parseContentRange(header);
  if (!range) return Fail(range.error());
  if (range->first == start && range->last >= range->first && range->last <= end &&
      range->total == size)
    return range->last;
  return Fail(fmt::format("Content-Range {} is not a valid subset of requested {}-{}/{}",
                          Quote(TrimSpace(header)), start, end, size));
}

bool headerContainsSHA1(std::string_view value, std::string_view sha1) {
  const std::string want = upperSHA1(sha1);
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t next = value.find_first_of(" \t,;", i);
    std::string_view field = value.substr(i, next == std::string_view::npos ? next : next - i);
    // Without the npos case, next + 1 would wrap to 0 and the scan would start over forever.
    i = next == std::string_view::npos ? value.size() : next + 1;
    field = TrimSpace(field);
    if (field.empty()) continue;
    if (AsciiHasPrefixFold(field, "urn:sha1:")) {
      if (upperSHA1(field.substr(9)) == want) return true;
    } else if (AsciiHasPrefixFold(field, "urn:bitprint:")) {
      std::string_view rest = field.substr(13);
      // The SHA-1 is the part before the first dot; with no dot, find gives npos and the whole
      // rest is compared.
      if (upperSHA1(rest.substr(0, rest.find('.'))) == want) return true;
    }
  }
  return false;
}

// An unusable pollMin keeps any position already read and leaves the delay to Retry-After.
// "position=2; pollMin=45" gives position "2" and 30 s, whatever Retry-After says.
QueueHint remoteQueueDelay(std::string_view x_queued, std::string_view retry_after) {
  QueueHint hint;
  x_queued = TrimSpace(x_queued);
  if (!x_queued.empty()) {
    for (std::string_view part : Split(x_queued, ';')) {
      part = TrimSpace(part);
      if (AsciiHasPrefixFold(part, "position=")) {
        hint.position = std::string(TrimSpace(part.substr(9)));
      } else if (AsciiHasPrefixFold(part, "pollmin=")) {
        if (auto s = positiveSeconds(part.substr(8))) {
          hint.delay = clampSeconds(*s);
          return hint;
        }
      }
    }
  }
  if (auto s = positiveSeconds(retry_after)) {
    hint.delay = clampSeconds(*s);
    return hint;
  }
  hint.delay = std::chrono::seconds(5);
  return hint;
}

}  // namespace marlix::downloads::detail
