/*
 * Checks the stream compressor and decompressor and the one-shot functions by round trips, by
 * damaged input and by output limits. Generated data goes through a writer into memory, and a
 * reader that hands out small pieces plays the receiving side of a connection. Where a decoder is
 * under test, its input mostly comes from a helper that calls zlib directly, so a mistake shared
 * by both directions of the code cannot cancel itself out. The data generators are seeded, so each
 * run sees the same bytes.
 */
#include "base/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace marlix {
namespace {

// Compressible but not trivial: words from a small vocabulary in a fixed pseudo-random order.
Bytes Text(std::size_t n, std::uint32_t seed = 1) {
  static constexpr std::string_view kWords[] = {"gnutella ", "query ",     "hit ",  "ping ",
                                                "pong ",     "ultrapeer ", "leaf ", "\n"};
  std::string s;
  while (s.size() < n) {
    // Unsigned arithmetic wraps at 2^32, which makes the sequence the same on every platform. The
    // word is picked from bits 16 and up, because the lowest bits of such a generator repeat after
    // a few steps. Seed 1 becomes 1103527590; shifted that is 16838, and 16838 % 8 = 6, so the
    // default text starts with "leaf ".
    seed = seed * 1103515245 + 12345;
    s += kWords[(seed >> 16) % std::size(kWords)];
  }
  // The last word usually overshoots, so it is cut to give exactly n bytes.
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// Incompressible bytes.
Bytes Noise(std::size_t n, std::uint32_t seed = 7) {
  Bytes b(n);
  for (auto& x : b) {
    // The seed must not be 0: each xor-shift step maps 0 to 0 and the output would be all zeros.
    // From any other seed it never reaches 0, as every step is reversible.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    x = static_cast<std::uint8_t>(seed);
  }
  return b;
}

// Reads what a MemoryWriter holds so far, at most `piece` bytes a call, like a socket that
// delivers a stream in small segments. Caught up, it fails with a time-out (a read deadline
// with nothing new), or with end of stream once `closed`.
class TrickleReader final : public Reader {
 public:
  TrickleReader(const MemoryWriter& src, std::size_t piece) : src_(src), piece_(piece) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    const Bytes& all = src_.bytes();
    // `closed` matters only once all bytes are handed out, so setting it early loses nothing. A
    // time-out is not stored by ZlibReader, which lets the same reader go on after the next flush.
    if (pos_ == all.size()) return Fail(closed ? ErrEndOfStream() : ErrTimeout());
    // `piece_` must be at least 1; the other two terms are already above 0 here, so a successful
    // read then returns at least one byte.
    std::size_t n = std::min({buf.size(), piece_, all.size() - pos_});
    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  std::size_t pos() const { return pos_; }
  bool closed = false;

 private:
  // Held by reference and asked for its bytes on every call, so data written later is seen. The
  // writer must outlive this reader.
  const MemoryWriter& src_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Fails every write while `broken`.
class FlakyWriter final : public Writer {
 public:
  Result<> Write(ByteView data) override {
    // Refused before the sink is touched, so a failed write leaves no partial data there.
    if (broken) return Fail("connection reset by peer");
    return sink.Write(data);
  }
  bool broken = false;
  MemoryWriter sink;
};

// Compresses with zlib directly, in any of the three wrappings.
Bytes Compress(ByteView data, InflateFormat format, int level = Z_DEFAULT_COMPRESSION) {
  // The sign and size of the window bits select the wrapping in zlib: 15 gives a zlib header and
  // trailer, -15 none, and 31 = 15 + 16 gzip.
  int bits = format == InflateFormat::kRaw ? -15 : format == InflateFormat::kGzip ? 31 : 15;
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound covers the worst case for a single Z_FINISH call, which is why the one deflate
  // below must return Z_STREAM_END without a loop.
  Bytes out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ZlibStream, SyncFlushedMessagesDecodeOneByOneAsTheyArrive) {
  const std::vector<Bytes> messages = {Text(23),        Text(1),     Noise(5000),
                                       Text(200000, 3), Text(23, 9), Noise(1)};
  // With pieces of 1 even the two-byte header takes two reads; 65536 exceeds the reader's 16 KiB
  // buffer, so there the buffer sets the size.
  for (std::size_t piece : {1, 3, 7, 1500, 65536}) {
    SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
    MemoryWriter wire;
    auto writer = ZlibWriter::New(wire);
    ASSERT_TRUE(writer);
    TrickleReader trickle(wire, piece);
    std::unique_ptr<ZlibReader> reader;
    std::uint64_t plain = 0;
    for (const Bytes& m : messages) {
      ASSERT_TRUE((*writer)->Write(m));
      ASSERT_TRUE((*writer)->Flush());
      plain += m.size();
      // Open reads the header at once, so it has to wait until the first message is flushed; on an
      // empty wire it would fail with the time-out.
      if (!reader) {
        auto opened = ZlibReader::Open(trickle);
        ASSERT_TRUE(opened) << opened.error().message();
        reader = std::move(*opened);
      }
      // The whole message is readable from what was sent so far...
      Bytes got(m.size());
      auto r = ReadFull(*reader, got);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(got, m);
      // ...and nothing more is there: the reader now waits on the connection.
      std::uint8_t extra[16];
      // The reader first swallows what is left of the sync flush, which yields no output, and then
      // asks the source, whose time-out is passed on.
      auto more = reader->Read(extra);
      ASSERT_FALSE(more);
      EXPECT_TRUE(more.error().Is(ErrTimeout()));
      EXPECT_EQ(trickle.pos(), wire.bytes().size());
    }
    EXPECT_EQ((*writer)->Counters().uncompressed, plain);
    EXPECT_EQ((*writer)->Counters().compressed, wire.bytes().size());
    // The header bytes taken by Open are counted too, since they are fed to zlib as the first
    // input.
    EXPECT_EQ(reader->Counters().uncompressed, plain);
    EXPECT_EQ(reader->Counters().compressed, wire.bytes().size());

    // Closing ends the stream; the reader then reports a clean end.
    ASSERT_TRUE((*writer)->Close());
    trickle.closed = true;
    std::uint8_t extra[16];
    // The final block and checksum yield no bytes, so this read goes straight to the end. With an
    // incomplete trailer the closed source would give ErrUnexpectedEnd instead.
    auto end = reader->Read(extra);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrEndOfStream()));
  }
}

TEST(ZlibStream, AClosedStreamIsAValidZlibStreamAndResetStartsAnother) {
  MemoryWriter first, second;
  auto writer = ZlibWriter::New(first, kBestCompression);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Write(Text(1000)));
  ASSERT_TRUE((*writer)->Flush());
  ASSERT_TRUE((*writer)->Write(Text(500, 2)));
  ASSERT_TRUE((*writer)->Close());
  auto after_close = (*writer)->Write(Text(1));
  ASSERT_FALSE(after_close);
  EXPECT_TRUE(after_close.error().Is(ErrorCode::kClosed));
  EXPECT_EQ(Inflate(first.bytes(), InflateFormat::kZlib, 1 << 20).value(),
            Concat({Text(1000), Text(500, 2)}));

  (*writer)->Reset(second);
  EXPECT_EQ((*writer)->Counters().uncompressed, 0u);
  ASSERT_TRUE((*writer)->Write(Text(300, 4)));
  ASSERT_TRUE((*writer)->Close());
  EXPECT_EQ(Inflate(second.bytes(), InflateFormat::kZlib, 1 << 20).value(), Text(300, 4));
  // Equal only if Reset dropped the bytes counted for the first stream.
  EXPECT_EQ((*writer)->Counters().compressed, second.bytes().size());
}

TEST(ZlibStream, AFailedWriteStaysFailedUntilReset) {
  FlakyWriter wire;
  auto writer = ZlibWriter::New(wire);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Write(Text(100)));
  wire.broken = true;
  ASSERT_FALSE((*writer)->Flush());
  // The wire would accept data again, so the failures below come from the error stored in the
  // writer.
  wire.broken = false;
  // Part of the stream is lost, so carrying on would send garbage.
  auto r = (*writer)->Write(Text(10));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("connection reset"), std::string::npos);
  EXPECT_FALSE((*writer)->Flush());

  MemoryWriter fresh;
  (*writer)->Reset(fresh);
  ASSERT_TRUE((*writer)->Write(Text(10)));
  ASSERT_TRUE((*writer)->Close());
  EXPECT_EQ(Inflate(fresh.bytes(), InflateFormat::kZlib, 100).value(), Text(10));
}

TEST(ZlibStream, BadLevelIsRefused) {
  MemoryWriter sink;
  EXPECT_FALSE(ZlibWriter::New(sink, 10));
  EXPECT_FALSE(ZlibWriter::New(sink, -2));
  EXPECT_FALSE(Deflate(Text(10), 42));
}

TEST(ZlibStream, CorruptOrCutStreamsFail) {
  const Bytes good = Compress(Text(5000), InflateFormat::kZlib);
  // Returns a changed copy, leaving `good` intact for the other cases.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    std::string_view name;
    Bytes input;
    bool fails_at_open;
    ErrorCode code;  // kOther: any error that is not an end of input
  };
  // Each header case trips one check. 0x78BB is 30907 = 31 * 997, so its check bits are right and
  // the dictionary bit 0x20 is what refuses it. Adding 1 to the second byte leaves remainder 1
  // modulo 31. 0xFF in the third byte selects block type 3, which deflate reserves.
  const Case kCases[] = {
      {"empty", {}, true, ErrorCode::kUnexpectedEnd},
      {"one byte", {0x78}, true, ErrorCode::kUnexpectedEnd},
      {"not zlib", Text(100), true, ErrorCode::kOther},
      {"gzip magic", Compress(Text(100), InflateFormat::kGzip), true, ErrorCode::kOther},
      {"wrong check bits", with(1, static_cast<std::uint8_t>(good[1] + 1)), true,
       ErrorCode::kOther},
      {"preset dictionary", {0x78, 0xBB, 0, 0, 0, 1}, true, ErrorCode::kOther},
      {"bad block type", with(2, 0xFF), false, ErrorCode::kOther},
      {"bad checksum", with(good.size() - 1, static_cast<std::uint8_t>(~good.back())), false,
       ErrorCode::kOther},
      {"cut short", Bytes(good.begin(), good.begin() + 40), false, ErrorCode::kUnexpectedEnd},
      {"cut before checksum", Bytes(good.begin(), good.end() - 2), false,
       ErrorCode::kUnexpectedEnd},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryReader src(c.input);
    auto reader = ZlibReader::Open(src);
    ASSERT_EQ(reader.has_value(), !c.fails_at_open);
    // Errors from opening and from reading end up in one result, so the same checks serve both.
    Result<Bytes> out = reader ? ReadAll(**reader, 1 << 20) : Fail(reader.error());
    ASSERT_FALSE(out);
    if (c.code == ErrorCode::kOther) {
      EXPECT_FALSE(out.error().Is(ErrorCode::kUnexpectedEnd)) << out.error().message();
      EXPECT_FALSE(out.error().Is(ErrorCode::kEndOfStream)) << out.error().message();
    } else {
      EXPECT_TRUE(out.error().Is(c.code)) << out.error().message();
    }
    if (reader) {
      // The failure stays: the stream cannot be resynchronised.
      std::uint8_t buf[8];
      EXPECT_FALSE((*reader)->Read(buf));
    }
  }
}

TEST(Inflate, RoundTripsEachFormat) {
  // Inflate's first buffer is at most 64 KiB, so the two large inputs make it grow.
  const Bytes inputs[] = {{}, Text(1), Text(70000), Noise(100000)};
  struct Case {
    InflateFormat made, read;
  };
  constexpr Case kCases[] = {
      {InflateFormat::kZlib, InflateFormat::kZlib}, {InflateFormat::kRaw, InflateFormat::kRaw},
      {InflateFormat::kGzip, InflateFormat::kGzip}, {InflateFormat::kZlib, InflateFormat::kAuto},
      {InflateFormat::kGzip, InflateFormat::kAuto},
  };
  for (const Case& c : kCases) {
    for (const Bytes& in : inputs) {
      SCOPED_TRACE(::testing::Message()
                   << "made " << int(c.made) << " read " << int(c.read) << " size " << in.size());
      // The limit is the exact output size. For empty input it is 0, and Inflate still gets one
      // byte of room because it allocates up to limit + 1.
      auto out = Inflate(Compress(in, c.made), c.read, in.size());
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, in);
    }
  }
  for (int level : {0, 1, kDefaultCompression, kBestCompression}) {
    auto packed = Deflate(Text(50000), level);
    ASSERT_TRUE(packed);
    EXPECT_EQ(Inflate(*packed, InflateFormat::kZlib, 50000).value(), Text(50000)) << level;
  }
}

TEST(Gzip, MakesOneMemberThatGzipReaders) {
  for (const Bytes& in : {Bytes{}, Text(1), Noise(300000)}) {
    auto packed = Gzip(in, kBestCompression);
    ASSERT_TRUE(packed) << packed.error().message();
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ((*packed)[0], 0x1f);
    EXPECT_EQ((*packed)[1], 0x8b);
    EXPECT_EQ(Inflate(*packed, InflateFormat::kGzip, in.size()).value(), in) << in.size();
  }
  EXPECT_FALSE(Gzip(Text(10), 42));
}

TEST(Inflate, TinyInputsCostTinyBuffers) {
  // Many small compressed blocks in one message must not cost 64 KiB each.
  for (InflateFormat f : {InflateFormat::kZlib, InflateFormat::kRaw, InflateFormat::kGzip}) {
    auto out = Inflate(Compress({}, f), f, 256 * 1024);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->empty());
    // Shrinking a vector with resize keeps its capacity, so this shows the largest buffer used. An
    // empty zlib stream is 8 bytes; four times that is 32, raised to the minimum of 256.
    EXPECT_LE(out->capacity(), 1024u);
  }
}

TEST(Inflate, StopsAtTheLimit) {
  // A 1 KiB input that expands a thousandfold, as a hostile peer would send.
  const Bytes zeros(1 << 20, 0);
  for (InflateFormat f : {InflateFormat::kZlib, InflateFormat::kRaw, InflateFormat::kGzip}) {
    SCOPED_TRACE(int(f));
    const Bytes bomb = Compress(zeros, f, Z_BEST_COMPRESSION);
    ASSERT_LE(bomb.size(), 1100u);
    // With the last limit the whole output fits in the limit + 1 bytes of room, so the count after
    // decoding has to reject it, not a full buffer.
    for (std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{262144}, zeros.size() - 1}) {
      auto r = Inflate(bomb, f, limit);
      ASSERT_FALSE(r) << limit;
      EXPECT_TRUE(r.error().Is(ErrInflateLimit())) << limit;
    }
    EXPECT_EQ(Inflate(bomb, f, zeros.size()).value(), zeros);  // exactly the limit is fine
  }
  EXPECT_EQ(Inflate(Compress({}, InflateFormat::kZlib), InflateFormat::kZlib, 0).value(), Bytes{});
}

TEST(Inflate, WhatMayFollowTheStream) {
  const Bytes a = Text(3000, 1), b = Text(2000, 2);
  const Bytes za = Compress(a, InflateFormat::kZlib), ga = Compress(a, InflateFormat::kGzip),
              gb = Compress(b, InflateFormat::kGzip), ra = Compress(a, InflateFormat::kRaw);
  const std::string_view junk_text = "trailing junk";
  const ByteView junk = AsBytes(junk_text);
  // Bytes after a zlib or raw stream are ignored.
  EXPECT_EQ(Inflate(Concat({za, junk}), InflateFormat::kZlib, 1 << 20).value(), a);
  EXPECT_EQ(Inflate(Concat({ra, junk}), InflateFormat::kRaw, 1 << 20).value(), a);
  // gzip members in a row make one output; the limit covers them all.
  for (InflateFormat f : {InflateFormat::kGzip, InflateFormat::kAuto}) {
    EXPECT_EQ(Inflate(Concat({ga, gb}), f, 1 << 20).value(), Concat({a, b}));
    // The limit is 4999: the first member's 3000 bytes pass, and the second brings the running
    // total to 5000.
    EXPECT_TRUE(
        FailedWith(Inflate(Concat({ga, gb}), f, a.size() + b.size() - 1), ErrInflateLimit()));
    // After a gzip member the rest is parsed as another header, and the junk lacks the magic
    // bytes. The whole call fails, without returning the first member's output.
    EXPECT_FALSE(Inflate(Concat({ga, junk}), f, 1 << 20));
  }
}

TEST(Inflate, CorruptAndTruncatedInputFail) {
  const Bytes in = Text(20000);
  for (InflateFormat f : {InflateFormat::kZlib, InflateFormat::kRaw, InflateFormat::kGzip}) {
    SCOPED_TRACE(int(f));
    const Bytes good = Compress(in, f);
    // Nothing at all, part of a header, a cut in the middle, and a single missing last byte must
    // all report the same error.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, good.size() / 2, good.size() - 1}) {
      auto r = Inflate(ByteView(good.data(), cut), f, 1 << 20);
      ASSERT_FALSE(r) << cut;
      EXPECT_TRUE(r.error().Is(ErrUnexpectedEnd())) << cut << ": " << r.error().message();
    }
    Bytes bad = good;
    bad.back() ^= 0xFF;  // checksum (zlib: Adler-32; gzip: size) or final bits (raw)
    // Raw data carries no checksum, so changed final bits need not be detected.
    if (f != InflateFormat::kRaw) {
      EXPECT_FALSE(Inflate(bad, f, 1 << 20));
    }
  }
  EXPECT_FALSE(Inflate(Text(100), InflateFormat::kZlib, 1 << 20));
  EXPECT_FALSE(Inflate(Text(100), InflateFormat::kGzip, 1 << 20));
  // A named format is not second-guessed; detection from the first bytes happens for kAuto alone.
  EXPECT_FALSE(Inflate(Compress(in, InflateFormat::kZlib), InflateFormat::kGzip, 1 << 20));
}

}  // namespace
}  // namespace marlix
