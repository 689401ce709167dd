/*
 * Turns priorities into names and weights and parses names back, with the default branches
 * absorbing out-of-range values.
 */
#include "bandwidth/priority.h"

#include <fmt/format.h>

#include "base/text.h"

namespace marlix::bandwidth {

std::string_view PriorityString(Priority p) {
  switch (p) {
    case Priority::kLow:
      return "low";
    case Priority::kHigh:
      return "high";
    default:
      return "normal";
  }
}

// With one key of each priority waiting, weights total 7, so seven picks go four to high, two to
// normal, one to low.
int PriorityWeight(Priority p) {
  switch (p) {
    case Priority::kLow:
      return 1;
    case Priority::kHigh:
      return 4;
    default:
      return 2;
  }
}

Result<Priority> ParsePriority(std::string_view text) {
  const std::string name = ToLower(TrimSpace(text));
  if (name.empty() || name == "normal") return Priority::kNormal;
  if (name == "low") return Priority::kLow;
  if (name == "high") return Priority::kHigh;
  // Quotes `text`, not `name`, which has already lost its case and outer spaces.
  return Fail(fmt::format("unknown transfer priority {}", Quote(text)));
}

}  // namespace marlix::bandwidth
