// Alternate locations a peer announces in X-Alt and X-Gnutella-Alternate-Location, one or
// more header lines of comma-separated items.
#include <unordered_set>

#include "base/text.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/transfer_headers.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::downloads::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in({data, size});
  const int limit = in.U8() % 40;
  const std::vector<std::string> values = in.RestLines();
  for (bool allow_private : {false, true}) {
    const auto got = parseAlternateLocations(values, allow_private, limit);
    MARLIX_FUZZ_CHECK(std::ssize(got) <= limit);
    std::unordered_set<std::string> seen;
    for (const std::string& e : got) {
      MARLIX_FUZZ_CHECK(!e.empty() && seen.insert(AsciiToLower(e)).second);
      // What was kept normalises to itself.
      MARLIX_FUZZ_CHECK(normalizeAlternateEndpoint(e) == e);
      if (!allow_private) MARLIX_FUZZ_CHECK(isPublicEndpoint(e));
    }
  }
  const auto merged = mergeEndpointStrings(values, values, limit);
  MARLIX_FUZZ_CHECK(std::ssize(merged) <= limit);
  return 0;
}
