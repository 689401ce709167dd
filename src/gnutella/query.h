// Query messages (type 0x80): the builders of the node's own queries (text or exact
// SHA-1, GUESS, What's New), the reader of the two fixed fields of any received query, and
// the "SCP" byte that tells a host which address families to answer with.
//
// Thread-safety: every function is stateless and reentrant.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "gnutella/ggep.h"
#include "gnutella/message.h"

namespace marlix::gnutella {

// Bits of the flags word (bytes 0-1 of a query, big-endian) the node sets.
// Bit 15: the other bits carry these meanings (and the low nine bits a result count).
inline constexpr std::uint16_t kQueryFlagNewFormat = 0x8000;
// Bit 14: the querier cannot accept connections. A sharer that believes itself unreachable
// too (most leaves) does not answer such a query: neither side could connect.
inline constexpr std::uint16_t kQueryFlagFirewalled = 0x4000;
// Bit 13: XML metadata is wanted in the hits.
inline constexpr std::uint16_t kQueryFlagXMLWanted = 0x2000;

// The flags word of the node's own queries: bits 15 and 13, and bit 14 unless the node is
// known to be reachable (0xA000 or 0xE000).
constexpr std::uint16_t QueryFlags(bool reachable) {
  return kQueryFlagNewFormat | kQueryFlagXMLWanted | (reachable ? 0 : kQueryFlagFirewalled);
}
// The word of a node that does not know it can be reached, and the builders' default.
inline constexpr std::uint16_t kQueryFlagsFirewalled = QueryFlags(false);  // E0 00

// Longest query text in bytes, after trimming.
inline constexpr std::size_t kMaxQueryBytes = 200;
inline constexpr int kMaxQueryTTL = 7;
// The highest TTL this node takes on a neighbour's query, announced as "X-Max-TTL" in
// every handshake: a query it relays never carries more.
inline constexpr std::uint8_t kAnnouncedMaxTTL = 4;
// GUESS queries go to one host and must not travel further.
inline constexpr int kGuessQueryTTL = 1;
inline constexpr std::size_t kMaxGuessQueryKeyBytes = 255;
inline constexpr std::string_view kWhatsNewCriteria = "WhatIsNewXOXO";
inline constexpr int kWhatsNewQueryTTL = 2;

// The criteria of an exact-hash query: a lone backslash, the URN following the NUL.
inline constexpr std::uint8_t kHashQueryCriteria = 0x5C;
// Separates the URN of a hash query from a following GGEP block.
inline constexpr std::uint8_t kQueryExtensionSeparator = 0x1C;
inline constexpr std::string_view kSHA1URNPrefix = "urn:sha1:";
inline constexpr std::size_t kSHA1Base32Length = 32;

// "SCP" bits: the sender accepts IPv6 addresses in replies; the sender does not accept
// IPv4 addresses.
inline constexpr std::uint8_t kSCPAcceptsIPv6 = 0x04;
inline constexpr std::uint8_t kSCPNoIPv4 = 0x08;

// The one-byte value of the GGEP extension "SCP". Callers pass AllowsIPv4() and
// AllowsIPv6() of the node's network mode: "ipv4" gives 0x00, "dual" 0x04, "ipv6" 0x0C.
constexpr std::uint8_t SCPFlags(bool ipv4_accepted, bool ipv6_accepted) {
  std::uint8_t flags = 0;
  if (ipv6_accepted) flags |= kSCPAcceptsIPv6;
  if (ipv6_accepted && !ipv4_accepted) flags |= kSCPNoIPv4;
  return flags;
}

// A query for `text` (white space trimmed; a "urn:sha1:" text becomes an exact-hash query)
// with TTL `ttl` (1 to 7), hops 0, a fresh ID and the flags word `flags`. Checks run in
// this order: the text ("query is empty", "query is not valid UTF-8", "query exceeds 200
// bytes", "query contains a reserved separator"), the TTL ("query TTL must be between 1 and
// 7"), the ID, the hash ("urn:sha1 query must contain a 32-character Base32 SHA-1",
// "urn:sha1 query contains an invalid Base32 SHA-1").
Result<Message> NewQueryMessage(std::string_view text, int ttl,
                                std::uint16_t flags = kQueryFlagsFirewalled);

// A GUESS query for `text` with TTL 1, the caller's `id` and the GGEP extensions "QK" =
// `query_key` (copied) and "SCP" = `scp`, in that order. An all-zero ID fails with "GUESS
// query message ID is zero"; a key of 0 or more than 255 bytes with "GUESS query key
// length must be between 1 and 255 bytes". The flags word is `flags`.
Result<Message> NewGuessQueryMessage(std::string_view text, ByteView query_key, std::uint8_t scp,
                                     const MessageID& id,
                                     std::uint16_t flags = kQueryFlagsFirewalled);

// The What's New query: criteria "WhatIsNewXOXO", TTL 2, a fresh ID, `flags` and the GGEP
// extension "WH" = 0x01.
Result<Message> NewWhatsNewQueryMessage(std::uint16_t flags = kQueryFlagsFirewalled);

// A session ends on a message whose TTL is above this.
inline constexpr std::uint8_t kMaxQueryHitTTL = 15;

// The TTL of a QUERY HIT (sent with hops 0) answering a query that arrived with
// `query_hops`: hops + 1, at most kMaxQueryHitTTL, so that it can travel back the whole
// way the query came. A hit of TTL 1 dies at the first ultrapeer it meets.
constexpr std::uint8_t QueryHitTTL(std::uint8_t query_hops) {
  return query_hops >= kMaxQueryHitTTL ? kMaxQueryHitTTL
                                       : static_cast<std::uint8_t>(query_hops + 1);
}

// The two fixed fields of a received query payload.
struct QueryPayload {
  std::string Criteria;     // trimmed, valid UTF-8, not empty
  std::uint16_t Flags = 0;  // bytes 0-1, big-endian

  friend bool operator==(const QueryPayload&, const QueryPayload&) = default;
};

// Reads the flags word and the NUL-terminated criteria; nothing after the criteria is
// examined. Fails with "query payload is too short", "query criteria is not NUL
// terminated", "query criteria is not valid UTF-8" or "query criteria is empty".
Result<QueryPayload> ParseQueryPayload(ByteView payload);
// The criteria alone, as a view into `payload`: the same checks and errors, no copy.
Result<std::string_view> ParseQueryCriteria(ByteView payload);

// ---- Internal steps, exposed for tests and sibling code ----

// The query message for an already validated `criteria`: encodes `extensions` (its errors
// returned as they are), builds the payload, then the header (type 0x80, hops 0).
Result<Message> newQueryMessage(std::string_view criteria, int ttl,
                                std::span<const GGEPExtension> extensions, const MessageID& id,
                                std::uint16_t flags);

// The payload for `criteria` and an encoded GGEP `block` (empty for none): the flags word
// (E0 00 for kQueryFlagsFirewalled), the criteria, 0x00, the block for a text query; the
// flags word, 5C 00, the URN and, when the block is not empty, 0x1C and the block for an
// exact-hash query.
Result<Bytes> buildQueryPayload(std::string_view criteria, ByteView block, std::uint16_t flags);

// `text` trimmed of white space (a view into `text`), or the first rule it breaks.
Result<std::string_view> validateQuery(std::string_view text);

Result<> validateQueryTTL(int ttl);

struct ExactSHA1 {
  std::string Hash;          // 32 upper-case Base32 characters; empty for a text query
  bool IsHashQuery = false;  // the text starts with "urn:sha1:" (any letter case)
};

// Whether `text` names one SHA-1, and which: a text starting with "urn:sha1:" ignoring
// case must be followed by exactly 32 Base32 characters (white space around them
// trimmed, letter case ignored).
Result<ExactSHA1> exactSHA1URN(std::string_view text);

}  // namespace marlix::gnutella
