// Web host-cache answers: the body of a host cache's reply, read line by line into learned
// endpoints. Input: the host limit (1 byte), then the body.
#include <unordered_set>

#include "fuzz_support.h"
#include "peers/address.h"
#include "peers/bootstrap_http.h"

using namespace marlix::peers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marlix::fuzz::Cursor in({data, size});
  const int max_hosts = in.U8();
  auto payload = parseBootstrapPayload(in.Rest(), max_hosts);
  if (!payload) return 0;
  MARLIX_FUZZ_CHECK(std::ssize(payload->addresses) <= max_hosts);
  MARLIX_FUZZ_CHECK(payload->lines >= std::ssize(payload->addresses));
  std::unordered_set<std::string> seen;
  for (const std::string& address : payload->addresses) {
    MARLIX_FUZZ_CHECK(seen.insert(address).second);
    // Canonical already: the host store keys records by this very text.
    auto again = normalizeAddress(address, /*learned=*/true);
    MARLIX_FUZZ_CHECK(again.has_value() && *again == address);
  }
  return 0;
}
