/*
 * Builds whole reads out of Reader::Read calls that may return fewer bytes than asked, and serves
 * that same interface from a memory view that shrinks as it is consumed.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace marlix {

Result<> ReadFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(ErrorCode::kEndOfStream))
        return Fail(got == 0 ? ErrEndOfStream() : ErrUnexpectedEnd());
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

Result<Bytes> ReadAll(Reader& r, std::size_t limit) {
  Bytes out;
  std::uint8_t chunk[16384];
  for (;;) {
    auto n = r.Read(chunk);
    if (!n) {
      if (n.error().Is(ErrorCode::kEndOfStream)) return out;
      return Fail(n.error());
    }
    // Checked before appending: with 8 bytes held and a limit of 10, 2 more pass and 3 fail.
    if (out.size() + *n > limit) return Fail("input exceeds " + std::to_string(limit) + " bytes");
    out.insert(out.end(), chunk, chunk + *n);
  }
}

Result<std::size_t> MemoryReader::Read(std::span<std::uint8_t> buf) {
  // Comes first so that an empty buffer yields 0 even at the end.
  if (buf.empty()) return 0;
  if (data_.empty()) return Fail(ErrEndOfStream());
  std::size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

}  // namespace marlix
