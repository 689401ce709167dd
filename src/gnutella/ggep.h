// GGEP blocks: the one writer and reader of the typed extensions carried inside queries,
// pongs and query hits.
//
// Thread-safety: every function is stateless and reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace marlix::gnutella {

// The byte that opens a block.
inline constexpr std::uint8_t kGGEPMagic = 0xC3;

// Flags of an extension header.
inline constexpr std::uint8_t kGGEPFlagLast = 0x80;        // last extension of the block
inline constexpr std::uint8_t kGGEPFlagCOBS = 0x40;        // data is COBS-encoded
inline constexpr std::uint8_t kGGEPFlagCompressed = 0x20;  // data is zlib-compressed
inline constexpr std::uint8_t kGGEPIDLengthMask = 0x0F;    // ID length, 1 to 15

inline constexpr std::size_t kGGEPMaxIDLength = 15;
// Three chunks of six bits each.
inline constexpr std::size_t kGGEPMaxDataLength = 0x3FFFF;
// Compressed data may expand to at most this many bytes (256 KiB), so a small hostile
// extension cannot make the reader allocate more than the limit plus one byte. The limit
// holds for all compressed extensions of one block together: a limit per extension alone
// would let one 2 MiB message of small compressed extensions expand a thousandfold.
inline constexpr std::size_t kGGEPInflateLimit = 262144;

// One extension of a block. `Data` is the value after COBS decoding and inflation (empty
// for a flag-only extension); it never shares storage with the parsed input.
struct GGEPExtension {
  std::string ID;  // 1 to 15 bytes
  Bytes Data;

  friend bool operator==(const GGEPExtension&, const GGEPExtension&) = default;
};

// The block for `extensions` in list order: magic byte, then each extension with its
// data written raw (never COBS-encoded or compressed) and the last one flagged. An empty
// list gives empty output. The first invalid extension decides the error and no bytes are
// returned: an ID that is not 1 to 15 bytes ("GGEP extension ID length must be between 1
// and 15: <quoted id>"), an ID byte outside 0x20..0x7E ("GGEP extension ID is not
// printable ASCII: <quoted id>"), data longer than 0x3FFFF bytes ("GGEP <quoted id>
// length: length exceeds GGEP three-chunk limit").
Result<Bytes> EncodeGGEP(std::span<const GGEPExtension> extensions);

// The extensions of the first block in `data`, in block order, repeats kept. Bytes before
// the first 0xC3 and after the extension flagged last are ignored; input without 0xC3
// gives an empty list. COBS-encoded data is decoded, then compressed data is inflated
// (at most kGGEPInflateLimit bytes for the whole block). Any malformed extension fails the
// whole parse.
Result<std::vector<GGEPExtension>> ParseGGEP(ByteView data);

// ---- Internal steps, exposed for tests and sibling code ----

// The one to three chunk bytes of a data length.
struct GGEPLengthBytes {
  std::array<std::uint8_t, 3> bytes{};
  std::size_t size = 0;

  ByteView view() const { return {bytes.data(), size}; }
};

// `length` in the fewest chunks; above 0x3FFFF fails with "length exceeds GGEP
// three-chunk limit".
Result<GGEPLengthBytes> encodeGGEPLength(std::size_t length);

struct GGEPLength {
  std::size_t value = 0;
  std::size_t used = 0;  // bytes the length took, 1 to 3
};

// Decodes the data length at the start of `data` (the bytes after the ID).
Result<GGEPLength> decodeGGEPLength(ByteView data);

// COBS decoding of a whole extension's data.
Result<Bytes> decodeGGEPArray(ByteView data);

// Inflates one zlib (RFC 1950) stream, producing at most `limit` bytes; more fails with
// "inflated GGEP data exceeds limit". Other stream failures are returned as they are;
// bytes after the end of the stream are ignored.
Result<Bytes> inflateGGEP(ByteView data, std::size_t limit);

}  // namespace marlix::gnutella
