/*
 * Checks the QRP table by sending it RESET and PATCH messages built by hand and then asking what
 * it lets through. Small helpers make the messages, cut patch data into sequences and return
 * tables already filled, while a peer struct reads the private contents so that answers can be
 * held against a plain model of the matching rule. The cases go from error texts through
 * lifecycle, deltas, matching, fill and resampling to the builders and the shared buffer pools,
 * and end with a long run of random updates. Messages have to reach a table in order: a RESET
 * first, then the chunks numbered from 1.
 */
#include "gnutella/qrp_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/compress.h"
#include "gnutella/qrp_hash.h"
#include "gnutella/qrp_pools.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query_routing.h"

namespace marlix::gnutella {

// Reads a table's full contents, to check its TTL-1 bitmap and its matches against them.
struct QRPTableTestPeer {
  // Held by reference, so a peer sees the table's current contents and must not outlive it.
  const QRPTable& t;

  // Where the TTL-1 bitmap disagrees with the values, or "" (value tables only).
  std::string nearBitsMismatch() const {
    const std::size_t n = t.values_.size();
    // One bit per slot, rounded up to whole bytes: a one-slot table still needs (1 + 7) / 8 = 1
    // byte. Checked first, so the loop below does not read past a bitmap that is too short.
    if (t.near_.size() != (n + 7) / 8)
      return fmt::format("bitmap bytes {} for {} slots", t.near_.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      // Both halves matter. With infinity 1 a value of 1 is absent although it is not above the
      // TTL, so just a 0 sets the bit; with infinity 2 or more, 0 and 1 both set it.
      const bool want = t.values_[i] < t.infinity_ && t.values_[i] <= 1;
      if (bitSet(t.near_, static_cast<std::uint32_t>(i)) != want)
        return fmt::format("slot {} value {} infinity {}", i, t.values_[i], t.infinity_);
    }
    return "";
  }
  bool complete() const { return t.complete_; }
  bool oneBit() const { return t.one_bit_; }

  // MatchRoutingHashes as the plain rule reads it off the full contents.
  bool modelMatch(const QueryRoutingHashes& keys, std::uint8_t ttl) const {
    // Passing comes before any look at the contents, as a table that is not complete may have none
    // to index.
    if (!t.complete_ || t.entries_ == 0 || ttl == 0) return true;
    if (keys.WhatsNew) return t.set_count_ > 0;
    // The slot count is a power of two, so its trailing zeros are its logarithm: 65536 gives 16
    // bits and a one-slot table gives 0.
    const auto bits =
        static_cast<unsigned>(std::countr_zero(static_cast<std::uint32_t>(t.entries_)));
    auto matches = [&](std::uint32_t code) {
      const std::uint32_t slot = qrpSlot(code, bits);
      if (t.one_bit_) return bitSet(t.presence_, slot);
      return t.values_[slot] < t.infinity_ && t.values_[slot] <= ttl;
    };
    for (std::uint32_t code : keys.URNCodes)
      if (matches(code)) return true;
    // Reached when no URN matched. Without this line an empty word list would count 0 of 0 as a
    // full match and pass.
    if (keys.WordCodes.empty()) return false;
    std::size_t matched = 0;
    // A repeated word adds to the matches and to the total each time it occurs; nothing is merged.
    for (std::uint32_t code : keys.WordCodes) matched += matches(code);
    if (keys.WordCodes.size() <= 2) return matched == keys.WordCodes.size();
    // Two thirds in whole numbers, without rounding: 2 of 3 passes (6 >= 6), 2 of 4 does not (6 >=
    // 8), 3 of 4 does (9 >= 8).
    return matched * 3 >= keys.WordCodes.size() * 2;
  }
};

namespace {

constexpr unsigned kLeafBits = 16;
constexpr std::uint32_t kLeafSlots = 1u << kLeafBits;

// The type is a parameter so that a case can send a well-formed payload under a different message
// type and see it refused.
Message qrpMessage(Bytes payload, std::uint8_t type = kTypeRouteTableUpdate) {
  return MakeMessage(MessageID{}, type, 1, 0, std::move(payload));
}

// Byte 0 is the RESET variant, bytes 1 to 4 hold the slot count with the lowest byte first, and
// byte 5 is the infinity. 65536 slots travel as 00 00 01 00. Nothing is validated here, so tests
// can also build RESETs the table must refuse.
Message reset(std::uint32_t slots, std::uint8_t infinity) {
  return qrpMessage({0x00, static_cast<std::uint8_t>(slots), static_cast<std::uint8_t>(slots >> 8),
                     static_cast<std::uint8_t>(slots >> 16), static_cast<std::uint8_t>(slots >> 24),
                     infinity});
}

// Puts the five header bytes before a copy of `data`, so the message does not depend on the
// caller's buffer. The fields go in unchecked, which lets the error cases send impossible numbers,
// compressors and widths.
Message patch(std::uint8_t seq, std::uint8_t size, std::uint8_t compressor, std::uint8_t bits,
              ByteView data = {}) {
  Bytes p{0x01, seq, size, compressor, bits};
  p.insert(p.end(), data.begin(), data.end());
  return qrpMessage(std::move(p));
}

// `data` as a whole sequence of `chunks` PATCH messages (compressed first when asked).
std::vector<Message> patchSequence(const Bytes& data, std::uint8_t bits, bool zlib,
                                   std::size_t chunks = 1) {
  // Compression comes before the split: the chunks are pieces of one zlib stream and cannot be
  // inflated one by one.
  const Bytes wire = zlib ? Deflate(data, kBestCompression).value() : data;
  std::vector<Message> out;
  // Rounded up so the last chunk takes the remainder: 10 bytes in 3 chunks give steps of 4 and
  // pieces of 4, 4 and 2. `chunks` must be 1 to 255, since it is a divisor here and a single byte
  // in the header.
  const std::size_t step = (wire.size() + chunks - 1) / chunks;
  for (std::size_t i = 0; i < chunks; ++i) {
    // Clamping both ends keeps the range valid when there are more chunks than bytes: 1 byte in 3
    // chunks gives pieces of 1, 0 and 0, and the empty chunks are still sent to complete the
    // sequence.
    const std::size_t from = std::min(i * step, wire.size());
    const std::size_t to = std::min(from + step, wire.size());
    out.push_back(patch(static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(chunks),
                        zlib ? 1 : 0, bits, ByteView(wire).subspan(from, to - from)));
  }
  return out;
}

// Stops at the first failure and returns it, leaving the later messages unapplied.
Result<> applyAll(QRPTable& t, const std::vector<Message>& msgs) {
  for (const Message& m : msgs)
    if (auto r = t.Apply(m); !r) return r;
  return {};
}

// Valid for tables of 65536 slots alone; another size takes a different number of hash bits.
std::uint32_t slotOf(std::string_view key) { return qrpHash(key, kLeafBits); }

// The 4-bit patch of a leaf table (infinity 2): delta -1 for every slot of `keys`.
Bytes leafPatchData(const std::vector<std::string>& keys) {
  // Two slots share a byte, and a zero nibble is a delta of 0, which leaves its slot at whatever
  // it held.
  Bytes data(kLeafSlots / 2);
  for (const std::string& k : keys) {
    const std::uint32_t s = slotOf(k);
    // Even slots use the high nibble. 0xF reads as -1, taking a slot from infinity 2 to 1:
    // present, and near enough for TTL 1. OR keeps the neighbouring slot's nibble and makes a
    // repeated key harmless.
    data[s / 2] |= s % 2 == 0 ? 0xF0 : 0x0F;
  }
  return data;
}

// A ready 65536-slot leaf table in which exactly the slots of `keys` are present.
QRPTable leafTable(const std::vector<std::string>& keys, bool zlib = true) {
  // Three chunks by default, so the tests built on this also exercise the gathering of a split
  // stream. The checks are EXPECT rather than ASSERT because a fatal assertion needs a function
  // returning void.
  QRPTable t;
  std::vector<Message> msgs{reset(kLeafSlots, 2)};
  for (Message& m : patchSequence(leafPatchData(keys), 4, zlib, 3)) msgs.push_back(std::move(m));
  EXPECT_TRUE(applyAll(t, msgs));
  EXPECT_TRUE(t.Ready());
  return t;
}

// A 1-bit table of `slots` slots whose first `set` slots are present.
QRPTable leadingBitsTable(std::uint32_t slots, std::uint32_t set) {
  // The patch is XORed into an empty table, so the bitmap sent becomes the contents. `set` must
  // not exceed `slots`. With `set` 0 the result is a complete table with nothing present, ready
  // for further patches.
  Bytes bitmap((slots + 7) / 8);
  for (std::uint32_t i = 0; i < set; ++i) setBit(bitmap, i);
  QRPTable t;
  EXPECT_TRUE(t.Apply(reset(slots, 1)));
  EXPECT_TRUE(applyAll(t, patchSequence(bitmap, 1, false)));
  return t;
}

// Fills the words directly, bypassing the criteria splitter, so a test decides exactly which keys
// are hashed.
QueryRouting wordsQuery(std::vector<std::string> words) {
  QueryRouting q;
  q.Words = std::move(words);
  return q;
}

// Words with distinct slots in a 65536-slot table, so present and absent ones never collide.
const std::vector<std::string>& distinctWords() {
  // Built once, on first use, so the check for distinct slots runs a single time however many
  // tests ask for the words.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};
    std::set<std::uint32_t> slots;
    for (const auto& x : w) slots.insert(slotOf(x));
    EXPECT_EQ(slots.size(), w.size()) << "test words must have distinct slots";
    return w;
  }();
  return words;
}

// Each case brings a table into a state, then sends one message that must fail with exactly the
// given text. Where an input breaks several rules, the text fixes which check answers first:
// sequence 0/1 with compressor 9 and width 9 is reported as a bad sequence, and compressor 2 with
// width 9 as a bad compressor.
TEST(QRPTableApply, ErrorsInTheirOrder) {
  const Bytes two_zero{0, 0};
  const Bytes one_zero{0};
  const Bytes four_zero{0, 0, 0, 0};
  const Bytes three_zero{0, 0, 0};
  const Bytes seven_zero(7, 0);
  const Bytes five_zero(5, 0);
  // Four bytes are exactly an 8-slot table at 4 bits per entry; the streams of five and three
  // bytes miss that size by one on either side.
  const Bytes z_four = Deflate(four_zero, 9).value();
  const Bytes z_five = Deflate(five_zero, 9).value();
  const Bytes z_three = Deflate(three_zero, 9).value();
  const Bytes z_empty = Deflate({}, 9).value();
  // A zlib stream ends in a four-byte checksum, so dropping six bytes also cuts into the
  // compressed data itself.
  const Bytes z_cut(z_four.begin(), z_four.end() - 6);
  Bytes z_bad_check = z_four;
  // Flips a bit of the checksum and leaves the data intact, so the stream still inflates to its
  // four bytes and fails at the end.
  z_bad_check.back() ^= 0x01;
  // Here the output is too short and the checksum wrong at once; the expected text shows that the
  // checksum error is the one reported.
  Bytes z_bad_check_short = z_three;
  z_bad_check_short.back() ^= 0x01;

  struct Case {
    std::string name;
    std::vector<Message> before;  // must all succeed
    Message last;
    std::string want;
  };
  // Eight slots take 1 byte at 1 bit, 4 bytes at 4 bits and 8 bytes at 8 bits, which gives the
  // `want` numbers in the size errors.
  const Message r8 = reset(8, 2);
  // Size errors count entries in all the data gathered: 3 + 2 bytes over two chunks make 10
  // four-bit entries. The upper limit applies earlier, as chunks arrive: 1029 bytes in chunk 1 of
  // 2 fail at once, and 1000 + 34 fail at chunk 2 of 3.
  const std::vector<Case> cases = {
      {"not a route-table update",
       {},
       qrpMessage({0, 8, 0, 0, 0, 2}, kTypeQuery),
       "message is not a QRP update"},
      {"empty payload", {}, qrpMessage({}), "empty QRP payload"},
      {"unknown variant", {}, qrpMessage({2, 0}), "unsupported QRP variant 2"},
      {"short reset", {}, qrpMessage({0, 8, 0, 0, 0}), "invalid QRP RESET length 5"},
      {"long reset", {}, qrpMessage({0, 8, 0, 0, 0, 2, 0}), "invalid QRP RESET length 7"},
      {"3 slots", {}, reset(3, 2), "invalid QRP table length 3"},
      {"0 slots", {}, reset(0, 2), "invalid QRP table length 0"},
      {"2^21 slots", {}, reset(1u << 21, 2), "invalid QRP table length 2097152"},
      {"length checked before infinity", {}, reset(3, 0), "invalid QRP table length 3"},
      {"infinity 0", {}, reset(8, 0), "invalid QRP infinity 0"},
      {"infinity 128", {}, reset(8, 128), "invalid QRP infinity 128"},
      {"patch before reset", {}, patch(1, 1, 0, 4, four_zero), "QRP PATCH received before RESET"},
      {"short patch before reset", {}, qrpMessage({1, 1}), "QRP PATCH received before RESET"},
      {"short patch", {r8}, qrpMessage({1, 1, 1, 0}), "invalid QRP PATCH length 4"},
      {"sequence 0", {r8}, patch(0, 1, 9, 9), "invalid QRP PATCH sequence 0/1"},
      {"size 0", {r8}, patch(1, 0, 0, 4), "invalid QRP PATCH sequence 1/0"},
      {"number above size", {r8}, patch(3, 2, 0, 4), "invalid QRP PATCH sequence 3/2"},
      {"compressor 2", {r8}, patch(1, 1, 2, 9), "unsupported QRP compressor 2"},
      {"width 2", {r8}, patch(1, 1, 0, 2), "unsupported QRP entry width 2"},
      {"continuation without start",
       {r8},
       patch(2, 3, 0, 4),
       "QRP PATCH continuation without sequence start"},
      {"other compressor mid-sequence",
       {r8, patch(1, 3, 0, 4, one_zero)},
       patch(2, 3, 1, 4),
       "inconsistent QRP PATCH sequence at 2/3"},
      {"other width mid-sequence",
       {r8, patch(1, 3, 0, 4, one_zero)},
       patch(2, 3, 0, 8),
       "inconsistent QRP PATCH sequence at 2/3"},
      {"other size mid-sequence",
       {r8, patch(1, 3, 0, 4, one_zero)},
       patch(2, 4, 0, 4),
       "inconsistent QRP PATCH sequence at 2/4"},
      {"skipped chunk",
       {r8, patch(1, 3, 0, 4, one_zero)},
       patch(3, 3, 0, 4),
       "inconsistent QRP PATCH sequence at 3/3"},
      {"family change without reset",
       {r8, patch(1, 1, 0, 4, four_zero)},
       patch(1, 1, 0, 1, one_zero),
       "QRP entry-width family changed without RESET"},
      {"data beyond any encoding of the table",
       {r8},
       patch(1, 2, 0, 4, Bytes(1029, 0)),
       "QRP PATCH data exceeds 1028 bytes"},
      {"data beyond any encoding, over chunks",
       {r8, patch(1, 3, 1, 8, Bytes(1000, 0))},
       patch(2, 3, 1, 8, Bytes(34, 0)),
       "QRP PATCH data exceeds 1033 bytes"},
      {"1-bit size", {r8}, patch(1, 1, 0, 1, two_zero), "QRP 1-bit patch bytes=2 want=1"},
      {"4-bit size", {r8}, patch(1, 1, 0, 4, three_zero), "QRP 4-bit patch entries=6 want=8"},
      {"8-bit size", {r8}, patch(1, 1, 0, 8, seven_zero), "QRP patch entries=7 want=8"},
      {"4-bit size over chunks",
       {r8, patch(1, 2, 0, 4, three_zero)},
       patch(2, 2, 0, 4, two_zero),
       "QRP 4-bit patch entries=10 want=8"},
      {"zlib longer than the table",
       {r8},
       patch(1, 1, 1, 4, z_five),
       "QRP zlib patch expands beyond expected 4 bytes"},
      {"zlib shorter than the table",
       {r8},
       patch(1, 1, 1, 4, z_three),
       "read QRP zlib patch: unexpected EOF"},
      {"zlib with no output", {r8}, patch(1, 1, 1, 4, z_empty), "read QRP zlib patch: EOF"},
      {"zlib cut short", {r8}, patch(1, 1, 1, 4, z_cut), "read QRP zlib patch: unexpected EOF"},
      {"not zlib", {r8}, patch(1, 1, 1, 4, four_zero), "open QRP zlib patch: zlib: invalid header"},
      {"no zlib header", {r8}, patch(1, 1, 1, 4, one_zero), "open QRP zlib patch: unexpected EOF"},
      {"zlib check of a full-size patch",
       {r8},
       patch(1, 1, 1, 4, z_bad_check),
       "read QRP zlib patch trailer: zlib: corrupt stream: incorrect data check"},
      {"zlib check of a short patch",
       {r8},
       patch(1, 1, 1, 4, z_bad_check_short),
       "read QRP zlib patch: zlib: corrupt stream: incorrect data check"},
  };
  // A new table for every case, so an unfinished sequence from one cannot change the error of the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QRPTable t;
    ASSERT_TRUE(applyAll(t, c.before));
    auto got = t.Apply(c.last);
    // Fatal on purpose: the error text below may be read only if the call really failed.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Follows one table through its states. A word that is not in the table serves as the probe: as
// long as it passes, the table is not filtering yet.
TEST(QRPTableApply, LifecycleFromZeroValueToReadyAndBack) {
  QRPTable t;
  const QueryRouting absent = wordsQuery({"alpha"});
  EXPECT_FALSE(t.Ready());
  EXPECT_EQ(t.Size(), 0);
  EXPECT_EQ(t.FillPercent(), 0);
  EXPECT_FALSE(t.PresenceBitmap(8));
  EXPECT_TRUE(t.MatchRouting(absent, 1)) << "no table yet: everything passes";

  ASSERT_TRUE(t.Apply(reset(kLeafSlots, 2)));
  EXPECT_EQ(t.Size(), static_cast<int>(kLeafSlots));
  EXPECT_FALSE(t.Ready());
  EXPECT_TRUE(t.MatchRouting(absent, 1)) << "reset but no patch yet: everything passes";

  // The first chunk of two is not yet a table.
  auto seq = patchSequence(leafPatchData({"bravo"}), 4, true, 2);
  // The first chunk is just gathered; the contents are built when the last one arrives, so the
  // table goes on passing everything in between.
  ASSERT_TRUE(t.Apply(seq[0]));
  EXPECT_FALSE(t.Ready());
  EXPECT_TRUE(t.MatchRouting(absent, 1));
  ASSERT_TRUE(t.Apply(seq[1]));
  EXPECT_TRUE(t.Ready());
  EXPECT_FALSE(t.MatchRouting(absent, 1));
  EXPECT_TRUE(t.MatchRouting(wordsQuery({"bravo"}), 1));
  EXPECT_TRUE(t.MatchRouting(absent, 0)) << "TTL 0 always passes";

  // A new RESET makes the table pass everything again until its patch arrives.
  ASSERT_TRUE(t.Apply(reset(kLeafSlots, 2)));
  // The old contents stop counting as soon as the RESET is applied, even though its size is the
  // same as before.
  EXPECT_FALSE(t.Ready());
  EXPECT_EQ(t.FillPercent(), 0);
  EXPECT_TRUE(t.MatchRouting(absent, 1));

  t.Release();
  EXPECT_EQ(t.Size(), 0);
  EXPECT_FALSE(t.Ready());
  // Release forgets the RESET along with the contents, so a patch is refused for that reason
  // before its size is looked at.
  EXPECT_EQ(t.Apply(patch(1, 1, 0, 4, Bytes(4))).error().message(),
            "QRP PATCH received before RESET");
}

TEST(QRPTableApply, FailedChunkKeepsACompleteTableAndNumberOneRecovers) {
  QRPTable t = leafTable({"alpha"});
  const QueryRouting alpha = wordsQuery({"alpha"});
  const QueryRouting bravo = wordsQuery({"bravo"});

  // The four fail at different stages. Three raw bytes hold 6 entries instead of 65536, the two
  // zlib bytes are a header without data, chunk 2 finds no sequence in progress, and 5 is not a
  // power of two.
  const std::vector<Message> bad = {
      patch(1, 1, 0, 4, Bytes(3)),           // wrong size, found when the sequence completes
      patch(1, 1, 1, 4, Bytes{0x78, 0x9C}),  // zlib stream cut off
      patch(2, 2, 0, 4),                     // continuation out of order
      reset(5, 2),                           // invalid RESET
  };
  // All four go to the same table one after another, so each also shows that the failure before it
  // did no harm.
  for (const Message& m : bad) {
    EXPECT_FALSE(t.Apply(m));
    EXPECT_TRUE(t.Ready());
    EXPECT_EQ(t.Size(), static_cast<int>(kLeafSlots));
    EXPECT_TRUE(t.MatchRouting(alpha, 1));
    EXPECT_FALSE(t.MatchRouting(bravo, 1));
  }
  // A fresh sequence patches in place: bravo appears, alpha stays.
  ASSERT_TRUE(applyAll(t, patchSequence(leafPatchData({"bravo"}), 4, true)));
  // No RESET came in between, so the deltas apply to the current values: alpha's delta is 0 and it
  // stays at 1, while bravo goes from 2 to 1.
  EXPECT_TRUE(t.MatchRouting(alpha, 1));
  EXPECT_TRUE(t.MatchRouting(bravo, 1));
}

TEST(QRPTableApply, ValueDeltasAreSignedAndClamped) {
  // 8 slots, infinity 5; 4-bit deltas high nibble first.
  QRPTable t;
  // The RESET puts every slot at 5, which is absent; a patch has to lower a slot to make it
  // present.
  ASSERT_TRUE(t.Apply(reset(8, 5)));
  // Slot values after each sequence show in the resampled bitmap (present = below infinity).
  auto presentBits = [&] { return t.PresenceBitmap(8).value().at(0); };

  // -1,-8,+7,0 | -5,-4,+1,-6: from 5 to 4,0,5,5,0,1,5,0.
  ASSERT_TRUE(applyAll(t, {patch(1, 1, 0, 4, Bytes{0xF8, 0x70, 0xBC, 0x1A})}));
  // A bit tells just present from absent: distances 4, 0, 0, 1 and 0 all show as 1, and the three
  // slots clamped to or left at 5 show as 0.
  EXPECT_EQ(presentBits(), 0b11001101);
  EXPECT_EQ(t.FillPercent(), 62.5);
  // 8-bit: -128 keeps 0 at 0; +127 clamps at infinity; -1 from 5 gives 4.
  ASSERT_TRUE(applyAll(t, {patch(1, 1, 0, 8, Bytes{0x80, 0x7F, 0xFF, 0, 0, 0, 0, 0x7F})}));
  // 0,5,4,5,0,1,5,5
  EXPECT_EQ(presentBits(), 0b10101100);
  // Four of eight slots are below 5. The step from 4-bit to 8-bit deltas needed no RESET, since
  // both work on distances.
  EXPECT_EQ(t.FillPercent(), 50);
}

TEST(QRPTableApply, ValueTableMatchesSlotsUpToTheTTL) {
  // 8-bit table of 65536 slots: alpha at distance 1, bravo 2, charlie 3, the rest absent (7).
  Bytes data(kLeafSlots, 0);
  // Deltas start from infinity 7, so -6 gives distance 1, -5 gives 2 and -4 gives 3. The words
  // need different slots, or one assignment would overwrite another.
  data[slotOf("alpha")] = static_cast<std::uint8_t>(-6);
  data[slotOf("bravo")] = static_cast<std::uint8_t>(-5);
  data[slotOf("charlie")] = static_cast<std::uint8_t>(-4);
  QRPTable t;
  ASSERT_TRUE(t.Apply(reset(kLeafSlots, 7)));
  ASSERT_TRUE(applyAll(t, patchSequence(data, 8, true, 2)));
  struct Case {
    const char* word;
    std::uint8_t ttl;
    bool want;
  };
  // Each present word is tried at or just below its distance. delta stays at 7, so at TTL 7 and
  // 255 the comparison with the TTL alone would let it through; the test against infinity is what
  // stops it.
  for (const Case c : {Case{"alpha", 1, true}, Case{"bravo", 1, false}, Case{"bravo", 2, true},
                       Case{"charlie", 2, false}, Case{"charlie", 3, true},
                       Case{"delta", 7, false},  // absent slots never match, whatever the TTL
                       Case{"delta", 255, false}})
    EXPECT_EQ(t.MatchRouting(wordsQuery({c.word}), c.ttl), c.want) << c.word << " ttl " << +c.ttl;
}

TEST(QRPTableMatch, WordsUrnsAndWhatsNewOnALeafTable) {
  const auto& w = distinctWords();  // alpha..golf
  const std::string urn = "urn:sha1:pljqpqbnwzvgcb2ks2vn63zvbjlhbvtn";
  QRPTable t = leafTable({w[0], w[1], w[2], urn});  // alpha, bravo, charlie and the URN present
  // delta and echo play the absent words below. If the URN shared a slot with either, that word
  // would count as present and the expectations would be wrong.
  ASSERT_NE(slotOf(urn), slotOf(w[3]));
  ASSERT_NE(slotOf(urn), slotOf(w[4]));

  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> urns;
    bool want;
  };
  // The cases sit on the edges of the word rule. Four of six passes exactly (12 >= 12), and there
  // the repeated alpha counts twice. Two of four fails (6 >= 8), though it would be two of three
  // if the repeated delta were merged.
  const std::vector<Case> cases = {
      {"one present", {w[0]}, {}, true},
      {"one absent", {w[3]}, {}, false},
      {"two, one present", {w[0], w[3]}, {}, false},
      {"two present", {w[0], w[1]}, {}, true},
      {"three, two present", {w[0], w[1], w[3]}, {}, true},
      {"four, two present", {w[0], w[1], w[3], w[4]}, {}, false},
      {"four, three present", {w[0], w[1], w[2], w[3]}, {}, true},
      {"six, four present", {w[0], w[1], w[2], w[0], w[3], w[4]}, {}, true},
      {"repeated absent word counts twice", {w[0], w[1], w[3], w[3]}, {}, false},
      {"no words", {}, {}, false},
      {"urn present, words absent", {w[3]}, {"urn:sha1:nope", urn}, true},
      {"urn absent, no words", {}, {"urn:sha1:nope"}, false},
      {"urn absent, words present", {w[0]}, {"urn:sha1:nope"}, true},
  };
  // Sent as a word, the URN text hashes to the same slot as it would as a URN, so this proves the
  // slot empty before the cases rely on it.
  ASSERT_FALSE(t.MatchRouting(wordsQuery({"urn:sha1:nope"}), 1)) << "test URN must be absent";
  for (const Case& c : cases) {
    QueryRouting q = wordsQuery(c.words);
    q.URNs = c.urns;
    EXPECT_EQ(t.MatchRouting(q, 1), c.want) << c.name;
  }

  QueryRouting whats_new;
  whats_new.WhatsNew = true;
  EXPECT_TRUE(t.MatchRouting(whats_new, 1));
  // All deltas are zero, so the table is complete with nothing present; unlike a table without a
  // patch, it blocks queries.
  QRPTable empty = leafTable({});
  EXPECT_FALSE(empty.MatchRouting(whats_new, 1)) << "What's New needs one present slot";
  EXPECT_FALSE(empty.MatchRouting(wordsQuery({w[0]}), 1));

  // MatchQuery goes through the query's own word splitter.
  EXPECT_TRUE(t.MatchQuery("  Alpha BRAVO  ", 1));
  // Two words must both match, and delta is absent.
  EXPECT_FALSE(t.MatchQuery("alpha delta", 1));
  EXPECT_FALSE(t.MatchQuery("a b", 1)) << "only words too short to route";
  EXPECT_TRUE(t.MatchQuery("delta", 0));
  EXPECT_TRUE(t.MatchQuery("whatisnewxoxo", 1));
}

// Hashing into storage a previous query left behind gives what a fresh hashing gives, the
// keys' codes in their order, whether the previous query had more keys, fewer or none.
TEST(QRPTableMatch, HashingIntoReusedStorageForgetsThePreviousQuery) {
  auto keys = [](std::vector<std::string> words, std::vector<std::string> urns, bool whats_new) {
    QueryRouting k;
    k.Words = std::move(words);
    k.URNs = std::move(urns);
    k.WhatsNew = whats_new;
    return k;
  };
  const std::string urn = "urn:sha1:PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB";
  // Key counts go up and down on purpose: four words, one, none, then five, with URNs coming and
  // going. Codes left over from a longer query would show up as extra entries in the next.
  const QueryRouting sequence[] = {
      keys({"blue", "moon", "harbour", "moon"}, {urn, "urn:btih:x"}, false),
      keys({"one"}, {}, false),
      keys({}, {}, true),
      keys({}, {urn}, false),
      keys({"b\xc3\xa4r", "a", "b", "c", "d"}, {}, false),
      keys({}, {}, false),
  };
  // Declared outside the loop, because carrying its storage from one query to the next is what is
  // being tested.
  QueryRoutingHashes reused;
  for (const QueryRouting& k : sequence) {
    HashQueryRoutingInto(k, reused);
    // The expected codes are hashed key by key, in order and with duplicates kept: "moon" occurs
    // twice and gives two codes.
    std::vector<std::uint32_t> words, urns;
    for (const std::string& w : k.Words) words.push_back(qrpHashCode(w));
    for (const std::string& u : k.URNs) urns.push_back(qrpHashCode(u));
    EXPECT_EQ(reused.WordCodes, words);
    EXPECT_EQ(reused.URNCodes, urns);
    EXPECT_EQ(reused.WhatsNew, k.WhatsNew);
    const QueryRoutingHashes fresh = HashQueryRouting(k);
    EXPECT_EQ(fresh.WordCodes, words);
    EXPECT_EQ(fresh.URNCodes, urns);
    EXPECT_EQ(fresh.WhatsNew, k.WhatsNew);
  }
}

TEST(QRPTableApply, OneBitTablesXorAndChangeFamilyOnlyAfterReset) {
  QRPTable t = leafTable({"alpha"});
  // Sets slots 0 and 2. On the 65536-slot table the single byte would also be the wrong size, but
  // the change of family is reported first.
  const Message bits = patch(1, 1, 0, 1, Bytes{0b10100000});
  EXPECT_EQ(t.Apply(bits).error().message(), "QRP entry-width family changed without RESET");

  ASSERT_TRUE(t.Apply(reset(8, 1)));
  ASSERT_TRUE(t.Apply(bits));
  EXPECT_TRUE(t.Ready());
  // Two of eight slots are present.
  EXPECT_EQ(t.FillPercent(), 25);
  EXPECT_EQ(t.PresenceBitmap(8).value(), Bytes{0b10100000});
  // The same patch again clears what it set; another sets more.
  ASSERT_TRUE(t.Apply(bits));
  // XOR with the same bits cancels out, 10100000 ^ 10100000 = 0, and the count of present slots
  // has to follow downwards too.
  EXPECT_EQ(t.FillPercent(), 0);
  ASSERT_TRUE(t.Apply(patch(1, 1, 0, 1, Bytes{0b00000001})));
  EXPECT_EQ(t.PresenceBitmap(8).value(), Bytes{0b00000001});
  // Back to a value table needs a RESET too.
  EXPECT_EQ(t.Apply(patch(1, 1, 0, 4, Bytes(4))).error().message(),
            "QRP entry-width family changed without RESET");
  ASSERT_TRUE(t.Apply(reset(8, 2)));
  // The high nibble of the first byte takes slot 0 from infinity 2 to 1; the other seven slots get
  // 0 and stay absent.
  ASSERT_TRUE(t.Apply(patch(1, 1, 0, 4, Bytes{0xF0, 0, 0, 0})));
  EXPECT_EQ(t.PresenceBitmap(8).value(), Bytes{0b10000000});

  // A 1-bit table matches set bits whatever the TTL (above 0).
  QRPTable b;
  Bytes bitmap(kLeafSlots / 8);
  setBit(bitmap, slotOf("alpha"));
  ASSERT_TRUE(b.Apply(reset(kLeafSlots, 1)));
  ASSERT_TRUE(applyAll(b, patchSequence(bitmap, 1, true)));
  EXPECT_TRUE(b.MatchRouting(wordsQuery({"alpha"}), 1));
  // A bit carries no distance, so a higher TTL can neither gain nor lose a match.
  EXPECT_TRUE(b.MatchRouting(wordsQuery({"alpha"}), 7));
  EXPECT_FALSE(b.MatchRouting(wordsQuery({"bravo"}), 7));
}

TEST(QRPTableApply, TablesSmallerThanAByte) {
  // A one-slot 4-bit table travels as one byte whose low nibble is padding.
  QRPTable v;
  ASSERT_TRUE(v.Apply(reset(1, 2)));
  // The high nibble F is -1 and takes the one slot from 2 to 1. The low nibble 7 belongs to no
  // slot and must not be applied or counted.
  ASSERT_TRUE(v.Apply(patch(1, 1, 0, 4, Bytes{0xF7})));
  EXPECT_EQ(v.FillPercent(), 100);
  EXPECT_TRUE(v.MatchQuery("anything", 1)) << "every key lands in slot 0";
  // One padding nibble is accepted, a whole extra byte is not: two bytes hold 4 entries for a
  // single slot.
  EXPECT_EQ(v.Apply(patch(1, 1, 0, 4, Bytes{0, 0})).error().message(),
            "QRP 4-bit patch entries=4 want=1");

  // Padding bits of a 1-bit table are not slots.
  QRPTable b;
  ASSERT_TRUE(b.Apply(reset(2, 1)));
  // Slot 0 is clear and slot 1 set; the six bits after them are padding. Counting those as well
  // would give 7 present slots out of 2 instead of 50 %.
  ASSERT_TRUE(b.Apply(patch(1, 1, 1, 1, Deflate(Bytes{0b01111111}, 9).value())));
  EXPECT_EQ(b.FillPercent(), 50);
  // Each of the two slots covers four target bits, so slot 1 fills the lower half of the byte and
  // the padding leaves no trace.
  EXPECT_EQ(b.PresenceBitmap(8).value(), Bytes{0b00001111});
}

// 5 % of 65536 is 3276.8, so 3276 is the highest count that still gets every query and 3284 lies
// just beyond the edge. Even a completely full table keeps 2 %.
TEST(QRPTableFill, DensePassPercentByFill) {
  struct Case {
    std::uint32_t set;  // of 65536 slots
    int want;
  };
  // Fills just above 5.01 %, 6 %, 10 %, 20 %, and exactly 0, 4.9988, 50 and 100 %.
  for (const Case c : {Case{0, 100}, Case{3276, 100}, Case{3284, 97}, Case{3933, 84},
                       Case{6554, 69}, Case{13108, 53}, Case{32768, 27}, Case{65536, 2}}) {
    QRPTable t = leadingBitsTable(kLeafSlots, c.set);
    EXPECT_DOUBLE_EQ(t.FillPercent(), c.set * 100.0 / kLeafSlots);
    EXPECT_EQ(t.DensePassPercent(), c.want) << c.set;
  }
  // A table that is not ready reports a fill of 0, which falls under the rule for sparse tables.
  EXPECT_EQ(QRPTable().DensePassPercent(), 100);
}

TEST(QRPTableFill, PresenceBitmapResamples) {
  const std::uint32_t s = slotOf("alpha");
  QRPTable t = leafTable({"alpha"});

  // At twice the size, source slot s covers target bits 2s and 2s + 1.
  auto up = t.PresenceBitmap(2 * kLeafSlots).value();
  ASSERT_EQ(up.size(), 2 * kLeafSlots / 8);
  Bytes want_up(2 * kLeafSlots / 8);
  setBit(want_up, 2 * s);
  setBit(want_up, 2 * s + 1);
  EXPECT_EQ(up, want_up);

  EXPECT_EQ(t.PresenceBitmap(kLeafSlots).value(), [&] {
    Bytes b(kLeafSlots / 8);
    setBit(b, s);
    return b;
  }());
  // 8192 source slots fold onto each of 8 target bits.
  EXPECT_EQ(t.PresenceBitmap(8).value(), Bytes{static_cast<std::uint8_t>(0x80 >> (s / 8192))});

  // 8 source slots onto 16 and 64 targets, 1, 2 and 8 source slots onto 8 targets.
  QRPTable small = leadingBitsTable(8, 0);
  // Applied to a complete, empty 1-bit table, so XOR simply sets slots 1 and 7.
  ASSERT_TRUE(small.Apply(patch(1, 1, 0, 1, Bytes{0b01000001})));
  // Two target bits per slot: slot 1 becomes bits 2 and 3, slot 7 becomes bits 14 and 15.
  EXPECT_EQ(small.PresenceBitmap(16).value(), (Bytes{0b00110000, 0b00000011}));
  // Eight target bits per slot, so slots 1 and 7 each fill the byte with their own number.
  EXPECT_EQ(small.PresenceBitmap(64).value(), (Bytes{0, 0xFF, 0, 0, 0, 0, 0, 0xFF}));
  QRPTable one;
  ASSERT_TRUE(one.Apply(reset(1, 1)));
  ASSERT_TRUE(one.Apply(patch(1, 1, 0, 1, Bytes{0x80})));
  EXPECT_EQ(one.PresenceBitmap(8).value(), Bytes{0xFF});
  QRPTable two = leadingBitsTable(2, 0);
  ASSERT_TRUE(two.Apply(patch(1, 1, 0, 1, Bytes{0x40})));
  // Slot 1 of two is the upper half of the table and lands on target bits 4 to 7.
  EXPECT_EQ(two.PresenceBitmap(8).value(), Bytes{0x0F});

  // 0 and 4 are below the minimum, 12 is not a power of two and 2^21 is above the maximum; the
  // line after this loop shows that 2^20 itself is accepted.
  for (std::size_t bad : {0, 4, 12, 1 << 21}) EXPECT_FALSE(t.PresenceBitmap(bad)) << bad;
  EXPECT_TRUE(t.PresenceBitmap(1 << 20));
}

// Sends the messages of the real builders through the table, so both sides have to agree on
// hashing, bit order and patch format.
TEST(QRPTableBuilders, LeafAndPresenceTablesRoundTrip) {
  const std::vector<std::string> tokens = {"The Beatles - Let It Be.mp3",
                                           "urn:sha1:PLJQPQBNWZVGCB2KS2VN63ZVBJLHBVTN"};
  auto msgs = BuildLeafQRP(tokens);
  ASSERT_TRUE(msgs) << msgs.error().message();
  QRPTable t;
  ASSERT_TRUE(applyAll(t, *msgs));
  ASSERT_TRUE(t.Ready());
  EXPECT_EQ(t.Size(), static_cast<int>(kLeafSlots));
  EXPECT_TRUE(t.MatchQuery("beatles", 1));
  EXPECT_TRUE(t.MatchQuery("Let it be, Beatles", 1));
  auto bitmap = PresenceBitmapForTokens(tokens, kLeafSlots).value();
  for (const char* absent : {"rolling", "stones"}) {
    // Guards the test data: a word whose slot is taken by a token would rightly match, and the
    // failure below would say nothing about the table.
    ASSERT_FALSE(bitSet(bitmap, slotOf(absent))) << absent << " collides with a present word";
    EXPECT_FALSE(t.MatchQuery(absent, 1)) << absent;
  }
  QueryRouting by_urn;
  // The token was given in upper case and the query uses lower case, so a match needs both
  // spellings to reach the same slot.
  by_urn.URNs = {"urn:sha1:pljqpqbnwzvgcb2ks2vn63zvbjlhbvtn"};
  EXPECT_TRUE(t.MatchRouting(by_urn, 1));
  // What the table shows as present is exactly what the builder set.
  EXPECT_EQ(t.PresenceBitmap(kLeafSlots).value(), bitmap);

  // A presence table comes back bit for bit, also when it does not compress.
  Bytes noisy(8192);
  // The multiplication scatters the bits so that the data compresses badly, yet it yields the same
  // bytes on every run.
  for (std::size_t i = 0; i < noisy.size(); ++i)
    noisy[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  for (const Bytes& b : {bitmap, noisy}) {
    const auto size = static_cast<std::uint32_t>(b.size() * 8);
    auto p = BuildPresenceQRP(b, size);
    ASSERT_TRUE(p) << p.error().message();
    QRPTable pt;
    ASSERT_TRUE(applyAll(pt, *p));
    EXPECT_EQ(pt.PresenceBitmap(size).value(), b);
  }

  // An empty share still sends a full sequence. That makes the table ready and lets it block
  // everything, where a neighbour without a table would get every query.
  auto empty = EmptyLeafQRPUpdate().value();
  QRPTable e;
  ASSERT_TRUE(applyAll(e, empty));
  EXPECT_TRUE(e.Ready());
  EXPECT_EQ(e.FillPercent(), 0);
  EXPECT_FALSE(e.MatchQuery("anything", 1));
}

TEST(QRPPools, TablesRecycleStorageThroughThePools) {
  // The pools belong to the whole process, so buffers returned by earlier tests would otherwise
  // distort the counts below.
  clearQRPPoolsForTest();
  QRPTable a = leafTable({"alpha"});
  a.Release();
  // A value table takes one byte per slot, hence 65536 bytes in the pool.
  EXPECT_EQ(qrpTableBufferPoolBytes(), kLeafSlots) << "the value buffer went back";
  EXPECT_EQ(qrpDecodeBufferPoolSize(), 1u) << "the decode buffer went back";
  // The next table of that size takes the pooled buffer and must not see its old values.
  QRPTable b = leafTable({"bravo"});
  EXPECT_EQ(qrpTableBufferPoolBytes(), 0u);
  EXPECT_FALSE(b.MatchRouting(wordsQuery({"alpha"}), 1));
  EXPECT_TRUE(b.MatchRouting(wordsQuery({"bravo"}), 1));
  // Exactly one present slot: a value left over from the first table in the reused buffer would
  // raise this figure.
  EXPECT_DOUBLE_EQ(b.FillPercent(), 100.0 / kLeafSlots);

  // A failing zlib patch hands its decode buffer back too.
  clearQRPPoolsForTest();
  QRPTable c;
  ASSERT_TRUE(c.Apply(reset(kLeafSlots, 2)));
  // The stream inflates to 10 bytes where 65536 slots at 4 bits need 32768, so decoding fails
  // after its buffer was taken from the pool.
  EXPECT_FALSE(c.Apply(patch(1, 1, 1, 4, Deflate(Bytes(10), 9).value())));
  EXPECT_EQ(qrpDecodeBufferPoolSize(), 1u);
  // Switching family after a RESET returns the other buffer.
  b.Apply(reset(kLeafSlots, 1)).value();
  // The switch to 1-bit contents makes the value buffer useless, and its 65536 bytes return to the
  // pool that was emptied above.
  ASSERT_TRUE(applyAll(b, patchSequence(Bytes(kLeafSlots / 8), 1, true)));
  EXPECT_EQ(qrpTableBufferPoolBytes(), kLeafSlots);
  clearQRPPoolsForTest();
}

TEST(QRPTableMatch, TTLOneBitmapFollowsEveryUpdateAndMatchesAsTheFullTable) {
  // Random updates of every kind (RESETs of several sizes and infinities, 4- and 8-bit
  // patches plain and compressed in one or more chunks, 1-bit patches, family changes,
  // patches that fail, releases); after each one the TTL-1 bitmap must agree with the
  // values slot by slot, and matches at every TTL with the plain rule over the values.
  std::mt19937 rng(53);
  // A number from 0 to n - 1; n must be above 0. The seed is fixed, so the step named in a failure
  // comes up again on the next run.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // 1 and 2 leave padding in the last byte of a bitmap, the other sizes fill whole bytes.
  const std::uint32_t sizes[] = {1, 2, 8, 16, 1024, 8192};
  // 1 and 127 are the limits a RESET accepts. At 1 the distance 0 is the one present value, which
  // separates "at most 1" from "below infinity".
  const std::uint8_t infinities[] = {1, 2, 3, 7, 127};
  QRPTable t;
  // Mirrors the table's size for building patches of the right length; 0 means the next step has
  // to be a RESET.
  std::uint32_t slots = 0;
  int checked_value_tables = 0, failed_patches = 0;
  for (int step = 0; step < 1500; ++step) {
    // 0 is a RESET, 1 a release, 2 and 3 a 1-bit patch, 4 to 7 a 4-bit one, 8 to 11 an 8-bit one,
    // with 11 cut short so that it fails.
    const int op = pick(12);
    std::vector<Message> msgs;
    if (op == 0 || slots == 0) {
      slots = sizes[pick(6)];
      msgs.push_back(reset(slots, infinities[pick(5)]));
    } else if (op == 1) {
      t.Release();
      slots = 0;
      continue;
    } else {
      const std::uint8_t width = op <= 3 ? 1 : (op <= 7 ? 4 : 8);
      Bytes data(qrpDecodedSize(static_cast<int>(slots), width));
      for (auto& b : data) {
        // Mostly small steps, so values wander around 0, 1 and infinity.
        if (width == 8)
          b = static_cast<std::uint8_t>(pick(3) == 0 ? pick(256) : pick(5) - 2);
        else if (width == 4)
          b = static_cast<std::uint8_t>(((pick(5) - 2) & 0xF) << 4 | ((pick(16)) & 0xF));
        else
          b = static_cast<std::uint8_t>(pick(4) == 0 ? rng() : 0);
      }
      if (op == 11 && !data.empty()) {  // a patch of the wrong size fails
        data.pop_back();
        ++failed_patches;
      }
      msgs = patchSequence(data, width, pick(2) == 0, static_cast<std::size_t>(1 + pick(3)));
    }
    // Results are ignored because failures are part of the run: besides the shortened patches, a
    // change of family without a RESET is refused. The checks below must hold either way.
    for (const Message& m : msgs) (void)t.Apply(m);
    const QRPTableTestPeer peer{t};
    // 1-bit tables have no distances to derive the TTL-1 bitmap from, so just value tables are
    // compared slot by slot.
    if (peer.complete() && !peer.oneBit()) {
      ASSERT_EQ(peer.nearBitsMismatch(), "") << "step " << step;
      ++checked_value_tables;
    }
    for (int q = 0; q < 8; ++q) {
      QueryRoutingHashes keys;
      keys.WhatsNew = pick(10) == 0;
      // About a third of the queries may carry URNs, up to two. A matching URN passes at once, so
      // more of them would keep the word rule from being tested.
      for (int i = pick(3) == 0 ? pick(3) : 0; i > 0; --i) keys.URNCodes.push_back(rng());
      for (int i = pick(6); i > 0; --i) keys.WordCodes.push_back(rng());
      // The TTLs surround the edges: 0 passes everything, 1 is what the bitmap answers, 6 and 126
      // are the largest present distances under infinities 7 and 127, and 255 must still not match
      // an absent slot.
      for (const std::uint8_t ttl : {0, 1, 2, 3, 6, 7, 126, 127, 255})
        ASSERT_EQ(t.MatchRoutingHashes(keys, ttl), peer.modelMatch(keys, ttl))
            << "step " << step << " ttl " << +ttl;
    }
  }
  // The run must have reached the cases it is meant to cover.
  EXPECT_GT(checked_value_tables, 300);
  // Together with the count before it, this keeps the test from passing on a run that hardly
  // reached value tables or failing patches, for instance after the choice of operations is
  // changed.
  EXPECT_GT(failed_patches, 50);
}

}  // namespace
}  // namespace marlix::gnutella
