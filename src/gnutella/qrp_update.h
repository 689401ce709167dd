// QRP update messages (type 0x30): the RESET that sizes a route table and the PATCH chunks
// that carry its contents, and the builders of the three tables this node sends: the leaf
// table of the shared library, the empty leaf table, and the one-bit presence table an
// ultrapeer sends to its backbone neighbours.
//
// RESET payload: 0x00, table length in slots (u32 little-endian), infinity (the value
// that means absent).
// PATCH payload: 0x01, sequence number (1-based), sequence size, compressor (0 none,
// 1 zlib), entry bits (1, 4 or 8), then this chunk's share of the patch data. The chunks'
// data concatenated in sequence order is the patch; compressed, it is one zlib stream.
//
// Presence bitmap: size / 8 bytes for a table of `size` slots; slot i is the bit
// 0x80 >> (i % 8) of byte i / 8 (most significant bit first), as in 1-bit patches.
//
// Thread-safety: every function is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "gnutella/message.h"

namespace marlix::gnutella {

inline constexpr std::uint8_t kQRPVariantReset = 0x00;
inline constexpr std::uint8_t kQRPVariantPatch = 0x01;
inline constexpr std::uint8_t kQRPCompressorNone = 0;
inline constexpr std::uint8_t kQRPCompressorZlib = 1;

// Table sizes a builder accepts: powers of two in this range.
inline constexpr std::uint32_t kMinQRPSize = 8;
inline constexpr std::uint32_t kMaxQRPSize = 1u << 20;

// The leaf table: 65536 slots of 4-bit entries; after the RESET every slot holds the
// infinity 2 and a present slot's delta -1 brings it to 1.
inline constexpr std::uint32_t kLeafQRPSize = 65536;
inline constexpr std::uint8_t kLeafQRPInfinity = 2;
// The presence table's infinity: with 1-bit entries a set bit means present.
inline constexpr std::uint8_t kPresenceQRPInfinity = 1;

// Patch data bytes per PATCH message (the last chunk may be shorter), and the most chunks
// the one-byte sequence size can count.
inline constexpr std::size_t kQRPChunkBytes = 960;
inline constexpr std::size_t kMaxQRPChunks = 255;

// The presence bitmap of a table of `size` slots with the slot of every token set. Tokens
// are trimmed and skipped when empty; a token starting with "urn:" in any letter case sets
// the slot of its canonical form when that is a valid routing URN and nothing otherwise;
// any other token sets the slot of each of its canonical words. Fails with
// "invalid local QRP size <size>" unless size is a power of two in [8, 2^20].
Result<Bytes> PresenceBitmapForTokens(std::span<const std::string> tokens, std::uint32_t size);

// The leaf route table of `tokens` as RESET (65536 slots, infinity 2) followed by PATCH
// 1..n with 4-bit entries, zlib-compressed at level 9 unless that is not shorter. A failure
// to draw a message ID or to compress is returned as it is, with no messages.
Result<std::vector<Message>> BuildLeafQRP(std::span<const std::string> tokens);

// The table of a leaf that shares nothing: a RESET of 8 slots with infinity 2 and one
// uncompressed PATCH 1/1 of four zero bytes. Fails with "create QRP reset id: <cause>" or
// "create QRP patch id: <cause>".
Result<std::vector<Message>> EmptyLeafQRPUpdate();

// The one-bit presence table `bitmap` of `size` slots as RESET (infinity 1) followed by
// PATCH 1..n with 1-bit entries, zlib-compressed at level 9 unless that is not shorter.
// Fails with "invalid presence QRP size <size>" or "presence QRP bytes=<n> want=<size/8>".
Result<std::vector<Message>> BuildPresenceQRP(ByteView bitmap, std::uint32_t size);

// --- Exposed for tests and sibling code (reading a table into slots). ---

// Sets / tests the bit of `slot` in a presence bitmap. A slot beyond the bitmap is left
// alone by setBit and reads as unset, so a bad index can never touch other memory.
void setBit(std::span<std::uint8_t> bitmap, std::uint32_t slot);
bool bitSet(ByteView bitmap, std::uint32_t slot);

// The number of PATCH messages for `data_len` bytes of patch data: data_len / 960 rounded
// up, at least 1. More than kMaxQRPChunks cannot be sent.
std::size_t qrpChunkCount(std::size_t data_len);

}  // namespace marlix::gnutella
