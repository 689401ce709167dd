/*
 * Collects samples and encodes them as a gzip-compressed pprof profile, writing the protocol
 * buffer bytes by hand. Text is stored once in a string table and each frame name becomes a
 * numbered location, so the messages hold only numbers. The Add and Set calls fill these tables,
 * and Encode then writes them out without changing them, so it can be called again.
 */
#include "core/detail/pprof.h"

#include "base/compress.h"

namespace marlix::core::detail {
namespace {

// Protocol buffer wire types.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kLengthDelimited = 2;

// Writes seven bits a byte, lowest first, with the top bit set on all but the last. 300 becomes
// 0xAC 0x02: its low seven bits with the top bit set, then 300 >> 7 = 2.
void putVarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The wire type takes the low three bits: field 6 with type 2 gives 6 * 8 + 2 = 50.
void putTag(Bytes& out, std::uint32_t field, std::uint32_t wire) {
  putVarint(out, (std::uint64_t{field} << 3) | wire);
}

// An int64 field: negative values as their ten-byte two's complement, as protobuf does.
void putInt(Bytes& out, std::uint32_t field, std::int64_t v) {
  if (v == 0) return;  // the default is left out
  putTag(out, field, kVarint);
  putVarint(out, static_cast<std::uint64_t>(v));
}

void putBytes(Bytes& out, std::uint32_t field, const Bytes& body) {
  putTag(out, field, kLengthDelimited);
  putVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// An empty text is still written, as a tag and length 0. Without it the table would lose entry 0
// and every index would be off by one.
void putText(Bytes& out, std::uint32_t field, std::string_view s) {
  putTag(out, field, kLengthDelimited);
  putVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// One tag and one length cover all values: {300, 2} has the three-byte body AC 02 02. Zeros are
// kept, unlike in putInt, because a value's position tells which sample type it belongs to.
template <class Int>
void putPacked(Bytes& out, std::uint32_t field, const std::vector<Int>& values) {
  if (values.empty()) return;
  Bytes body;
  for (Int v : values) putVarint(body, static_cast<std::uint64_t>(v));
  putBytes(out, field, body);
}

Bytes valueType(std::pair<std::int64_t, std::int64_t> t) {
  Bytes b;
  putInt(b, 1, t.first);   // type
  putInt(b, 2, t.second);  // unit
  return b;
}

// Field numbers of profile.proto's Profile message.
enum ProfileField : std::uint32_t {
  kSampleType = 1,
  kSample = 2,
  kLocation = 4,
  kFunction = 5,
  kStringTable = 6,
  kTimeNanos = 9,
  kPeriodType = 11,
  kPeriod = 12,
  kComment = 13,
};

}  // namespace

PprofBuilder::PprofBuilder() { (void)str(""); }  // the table starts with the empty string

// The size before the insertion is the index the new text gets, so the map and the vector must
// grow together.
std::int64_t PprofBuilder::str(std::string_view s) {
  auto [it, added] = string_index_.try_emplace(std::string(s), std::int64_t(strings_.size()));
  if (added) strings_.emplace_back(s);
  return it->second;
}

// Ids count from 1, as pprof reserves 0, so the name of id n is at function_names_[n - 1].
std::uint64_t PprofBuilder::location(const std::string& function) {
  auto [it, added] = locations_.try_emplace(function, locations_.size() + 1);
  if (added) function_names_.push_back(str(function));
  return it->second;
}

void PprofBuilder::AddSampleType(std::string_view type, std::string_view unit) {
  sample_types_.emplace_back(str(type), str(unit));
}

void PprofBuilder::SetPeriod(std::string_view type, std::string_view unit, std::int64_t period) {
  period_type_ = {str(type), str(unit)};
  period_ = period;
}

void PprofBuilder::AddComment(std::string_view text) { comments_.push_back(str(text)); }

// Values match the sample types by position, so the caller gives one for each type, in the order
// the types were added.
void PprofBuilder::AddSample(const std::vector<std::string>& frames,
                             const std::vector<std::int64_t>& values) {
  Sample s;
  for (const std::string& f : frames) s.locations.push_back(location(f));
  s.values = values;
  samples_.push_back(std::move(s));
}

Bytes PprofBuilder::Encode() const {
  Bytes out;
  for (const auto& t : sample_types_) putBytes(out, kSampleType, valueType(t));
  for (const Sample& s : samples_) {
    Bytes b;
    putPacked(b, 1, s.locations);  // location_id
    putPacked(b, 2, s.values);     // value
    putBytes(out, kSample, b);
  }
  // Location i and function i share an id: one frame per distinct function.
  for (std::size_t i = 0; i < function_names_.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    Bytes line;
    putInt(line, 1, id);  // function_id
    Bytes loc;
    putInt(loc, 1, id);  // id
    putBytes(loc, 4, line);
    putBytes(out, kLocation, loc);
  }
  for (std::size_t i = 0; i < function_names_.size(); ++i) {
    Bytes fn;
    putInt(fn, 1, static_cast<std::int64_t>(i + 1));  // id
    putInt(fn, 2, function_names_[i]);                // name
    putInt(fn, 3, function_names_[i]);                // system_name
    putBytes(out, kFunction, fn);
  }
  for (const std::string& s : strings_) putText(out, kStringTable, s);
  putInt(out, kTimeNanos, time_ns_);
  // Index 0 is the empty string, so it can stand for a period type that was not set.
  if (period_type_.first != 0) putBytes(out, kPeriodType, valueType(period_type_));
  putInt(out, kPeriod, period_);
  for (std::int64_t c : comments_) putInt(out, kComment, c);
  return out;
}

Result<Bytes> PprofBuilder::EncodeGzip() const { return Gzip(Encode()); }

}  // namespace marlix::core::detail
