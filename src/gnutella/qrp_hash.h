// The query-routing vocabulary every table builder and matcher shares: a query's routing
// keys and the 32-bit QRP hash with its slot rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marlix::gnutella {

// The routing keys of a query.
struct QueryRouting {
  std::string Criteria;            // the criteria, trimmed of white space
  std::vector<std::string> Words;  // canonical QRP words in order of appearance, repeats kept
  std::vector<std::string> URNs;   // canonical URNs of the extension area, first occurrence
  bool WhatsNew = false;           // criteria equals "WhatIsNewXOXO" ignoring case
  bool HasUnicode = false;         // the canonical text had a character above U+007F

  friend bool operator==(const QueryRouting&, const QueryRouting&) = default;
};

// The published QRP hash over the text's UTF-16 code units (invalid UTF-8 bytes count as
// U+FFFD; characters above U+FFFF as their surrogate pairs; only each unit's low byte
// counts), multiplied by 0x4F1BBCDC modulo 2^32.
std::uint32_t qrpHashCode(std::string_view text);

// The slot of `text` in a table of 2^bits slots: the top `bits` bits of the hash (0 for
// bits = 0).
std::uint32_t qrpHash(std::string_view text, unsigned bits);

// The slot of a precomputed hash code in a table of 2^bits slots.
constexpr std::uint32_t qrpSlot(std::uint32_t code, unsigned bits) {
  return bits == 0 ? 0 : code >> (32 - bits);
}

// A query's routing keys hashed once, for matching against many tables of any size.
struct QueryRoutingHashes {
  bool WhatsNew = false;
  std::vector<std::uint32_t> URNCodes;
  std::vector<std::uint32_t> WordCodes;
};
QueryRoutingHashes HashQueryRouting(const QueryRouting& keys);
// The same into `out`, whatever it held, keeping its storage: for a caller that hashes one
// query after another.
void HashQueryRoutingInto(const QueryRouting& keys, QueryRoutingHashes& out);

}  // namespace marlix::gnutella
