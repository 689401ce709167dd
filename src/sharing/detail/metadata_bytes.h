// Small readers the container parsers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/io.h"
#include "base/text.h"
#include "sharing/detail/metadata_parsers.h"

namespace marlix::sharing::detail {

// Exactly `n` bytes at `offset`, or nothing on a short read or a read error. A source that
// can tell its size is asked first, so an announced length beyond the end allocates
// nothing.
inline std::optional<Bytes> readExact(MetadataSource& source, std::uint64_t offset,
                                      std::uint64_t n) {
  if (auto size = source.Size(); size && (offset > static_cast<std::uint64_t>(*size) ||
                                          n > static_cast<std::uint64_t>(*size) - offset))
    return std::nullopt;
  Bytes buf(n);
  auto got = source.ReadAt(buf, offset);
  if (!got || *got != n) return std::nullopt;
  return buf;
}

// Up to `n` bytes at `offset` (fewer at the end), or nothing on a read error.
inline std::optional<Bytes> readUpTo(MetadataSource& source, std::uint64_t offset,
                                     std::uint64_t n) {
  if (auto size = source.Size()) {
    const auto total = static_cast<std::uint64_t>(*size);
    n = offset >= total ? 0 : std::min(n, total - offset);
  }
  Bytes buf(n);
  auto got = source.ReadAt(buf, offset);
  if (!got) return std::nullopt;
  buf.resize(*got);
  return buf;
}

inline std::uint32_t le32(ByteView b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

inline std::uint32_t be32(ByteView b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

// Seven low bits of each of four bytes, most significant first.
inline std::uint32_t synchsafe32(ByteView b, std::size_t at) {
  return std::uint32_t{b[at] & 0x7Fu} << 21 | std::uint32_t{b[at + 1] & 0x7Fu} << 14 |
         std::uint32_t{b[at + 2] & 0x7Fu} << 7 | std::uint32_t{b[at + 3] & 0x7Fu};
}

inline bool startsWith(ByteView b, std::string_view prefix) {
  return b.size() >= prefix.size() && AsText(b.first(prefix.size())) == prefix;
}

// The bytes as text without trailing NUL bytes and surrounding white space.
inline std::string_view textWithoutNULs(ByteView b) {
  std::string_view text = AsText(b);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return TrimSpace(text);
}

}  // namespace marlix::sharing::detail
