/*
 * Checks the GGEP writer and reader against hand-written bytes, against each other and against
 * malformed input. The local helpers build what EncodeGGEP does not write, namely extensions with
 * the COBS or compressed flag set, and the tests feed them to ParseGGEP behind a magic byte. Most
 * groups are tables of cases whose name or length is printed on failure. Expected error texts are
 * compared in full where this code words them, so a changed message breaks these tests.
 */
#include "gnutella/ggep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes_testing.h"
#include "base/compress.h"

namespace marlix::gnutella {
namespace {

using testing::B;
using testing::Cat;
using testing::Text;

// COBS encoding, the inverse of decodeGGEPArray, so a test can build flagged data.
Bytes COBSEncode(const Bytes& data) {
  Bytes out;
  // Remembers where the current block's code byte sits. It is written as a placeholder and filled
  // in once the block's length is known.
  std::size_t code_at = out.size();
  out.push_back(0);
  std::uint8_t code = 1;
  for (std::uint8_t b : data) {
    // A zero is not stored; it closes the block. For 41 42 00 43 the code has reached 3 here, and
    // the result is 03 41 42 02 43.
    if (b == 0) {
      out[code_at] = code;
      code_at = out.size();
      out.push_back(0);
      code = 1;
      continue;
    }
    out.push_back(b);
    // At 255 the block holds 254 data bytes and is closed without standing for a zero. The next
    // block starts at once, even if no data follows.
    if (++code == 0xFF) {
      out[code_at] = code;
      code_at = out.size();
      out.push_back(0);
      code = 1;
    }
  }
  // The last block is still open here. Empty input leaves a single 0x01, which decodes to nothing.
  out[code_at] = code;
  return out;
}

// One raw extension as it appears on the wire, with the given flags byte.
Bytes RawExtension(std::uint8_t flags, std::string_view id, const Bytes& data) {
  // The length bytes are derived from data, but flags is written as given, so the caller must put
  // the size of id in its low four bits. Data above kGGEPMaxDataLength has no length to take here.
  auto len = encodeGGEPLength(data.size()).value();
  ByteView lv = len.view();
  return Cat({Bytes{flags}, Text(id), Bytes(lv.begin(), lv.end()), data});
}

TEST(GGEPEncode, WorkedExample) {
  std::vector<GGEPExtension> exts{{"WH", {0x01}}};
  // 0x82 is the last flag plus ID length 2, 0x57 0x48 is "WH", and 0x41 is a final length chunk
  // with value 1.
  EXPECT_EQ(EncodeGGEP(exts).value(), B({0xC3, 0x82, 0x57, 0x48, 0x41, 0x01}));
  EXPECT_TRUE(EncodeGGEP({}).value().empty());
}

TEST(GGEPEncode, LengthChunks) {
  struct Case {
    std::size_t length;
    Bytes want;
  };
  // The lengths sit on both sides of each change in chunk count. For example, 4095 is 63 * 64 +
  // 63, which fills two chunks, and 4096 is 1 << 12, which needs a third.
  const Case cases[] = {
      {0, B({0x40})},
      {1, B({0x41})},
      {63, B({0x7F})},
      {64, B({0x81, 0x40})},
      {4095, B({0xBF, 0x7F})},
      {4096, B({0x81, 0x80, 0x40})},
      {0x3FFFF, B({0xBF, 0xBF, 0x7F})},
  };
  for (const Case& c : cases) {
    auto got = encodeGGEPLength(c.length);
    ASSERT_TRUE(got) << c.length;
    EXPECT_EQ(Bytes(got->view().begin(), got->view().end()), c.want) << c.length;
    // Decodes the expected bytes, not the encoder's output, so a matching mistake in both
    // directions cannot hide.
    auto back = decodeGGEPLength(c.want);
    ASSERT_TRUE(back) << c.length;
    EXPECT_EQ(back->value, c.length);
    EXPECT_EQ(back->used, c.want.size());
  }
  // 0x40000 is one past the largest value that fits in 18 bits.
  EXPECT_EQ(encodeGGEPLength(0x40000).error().message(), "length exceeds GGEP three-chunk limit");
}

TEST(GGEPEncode, InvalidExtensionsProduceNoBytes) {
  struct Case {
    const char* name;
    std::vector<GGEPExtension> exts;
    std::string want;
  };
  const std::string id16(16, 'A');
  // The expected texts also fix how Quote renders an ID: control bytes and DEL appear as
  // lower-case hex escapes, while the valid UTF-8 pair C3 A9 appears as the character itself.
  const Case cases[] = {
      {"empty id", {{"", {}}}, "GGEP extension ID length must be between 1 and 15: \"\""},
      {"16-byte id",
       {{id16, {}}},
       "GGEP extension ID length must be between 1 and 15: \"" + id16 + "\""},
      {"DEL in id", {{"A\x7F", {}}}, "GGEP extension ID is not printable ASCII: \"A\\x7f\""},
      {"control in id", {{"\x1F", {}}}, "GGEP extension ID is not printable ASCII: \"\\x1f\""},
      {"non-ASCII id", {{"\xC3\xA9", {}}}, "GGEP extension ID is not printable ASCII: \"é\""},
      {"data too long",
       {{"BIG", Bytes(0x40000)}},
       "GGEP \"BIG\" length: length exceeds GGEP three-chunk limit"},
      // The first failing extension in list order decides, even after valid ones.
      {"first failure wins",
       {{"OK", {1}}, {"X\x7F", {}}, {"", {}}},
       "GGEP extension ID is not printable ASCII: \"X\\x7f\""},
      // Within one extension the ID is checked before the data length.
      {"id before length",
       {{"\x01", Bytes(0x40000)}},
       "GGEP extension ID is not printable ASCII: \"\\x01\""},
  };
  for (const Case& c : cases) {
    auto got = EncodeGGEP(c.exts);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(GGEPRoundTrip, DataIsWrittenRawAndReadBack) {
  std::vector<GGEPExtension> exts{
      {"QK", B({0x00, 0x01, 0xC3, 0x00})},   // zero bytes and the magic byte inside data
      {"F", {}},                             // flag-only
      {"ABCDEFGHIJKLMNO", Bytes(64, 0x55)},  // 15-byte ID, two-chunk length
      {"QK", B({0x09})},                     // repeated IDs are kept
      {" ~", Bytes(4096, 0x00)},             // printable edges, three-chunk length
  };
  auto wire = EncodeGGEP(exts);
  ASSERT_TRUE(wire);
  // Neither COBS nor compression is ever flagged; only the last extension is.
  std::size_t pos = 1;
  // Walks the headers by hand, so the flags are checked without relying on ParseGGEP.
  for (std::size_t i = 0; i < exts.size(); ++i) {
    std::uint8_t flags = (*wire)[pos];
    // 0x70 covers the COBS and compressed flags and the unused bit 4.
    EXPECT_EQ(flags & 0x70, 0) << i;
    EXPECT_EQ((flags & 0x80) != 0, i + 1 == exts.size()) << i;
    EXPECT_EQ(flags & 0x0F, exts[i].ID.size()) << i;
    auto len = decodeGGEPLength(ByteView(*wire).subspan(pos + 1 + exts[i].ID.size())).value();
    // Steps over the flags byte, ID, length bytes and data. The first extension takes 1 + 2 + 1 +
    // 4 = 8 bytes, so the second flags byte is at offset 9.
    pos += 1 + exts[i].ID.size() + len.used + len.value;
  }
  // Ending exactly at the size shows that nothing follows the extension flagged last.
  EXPECT_EQ(pos, wire->size());
  EXPECT_EQ(ParseGGEP(*wire).value(), exts);
}

TEST(GGEPParse, FindsTheBlockAndIgnoresWhatSurroundsIt) {
  Bytes block = B({0xC3, 0x82, 0x57, 0x48, 0x41, 0x01});
  std::vector<GGEPExtension> want{{"WH", {0x01}}};
  struct Case {
    const char* name;
    Bytes input;
    std::vector<GGEPExtension> want;
  };
  // The trailing bytes C3 00 FF would fail as a block of their own, since their ID length is zero,
  // so success shows that parsing stopped at the last flag. Input without a magic byte is a
  // success with an empty list, not an error.
  const Case cases[] = {
      {"block alone", block, want},
      {"leading bytes", Cat({B({0x00, 0x1C, 0x41}), block}), want},
      {"trailing bytes after the last extension", Cat({block, B({0xC3, 0x00, 0xFF})}), want},
      {"no magic byte", B({0x01, 0x02, 0x41}), {}},
      {"empty input", {}, {}},
      // Bit 4 is reserved and ignored.
      {"reserved bit", B({0xC3, 0x92, 0x57, 0x48, 0x41, 0x01}), want},
  };
  for (const Case& c : cases) {
    auto got = ParseGGEP(c.input);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(GGEPParse, MalformedBlocks) {
  // The first two bytes form a valid zlib header. The 0xFF after them selects the reserved deflate
  // block type, so the failure comes from the body.
  Bytes bad_zlib = B({0x78, 0x9C, 0xFF, 0xFF, 0xFF});
  struct Case {
    const char* name;
    Bytes input;
    std::string want;
  };
  // Each input is sound up to the fault it names. In "ID past the end", 0x83 asks for three ID
  // bytes and two remain; in "COBS block truncated", code 5 asks for four data bytes and one
  // remains. The corrupt zlib case takes its text from Inflate itself, because inflateGGEP passes
  // such errors on unchanged.
  const Case cases[] = {
      {"magic only", B({0xC3}), "truncated GGEP flags"},
      {"ends before an extension marked last", B({0xC3, 0x02, 0x51, 0x4B, 0x40}),
       "truncated GGEP flags"},
      {"zero ID length", B({0xC3, 0x80, 0x40}), "invalid GGEP extension ID"},
      {"ID past the end", B({0xC3, 0x83, 0x41, 0x42}), "invalid GGEP extension ID"},
      {"missing length", B({0xC3, 0x82, 0x41, 0x42}), "missing GGEP length"},
      {"chunk with both markers", B({0xC3, 0x81, 0x41, 0xC0}), "invalid GGEP length chunk"},
      {"chunk with no marker", B({0xC3, 0x81, 0x41, 0x01}), "invalid GGEP length chunk"},
      {"three chunks without end", B({0xC3, 0x81, 0x41, 0x81, 0x81, 0x81, 0x41}),
       "GGEP length exceeds three chunks"},
      {"lone continuation at the end", B({0xC3, 0x81, 0x41, 0x81}),
       "GGEP length exceeds three chunks"},
      {"data past the end", B({0xC3, 0x81, 0x41, 0x43, 0x01, 0x02}),
       "truncated GGEP extension data"},
      {"COBS code zero", B({0xC3, 0xC1, 0x41, 0x42, 0x01, 0x00}),
       "decode GGEP \"A\": COBS code is zero"},
      {"COBS block truncated", B({0xC3, 0xC1, 0x41, 0x42, 0x05, 0x01}),
       "decode GGEP \"A\": truncated COBS block"},
      {"corrupt zlib", Cat({B({0xC3, 0xA1, 0x41, 0x45}), bad_zlib}),
       "inflate GGEP \"A\": " + Inflate(bad_zlib, InflateFormat::kZlib, 10).error().message()},
      // A failure in a later extension discards the earlier ones too.
      {"second extension bad", B({0xC3, 0x01, 0x41, 0x40, 0x80, 0x40}),
       "invalid GGEP extension ID"},
  };
  for (const Case& c : cases) {
    auto got = ParseGGEP(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(GGEPParse, COBSDecoding) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes want;
  };
  Bytes run254(254);
  // Values 1 to 254 contain no zero, so the run fills exactly one block with code 0xFF.
  for (std::size_t i = 0; i < run254.size(); ++i) run254[i] = static_cast<std::uint8_t>(i + 1);
  // In "lone zero", the first 0x01 is an empty block followed by another, which yields the zero,
  // and the second ends the data and yields none. After a 0xFF block no zero appears even though
  // more input follows.
  const Case cases[] = {
      {"empty", {}, {}},
      {"worked example", B({0x03, 0x41, 0x42, 0x02, 0x43}), B({0x41, 0x42, 0x00, 0x43})},
      {"full block then one", Cat({B({0xFF}), run254, B({0x01})}), run254},
      {"full block then more", Cat({B({0xFF}), run254, B({0x02, 0x09})}), Cat({run254, B({0x09})})},
      {"lone zero", B({0x01, 0x01}), B({0x00})},
      {"trailing code one", B({0x02, 0x41, 0x01}), B({0x41, 0x00})},
  };
  for (const Case& c : cases) {
    auto got = decodeGGEPArray(c.input);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The test's encoder and the decoder agree on data full of zeros and long runs.
  Bytes mixed = Cat({Bytes(300, 0x7E), B({0, 0}), run254, B({0})});
  EXPECT_EQ(decodeGGEPArray(COBSEncode(mixed)).value(), mixed);
}

TEST(GGEPParse, CompressedDataIsInflatedUpToTheLimit) {
  auto block_of = [](std::uint8_t flags, const Bytes& data) {
    return Cat({B({0xC3}), RawExtension(flags, "D", data)});
  };
  // The plain data would not fit a GGEP length, whose maximum is one less than kGGEPInflateLimit.
  // A run of one letter compresses far below it.
  Bytes at_limit = Deflate(Bytes(kGGEPInflateLimit, 'x')).value();
  Bytes over_limit = Deflate(Bytes(kGGEPInflateLimit + 1, 'x')).value();

  auto ok = ParseGGEP(block_of(0x80 | 0x20 | 1, at_limit));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Data, Bytes(kGGEPInflateLimit, 'x'));

  auto over = ParseGGEP(block_of(0x80 | 0x20 | 1, over_limit));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "inflate GGEP \"D\": inflated GGEP data exceeds limit");
  // The cause stays detectable through both wrappers, the one from inflateGGEP and the one that
  // adds the extension's name.
  EXPECT_TRUE(over.error().Is(ErrInflateLimit()));

  // Bytes after the end of the zlib stream are ignored.
  Bytes hello = Deflate(Text("hello")).value();
  // The extension's length counts the three extra bytes, so they reach the decompressor as part of
  // its input.
  auto trailing = ParseGGEP(block_of(0x80 | 0x20 | 1, Cat({hello, B({1, 2, 3})})));
  ASSERT_TRUE(trailing) << trailing.error().message();
  EXPECT_EQ((*trailing)[0].Data, Text("hello"));

  // A broken checksum or a cut stream fails behind the extension's name.
  Bytes bad_sum = hello;
  // A zlib stream ends in a four-byte checksum: this flips one bit of it, and the cut below drops
  // all four bytes.
  bad_sum.back() ^= 0x01;
  Bytes cut(hello.begin(), hello.end() - 4);
  for (const Bytes& broken : {bad_sum, cut}) {
    auto got = ParseGGEP(block_of(0x80 | 0x20 | 1, broken));
    ASSERT_FALSE(got);
    // Only the prefix is compared, since the rest of the text comes from the decompressor.
    EXPECT_TRUE(got.error().message().starts_with("inflate GGEP \"D\": ")) << got.error().message();
  }
}

TEST(GGEPParse, InflationLimitCoversTheWholeBlock) {
  // Each extension alone is within the limit; together they may not pass it, or a message
  // full of small compressed extensions would expand a thousandfold.
  auto block_of = [](std::size_t first, std::size_t second) {
    return Cat({B({0xC3}), RawExtension(0x20 | 1, "A", Deflate(Bytes(first, 'a')).value()),
                RawExtension(0x80 | 0x20 | 1, "B", Deflate(Bytes(second, 'b')).value())});
  };
  // Two halves use up the budget exactly: the first leaves 131072 bytes, which the second may
  // fill. One byte more fails, and the error names "B", the extension that ran out.
  const std::size_t half = kGGEPInflateLimit / 2;
  auto fits = ParseGGEP(block_of(half, half));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ((*fits)[1].Data.size(), half);

  auto over = ParseGGEP(block_of(half, half + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "inflate GGEP \"B\": inflated GGEP data exceeds limit");
}

TEST(GGEPParse, COBSIsUndoneBeforeInflation) {
  // Compressed output usually holds zero bytes; COBS removes them on the wire.
  Bytes plain(1000, 0);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 7);
  Bytes compressed = Deflate(plain).value();
  // Built in the reverse of the parser's order: deflate first, then COBS. The flags byte is 0xE3,
  // with ID length 3, and the final 0xAA lies after the last extension and is ignored.
  Bytes wire = Cat(
      {B({0xC3}), RawExtension(0x80 | 0x40 | 0x20 | 3, "ZIP", COBSEncode(compressed)), B({0xAA})});
  auto got = ParseGGEP(wire);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "ZIP");
  EXPECT_EQ((*got)[0].Data, plain);

  // With COBS alone, the decoded bytes become the value directly. The closing 0x01 ends the data
  // but makes the block before it yield its zero.
  Bytes cobs_only =
      Cat({B({0xC3}), RawExtension(0x80 | 0x40 | 1, "C", B({0x03, 0x41, 0x42, 0x01}))});
  EXPECT_EQ(ParseGGEP(cobs_only).value(),
            (std::vector<GGEPExtension>{{"C", B({0x41, 0x42, 0x00})}}));
}

}  // namespace
}  // namespace marlix::gnutella
