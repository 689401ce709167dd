/*
 * Checks the table builders by reading their messages back the way a receiver would and comparing
 * the result with an independently stated table. A builder's output goes through expectQRPHeaders
 * for the envelope, then reassemble joins the PATCH chunks into a Patch, relying on the RESET
 * being the first message. Expected bitmaps come from bitmapOf, which uses the same setBit and
 * qrpHash as the builders, so the bit order is pinned separately with literal masks. The remaining
 * tests cover rejected sizes, the choice of compression and the chunk arithmetic.
 */
#include "gnutella/qrp_update.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <set>

#include "base/compress.h"
#include "gnutella/qrp_hash.h"

namespace marlix::gnutella {
namespace {

using Tokens = std::vector<std::string>;

// Every QRP message is type 0x30, TTL 1, hops 0, with its own ID and a consistent length.
void expectQRPHeaders(const std::vector<Message>& msgs) {
  std::set<MessageID> ids;
  for (const Message& m : msgs) {
    EXPECT_EQ(m.Header.Type, kTypeRouteTableUpdate);
    EXPECT_EQ(m.Header.TTL, 1);
    EXPECT_EQ(m.Header.Hops, 0);
    EXPECT_EQ(m.Header.Length, m.Payload.size());
    EXPECT_NE(m.Header.ID, MessageID{});
    // The set drops duplicates, so a reused ID shows up below as a set smaller than the message
    // list.
    ids.insert(m.Header.ID);
  }
  EXPECT_EQ(ids.size(), msgs.size()) << "message IDs must be fresh";
}

// The entry format comes from the first chunk. chunk_sizes counts bytes as sent, still compressed
// and without the five header bytes, so its sum differs from data.size() when zlib was used.
struct Patch {
  std::uint8_t compressor = 0;
  std::uint8_t entry_bits = 0;
  std::vector<std::size_t> chunk_sizes;
  Bytes data;  // uncompressed
};

// Reads PATCH 1..n the way a receiver does, checking their numbering.
Patch reassemble(const std::vector<Message>& msgs) {
  Patch p;
  Bytes joined;
  // The RESET at index 0 is not counted, which makes the loop index equal to the 1-based sequence
  // number. The list must not be empty, or the subtraction would wrap.
  const std::size_t n = msgs.size() - 1;
  for (std::size_t i = 1; i < msgs.size(); ++i) {
    const Bytes& pl = msgs[i].Payload;
    EXPECT_GE(pl.size(), 5u);
    EXPECT_EQ(pl[0], kQRPVariantPatch);
    EXPECT_EQ(pl[1], i) << "sequence number";
    EXPECT_EQ(pl[2], n) << "sequence size";
    if (i == 1) {
      p.compressor = pl[3];
      p.entry_bits = pl[4];
    }
    EXPECT_EQ(pl[3], p.compressor);
    EXPECT_EQ(pl[4], p.entry_bits);
    p.chunk_sizes.push_back(pl.size() - 5);
    joined.insert(joined.end(), pl.begin() + 5, pl.end());
  }
  // Inflation has to wait until every chunk is joined, because the chunks are slices of one zlib
  // stream and can't be inflated one by one.
  if (p.compressor == kQRPCompressorZlib) {
    auto inflated = Inflate(joined, InflateFormat::kZlib, 1 << 21);
    EXPECT_TRUE(inflated) << inflated.error().message();
    if (inflated) p.data = *inflated;
  } else {
    p.data = joined;
  }
  return p;
}

// The size must be a power of two for the trailing zero count to be its logarithm: 65536 gives 16
// hash bits, 8 gives 3. Keys are hashed exactly as given, so callers pass words already
// lower-cased and split.
Bytes bitmapOf(std::uint32_t size, std::initializer_list<std::string_view> keys) {
  Bytes b(size / 8);
  const auto bits = static_cast<unsigned>(std::countr_zero(size));
  for (std::string_view k : keys) setBit(b, qrpHash(k, bits));
  return b;
}

TEST(PresenceBitmap, BitOrderIsMostSignificantFirst) {
  struct Case {
    std::uint32_t slot;
    std::size_t byte;
    std::uint8_t mask;
  };
  // Slot 13, for example, falls in byte 13 / 8 = 1 with mask 0x80 >> 5 = 0x04.
  const Case cases[] = {{0, 0, 0x80}, {7, 0, 0x01}, {8, 1, 0x80}, {13, 1, 0x04}, {31, 3, 0x01}};
  for (const Case& c : cases) {
    Bytes b(4);
    setBit(b, c.slot);
    Bytes want(4);
    want[c.byte] = c.mask;
    EXPECT_EQ(b, want) << c.slot;
    for (std::uint32_t s = 0; s < 32; ++s) EXPECT_EQ(bitSet(b, s), s == c.slot);
  }
  Bytes b(4);
  // Slot 32 is the first one past four bytes, since 32 / 8 equals the size, so it probes the exact
  // edge of the bounds check.
  setBit(b, 32);  // beyond the bitmap: ignored
  EXPECT_EQ(b, Bytes(4));
  EXPECT_FALSE(bitSet(b, 1000));
}

TEST(PresenceBitmap, RejectsSizesThatAreNotPowersOfTwoInRange) {
  // 0, 1 and 4 are below the minimum, 12 and 100 are in range but have several bits set, and the
  // last two are powers of two above the maximum.
  for (std::uint32_t size : {0u, 1u, 4u, 12u, 100u, 1u << 21, 0x80000000u}) {
    auto got = PresenceBitmapForTokens(Tokens{"abc"}, size);
    ASSERT_FALSE(got) << size;
    EXPECT_EQ(got.error().message(), "invalid local QRP size " + std::to_string(size));
  }
  for (std::uint32_t size : {8u, 1u << 20}) {
    auto got = PresenceBitmapForTokens(Tokens{}, size);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->size(), size / 8);
  }
}

TEST(PresenceBitmap, TokensSetTheSlotsOfTheirWordsOrWholeURN) {
  constexpr std::uint32_t kSize = 65536;
  struct Case {
    const char* name;
    Tokens tokens;
    Bytes want;
  };
  // Whole bitmaps are compared, so a stray extra slot fails too. "It" and "Be" are absent from the
  // first expectation because they set no slot, and the invalid URNs expect all zeros, which rules
  // out a fallback to splitting them into words.
  const Case cases[] = {
      {"words", {"The Beatles - Let It Be"}, bitmapOf(kSize, {"the", "beatles", "let"})},
      {"case folds to one slot", {"abc", "ABC", " abc "}, bitmapOf(kSize, {"abc"})},
      {"valid URN whole", {"  URN:SHA1:ABCDEF  "}, bitmapOf(kSize, {"urn:sha1:abcdef"})},
      {"invalid URNs set nothing", {"urn:abc", "URN:x", "urn:", "Urn:abcdefgh"}, Bytes(kSize / 8)},
      {"blank tokens", {"", "  ", "\t\u3000"}, Bytes(kSize / 8)},
      {"accented and decomposed", {"Café", "CAFE\u0301 noir"}, bitmapOf(kSize, {"café", "noir"})},
      {"a word containing urn", {"return urn"}, bitmapOf(kSize, {"return", "urn"})},
  };
  for (const Case& c : cases) {
    auto got = PresenceBitmapForTokens(c.tokens, kSize);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The smallest table: three hash bits.
  auto small = PresenceBitmapForTokens(Tokens{"beatles"}, 8);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, bitmapOf(8, {"beatles"}));
}

TEST(LeafQRP, EmptyLibraryIsOneCompressedChunk) {
  auto msgs = BuildLeafQRP(Tokens{});
  ASSERT_TRUE(msgs) << msgs.error().message();
  ASSERT_EQ(msgs->size(), 2u);
  expectQRPHeaders(*msgs);
  // 65536 is 0x00010000, sent low byte first as 00 00 01 00 between the variant and the infinity.
  EXPECT_EQ((*msgs)[0].Payload, (Bytes{0x00, 0x00, 0x00, 0x01, 0x00, 0x02}));
  Patch p = reassemble(*msgs);
  EXPECT_EQ(p.compressor, kQRPCompressorZlib);
  EXPECT_EQ(p.entry_bits, 4);
  EXPECT_EQ(p.data, Bytes(32768));
}

TEST(LeafQRP, PresentSlotsCarryDeltaMinusOne) {
  // Enough distinct words that the compressed patch spans several chunks.
  Tokens tokens = {"The Beatles - Let It Be", "urn:sha1:PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB"};
  // The fixed seed gives the same words on every run, since the standard defines this generator's
  // output.
  std::mt19937 rng(7);
  for (int i = 0; i < 12000; ++i) tokens.push_back("w" + std::to_string(rng()));
  auto bitmap = PresenceBitmapForTokens(tokens, kLeafQRPSize);
  ASSERT_TRUE(bitmap);

  auto msgs = BuildLeafQRP(tokens);
  ASSERT_TRUE(msgs) << msgs.error().message();
  expectQRPHeaders(*msgs);
  EXPECT_EQ((*msgs)[0].Payload, (Bytes{0x00, 0x00, 0x00, 0x01, 0x00, 0x02}));
  Patch p = reassemble(*msgs);
  EXPECT_EQ(p.compressor, kQRPCompressorZlib);
  EXPECT_EQ(p.entry_bits, 4);
  // Without a second chunk the checks on full-sized chunks below would pass without testing
  // anything.
  ASSERT_GT(p.chunk_sizes.size(), 1u);
  for (std::size_t i = 0; i + 1 < p.chunk_sizes.size(); ++i) EXPECT_EQ(p.chunk_sizes[i], 960u);
  EXPECT_LE(p.chunk_sizes.back(), 960u);
  ASSERT_EQ(p.data.size(), 32768u);

  // Apply the patch as a receiver does: every slot starts at infinity 2.
  std::size_t present = 0;
  for (std::uint32_t slot = 0; slot < kLeafQRPSize; ++slot) {
    const std::uint8_t byte = p.data[slot / 2];
    const int nibble = slot % 2 == 0 ? byte >> 4 : byte & 0xF;
    // Sign-extends the 4-bit delta: 0xF becomes 15 - 16 = -1 and takes the slot from 2 to 1, while
    // 0 leaves it at 2.
    const int delta = nibble >= 8 ? nibble - 16 : nibble;
    const int value = 2 + delta;
    ASSERT_EQ(value, bitSet(*bitmap, slot) ? 1 : 2) << slot;
    present += value == 1;
  }
  // Guards against both tables being nearly empty and agreeing trivially; the bound leaves ample
  // room for words that collide on a slot.
  EXPECT_GT(present, 5000u);
  for (std::string_view key : {"beatles", "urn:sha1:plsthipqgsszts5fjupakuzwugyqypfb"}) {
    const std::uint32_t slot = qrpHash(key, 16);
    EXPECT_EQ((p.data[slot / 2] >> (slot % 2 == 0 ? 4 : 0)) & 0xF, 0xF) << key;
  }
}

TEST(LeafQRP, EmptyUpdateHasFixedBytes) {
  auto msgs = EmptyLeafQRPUpdate();
  ASSERT_TRUE(msgs) << msgs.error().message();
  ASSERT_EQ(msgs->size(), 2u);
  expectQRPHeaders(*msgs);
  EXPECT_EQ((*msgs)[0].Payload, (Bytes{0x00, 0x08, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ((*msgs)[1].Payload, (Bytes{0x01, 0x01, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}));
}

TEST(PresenceQRP, RejectsBadSizeBeforeBadLength) {
  struct Case {
    std::uint32_t size;
    std::size_t bytes;
    std::string_view want;
  };
  // Size 12 with 3 bytes is wrong on both counts, as 12 / 8 is 1, and must report the size. The
  // last two rows have matching lengths, so only the size can fail.
  const Case cases[] = {
      {16, 3, "presence QRP bytes=3 want=2"},
      {65536, 0, "presence QRP bytes=0 want=8192"},
      {12, 3, "invalid presence QRP size 12"},
      {4, 0, "invalid presence QRP size 4"},
      {1u << 21, 1u << 18, "invalid presence QRP size 2097152"},
  };
  for (const Case& c : cases) {
    auto got = BuildPresenceQRP(Bytes(c.bytes), c.size);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(PresenceQRP, CompressesOnlyWhenShorter) {
  std::mt19937 rng(99);
  auto randomBytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  Bytes sparse(131072 / 8);
  setBit(sparse, 12345);

  struct Case {
    const char* name;
    std::uint32_t size;
    Bytes bitmap;
    std::uint8_t compressor;
    std::size_t chunks;
    std::size_t last_chunk;  // 0: not checked
  };
  // Random bytes don't shrink, so they go raw: 8192 = 8 * 960 + 512 makes nine chunks, and 131072
  // = 136 * 960 + 512 makes 137. A single byte also stays raw because the zlib framing alone is
  // longer. The sparse row leaves its last chunk unchecked, as that length depends on the
  // compressor.
  const Case cases[] = {
      {"random 8192 bytes", 65536, randomBytes(8192), kQRPCompressorNone, 9, 512},
      {"random largest table", 1u << 20, randomBytes(131072), kQRPCompressorNone, 137, 512},
      {"sparse", 131072, sparse, kQRPCompressorZlib, 1, 0},
      {"smallest, raw", 8, Bytes{0x5A}, kQRPCompressorNone, 1, 1},
  };
  for (const Case& c : cases) {
    auto msgs = BuildPresenceQRP(c.bitmap, c.size);
    ASSERT_TRUE(msgs) << c.name << ": " << msgs.error().message();
    expectQRPHeaders(*msgs);
    const std::uint32_t s = c.size;
    EXPECT_EQ((*msgs)[0].Payload,
              (Bytes{0x00, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                     static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 24), 0x01}))
        << c.name;
    Patch p = reassemble(*msgs);
    EXPECT_EQ(p.compressor, c.compressor) << c.name;
    EXPECT_EQ(p.entry_bits, 1) << c.name;
    EXPECT_EQ(p.chunk_sizes.size(), c.chunks) << c.name;
    if (c.last_chunk != 0) {
      EXPECT_EQ(p.chunk_sizes.back(), c.last_chunk) << c.name;
    }
    EXPECT_EQ(p.data, c.bitmap) << c.name;
  }
}

TEST(QRPChunks, CountRoundsUpWithAtLeastOne) {
  struct Case {
    std::size_t len, chunks;
  };
  // 244800 is 255 * 960, the most a sequence can carry; one byte more gives 256, as the count is
  // not clamped and refusing it is left to the builders. An uncompressed leaf patch of 32768 bytes
  // needs 35.
  const Case cases[] = {{0, 1},      {1, 1},        {960, 1},      {961, 2},     {8192, 9},
                        {32768, 35}, {131072, 137}, {244800, 255}, {244801, 256}};
  for (const Case& c : cases) EXPECT_EQ(qrpChunkCount(c.len), c.chunks) << c.len;
}

}  // namespace
}  // namespace marlix::gnutella
