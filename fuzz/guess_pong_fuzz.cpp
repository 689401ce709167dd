// GUESS pongs and query-key answers: a datagram read as the GUESS client reads one (a
// message, then a pong's key and endpoints).
#include <algorithm>

#include "fuzz_support.h"
#include "gnutella/message.h"
#include "guess/wire.h"

using namespace marlix;

namespace {

// The largest UDP payload: what the client's receive buffer holds.
constexpr std::uint32_t kDatagramLimit = 65535;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryReader reader(ByteView(data, size));
  auto m = gnutella::ReadMessage(reader, kDatagramLimit);
  if (!m || m->Header.Type != gnutella::kTypePong) return 0;
  auto pong = guess::parsePong(m->Payload);
  if (!pong) return 0;
  const auto& endpoints = pong->endpoints;
  MARLIX_FUZZ_CHECK(std::adjacent_find(endpoints.begin(), endpoints.end()) == endpoints.end());
  // Hosts are keyed by this text: it must already be canonical.
  for (const std::string& e : endpoints) MARLIX_FUZZ_CHECK(guess::canonicalAddress(e) == e);
  return 0;
}
