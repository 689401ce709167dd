// Query hits with their metadata: the payload of a query hit (type 0x81) from any client,
// with result records, trailer, GGEP block and XML block in any of its forms.
#include "base/text.h"
#include "fuzz_support.h"
#include "metadata_check.h"
#include "search/query_hit.h"

using namespace marlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const gnutella::Message m =
      gnutella::MakeMessage({}, gnutella::kTypeQueryHit, 1, 0, Bytes(data, data + size));
  auto hits = search::ParseQueryHit("fuzz", m);
  if (!hits) return 0;
  MARLIX_FUZZ_CHECK(!hits->empty() && hits->size() == data[0]);
  for (const search::ParsedHit& hit : *hits) {
    MARLIX_FUZZ_CHECK(!hit.Name.empty() && IsValidUTF8(hit.Name));
    MARLIX_FUZZ_CHECK(hit.Name.size() <= search::kMaxQueryHitNameBytes * 3);
    MARLIX_FUZZ_CHECK(hit.SHA1.empty() || search::normalizeBase32SHA1(hit.SHA1) == hit.SHA1);
    MARLIX_FUZZ_CHECK(!hit.Endpoint.empty());
    MARLIX_FUZZ_CHECK(hit.Vendor.empty() || hit.Vendor.size() == 4);
    MARLIX_FUZZ_CHECK(hit.Nickname.size() <= search::kMaxNicknameBytes * 3);
    MARLIX_FUZZ_CHECK(IsValidUTF8(hit.Nickname));
    fuzz::CheckMetadataFields(hit.Metadata, search::kMaxMetadataFields);
  }
  return 0;
}
