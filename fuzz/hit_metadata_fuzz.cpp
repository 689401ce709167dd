// Query-hit metadata on its own, so the fuzzer need not build a whole hit around it: a
// result's extension block, a trailer's XML block (plain, "{deflate}" or "{gzip}") and the
// XML readers behind both. Input: the result count (1 byte), then the bytes.
#include "fuzz_support.h"
#include "metadata_check.h"
#include "search/hit_metadata.h"

using namespace marlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in({data, size});
  const std::size_t count = in.U8();
  const ByteView bytes = in.Rest();

  const auto own = search::extractResultMetadata(bytes);
  fuzz::CheckMetadataFields(own, search::kMaxMetadataFields);

  const auto lists = search::extractQHDMetadata(bytes, count);
  MARLIX_FUZZ_CHECK(lists.size() == count);
  for (const auto& fields : lists) {
    fuzz::CheckMetadataFields(fields, search::kMaxMetadataFields);
    fuzz::CheckMetadataFields(search::mergeMetadataFields(own, fields), search::kMaxMetadataFields);
  }

  // The XML block as a whole trailer would carry it, without the trailer around it.
  if (auto xml = search::decodeLimeXML(bytes)) {
    MARLIX_FUZZ_CHECK(xml->size() <= search::kMaxLimeXMLBytes);
    for (const auto& [index, fields] : search::parseIndexedXMLMetadata(*xml, count)) {
      MARLIX_FUZZ_CHECK(index < count);
      fuzz::CheckMetadataFields(fields, search::kMaxMetadataFields);
    }
    fuzz::CheckMetadataFields(search::parseUnindexedXMLMetadata(*xml), search::kMaxMetadataFields);
  }
  return 0;
}
