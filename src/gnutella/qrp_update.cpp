#include "gnutella/qrp_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/compress.h"
#include "base/text.h"
#include "gnutella/qrp_hash.h"
#include "gnutella/query_routing.h"

namespace marlix::gnutella {
namespace {

// 4-bit delta that takes a present slot from the leaf infinity 2 down to 1.
constexpr std::uint8_t kLeafPresentNibble = 0xF;
constexpr std::uint8_t kLeafEntryBits = 4;
constexpr std::uint8_t kPresenceEntryBits = 1;
constexpr std::uint32_t kEmptyLeafQRPSize = 8;

bool validQRPSize(std::uint32_t size) {
  return size >= kMinQRPSize && size <= kMaxQRPSize && std::has_single_bit(size);
}

// Whether the token, lower-cased, starts with "urn:". Only the ASCII letters U, R and N
// lower-case to u, r and n (no other rune maps onto them), so comparing the first four
// bytes ignoring ASCII case gives the same answer without lower-casing the whole token.
bool startsWithURN(std::string_view token) {
  return token.size() >= 4 && EqualFold(token.substr(0, 4), "urn:");
}

Message qrpMessage(const MessageID& id, Bytes payload) {
  return MakeMessage(id, kTypeRouteTableUpdate, 1, 0, std::move(payload));
}

Bytes resetPayload(std::uint32_t size, std::uint8_t infinity) {
  return {kQRPVariantReset,
          static_cast<std::uint8_t>(size),
          static_cast<std::uint8_t>(size >> 8),
          static_cast<std::uint8_t>(size >> 16),
          static_cast<std::uint8_t>(size >> 24),
          infinity};
}

// Appends one PATCH per chunk of `data`. REQUIRES: qrpChunkCount(data.size()) <= 255.
// A failure to draw an ID is returned as it is.
Result<> appendPatches(std::vector<Message>& out, ByteView data, std::uint8_t compressor,
                       std::uint8_t entry_bits) {
  const std::size_t n = qrpChunkCount(data.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto id = NewMessageID();
    if (!id) return Fail(id.error());
    const std::size_t off = i * kQRPChunkBytes;
    const ByteView chunk = data.subspan(off, std::min(kQRPChunkBytes, data.size() - off));
    Bytes payload{kQRPVariantPatch, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(n),
                  compressor, entry_bits};
    payload.insert(payload.end(), chunk.begin(), chunk.end());
    out.push_back(qrpMessage(*id, std::move(payload)));
  }
  return {};
}

// zlib at level 9, each step with its own error so a failure says where it happened.
Result<Bytes> compressPresence(ByteView bitmap) {
  MemoryWriter sink;
  auto z = ZlibWriter::New(sink, kBestCompression);
  if (!z) return Fail("create QRP zlib writer", z.error());
  if (auto r = (*z)->Write(bitmap); !r) return Fail("compress QRP bitmap", r.error());
  if (auto r = (*z)->Close(); !r) return Fail("close QRP zlib writer", r.error());
  return sink.bytes();
}

}  // namespace

void setBit(std::span<std::uint8_t> bitmap, std::uint32_t slot) {
  if (slot / 8 >= bitmap.size()) return;
  bitmap[slot / 8] |= static_cast<std::uint8_t>(0x80u >> (slot % 8));
}

bool bitSet(ByteView bitmap, std::uint32_t slot) {
  if (slot / 8 >= bitmap.size()) return false;
  return (bitmap[slot / 8] & (0x80u >> (slot % 8))) != 0;
}

std::size_t qrpChunkCount(std::size_t data_len) {
  return std::max<std::size_t>(1, (data_len + kQRPChunkBytes - 1) / kQRPChunkBytes);
}

Result<Bytes> PresenceBitmapForTokens(std::span<const std::string> tokens, std::uint32_t size) {
  if (!validQRPSize(size)) return Fail(fmt::format("invalid local QRP size {}", size));
  const auto bits = static_cast<unsigned>(std::countr_zero(size));
  Bytes bitmap(size / 8);
  for (const std::string& raw : tokens) {
    const std::string_view token = TrimSpace(raw);
    if (token.empty()) continue;
    if (startsWithURN(token)) {
      // A URN is routed whole; one that is not a valid routing URN is not split into
      // words either, as its pieces ("sha1", hash fragments) would only add noise.
      const std::string urn = canonicalQRPToken(token);
      if (validRoutingURN(urn)) setBit(bitmap, qrpHash(urn, bits));
      continue;
    }
    for (const std::string& word : qrpWordsCanonical(token).words) {
      setBit(bitmap, qrpHash(word, bits));
    }
  }
  return bitmap;
}

Result<std::vector<Message>> BuildLeafQRP(std::span<const std::string> tokens) {
  auto bitmap = PresenceBitmapForTokens(tokens, kLeafQRPSize);
  if (!bitmap) return Fail(bitmap.error());
  auto reset_id = NewMessageID();
  if (!reset_id) return Fail(reset_id.error());

  // One nibble per slot, the even slot in the high nibble: each bitmap byte (8 slots)
  // becomes four patch bytes.
  Bytes patch(kLeafQRPSize / 2);
  for (std::size_t b = 0; b < bitmap->size(); ++b) {
    const std::uint8_t v = (*bitmap)[b];
    if (v == 0) continue;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned hi = (v >> (7 - 2 * k)) & 1;
      const unsigned lo = (v >> (6 - 2 * k)) & 1;
      patch[b * 4 + k] = static_cast<std::uint8_t>((hi ? kLeafPresentNibble << 4 : 0) |
                                                   (lo ? kLeafPresentNibble : 0));
    }
  }

  auto compressed = Deflate(patch, kBestCompression);
  if (!compressed) return Fail(compressed.error());
  const bool use_zlib = compressed->size() < patch.size();
  const ByteView data = use_zlib ? ByteView(*compressed) : ByteView(patch);
  if (const std::size_t n = qrpChunkCount(data.size()); n > kMaxQRPChunks) {
    return Fail(fmt::format("leaf QRP patch requires {} chunks", n));
  }

  std::vector<Message> out;
  out.push_back(qrpMessage(*reset_id, resetPayload(kLeafQRPSize, kLeafQRPInfinity)));
  if (auto r = appendPatches(out, data, use_zlib ? kQRPCompressorZlib : kQRPCompressorNone,
                             kLeafEntryBits);
      !r) {
    return Fail(r.error());
  }
  return out;
}

Result<std::vector<Message>> EmptyLeafQRPUpdate() {
  auto reset_id = NewMessageID();
  if (!reset_id) return Fail("create QRP reset id", reset_id.error());
  auto patch_id = NewMessageID();
  if (!patch_id) return Fail("create QRP patch id", patch_id.error());
  std::vector<Message> out;
  out.push_back(qrpMessage(*reset_id, resetPayload(kEmptyLeafQRPSize, kLeafQRPInfinity)));
  // Eight 4-bit zero deltas: every slot stays at infinity, nothing is present.
  out.push_back(qrpMessage(
      *patch_id, Bytes{kQRPVariantPatch, 1, 1, kQRPCompressorNone, kLeafEntryBits, 0, 0, 0, 0}));
  return out;
}

Result<std::vector<Message>> BuildPresenceQRP(ByteView bitmap, std::uint32_t size) {
  if (!validQRPSize(size)) return Fail(fmt::format("invalid presence QRP size {}", size));
  if (bitmap.size() != size / 8) {
    return Fail(fmt::format("presence QRP bytes={} want={}", bitmap.size(), size / 8));
  }
  auto reset_id = NewMessageID();
  if (!reset_id) return Fail(reset_id.error());

  auto compressed = compressPresence(bitmap);
  if (!compressed) return Fail(compressed.error());
  const bool use_zlib = compressed->size() < bitmap.size();
  const ByteView data = use_zlib ? ByteView(*compressed) : bitmap;
  if (const std::size_t n = qrpChunkCount(data.size()); n > kMaxQRPChunks) {
    return Fail(fmt::format("QRP patch requires {} chunks", n));
  }

  std::vector<Message> out;
  out.push_back(qrpMessage(*reset_id, resetPayload(size, kPresenceQRPInfinity)));
  if (auto r = appendPatches(out, data, use_zlib ? kQRPCompressorZlib : kQRPCompressorNone,
                             kPresenceEntryBits);
      !r) {
    return Fail(r.error());
  }
  return out;
}

}  // namespace marlix::gnutella
