// An inclusive range of byte positions in a file.
#pragma once

#include <cstdint>

namespace marlix::downloads {

// JSON keys "start" and "end".
struct ByteRange {
  std::int64_t Start = 0;
  std::int64_t End = 0;  // inclusive

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

}  // namespace marlix::downloads
