// X-Available-Ranges of a partial source: the byte ranges it can serve.
#include "downloads/detail/transfer_headers.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::downloads::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in({data, size});
  // The file size: small ones reach the clipping, large ones the 64-bit edges.
  std::int64_t file_size = in.U16();
  if (in.U8() & 1) file_size = file_size * 1'000'000'007LL;
  const std::vector<std::string> values = in.RestLines();
  const auto ranges = parseAvailableRanges(values, file_size);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    MARLIX_FUZZ_CHECK(ranges[i].Start >= 0 && ranges[i].Start <= ranges[i].End);
    MARLIX_FUZZ_CHECK(ranges[i].End < file_size);
    // Sorted, and neither overlapping nor touching the previous range.
    if (i > 0) MARLIX_FUZZ_CHECK(ranges[i].Start > ranges[i - 1].End + 1);
  }
  return 0;
}
