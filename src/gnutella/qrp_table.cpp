#include "gnutella/qrp_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/compress.h"
#include "gnutella/qrp_pools.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query_routing.h"

namespace marlix::gnutella {
namespace {

constexpr std::size_t kResetPayloadBytes = 6;
constexpr std::size_t kPatchHeaderBytes = 5;
// Largest infinity: slot values stay within a signed byte, the range of an 8-bit delta.
constexpr std::uint8_t kMaxInfinity = 127;

// The most patch data a table of `entries` slots of `bits` can take: its decoded size plus
// zlib's worst-case growth of incompressible data (well under 1/8 and 1 KiB).
std::size_t maxPatchDataBytes(int entries, std::uint8_t bits) {
  const std::size_t decoded = qrpDecodedSize(entries, bits);
  return decoded + decoded / 8 + 1024;
}
// Gathered patch storage larger than this is freed between sequences; a leaf table's
// compressed patch is far smaller, so the common case never reallocates.
constexpr std::size_t kKeepPatchBufferBytes = 65536;
// Full fill at or below this percentage passes every matching query.
constexpr double kDenseFreeFillPercent = 5;

// bitSet (qrp_update.h) where the matching loops can inline it.
inline bool bitAt(ByteView bitmap, std::uint32_t slot) {
  if (slot / 8 >= bitmap.size()) return false;
  return (bitmap[slot / 8] & (0x80u >> (slot % 8))) != 0;
}

// The match rule over one slot test: see MatchRoutingHashes.
template <class SlotMatches>
bool matchKeys(const QueryRoutingHashes& keys, unsigned bits, SlotMatches&& matches) {
  for (std::uint32_t code : keys.URNCodes)
    if (matches(qrpSlot(code, bits))) return true;
  const std::size_t words = keys.WordCodes.size();
  if (words == 0) return false;
  std::size_t matched = 0;
  for (std::uint32_t code : keys.WordCodes) matched += matches(qrpSlot(code, bits));
  // Short queries need every word; longer ones tolerate a word the neighbour lacks.
  if (words <= 2) return matched == words;
  return matched * 3 >= words * 2;
}

Result<DecodedQRPData> inflatePatch(ByteView data, std::size_t expected, Bytes& buffer) {
  MemoryReader src(data);
  auto zr = ZlibReader::Open(src);
  if (!zr) return Fail("open QRP zlib patch", zr.error());
  if (auto r = ReadFull(**zr, std::span(buffer.data(), expected)); !r)
    return Fail("read QRP zlib patch", r.error());
  // One byte more tells a stream that ends here from one that would go on.
  std::uint8_t extra = 0;
  auto n = (*zr)->Read(std::span(&extra, 1));
  if (n) return Fail(fmt::format("QRP zlib patch expands beyond expected {} bytes", expected));
  if (!n.error().Is(ErrEndOfStream())) return Fail("read QRP zlib patch trailer", n.error());
  // The stream ended normally; freeing the inflater cannot fail.
  DecodedQRPData out;
  out.buffer = std::move(buffer);
  out.data = ByteView(out.buffer.data(), expected);
  out.pooled = true;
  return out;
}

}  // namespace

std::size_t qrpDecodedSize(int entries, std::uint8_t width) {
  const auto n = static_cast<std::size_t>(std::max(entries, 0));
  switch (width) {
    case 1:
      return (n + 7) / 8;
    case 4:
      return (n + 1) / 2;
    default:
      return n;
  }
}

Result<DecodedQRPData> decodeQRPDataReusable(ByteView data, std::uint8_t compressor, int entries,
                                             std::uint8_t width) {
  if (compressor == kQRPCompressorNone) return DecodedQRPData{data, {}, false};
  if (compressor != kQRPCompressorZlib)
    return Fail(fmt::format("unsupported QRP compressor {}", compressor));
  const std::size_t expected = qrpDecodedSize(entries, width);
  Bytes buffer = acquireQRPDecodeBuffer(expected);
  auto out = inflatePatch(data, expected, buffer);
  if (!out) releaseQRPDecodeBuffer(std::move(buffer));
  return out;
}

Result<int> applyQRPPatchValues(std::span<std::uint8_t> values, std::uint8_t infinity,
                                ByteView data, std::uint8_t width) {
  const int inf = infinity;
  // Branch-free so the loops below vectorise: a leaf table is 65536 slots.
  auto add = [inf](std::uint8_t old, int delta) {
    const int v = old + delta;
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > inf ? inf : v));
  };
  const std::size_t n = values.size();
  if (width == 8) {
    if (data.size() != n) return Fail(fmt::format("QRP patch entries={} want={}", data.size(), n));
    for (std::size_t i = 0; i < n; ++i)
      values[i] = add(values[i], static_cast<std::int8_t>(data[i]));
  } else {
    // Two slots a byte, the even one in the high nibble. A one-slot table still takes a
    // whole byte, whose low nibble is padding: the one table size where the byte count is
    // rounded up.
    if (data.size() != (n + 1) / 2)
      return Fail(fmt::format("QRP 4-bit patch entries={} want={}", data.size() * 2, n));
    for (std::size_t b = 0; b < n / 2; ++b) {
      const std::uint8_t byte = data[b];
      values[2 * b] = add(values[2 * b], signedNibble(byte >> 4));
      values[2 * b + 1] = add(values[2 * b + 1], signedNibble(byte & 0x0F));
    }
    if (n % 2 != 0) values[n - 1] = add(values[n - 1], signedNibble(data[n / 2] >> 4));
  }
  int present = 0;
  for (std::uint8_t v : values) present += v < infinity;
  return present;
}

// ---- QRPTable ----

Result<> QRPTable::Apply(const Message& m) {
  if (m.Header.Type != kTypeRouteTableUpdate) return Fail("message is not a QRP update");
  if (m.Payload.empty()) return Fail("empty QRP payload");
  switch (m.Payload[0]) {
    case kQRPVariantReset:
      return applyReset(m.Payload);
    case kQRPVariantPatch:
      return applyPatch(m.Payload);
    default:
      return Fail(fmt::format("unsupported QRP variant {}", m.Payload[0]));
  }
}

Result<> QRPTable::applyReset(ByteView payload) {
  if (payload.size() != kResetPayloadBytes)
    return Fail(fmt::format("invalid QRP RESET length {}", payload.size()));
  const std::uint32_t length = payload[1] | payload[2] << 8 | payload[3] << 16 |
                               static_cast<std::uint32_t>(payload[4]) << 24;
  if (length == 0 || length > kMaxQRPSize || !std::has_single_bit(length))
    return Fail(fmt::format("invalid QRP table length {}", length));
  const std::uint8_t infinity = payload[5];
  if (infinity == 0 || infinity > kMaxInfinity)
    return Fail(fmt::format("invalid QRP infinity {}", infinity));

  entries_ = static_cast<int>(length);
  infinity_ = infinity;
  complete_ = false;
  reset_pending_ = true;
  seq_size_ = next_seq_ = compressor_ = entry_bits_ = 0;
  resetPatchBuffer();
  set_count_ = 0;
  // The old contents stay allocated until the next sequence completes and says which
  // family of buffer the new table needs.
  return {};
}

Result<> QRPTable::applyPatch(ByteView payload) {
  if (entries_ == 0) return Fail("QRP PATCH received before RESET");
  if (payload.size() < kPatchHeaderBytes)
    return Fail(fmt::format("invalid QRP PATCH length {}", payload.size()));
  const std::uint8_t seq = payload[1];
  const std::uint8_t size = payload[2];
  const std::uint8_t compressor = payload[3];
  const std::uint8_t bits = payload[4];
  if (seq == 0 || size == 0 || seq > size)
    return Fail(fmt::format("invalid QRP PATCH sequence {}/{}", seq, size));
  if (compressor > kQRPCompressorZlib)
    return Fail(fmt::format("unsupported QRP compressor {}", compressor));
  if (bits != 1 && bits != 4 && bits != 8)
    return Fail(fmt::format("unsupported QRP entry width {}", bits));

  if (seq == 1) {
    // Patching a table in place only makes sense within one family: a presence bitmap
    // XORed into distances (or the reverse) would be nonsense.
    if (complete_ && (bits == 1) != one_bit_)
      return Fail("QRP entry-width family changed without RESET");
    seq_size_ = size;
    next_seq_ = 1;
    compressor_ = compressor;
    entry_bits_ = bits;
    resetPatchBuffer();
  } else if (seq_size_ == 0) {
    return Fail("QRP PATCH continuation without sequence start");
  }
  if (size != seq_size_ || compressor != compressor_ || bits != entry_bits_ || seq != next_seq_)
    return Fail(fmt::format("inconsistent QRP PATCH sequence at {}/{}", seq, size));

  // Data beyond what any encoding of this table could take can never decode to it: refuse
  // it as it arrives rather than gather up to 255 maximal messages first.
  const std::size_t data_bytes = payload.size() - kPatchHeaderBytes;
  const std::size_t limit = maxPatchDataBytes(entries_, entry_bits_);
  if (patch_buffer_.size() + data_bytes > limit)
    return Fail(fmt::format("QRP PATCH data exceeds {} bytes", limit));
  patch_buffer_.insert(patch_buffer_.end(), payload.begin() + kPatchHeaderBytes, payload.end());
  ++next_seq_;
  if (seq != size) return {};
  return completeSequence();
}

Result<> QRPTable::completeSequence() {
  auto decoded = decodeQRPDataReusable(patch_buffer_, compressor_, entries_, entry_bits_);
  if (!decoded) return Fail(decoded.error());
  // The decode buffer goes back to its pool however the sequence ends.
  struct ReturnBuffer {
    DecodedQRPData& d;
    ~ReturnBuffer() {
      if (d.pooled) releaseQRPDecodeBuffer(std::move(d.buffer));
    }
  } give_back{*decoded};
  const ByteView data = decoded->data;

  if (entry_bits_ == 1) {
    const std::size_t want = qrpDecodedSize(entries_, 1);
    if (data.size() != want)
      return Fail(fmt::format("QRP 1-bit patch bytes={} want={}", data.size(), want));
    if (reset_pending_ || presence_.size() != want) {
      releaseQRPTableBuffer(std::exchange(values_, {}));
      sizeBuffer(presence_, want);
      std::fill(presence_.begin(), presence_.end(), 0);
    }
    for (std::size_t i = 0; i < want; ++i) presence_[i] ^= data[i];
    // Count only real slots: a table of fewer than 8 slots has padding bits.
    int count = 0;
    for (std::uint32_t slot = 0; slot < static_cast<std::uint32_t>(entries_); ++slot)
      count += bitSet(presence_, slot);
    set_count_ = count;
    one_bit_ = true;
    Bytes().swap(near_);
  } else {
    const auto want = static_cast<std::size_t>(entries_);
    if (reset_pending_ || values_.size() != want) {
      releaseQRPTableBuffer(std::exchange(presence_, {}));
      sizeBuffer(values_, want);
      std::fill(values_.begin(), values_.end(), infinity_);
    }
    auto count = applyQRPPatchValues(values_, infinity_, data, entry_bits_);
    // Also when the patch failed: the values may have been refilled after a RESET.
    buildNearBits();
    if (!count) return Fail(count.error());
    set_count_ = *count;
    one_bit_ = false;
  }

  reset_pending_ = false;
  complete_ = true;
  seq_size_ = next_seq_ = 0;
  resetPatchBuffer();
  return {};
}

void QRPTable::buildNearBits() {
  const std::size_t n = values_.size();
  near_.assign((n + 7) / 8, 0);
  // A slot matches at TTL 1 when its value is below infinity and at most 1.
  const std::uint8_t reach = std::min<std::uint8_t>(1, infinity_ - 1);
  const std::uint8_t* v = values_.data();
  for (std::size_t b = 0; b < n / 8; ++b, v += 8) {
    unsigned bits = 0;
    for (int k = 0; k < 8; ++k) bits |= static_cast<unsigned>(v[k] <= reach) << (7 - k);
    near_[b] = static_cast<std::uint8_t>(bits);
  }
  for (std::size_t i = n / 8 * 8; i < n; ++i)
    if (values_[i] <= reach) near_[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
}

void QRPTable::sizeBuffer(Bytes& buffer, std::size_t n) {
  if (buffer.capacity() >= n) {
    buffer.resize(n);
    return;
  }
  releaseQRPTableBuffer(std::move(buffer));
  buffer = acquireQRPTableBuffer(n);
}

void QRPTable::resetPatchBuffer() {
  if (patch_buffer_.capacity() > kKeepPatchBufferBytes) {
    Bytes().swap(patch_buffer_);
  } else {
    patch_buffer_.clear();
  }
}

bool QRPTable::slotMatches(std::uint32_t slot, std::uint8_t ttl) const {
  if (one_bit_) return bitAt(presence_, slot);
  // A slot at infinity is absent even when the TTL would reach that far (a table announced
  // with infinity 1 would otherwise match every query at TTL 1).
  const std::uint8_t v = values_[slot];
  return v < infinity_ && v <= ttl;
}

bool QRPTable::slotPresent(std::uint32_t slot) const {
  return one_bit_ ? bitSet(presence_, slot) : values_[slot] < infinity_;
}

bool QRPTable::MatchRouting(const QueryRouting& keys, std::uint8_t ttl) const {
  if (!complete_ || entries_ == 0 || ttl == 0) return true;
  return MatchRoutingHashes(HashQueryRouting(keys), ttl);
}

bool QRPTable::MatchRoutingHashes(const QueryRoutingHashes& keys, std::uint8_t ttl) const {
  if (!complete_ || entries_ == 0 || ttl == 0) return true;
  if (keys.WhatsNew) return set_count_ > 0;
  const auto bits = static_cast<unsigned>(std::countr_zero(static_cast<std::uint32_t>(entries_)));
  if (one_bit_ || ttl == 1) {
    const ByteView bitmap = one_bit_ ? presence_ : near_;
    return matchKeys(keys, bits, [bitmap](std::uint32_t slot) { return bitAt(bitmap, slot); });
  }
  return matchKeys(keys, bits, [this, ttl](std::uint32_t slot) { return slotMatches(slot, ttl); });
}

bool QRPTable::MatchQuery(std::string_view criteria, std::uint8_t ttl) const {
  return MatchRouting(QueryRoutingFromCriteria(criteria), ttl);
}

ByteView QRPTable::NearSlots() const {
  if (!Ready()) return {};
  return one_bit_ ? ByteView(presence_) : ByteView(near_);
}

bool QRPTable::Ready() const {
  if (!complete_ || entries_ == 0) return false;
  if (one_bit_) return presence_.size() == qrpDecodedSize(entries_, 1);
  return values_.size() == static_cast<std::size_t>(entries_);
}

double QRPTable::FillPercent() const {
  if (!Ready()) return 0;
  return static_cast<double>(set_count_) * 100 / entries_;
}

int QRPTable::DensePassPercent() const {
  const double fill = FillPercent();
  if (fill <= kDenseFreeFillPercent) return 100;
  const double pass = std::trunc((1 - std::pow((fill - kDenseFreeFillPercent) / 100, 0.4)) * 100);
  return static_cast<int>(std::clamp(pass, 0.0, 100.0));
}

std::optional<Bytes> QRPTable::PresenceBitmap(std::size_t size) const {
  if (!Ready() || size < kMinQRPSize || size > kMaxQRPSize || !std::has_single_bit(size))
    return std::nullopt;
  Bytes out(size / 8);
  const auto entries = static_cast<std::uint64_t>(entries_);
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (!slotPresent(static_cast<std::uint32_t>(i))) continue;
    const std::uint64_t first = size * i / entries;
    const std::uint64_t end =
        std::min<std::uint64_t>(std::max(size * (i + 1) / entries, first + 1), size);
    for (std::uint64_t t = first; t < end; ++t)
      out[t / 8] |= static_cast<std::uint8_t>(0x80u >> (t % 8));
  }
  return out;
}

void QRPTable::Release() {
  releaseQRPTableBuffer(std::move(values_));
  releaseQRPTableBuffer(std::move(presence_));
  *this = QRPTable();
}

}  // namespace marlix::gnutella
