// Byte streams: the two interfaces every layer reads and writes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marlix {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into `buf` (when it is not empty) and returns how many, or
  // fails. A clean end of input is ErrEndOfStream. Never returns bytes and an error at
  // once: an error met after some bytes is returned by the next call.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual Result<> Write(ByteView data) = 0;
};

// Fills `buf` completely. Fails with ErrEndOfStream when the input ends before the
// first byte and with ErrUnexpectedEnd when it ends after some.
Result<> ReadFull(Reader& r, std::span<std::uint8_t> buf);

// Reads everything until the end of input, failing when it exceeds `limit` bytes.
Result<Bytes> ReadAll(Reader& r, std::size_t limit);

// Reads from memory.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(ByteView data) : data_(data) {}
  explicit MemoryReader(std::string_view text) : data_(AsBytes(text)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  std::size_t remaining() const { return data_.size(); }

 private:
  ByteView data_;
};

// Appends to memory.
class MemoryWriter final : public Writer {
 public:
  Result<> Write(ByteView data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return {};
  }
  const Bytes& bytes() const { return bytes_; }
  std::string_view text() const { return AsText(bytes_); }
  void clear() { bytes_.clear(); }

 private:
  Bytes bytes_;
};

}  // namespace marlix
