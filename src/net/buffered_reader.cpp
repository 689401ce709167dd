/*
 * Puts a byte buffer in front of a Reader and serves bytes, slices, lines and bulk reads from it.
 * The unread bytes lie from start_ up to end_; reading moves start_ forward, and fill() slides the
 * rest to the front and appends one read from the source. Views returned by Peek and ReadSlice
 * point into the buffer, so they hold only until the next fill() or Grow().
 */
#include "net/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace marlix::net {
namespace {

constexpr std::size_t kMinBufferSize = 16;

}  // namespace

const Error& ErrBufferFull() {
  static const Error e("buffer full");
  return e;
}

const Error& ErrLineTooLong() {
  static const Error e("line too long");
  return e;
}

// The buffer is sized from the raised capacity_, so the class must declare capacity_ before buf_.
BufferedReader::BufferedReader(Reader* source, std::size_t capacity)
    : source_(source),
      capacity_(std::max(capacity, kMinBufferSize)),
      buf_(new std::uint8_t[capacity_]) {}

void BufferedReader::Grow(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::memcpy(bigger.get(), buf_.get() + start_, Buffered());
  // end_ has to be set while start_ is still the old one: with start_ 10 and end_ 30 it becomes
  // 20, but with start_ cleared first it would stay 30.
  end_ = Buffered();
  start_ = 0;
  buf_ = std::move(bigger);
  capacity_ = capacity;
}

// Callers must leave room: with capacity_ bytes unread the source would be handed an empty span
// and could make no progress. On failure the unread bytes stay available.
Result<> BufferedReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A source that keeps returning nothing would spin us for ever; the Reader contract
  // forbids it, so a few tries are plenty.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto n = source_->Read(std::span(buf_.get() + end_, capacity_ - end_));
    if (!n) return Fail(n.error());
    if (*n > 0) {
      end_ += *n;
      return {};
    }
  }
  return Fail("buffered read: source made no progress");
}

Result<std::size_t> BufferedReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  if (Buffered() == 0) {
    start_ = end_ = 0;
    // Nothing to gain from copying through the buffer.
    if (buf.size() >= capacity_) return source_->Read(buf);
    if (auto f = fill(); !f) return Fail(f.error());
  }
  // May give less than asked for: buffered bytes are handed out without going to the source for
  // the rest.
  std::size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.get() + start_, n);
  start_ += n;
  return n;
}

Result<ByteView> BufferedReader::Peek(std::size_t n) {
  if (n > capacity_) return Fail(ErrBufferFull());
  while (Buffered() < n) {
    if (auto f = fill(); !f) return Fail(f.error());
  }
  return ByteView(buf_.get() + start_, n);
}

Result<std::uint8_t> BufferedReader::ReadByte() {
  if (Buffered() == 0) {
    if (auto f = fill(); !f) return Fail(f.error());
  }
  return buf_[start_++];
}

Result<ByteView> BufferedReader::ReadSlice(std::uint8_t delim) {
  std::size_t scanned = 0;
  for (;;) {
    // Taken anew each round, since fill() may move the bytes. scanned counts from start_, so it
    // stays right across the move.
    const std::uint8_t* base = buf_.get() + start_;
    if (const void* hit = std::memchr(base + scanned, delim, Buffered() - scanned)) {
      std::size_t len = static_cast<const std::uint8_t*>(hit) - base + 1;
      start_ += len;
      return ByteView(base, len);
    }
    scanned = Buffered();
    // Nothing has been consumed here, so a caller can Grow() the buffer and try again.
    if (scanned == capacity_) return Fail(ErrBufferFull());
    if (auto f = fill(); !f) return Fail(f.error());
  }
}

Result<std::string> BufferedReader::ReadLine(std::size_t max) {
  std::string line;
  std::size_t scanned = 0;  // bytes of the buffer already searched for '\n'
  for (;;) {
    const std::uint8_t* base = buf_.get() + start_;
    std::size_t have = Buffered();
    if (const void* hit = std::memchr(base + scanned, '\n', have - scanned)) {
      std::size_t len = static_cast<const std::uint8_t*>(hit) - base + 1;
      start_ += len;
      // max includes the '\n': with max 5, "abcd\n" fits and "abcde\n" does not. This exit has
      // consumed the whole line, while the one below drops just the buffered part, so after
      // ErrLineTooLong the next byte may be mid-line.
      if (line.size() + len > max) return Fail(ErrLineTooLong());
      line.append(reinterpret_cast<const char*>(base), len);
      return line;
    }
    if (line.size() + have >= max) {
      // At least max bytes and still no '\n': the line cannot fit.
      start_ = end_;
      return Fail(ErrLineTooLong());
    }
    // With a 16-byte buffer and a large enough max, a 40-byte line is put together as 16 + 16 + 8.
    if (have == capacity_) {
      // A line longer than the buffer: keep its start outside and go on.
      line.append(reinterpret_cast<const char*>(base), have);
      start_ = end_ = 0;
      scanned = 0;
    } else {
      scanned = have;
    }
    if (auto f = fill(); !f) {
      if (!f.error().Is(ErrorCode::kEndOfStream)) return Fail(f.error());
      // The end of the stream is a normal end only between lines; a last line without '\n' is
      // reported as ErrUnexpectedEnd, not returned.
      return Fail(line.empty() && Buffered() == 0 ? ErrEndOfStream() : ErrUnexpectedEnd());
    }
  }
}

// n may exceed the capacity, as the bytes pass through in portions. After a failure, those already
// dropped stay dropped.
Result<> BufferedReader::Discard(std::size_t n) {
  while (n > 0) {
    if (Buffered() == 0) {
      if (auto f = fill(); !f) return Fail(f.error());
    }
    std::size_t take = std::min(n, Buffered());
    start_ += take;
    n -= take;
  }
  return {};
}

}  // namespace marlix::net
