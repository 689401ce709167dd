// zlib compression: the per-direction compressed streams of Gnutella connections and
// one-shot inflation of the compressed blocks that arrive inside messages (GGEP data,
// route-table patches, query-hit metadata) and deflation of route-table patches.
//
// Compressed input from the network is hostile: every decoder here either delivers
// output as it goes (the stream reader) or stops at a caller's limit, so a small input
// that expands enormously never causes an unbounded allocation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/io.h"

// zlib's stream state, defined in <zlib.h>.
struct z_stream_s;

namespace marlix {

// zlib's levels: 0 none, 1 fastest ... 9 best, -1 the library default (6).
inline constexpr int kDefaultCompression = -1;
inline constexpr int kBestCompression = 9;

// Counters of one compressed stream, readable from any thread while it is in use.
struct CompressionCounters {
  std::uint64_t uncompressed = 0;  // bytes on the plain side
  std::uint64_t compressed = 0;    // bytes on the compressed side
};

// Compresses everything written to it into one zlib (RFC 1950) stream on `dst`.
// Nothing written need reach `dst` before Flush; Flush makes a sync flush so the peer
// can decode every byte written so far without waiting for more. Once writing to `dst`
// fails the writer keeps returning that error until Reset.
// Thread-safety: Write, Flush, Close and Reset are called by one thread at a time (a
// connection serialises its sends); Counters may be read from any thread.
class ZlibWriter final : public Writer {
 public:
  // `dst` must outlive the writer or its next Reset. Fails for a level outside -1..9.
  static Result<std::unique_ptr<ZlibWriter>> New(Writer& dst, int level = kDefaultCompression);
  ~ZlibWriter() override;
  ZlibWriter(const ZlibWriter&) = delete;
  ZlibWriter& operator=(const ZlibWriter&) = delete;

  Result<> Write(ByteView data) override;
  // Sync flush: everything written so far reaches `dst`, ending on a byte boundary.
  Result<> Flush();
  // Ends the stream: the final block and the Adler-32 trailer reach `dst`. Later
  // writes fail (kind kClosed) until Reset.
  Result<> Close();
  // Starts a new stream on `dst` with the same level, forgetting any error and
  // zeroing the counters, so an idle compressor can be reused for another connection.
  void Reset(Writer& dst);

  CompressionCounters Counters() const;

 private:
  ZlibWriter(Writer& dst, z_stream_s* stream);
  // Runs deflate with `flush` over the pending input, passing all output to dst_.
  Result<> pump(int flush);

  Writer* dst_;
  z_stream_s* stream_;  // owned; allocated once, as zlib keeps pointers into it
  Bytes out_buf_;
  std::optional<Error> failed_;
  bool closed_ = false;
  std::atomic<std::uint64_t> in_{0};
  std::atomic<std::uint64_t> out_{0};
};

// Decompresses one zlib (RFC 1950) stream read from `src`. Read returns decompressed
// bytes as soon as there are any and reads `src` only when it has nothing to give, so
// a sync-flushed message is delivered whole without waiting for the next one. After
// the end of the stream Read returns ErrEndOfStream; input ending inside the stream is
// ErrUnexpectedEnd; corrupt data is an error that stays.
// Thread-safety: Read is called by one thread at a time; Counters from any thread.
class ZlibReader final : public Reader {
 public:
  // Reads and checks the two-byte zlib header from `src` (which must outlive the
  // reader), so a peer that does not compress is noticed at once.
  static Result<std::unique_ptr<ZlibReader>> Open(Reader& src);
  ~ZlibReader() override;
  ZlibReader(const ZlibReader&) = delete;
  ZlibReader& operator=(const ZlibReader&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

  CompressionCounters Counters() const;

 private:
  ZlibReader(Reader& src, z_stream_s* stream);

  Reader* src_;
  z_stream_s* stream_;  // owned; allocated once, as zlib keeps pointers into it
  Bytes in_buf_;
  std::optional<Error> failed_;
  bool ended_ = false;
  std::atomic<std::uint64_t> in_{0};
  std::atomic<std::uint64_t> out_{0};
};

enum class InflateFormat {
  kZlib,  // RFC 1950: header, deflate data, Adler-32
  kRaw,   // RFC 1951 deflate data alone
  kGzip,  // RFC 1952, one member or several in a row
  kAuto,  // gzip when the data starts with the gzip magic bytes, else zlib
};

// The error (kind kOther) of an inflation whose output would exceed the caller's limit.
const Error& ErrInflateLimit();  // "inflated data exceeds limit"

// Decompresses a whole compressed block. Decoding stops as soon as the output would
// pass `limit` bytes (ErrInflateLimit), so the memory used is bounded by the limit.
// Input that ends before the stream does fails with ErrUnexpectedEnd; bytes after the
// end of a zlib or raw stream are ignored; after a gzip member only further gzip
// members may follow.
Result<Bytes> Inflate(ByteView data, InflateFormat format, std::size_t limit);

// Compresses `data` into one complete zlib (RFC 1950) stream at `level` (-1..9).
Result<Bytes> Deflate(ByteView data, int level = kDefaultCompression);

// Compresses `data` into one gzip (RFC 1952) member at `level` (-1..9), with no name and
// no time in its header.
Result<Bytes> Gzip(ByteView data, int level = kDefaultCompression);

}  // namespace marlix
