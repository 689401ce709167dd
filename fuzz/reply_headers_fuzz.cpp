// The reply headers of a source that the range client reads one value at a time:
// Content-Range, X-Gnutella-Content-URN, X-Queued and Retry-After.
#include <chrono>

#include "downloads/detail/transfer_headers.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::downloads::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in({data, size});
  // Offsets built by adding unsigned 16-bit steps always give 0 <= start <= end < file_size, so
  // only the header can be malformed: steps 10, 5 and 0 ask for bytes 10 to 15 of a 16-byte file.
  const std::int64_t start = in.U16();
  const std::int64_t end = start + in.U16();
  const std::int64_t file_size = end + 1 + in.U16();
  const std::string_view queued = AsText(in.Record());
  const std::string_view retry = AsText(in.Record());
  const std::string_view header = AsText(in.Rest());

  if (auto range = parseContentRange(header)) {
    // The accepted last byte may fall short of end, but never outside the requested range.
    if (auto last = validateContentRangeSubset(header, start, end, file_size)) {
      MARLIX_FUZZ_CHECK(*last >= start && *last <= end);
    }
  }
  (void)headerContainsSHA1(header, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  const QueueHint hint = remoteQueueDelay(queued, retry);
  // The bounds must hold for any text in either header, empty included.
  MARLIX_FUZZ_CHECK(hint.delay >= std::chrono::seconds(1) &&
                    hint.delay <= std::chrono::seconds(30));
  MARLIX_FUZZ_CHECK(hint.position.size() <= queued.size());
  return 0;
}
