// Query payloads and their routing keys, as an ultrapeer reads every query it routes. The
// routing keys must agree with the plain payload reader, and the two word splitters must
// agree wherever the fast one accepts the text.
#include <unordered_set>

#include "fuzz_support.h"
#include "gnutella/query.h"
#include "gnutella/query_routing.h"

using namespace marlix::gnutella;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const marlix::ByteView payload(data, size);
  auto plain = ParseQueryPayload(payload);
  auto keys = ParseQueryRouting(payload);
  MARLIX_FUZZ_CHECK(plain.has_value() == keys.has_value());
  if (!keys) {
    MARLIX_FUZZ_CHECK(keys.error().message() == plain.error().message());
    return 0;
  }
  MARLIX_FUZZ_CHECK(!plain->Criteria.empty());
  MARLIX_FUZZ_CHECK(keys->Criteria == plain->Criteria);
  for (const std::string& w : keys->Words) MARLIX_FUZZ_CHECK(w.size() >= kMinQRPWordBytes);
  std::unordered_set<std::string> urns;
  for (const std::string& urn : keys->URNs) {
    MARLIX_FUZZ_CHECK(validRoutingURN(urn));
    MARLIX_FUZZ_CHECK(urn.size() <= kMaxQueryURNBytes);
    MARLIX_FUZZ_CHECK(urns.insert(urn).second);
  }

  // The node's own query builder and this reader agree: a text query built from these
  // criteria reads back as the same criteria.
  if (auto built = NewQueryMessage(keys->Criteria, 1)) {
    auto back = ParseQueryPayload(built->Payload);
    MARLIX_FUZZ_CHECK(back.has_value());
    auto hash = exactSHA1URN(keys->Criteria);
    MARLIX_FUZZ_CHECK(hash.has_value());
    if (!hash->IsHashQuery) MARLIX_FUZZ_CHECK(back->Criteria == keys->Criteria);
  }

  // The fast path may only ever answer what the general splitter answers.
  if (auto fast = qrpWordsCanonicalASCIIFast(keys->Criteria)) {
    MARLIX_FUZZ_CHECK(*fast == qrpWordsCanonicalLegacy(keys->Criteria).words);
  }
  return 0;
}
