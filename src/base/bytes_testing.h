// Byte-string shorthands for tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/io.h"

namespace marlix::testing {

// Bytes from small integers: B({0xC3, 0x82}).
inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace marlix::testing
