/*
 * Turns vendor messages into payload bytes and back: an envelope of vendor code, selector and
 * version, low byte first, followed by data. Building runs from MessagesSupportedHopsFlow through
 * buildVendorMessage to MakeMessage. Reading runs from ParseHopsFlow through ParseVendorMessage,
 * which checks type and length before it touches a field. Nothing is kept between calls.
 */
#include "gnutella/vendor.h"

#include <fmt/format.h>

namespace marlix::gnutella {
namespace {

void appendU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Reads the first two bytes and checks no length, so the caller must ensure they exist; {0x34,
// 0x12} gives 0x1234.
std::uint16_t readU16(ByteView b) {
  return static_cast<std::uint16_t>(std::uint16_t{b[0]} | std::uint16_t{b[1]} << 8);
}

}  // namespace

Message buildVendorMessage(const VendorCode& vendor, std::uint16_t selector, std::uint16_t version,
                           ByteView data) {
  Bytes payload;
  payload.reserve(kVendorEnvelopeSize + data.size());
  payload.assign(vendor.begin(), vendor.end());
  appendU16(payload, selector);
  appendU16(payload, version);
  payload.insert(payload.end(), data.begin(), data.end());
  return MakeMessage(MessageID{}, kTypeVendor, 1, 0, std::move(payload));
}

Result<VendorMessage> ParseVendorMessage(const Message& m) {
  if (m.Header.Type != kTypeVendor) return Fail("message is not vendor-specific");
  // Keeps the fixed offsets 4 and 6 below in range.
  if (m.Payload.size() < kVendorEnvelopeSize)
    return Fail(fmt::format("vendor payload too short: {}", m.Payload.size()));
  ByteView p = m.Payload;
  VendorMessage v;
  std::copy_n(p.begin(), v.Vendor.size(), v.Vendor.begin());
  v.Selector = readU16(p.subspan(4));
  v.Version = readU16(p.subspan(6));
  v.Data.assign(p.begin() + kVendorEnvelopeSize, p.end());
  return v;
}

Message MessagesSupportedHopsFlow() {
  // One entry: count, then the announced vendor code, selector and version.
  Bytes data;
  appendU16(data, 1);
  data.insert(data.end(), kVendorBear.begin(), kVendorBear.end());
  appendU16(data, kHopsFlowSelector);
  appendU16(data, kHopsFlowVersion);
  // Messages Supported itself is the all-zero vendor with selector 0, version 0.
  return buildVendorMessage(VendorCode{}, 0, 0, data);
}

std::optional<std::uint8_t> ParseHopsFlow(const Message& m) {
  auto v = ParseVendorMessage(m);
  // The order matters: v is tested before it is dereferenced, and the empty check guards Data[0]
  // below.
  if (!v || v->Vendor != kVendorBear || v->Selector != kHopsFlowSelector ||
      v->Version > kHopsFlowVersion || v->Data.empty())
    return std::nullopt;
  return v->Data[0];
}

}  // namespace marlix::gnutella
