// Download input as a user pastes it (magnet links and SHA-1 texts) and content identity
// texts as state files and page calls carry them.
#include "downloads/content_id.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::downloads;

namespace {

bool isNormalSHA1(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto input = ParseDownloadInput(text)) {
    MARLIX_FUZZ_CHECK(isNormalSHA1(input->SHA1));
    MARLIX_FUZZ_CHECK(input->Size >= 0);
  }
  if (auto magnet = ParseMagnet(text)) {
    MARLIX_FUZZ_CHECK(isNormalSHA1(magnet->SHA1));
    MARLIX_FUZZ_CHECK(magnet->Size >= 0);
    if (magnet->Size > 0) {
      auto id = NewContentID(magnet->SHA1, magnet->Size);
      MARLIX_FUZZ_CHECK(id.has_value());
    }
  }
  if (auto sha1 = NormalizeSHA1(text)) MARLIX_FUZZ_CHECK(isNormalSHA1(*sha1));
  if (auto id = ParseContentID(text)) {
    MARLIX_FUZZ_CHECK(isNormalSHA1(id->SHA1) && id->Size > 0);
    // The text form reads back to the same identity.
    auto again = ParseContentID(id->String());
    MARLIX_FUZZ_CHECK(again && again->SHA1 == id->SHA1 && again->Size == id->Size);
  }
  return 0;
}
