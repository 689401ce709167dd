// Vendor messages (type 0x31): the envelope every vendor message shares, the Messages
// Supported announcement an ultrapeer sends its leaves, and the Hops Flow control it reads
// from them. The census messages of this client build on the same envelope
// (census_messages.h).
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/io.h"
#include "gnutella/message.h"

namespace marlix::gnutella {

using VendorCode = std::array<std::uint8_t, 4>;

// The envelope is vendor code (4 bytes), selector and version (16-bit little-endian each).
inline constexpr std::size_t kVendorEnvelopeSize = 8;

// Hops Flow: vendor "BEAR", selector 4; versions 0 and 1 are understood.
inline constexpr VendorCode kVendorBear = {'B', 'E', 'A', 'R'};
inline constexpr std::uint16_t kHopsFlowSelector = 4;
inline constexpr std::uint16_t kHopsFlowVersion = 1;

// A parsed vendor message.
struct VendorMessage {
  VendorCode Vendor{};
  std::uint16_t Selector = 0;
  std::uint16_t Version = 0;
  Bytes Data;  // a copy of the bytes after the envelope; empty for an 8-byte payload

  friend bool operator==(const VendorMessage&, const VendorMessage&) = default;
};

// Reads the envelope. Fails with "message is not vendor-specific" for another type and
// "vendor payload too short: <n>" for a payload under 8 bytes.
Result<VendorMessage> ParseVendorMessage(const Message& m);

// Messages Supported announcing exactly one message, Hops Flow ("BEAR" 4 version 1): the
// 18-byte payload under the vendor-message header (zero ID, TTL 1, hops 0).
Message MessagesSupportedHopsFlow();

// The hops value of a Hops Flow message (vendor "BEAR", selector 4, version 0 or 1, at
// least one data byte). Anything else, malformed envelopes included, is not found.
std::optional<std::uint8_t> ParseHopsFlow(const Message& m);

// Exposed for the census messages and tests: the envelope plus `data` under a header with
// an all-zero message ID, type 0x31, TTL 1, hops 0 and the payload's length. Vendor
// messages are sent with that zero ID unchanged.
Message buildVendorMessage(const VendorCode& vendor, std::uint16_t selector, std::uint16_t version,
                           ByteView data);

}  // namespace marlix::gnutella
