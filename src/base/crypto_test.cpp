/*
 * Checks both digests against published vectors, in one call and in pieces, and the random source
 * for length and for obvious failures. Digests are compared as lowercase hex text.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/encoding.h"

namespace marlix {
namespace {

// FIPS 180 examples.
struct DigestVector {
  std::string_view name;
  std::string input;
  std::string_view sha1, sha256;
};
// The order matters: later tests use entry 0 as the digest of "abc" and entry 1 as that of no
// data.
const DigestVector kDigestVectors[] = {
    {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digest, OneShotVectors) {
  for (const DigestVector& v : kDigestVectors) {
    EXPECT_EQ(EncodeHex(Sha1(AsBytes(v.input))), v.sha1) << v.name;
    EXPECT_EQ(EncodeHex(Sha256(AsBytes(v.input))), v.sha256) << v.name;
  }
}

// Feeds `input` in pieces whose sizes cycle through kPieces (empty pieces included).
template <class Hasher>
void FeedUneven(Hasher& h, std::string_view input) {
  // Both digests work on 64-byte blocks, so the sizes fall just below, on and just above a block,
  // and the large ones span many blocks in one call.
  constexpr std::size_t kPieces[] = {1, 0, 63, 64, 65, 7, 4096, 3, 127, 55, 100003};
  std::size_t pos = 0;
  // The last piece is cut to what is left: "abc" goes in as 1, 0 and 2 bytes. One cycle covers
  // 104484 bytes, so the million-byte input goes round the list into a tenth cycle. Empty input
  // makes no Update call at all.
  for (std::size_t i = 0; pos < input.size(); ++i) {
    std::size_t n = std::min(kPieces[i % std::size(kPieces)], input.size() - pos);
    h.Update(AsBytes(input.substr(pos, n)));
    pos += n;
  }
}

TEST(Digest, StreamingInUnevenPiecesMatchesVectors) {
  for (const DigestVector& v : kDigestVectors) {
    Sha1Hasher sha1;
    Sha256Hasher sha256;
    FeedUneven(sha1, v.input);
    FeedUneven(sha256, v.input);
    EXPECT_EQ(EncodeHex(sha1.Final()), v.sha1) << v.name;
    EXPECT_EQ(EncodeHex(sha256.Final()), v.sha256) << v.name;
  }
}

TEST(Digest, FinalStartsAFreshDigest) {
  Sha1Hasher sha1;
  Sha256Hasher sha256;
  sha1.Update(AsBytes("something else first"));
  sha256.Update(AsBytes("something else first"));
  (void)sha1.Final();
  (void)sha256.Final();
  sha1.Update(AsBytes("abc"));
  sha256.Update(AsBytes("abc"));
  EXPECT_EQ(EncodeHex(sha1.Final()), kDigestVectors[0].sha1);
  EXPECT_EQ(EncodeHex(sha256.Final()), kDigestVectors[0].sha256);
  // Nothing fed after Final is the empty digest.
  EXPECT_EQ(EncodeHex(sha1.Final()), kDigestVectors[1].sha1);

  // The context moves along with the fresh digest that Final left in it, so the new hasher needs
  // no setup of its own.
  Sha1Hasher moved = std::move(sha1);
  moved.Update(AsBytes("abc"));
  EXPECT_EQ(EncodeHex(moved.Final()), kDigestVectors[0].sha1);
}

TEST(Random, FillsTheWholeBufferWithFreshBytes) {
  // A constant or partly unfilled source would show as equal draws or a zero tail.
  Bytes a(4096), b(4096);
  ASSERT_TRUE(FillRandom(a));
  ASSERT_TRUE(FillRandom(b));
  EXPECT_NE(a, b);
  for (const Bytes* buf : {&a, &b}) {
    // A working source gives 32 zero bytes with probability 2^-256, so neither end of the buffer
    // fails this by chance.
    EXPECT_FALSE(std::all_of(buf->end() - 32, buf->end(), [](std::uint8_t x) { return x == 0; }));
    EXPECT_FALSE(
        std::all_of(buf->begin(), buf->begin() + 32, [](std::uint8_t x) { return x == 0; }));
  }
}

TEST(Random, RandomBytesHasTheAskedLength) {
  // Length 0 must succeed with an empty result, not count as a failed draw.
  for (std::size_t n : {0, 1, 16, 1000}) {
    auto r = RandomBytes(n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), n);
  }
  EXPECT_NE(RandomBytes(16).value(), RandomBytes(16).value());
}

}  // namespace
}  // namespace marlix
