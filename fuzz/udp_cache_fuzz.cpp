// UDP host-cache pongs: a datagram read as the answer to our ping. Input: the address
// allowance (1 byte), then the datagram; the ping's ID is taken from the datagram itself,
// so most inputs are read as an answer and not dropped as someone else's.
#include <algorithm>
#include <unordered_set>

#include "fuzz_support.h"
#include "gnutella/message.h"
#include "peers/address.h"
#include "peers/bootstrap_udp.h"

using namespace marlix::peers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marlix::fuzz::Cursor in({data, size});
  const int allowance = in.U8();
  const marlix::ByteView datagram = in.Rest();
  marlix::gnutella::MessageID id{};
  std::copy_n(datagram.begin(), std::min(id.size(), datagram.size()), id.begin());

  auto pong = parseUDPHostCachePong(datagram, allowance, id);
  if (!pong) return 0;
  MARLIX_FUZZ_CHECK(std::ssize(pong->addresses) <= allowance);
  MARLIX_FUZZ_CHECK(pong->matched || pong->addresses.empty());
  std::unordered_set<std::string> seen;
  for (const std::string& address : pong->addresses) {
    MARLIX_FUZZ_CHECK(seen.insert(address).second);
    auto again = normalizeAddress(address, /*learned=*/true);
    MARLIX_FUZZ_CHECK(again.has_value() && *again == address);
  }
  return 0;
}
