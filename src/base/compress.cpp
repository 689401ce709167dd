#include "base/compress.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace marlix {
namespace {

// Output buffer of a stream writer and input buffer of a stream reader: large enough
// for whole messages in the common case, small enough to keep per connection.
constexpr std::size_t kStreamBufferSize = 16 * 1024;
// zlib counts in 32-bit lengths; larger spans are fed in pieces of this size.
constexpr std::size_t kMaxZlibChunk = std::size_t{1} << 30;
// The first output allocation of Inflate is a few times the input, within these bounds;
// it doubles from there up to the limit. Sized by the input, a flood of tiny (or empty)
// compressed blocks costs tiny allocations, not 64 KiB each.
constexpr std::size_t kInflateMinInitialBuffer = 256;
constexpr std::size_t kInflateMaxInitialBuffer = 64 * 1024;

constexpr unsigned int zlibLength(std::size_t n) {
  return static_cast<unsigned int>(std::min(n, kMaxZlibChunk));
}

Error zlibError(std::string_view what, const z_stream& z, int ret) {
  const char* detail = z.msg != nullptr ? z.msg : zError(ret);
  return Error(fmt::format("{}: {}", what, detail));
}

const Error& errWriterClosed() {
  static const Error e("zlib writer is closed", ErrorCode::kClosed);
  return e;
}

}  // namespace

// ---- ZlibWriter ----

Result<std::unique_ptr<ZlibWriter>> ZlibWriter::New(Writer& dst, int level) {
  if (level < -1 || level > 9) return Fail(fmt::format("invalid compression level {}", level));
  auto z = std::make_unique<z_stream>();
  int ret = deflateInit(z.get(), level);
  if (ret != Z_OK) return Fail(zlibError("start zlib compressor", *z, ret));
  return std::unique_ptr<ZlibWriter>(new ZlibWriter(dst, z.release()));
}

ZlibWriter::ZlibWriter(Writer& dst, z_stream_s* stream)
    : dst_(&dst), stream_(stream), out_buf_(kStreamBufferSize) {}

ZlibWriter::~ZlibWriter() {
  deflateEnd(stream_);
  delete stream_;
}

Result<> ZlibWriter::pump(int flush) {
  z_stream& z = *stream_;
  for (;;) {
    z.next_out = out_buf_.data();
    z.avail_out = static_cast<unsigned int>(out_buf_.size());
    int ret = deflate(&z, flush);
    // Z_BUF_ERROR only says there was nothing to do (a flush with no new input).
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
      failed_ = zlibError("compress", z, ret);
      return Fail(*failed_);
    }
    std::size_t produced = out_buf_.size() - z.avail_out;
    if (produced > 0) {
      if (auto r = dst_->Write(ByteView(out_buf_.data(), produced)); !r) {
        failed_ = r.error();
        return Fail(*failed_);
      }
      out_ += produced;
    }
    if (flush == Z_FINISH) {
      if (ret == Z_STREAM_END) return {};
    } else if (z.avail_out != 0 && z.avail_in == 0) {
      // All input taken and output not cut short: nothing is pending.
      return {};
    }
  }
}

Result<> ZlibWriter::Write(ByteView data) {
  if (failed_) return Fail(*failed_);
  if (closed_) return Fail(errWriterClosed());
  while (!data.empty()) {
    unsigned int n = zlibLength(data.size());
    stream_->next_in = const_cast<Bytef*>(data.data());  // zlib never writes through it
    stream_->avail_in = n;
    auto r = pump(Z_NO_FLUSH);
    stream_->next_in = nullptr;
    stream_->avail_in = 0;
    if (!r) return r;
    in_ += n;
    data = data.subspan(n);
  }
  return {};
}

Result<> ZlibWriter::Flush() {
  if (failed_) return Fail(*failed_);
  if (closed_) return Fail(errWriterClosed());
  return pump(Z_SYNC_FLUSH);
}

Result<> ZlibWriter::Close() {
  if (failed_) return Fail(*failed_);
  if (closed_) return {};
  if (auto r = pump(Z_FINISH); !r) return r;
  closed_ = true;
  return {};
}

void ZlibWriter::Reset(Writer& dst) {
  deflateReset(stream_);
  dst_ = &dst;
  failed_.reset();
  closed_ = false;
  in_ = 0;
  out_ = 0;
}

CompressionCounters ZlibWriter::Counters() const { return {in_.load(), out_.load()}; }

// ---- ZlibReader ----

Result<std::unique_ptr<ZlibReader>> ZlibReader::Open(Reader& src) {
  std::uint8_t header[2];
  if (auto r = ReadFull(src, header); !r) {
    // No stream at all is as much a broken promise as a stream cut short.
    if (r.error().Is(ErrorCode::kEndOfStream)) return Fail(ErrUnexpectedEnd());
    return Fail(r.error());
  }
  // RFC 1950: method 8 (deflate), a window of at most 32 KiB, the check bits, and no
  // preset dictionary (none was agreed).
  if ((header[0] & 0x0F) != 8 || (header[0] >> 4) > 7 || ((header[0] << 8) | header[1]) % 31 != 0)
    return Fail("zlib: invalid header");
  if ((header[1] & 0x20) != 0) return Fail("zlib: stream needs a preset dictionary");

  auto z = std::make_unique<z_stream>();
  int ret = inflateInit(z.get());
  if (ret != Z_OK) return Fail(zlibError("start zlib decompressor", *z, ret));
  std::unique_ptr<ZlibReader> reader(new ZlibReader(src, z.release()));
  // Hand the checked header to zlib as the start of the stream.
  reader->in_buf_[0] = header[0];
  reader->in_buf_[1] = header[1];
  reader->stream_->next_in = reader->in_buf_.data();
  reader->stream_->avail_in = 2;
  return reader;
}

ZlibReader::ZlibReader(Reader& src, z_stream_s* stream)
    : src_(&src), stream_(stream), in_buf_(kStreamBufferSize) {}

ZlibReader::~ZlibReader() {
  inflateEnd(stream_);
  delete stream_;
}

Result<std::size_t> ZlibReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  if (failed_) return Fail(*failed_);
  if (ended_) return Fail(ErrEndOfStream());
  z_stream& z = *stream_;
  for (;;) {
    unsigned int room = zlibLength(buf.size());
    unsigned int before_in = z.avail_in;
    z.next_out = buf.data();
    z.avail_out = room;
    int ret = inflate(&z, Z_SYNC_FLUSH);
    std::size_t consumed = before_in - z.avail_in;
    std::size_t produced = room - z.avail_out;
    in_ += consumed;
    out_ += produced;
    switch (ret) {
      case Z_STREAM_END:
        ended_ = true;
        if (produced > 0) return produced;
        return Fail(ErrEndOfStream());
      case Z_OK:
      case Z_BUF_ERROR:
        break;
      case Z_NEED_DICT:
        failed_ = Error("zlib: stream needs a preset dictionary");
        break;
      default:
        failed_ = zlibError("zlib: corrupt stream", z, ret);
        break;
    }
    // Bytes decoded before the fault are delivered; the stored error comes next call.
    if (failed_) {
      if (produced > 0) return produced;
      return Fail(*failed_);
    }
    if (produced > 0) return produced;
    if (z.avail_in > 0) {
      if (consumed > 0) continue;
      failed_ = Error("zlib: decompressor made no progress");
      return Fail(*failed_);
    }
    // Nothing to give: only now wait for more of the stream.
    auto n = src_->Read(in_buf_);
    if (!n) {
      if (n.error().Is(ErrorCode::kEndOfStream)) {
        failed_ = ErrUnexpectedEnd();
        return Fail(*failed_);
      }
      return Fail(n.error());  // a time-out may be followed by more data
    }
    z.next_in = in_buf_.data();
    z.avail_in = static_cast<unsigned int>(*n);
  }
}

CompressionCounters ZlibReader::Counters() const { return {out_.load(), in_.load()}; }

// ---- one-shot ----

const Error& ErrInflateLimit() {
  static const Error e("inflated data exceeds limit");
  return e;
}

Result<Bytes> Inflate(ByteView data, InflateFormat format, std::size_t limit) {
  if (format == InflateFormat::kAuto)
    format = data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B ? InflateFormat::kGzip
                                                                    : InflateFormat::kZlib;
  int window_bits = 15;
  if (format == InflateFormat::kRaw) window_bits = -15;
  if (format == InflateFormat::kGzip) window_bits = 16 + 15;

  z_stream z{};
  int ret = inflateInit2(&z, window_bits);
  if (ret != Z_OK) return Fail(zlibError("start zlib decompressor", z, ret));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  // Room for one byte past the limit tells "exactly the limit" from "too much".
  const std::size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  Bytes out;
  std::size_t written = 0;
  ByteView rest = data;
  for (;;) {
    if (z.avail_in == 0 && !rest.empty()) {
      unsigned int n = zlibLength(rest.size());
      z.next_in = const_cast<Bytef*>(rest.data());  // zlib never writes through it
      z.avail_in = n;
      rest = rest.subspan(n);
    }
    if (written == out.size()) {
      if (written >= cap) return Fail(ErrInflateLimit());
      const std::size_t first =
          std::clamp(data.size() * 4, kInflateMinInitialBuffer, kInflateMaxInitialBuffer);
      std::size_t grown = std::max(first, out.size() * 2);
      out.resize(std::min(grown, cap));
    }
    unsigned int room = zlibLength(out.size() - written);
    z.next_out = out.data() + written;
    z.avail_out = room;
    ret = inflate(&z, Z_NO_FLUSH);
    written += room - z.avail_out;
    if (written > limit) return Fail(ErrInflateLimit());
    if (ret == Z_STREAM_END) {
      bool more = z.avail_in > 0 || !rest.empty();
      if (format == InflateFormat::kGzip && more) {
        // Another gzip member follows; anything else there is a bad header.
        inflateReset(&z);
        continue;
      }
      out.resize(written);
      return out;
    }
    if (ret == Z_BUF_ERROR) {
      if (z.avail_in == 0 && rest.empty()) return Fail(ErrUnexpectedEnd());
      continue;  // the output was full; it grows above
    }
    if (ret != Z_OK) return Fail(zlibError("inflate", z, ret));
    if (z.avail_in == 0 && rest.empty() && z.avail_out > 0) return Fail(ErrUnexpectedEnd());
  }
}

Result<Bytes> Deflate(ByteView data, int level) {
  MemoryWriter sink;
  auto writer = ZlibWriter::New(sink, level);
  if (!writer) return Fail(writer.error());
  if (auto r = (*writer)->Write(data); !r) return Fail(r.error());
  if (auto r = (*writer)->Close(); !r) return Fail(r.error());
  return sink.bytes();
}

Result<Bytes> Gzip(ByteView data, int level) {
  if (level < -1 || level > 9) return Fail(fmt::format("invalid compression level {}", level));
  z_stream z{};
  // 15 + 16: the largest window, with a gzip header and trailer instead of zlib's.
  if (int ret = deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); ret != Z_OK)
    return Fail(zlibError("start gzip", z, ret));
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  std::size_t in_left = data.size();
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + z.total_out;
    z.avail_out = zlibLength(out.size() - z.total_out);
    const unsigned int feed = zlibLength(in_left);
    z.avail_in = feed;
    ret = deflate(&z, feed == in_left ? Z_FINISH : Z_NO_FLUSH);
    in_left -= feed - z.avail_in;
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
      Error e = zlibError("gzip", z, ret);
      deflateEnd(&z);
      return Fail(std::move(e));
    }
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace marlix
