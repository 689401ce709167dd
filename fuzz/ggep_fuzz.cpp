// GGEP blocks: parse, then re-encode what parsed. What the writer accepts must read back as
// the same extensions, and no block may expand past the inflation limit.
#include <algorithm>

#include "fuzz_support.h"
#include "gnutella/ggep.h"

using namespace marlix::gnutella;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = ParseGGEP({data, size});
  if (!parsed) return 0;
  std::size_t total = 0;
  for (const GGEPExtension& ext : *parsed) {
    MARLIX_FUZZ_CHECK(!ext.ID.empty() && ext.ID.size() <= kGGEPMaxIDLength);
    total += ext.Data.size();
  }
  // Raw data can only be as large as the input; inflated data shares one budget.
  MARLIX_FUZZ_CHECK(total <= size + kGGEPInflateLimit);

  auto encoded = EncodeGGEP(*parsed);
  if (!encoded) return 0;  // IDs the reader tolerates but the writer refuses to send
  MARLIX_FUZZ_CHECK(encoded->empty() == parsed->empty());
  auto again = ParseGGEP(*encoded);
  MARLIX_FUZZ_CHECK(again.has_value());
  MARLIX_FUZZ_CHECK(*again == *parsed);
  // The writer is canonical: encoding what it wrote gives the same bytes.
  auto twice = EncodeGGEP(*again);
  MARLIX_FUZZ_CHECK(twice.has_value() && *twice == *encoded);
  return 0;
}
