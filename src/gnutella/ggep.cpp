/*
 * Turns a list of extensions into one GGEP block and reads the first block in a buffer back into
 * such a list. Writing goes extension by extension: the ID is checked, the length is packed into
 * six-bit chunks and the value is copied unchanged. Reading moves one position forward through
 * flags, ID, length and value, then undoes COBS and zlib in that order as the flags ask. A failure
 * in one extension ends the whole call with an error instead of a partial result.
 */
#include "gnutella/ggep.h"

#include <fmt/format.h>

#include "base/compress.h"
#include "base/text.h"

namespace marlix::gnutella {
namespace {

// Length chunk markers: 0x80 on every chunk but the last, 0x40 on the last.
constexpr std::uint8_t kChunkMore = 0x80;
constexpr std::uint8_t kChunkLast = 0x40;
constexpr std::uint8_t kChunkValueMask = 0x3F;
constexpr std::size_t kMaxLengthChunks = 3;

// A COBS code byte of 255 marks a full block that is not followed by a zero.
constexpr std::uint8_t kCOBSFullBlock = 0xFF;

Result<> checkID(const std::string& id) {
  if (id.empty() || id.size() > kGGEPMaxIDLength)
    return Fail("GGEP extension ID length must be between 1 and 15: " + Quote(id));
  for (char c : id) {
    // As unsigned char, a byte from 0x80 up compares as greater than 0x7E whether or not plain
    // char is signed.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return Fail("GGEP extension ID is not printable ASCII: " + Quote(id));
  }
  return {};
}

}  // namespace

Result<GGEPLengthBytes> encodeGGEPLength(std::size_t length) {
  GGEPLengthBytes out;
  if (length < 64) {
    out.bytes[0] = static_cast<std::uint8_t>(length | kChunkLast);
    out.size = 1;
  } else if (length < 4096) {
    // Most significant chunk first: 100 gives 100 >> 6 = 1, so 0x81, then 100 & 0x3F = 0x24, so
    // 0x64.
    out.bytes[0] = static_cast<std::uint8_t>((length >> 6) | kChunkMore);
    out.bytes[1] = static_cast<std::uint8_t>((length & kChunkValueMask) | kChunkLast);
    out.size = 2;
  } else if (length <= kGGEPMaxDataLength) {
    // The top chunk needs no mask: length is at most 0x3FFFF here, so the shifted value fits in
    // six bits and leaves the markers alone.
    out.bytes[0] = static_cast<std::uint8_t>((length >> 12) | kChunkMore);
    out.bytes[1] = static_cast<std::uint8_t>(((length >> 6) & kChunkValueMask) | kChunkMore);
    out.bytes[2] = static_cast<std::uint8_t>((length & kChunkValueMask) | kChunkLast);
    out.size = 3;
  } else {
    return Fail("length exceeds GGEP three-chunk limit");
  }
  return out;
}

Result<Bytes> EncodeGGEP(std::span<const GGEPExtension> extensions) {
  Bytes out;
  if (extensions.empty()) return out;
  std::size_t size = 1;
  // An upper bound: a flags byte, the ID, up to three length bytes and the data, after one byte
  // for the magic.
  for (const GGEPExtension& ext : extensions) size += 1 + ext.ID.size() + 3 + ext.Data.size();
  out.reserve(size);
  out.push_back(kGGEPMagic);
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    const GGEPExtension& ext = extensions[i];
    if (auto ok = checkID(ext.ID); !ok) return Fail(ok.error());
    auto length = encodeGGEPLength(ext.Data.size());
    if (!length) return Fail(fmt::format("GGEP {} length", Quote(ext.ID)), length.error());
    // checkID has capped the ID at 15 bytes, so its size stays inside the low four bits and cannot
    // touch the flag bits.
    std::uint8_t flags = static_cast<std::uint8_t>(ext.ID.size());
    if (i + 1 == extensions.size()) flags |= kGGEPFlagLast;
    out.push_back(flags);
    out.insert(out.end(), ext.ID.begin(), ext.ID.end());
    ByteView len = length->view();
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), ext.Data.begin(), ext.Data.end());
  }
  return out;
}

Result<GGEPLength> decodeGGEPLength(ByteView data) {
  if (data.empty()) return Fail("missing GGEP length");
  GGEPLength out;
  for (std::size_t i = 0; i < kMaxLengthChunks && i < data.size(); ++i) {
    std::uint8_t b = data[i];
    bool more = (b & kChunkMore) != 0;
    bool last = (b & kChunkLast) != 0;
    if (more == last) return Fail("invalid GGEP length chunk");
    out.value = (out.value << 6) | (b & kChunkValueMask);
    if (last) {
      out.used = i + 1;
      return out;
    }
  }
  // Also reached when the input ends after a continuation chunk, so both cases share this message.
  return Fail("GGEP length exceeds three chunks");
}

Result<Bytes> decodeGGEPArray(ByteView data) {
  Bytes out;
  out.reserve(data.size());
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::uint8_t code = data[pos++];
    if (code == 0) return Fail("COBS code is zero");
    std::size_t run = code - 1u;
    // pos never passes data.size(), so the subtraction cannot wrap.
    if (data.size() - pos < run) return Fail("truncated COBS block");
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + run));
    pos += run;
    // The zero between two blocks is implied, and the final block has none: 03 41 42 02 43 gives
    // 41 42 00 43.
    if (code != kCOBSFullBlock && pos < data.size()) out.push_back(0);
  }
  return out;
}

Result<Bytes> inflateGGEP(ByteView data, std::size_t limit) {
  auto out = Inflate(data, InflateFormat::kZlib, limit);
  if (!out) {
    if (out.error().Is(ErrInflateLimit()))
      return Fail(Error::WithCause("inflated GGEP data exceeds limit", out.error()));
    return out;
  }
  // The decompressor grows its buffer in large steps; extensions are usually small and
  // may be kept for as long as the result they came with.
  out->shrink_to_fit();
  return out;
}

Result<std::vector<GGEPExtension>> ParseGGEP(ByteView data) {
  std::vector<GGEPExtension> out;
  std::size_t inflate_budget = kGGEPInflateLimit;
  std::size_t pos = 0;
  while (pos < data.size() && data[pos] != kGGEPMagic) ++pos;
  if (pos == data.size()) return out;
  ++pos;
  for (;;) {
    if (pos >= data.size()) return Fail("truncated GGEP flags");
    std::uint8_t flags = data[pos++];
    std::size_t id_len = flags & kGGEPIDLengthMask;
    if (id_len == 0 || data.size() - pos < id_len) return Fail("invalid GGEP extension ID");
    GGEPExtension ext;
    ext.ID.assign(reinterpret_cast<const char*>(data.data() + pos), id_len);
    pos += id_len;

    auto length = decodeGGEPLength(data.subspan(pos));
    if (!length) return Fail(length.error());
    pos += length->used;
    if (data.size() - pos < length->value) return Fail("truncated GGEP extension data");
    ByteView raw = data.subspan(pos, length->value);
    pos += length->value;

    Bytes decoded;
    if ((flags & kGGEPFlagCOBS) != 0) {
      auto d = decodeGGEPArray(raw);
      if (!d) return Fail(fmt::format("decode GGEP {}", Quote(ext.ID)), d.error());
      decoded = std::move(*d);
      // raw now points into decoded, which therefore has to stay alive and unchanged until the
      // value is inflated or moved out.
      raw = decoded;
    }
    if ((flags & kGGEPFlagCompressed) != 0) {
      auto inflated = inflateGGEP(raw, inflate_budget);
      if (!inflated) return Fail(fmt::format("inflate GGEP {}", Quote(ext.ID)), inflated.error());
      // Cannot wrap, because inflateGGEP returns at most inflate_budget bytes. What remains is the
      // limit for the next compressed extension.
      inflate_budget -= inflated->size();
      ext.Data = std::move(*inflated);
    } else if (!decoded.empty()) {
      ext.Data = std::move(decoded);
    } else {
      ext.Data.assign(raw.begin(), raw.end());  // never shares storage with the input
    }
    out.push_back(std::move(ext));
    if ((flags & kGGEPFlagLast) != 0) return out;
  }
}

}  // namespace marlix::gnutella
