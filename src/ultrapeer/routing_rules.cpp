/*
 * Stateless steps of query routing: a message copy with new hop fields, a repeatable score from 0
 * to 99 for a query and leaf address, and a query count per window whose state the caller keeps.
 */
#include "ultrapeer/routing.h"

namespace marlix::ultrapeer {

namespace {

// The published 32-bit FNV-1a parameters.
constexpr std::uint32_t kFNVOffsetBasis = 0x811C9DC5u;
constexpr std::uint32_t kFNVPrime = 0x01000193u;
constexpr std::uint32_t kDenseScoreModulus = 100;

}  // namespace

gnutella::Message RoutedCopy(const gnutella::Message& m, std::uint8_t ttl, std::uint8_t hops) {
  gnutella::Message copy = m;
  copy.Header.TTL = ttl;
  copy.Header.Hops = hops;
  return copy;
}

std::uint32_t denseQueryScore(const gnutella::MessageID& id, std::string_view leaf_address) {
  std::uint32_t h = kFNVOffsetBasis;
  for (std::uint8_t b : id) {
    h ^= b;
    h *= kFNVPrime;
  }
  for (char c : leaf_address) {
    // Where char is signed, a byte above 0x7F would otherwise sign-extend and change the upper 24
    // bits too.
    h ^= static_cast<std::uint8_t>(c);
    h *= kFNVPrime;
  }
  return h % kDenseScoreModulus;
}

bool queryPressureStep(std::optional<SteadyTime>& window_start, std::uint32_t& count,
                       SteadyTime now) {
  // An unset start opens a window too, so `count` needs no initial value.
  if (!window_start || now >= *window_start + kQueryPressureWindow) {
    window_start = now;
    count = 1;
    return false;
  }
  ++count;
  return count > kUnpressuredQueries;
}

}  // namespace marlix::ultrapeer
