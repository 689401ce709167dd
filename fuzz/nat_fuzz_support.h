// What the gateway fuzz targets share: the address an answer came from, read from the
// front of an input.
#pragma once

#include <array>

#include "fuzz_support.h"
#include "net/ip.h"

namespace marlix::fuzz {

// One selector byte (even: IPv4, odd: IPv6), then 4 or 16 address bytes.
inline net::IpAddr SenderAddress(Cursor& in) {
  const bool v6 = in.U8() & 1;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i) bytes[i] = in.U8();
  if (v6) return net::IpAddr::FromV6Bytes(bytes);
  return net::IpAddr::FromV4Bytes(std::span<const std::uint8_t, 4>(bytes.data(), 4));
}

}  // namespace marlix::fuzz
