// A read buffer over any Reader: look ahead without consuming, read lines with a bound,
// and read many small messages without a system call each.
//
// Handshakes peek and read through one of these, and the message session (and the zlib
// stream reader above it) keeps reading through the same object, so bytes that arrived
// together with the handshake are never lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace marlix::net {

// Peek asked for more bytes than the buffer can hold.
const Error& ErrBufferFull();  // "buffer full"
// ReadLine met a line longer than its bound.
const Error& ErrLineTooLong();  // "line too long"

inline constexpr std::size_t kDefaultBufferSize = 4096;

// Lifetime: `source` is not owned and must outlive every call on this reader (keep the
// connection and its reader together; move both to the next owner). Moving a
// BufferedReader keeps its buffered bytes and its source.
//
// A source error is reported by the call that needed more bytes; whatever was buffered
// stays buffered, and a later call asks the source again (so a read that timed out can be
// retried after the deadline was moved, with nothing lost). The capacity is at least 16.
// Thread-safety: none; one thread at a time.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader* source, std::size_t capacity = kDefaultBufferSize);
  BufferedReader(BufferedReader&&) noexcept = default;
  BufferedReader& operator=(BufferedReader&&) noexcept = default;

  // Buffered bytes first; with an empty buffer and a request at least as large as the
  // buffer, reads straight into `buf`; otherwise fills the buffer with one source read.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

  // The next `n` bytes, without consuming them, waiting for them as needed. Fails with
  // ErrBufferFull when n exceeds the capacity, or with the error that stopped the source
  // before n bytes came; the bytes that did come stay buffered (BufferedBytes()). The view
  // is valid until the next call on this reader.
  Result<ByteView> Peek(std::size_t n);

  Result<std::uint8_t> ReadByte();

  // Reads through the next `delim` and returns the bytes including it, as a view into the
  // buffer valid until the next call. Fails with ErrBufferFull when the buffer fills
  // without `delim`, or with the source's error; either way nothing is consumed.
  Result<ByteView> ReadSlice(std::uint8_t delim);

  // Reads one line through its '\n' and returns it including the '\n' (and any '\r'
  // before it). A line of more than `max` bytes, '\n' included, fails with ErrLineTooLong
  // as soon as that many bytes without a '\n' are seen, having stored at most `max`; the
  // bytes of that line seen so far are consumed. End of input before the first byte is
  // ErrEndOfStream, within a line ErrUnexpectedEnd. A source error leaves a line that
  // still fits the buffer unconsumed; a longer line is lost with it.
  Result<std::string> ReadLine(std::size_t max);

  // Consumes `n` bytes, reading as needed. Fails with the source's error (end of input
  // included) when it stops first; the bytes seen until then are consumed.
  Result<> Discard(std::size_t n);

  // Number of bytes that can be read without asking the source.
  std::size_t Buffered() const { return end_ - start_; }
  ByteView BufferedBytes() const { return ByteView(buf_.get() + start_, end_ - start_); }
  std::size_t Capacity() const { return capacity_; }
  // Raises the capacity to `capacity` (a smaller one changes nothing), keeping what is
  // buffered: a reader that finds the peer sending faster than it reads takes more per
  // system call.
  void Grow(std::size_t capacity);

 private:
  // Moves the buffered bytes to the front and reads once from the source into the free
  // space. Requires free space.
  Result<> fill();

  Reader* source_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace marlix::net
