// The query-hit decoder: the payload of a query hit (type 0x81) from any Gnutella client
// turned into one record per result, with the responder's endpoint, servent ID, vendor,
// nickname, SHA-1 and display metadata.
//
// The fixed part and the result records must be well formed or the whole packet is
// refused; the optional trailer (vendor code, open data, GGEP block, XML block) is read as
// far as it is usable and otherwise ignored.
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/arena_text.h"
#include "base/error.h"
#include "base/io.h"
#include "base/shared_text.h"
#include "gnutella/ggep.h"
#include "gnutella/message.h"
#include "search/hit_metadata.h"

namespace marlix::search {

// One result of a query hit. The responder's endpoint, vendor, nickname and the route label
// are the same for every result of one hit, and its results share them.
struct ParsedHit {
  ArenaText Name;                            // file name, valid UTF-8 (invalid runs became U+FFFD)
  std::uint32_t Size = 0;                    // file size in bytes
  ArenaText SHA1;                            // 32 upper-case Base32 characters, or empty
  std::uint32_t Index = 0;                   // the responder's file index
  SharedText Endpoint;                       // "a.b.c.d:port" or "[ipv6]:port"
  std::array<std::uint8_t, 16> ServentID{};  // the last 16 bytes of the payload
  SharedText RoutePeer;  // label of the connection or datagram source, from the caller
  std::uint32_t SpeedKbps = 0;
  SharedText Vendor;                    // four upper-case letters or digits, or empty
  SharedText Nickname;                  // from the responder's "MXID" extension, or empty
  std::vector<MetadataField> Metadata;  // at most 32, names unique ignoring case

  friend bool operator==(const ParsedHit&, const ParsedHit&) = default;
};

// Fixed part: count (1), port (2), IPv4 address (4), speed (4); the servent ID closes it.
inline constexpr std::size_t kQueryHitHeaderSize = 11;
inline constexpr std::size_t kServentIDSize = 16;
inline constexpr std::size_t kMinQueryHitPayload = kQueryHitHeaderSize + kServentIDSize;
// A result record holds at least its index, size and the two terminating zero bytes.
inline constexpr std::size_t kMinQueryHitRecord = 10;
inline constexpr std::size_t kMaxQueryHitNameBytes = 4096;
// Separates the parts of a result's extension block.
inline constexpr std::uint8_t kExtensionSeparator = 0x1C;
// Bounds of a trailer's XML block (its final zero byte included).
inline constexpr std::size_t kMinQHDXMLSize = 2;
inline constexpr std::size_t kMaxQHDXMLSize = 32768;
// The nickname extension of this client: version byte 1, the servent ID it belongs to, a
// length byte and the nickname.
inline constexpr std::string_view kNicknameExtensionID = "MXID";
inline constexpr std::uint8_t kNicknameExtensionVersion = 1;
inline constexpr std::size_t kMaxNicknameBytes = 48;

// The results of a query hit, in packet order, each carrying `route_peer`. Fails for a
// message that is not a query hit, a malformed fixed part or record, or a responder with
// neither a usable IPv4 address nor an IPv6 address in its trailer; a failure returns no
// results at all.
Result<std::vector<ParsedHit>> ParseQueryHit(std::string_view route_peer,
                                             const gnutella::Message& message);

// ---- Internal steps, exposed for tests and sibling code ----

// The trailer's first four bytes upper-cased when all are ASCII letters or digits.
std::string extractQHDVendor(ByteView trailer);

// Bounds [Start, End) of the trailer's XML block, its final zero byte excluded.
struct QHDXMLBounds {
  std::size_t Start = 0;
  std::size_t End = 0;
  bool Ok = false;
};
QHDXMLBounds qhdXMLBounds(ByteView trailer);

// The IPv6 address the trailer's GGEP extension "6" (or "GTKG.IPV6") announces, in text
// form, or empty.
std::string extractQHDIPv6(ByteView trailer);

// The nickname the trailer's "MXID" extension gives for `servent_id`, or empty.
std::string extractQHDMarlixNickname(ByteView trailer,
                                     const std::array<std::uint8_t, 16>& servent_id);

// The SHA-1 of a result's extension block from its "urn:sha1:" or "urn:bitprint:" part,
// or empty.
std::string extractSHA1(ByteView block);

// `text` trimmed and upper-cased when it is then exactly 32 Base32 characters, else empty.
std::string normalizeBase32SHA1(std::string_view text);

// The extensions of the trailer's GGEP block (which ends where the XML block starts), or
// none when the block is broken.
std::vector<gnutella::GGEPExtension> qhdGGEP(ByteView trailer);

// extractQHDIPv6 and extractQHDMarlixNickname over extensions already parsed, so one
// packet's block is parsed once.
std::string qhdIPv6FromGGEP(const std::vector<gnutella::GGEPExtension>& extensions);
std::string qhdNicknameFromGGEP(const std::vector<gnutella::GGEPExtension>& extensions,
                                const std::array<std::uint8_t, 16>& servent_id);

}  // namespace marlix::search
