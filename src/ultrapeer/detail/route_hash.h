// The route table's hash of a message ID.
#pragma once

#include <cstdint>
#include <cstring>

#include "gnutella/message.h"

namespace marlix::ultrapeer::detail {

// MurmurHash3's final mix.
inline std::uint64_t mix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

// The ID's hash under the table's secret `seed`. The first half is mixed with the seed
// before the second joins it: a peer that picks IDs can make any fold of the two halves
// equal (the second half chosen, the first solved for), but without the seed it cannot
// tell where two IDs land.
inline std::uint32_t routeHash(const gnutella::MessageID& id, std::uint64_t seed) {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::memcpy(&lo, id.data(), sizeof lo);
  std::memcpy(&hi, id.data() + sizeof lo, sizeof hi);
  return static_cast<std::uint32_t>(mix64(mix64(lo ^ seed) ^ hi));
}

}  // namespace marlix::ultrapeer::detail
