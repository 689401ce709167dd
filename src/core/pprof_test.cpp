/*
 * Checks the profile encoder by reading its output back with a small protocol buffer reader
 * written here, so that a mistake in the encoder is not repeated by shared code. One test builds a
 * profile, unpacks it and follows the numbers from samples to locations, functions and finally the
 * string table. It then compares the names and values with those put in.
 */
#include "core/detail/pprof.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/compress.h"

namespace marlix::core::detail {
namespace {

// One field of a protocol buffer message as read back: a varint or a length-delimited body.
struct Field {
  std::uint32_t number = 0;
  // Set for wire type 0 only; a length-delimited field has its content in body instead.
  std::uint64_t varint = 0;
  Bytes body;
  bool delimited = false;
};

// Takes the bytes it reads off the front of `in`. Returns false when the input ends inside a
// number or when a tenth byte still asks for more. The bytes AC 02 give 0x2C + (2 << 7) = 300.
bool readVarint(ByteView& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const std::uint8_t b = in.front();
    in = in.subspan(1);
    // Widened before the shift, since shifts go up to 63 and would overrun a 32-bit value.
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The message's fields in order; fails the test on anything but whole varint and
// length-delimited fields.
std::vector<Field> Fields(ByteView in) {
  std::vector<Field> out;
  while (!in.empty()) {
    std::uint64_t key = 0;
    Field f;
    EXPECT_TRUE(readVarint(in, key));
    // The key 50, for example, is field 6 with wire type 2.
    f.number = static_cast<std::uint32_t>(key >> 3);
    if ((key & 7) == 0) {
      EXPECT_TRUE(readVarint(in, f.varint));
    } else if ((key & 7) == 2) {
      std::uint64_t n = 0;
      EXPECT_TRUE(readVarint(in, n));
      // Checked before the body is copied, as a wrong length would read past the input. Nothing
      // after it could be split into fields, so the reading stops.
      if (n > in.size()) {
        ADD_FAILURE() << "field " << f.number << " runs past the message";
        return out;
      }
      f.delimited = true;
      f.body.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(n);
    } else {
      ADD_FAILURE() << "wire type " << (key & 7);
      return out;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::uint64_t> Packed(const Bytes& body) {
  std::vector<std::uint64_t> out;
  ByteView in(body);
  std::uint64_t v = 0;
  while (!in.empty() && readVarint(in, v)) out.push_back(v);
  return out;
}

TEST(Pprof, EncodesAProfileThatReadsBackThroughItsStringTable) {
  PprofBuilder b;
  b.AddSampleType("inuse_space", "bytes");
  b.AddSampleType("inuse_objects", "count");
  b.SetPeriod("space", "bytes", 1);
  b.SetTime(Time{} + std::chrono::seconds(1700000000));
  b.AddComment("no stacks");
  b.AddSample({"leaf", "root"}, {300, 2});
  // "root" appears in both samples but must be stored once, which is why two locations and two
  // functions are expected below.
  b.AddSample({"root"}, {5000000000, 0});  // a value past 32 bits
  auto gz = b.EncodeGzip();
  ASSERT_TRUE(gz);
  auto raw = Inflate(*gz, InflateFormat::kGzip, 1 << 20);
  ASSERT_TRUE(raw);
  // Encoding a second time must give the same bytes.
  ASSERT_EQ(*raw, b.Encode());

  std::vector<std::string> strings;
  std::vector<Field> fields = Fields(*raw);
  std::map<std::uint32_t, int> count;
  // The string table is written after the messages that point into it, so this pass collects the
  // strings and a second one resolves the indexes.
  for (const Field& f : fields) {
    ++count[f.number];
    if (f.number == 6) strings.emplace_back(AsText(f.body));
  }
  ASSERT_FALSE(strings.empty());
  EXPECT_EQ(strings[0], "");  // pprof readers require the empty string first
  // A wrong index gives a text that fails the comparison instead of a read past the vector.
  auto text = [&](std::uint64_t i) { return i < strings.size() ? strings[i] : "<out of range>"; };
  EXPECT_EQ(count[1], 2);  // sample types
  EXPECT_EQ(count[2], 2);  // samples
  EXPECT_EQ(count[4], 2);  // one location per distinct frame
  EXPECT_EQ(count[5], 2);  // one function per distinct frame

  std::vector<std::string> types;
  std::map<std::uint64_t, std::string> function_names;
  std::map<std::uint64_t, std::uint64_t> location_function;
  std::vector<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> samples;
  for (const Field& f : fields) {
    if (f.number == 1) {
      const auto vt = Fields(f.body);
      ASSERT_EQ(vt.size(), 2u);
      types.push_back(text(vt[0].varint) + "/" + text(vt[1].varint));
    } else if (f.number == 2) {
      std::vector<std::uint64_t> locs, values;
      // Field 1 holds the location ids and field 2 the values, both packed.
      for (const Field& g : Fields(f.body)) (g.number == 1 ? locs : values) = Packed(g.body);
      samples.emplace_back(locs, values);
    } else if (f.number == 4) {
      const auto loc = Fields(f.body);
      // The size checks come before the fixed indexes. A location has its id and then its line;
      // ids start at 1, so the encoder never leaves them out as zero.
      ASSERT_EQ(loc.size(), 2u);
      const auto line = Fields(loc[1].body);
      ASSERT_EQ(line.size(), 1u);
      location_function[loc[0].varint] = line[0].varint;
    } else if (f.number == 5) {
      const auto fn = Fields(f.body);
      ASSERT_GE(fn.size(), 2u);
      function_names[fn[0].varint] = text(fn[1].varint);
    } else if (f.number == 9) {
      // 1700000000 seconds in nanoseconds.
      EXPECT_EQ(f.varint, 1700000000000000000u);
    } else if (f.number == 13) {
      EXPECT_EQ(text(f.varint), "no stacks");
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"inuse_space/bytes", "inuse_objects/count"}));
  ASSERT_EQ(samples.size(), 2u);
  // Goes from location to function to name. An unknown id yields an empty name, which fails the
  // comparison.
  auto frames = [&](const std::vector<std::uint64_t>& locs) {
    std::vector<std::string> out;
    for (std::uint64_t l : locs) out.push_back(function_names[location_function[l]]);
    return out;
  };
  EXPECT_EQ(frames(samples[0].first), (std::vector<std::string>{"leaf", "root"}));
  EXPECT_EQ(samples[0].second, (std::vector<std::uint64_t>{300, 2}));
  EXPECT_EQ(frames(samples[1].first), (std::vector<std::string>{"root"}));
  EXPECT_EQ(samples[1].second, (std::vector<std::uint64_t>{5000000000, 0}));
}

}  // namespace
}  // namespace marlix::core::detail
