/*
 * Reduces text to a 32-bit code by XORing bytes into four lanes and multiplying. The table size
 * enters afterwards, in qrpSlot, so the query functions can store codes instead of slots.
 */
#include "gnutella/qrp_hash.h"

#include "base/text.h"

namespace marlix::gnutella {

std::uint32_t qrpHashCode(std::string_view text) {
  std::uint32_t h = 0;
  unsigned k = 0;
  // Unit k goes into byte lane k mod 4, so order matters: "ab" gives 0x6261 before the
  // multiplication, and a fifth unit lands on the first.
  auto mix = [&](std::uint32_t unit) {
    h ^= (unit & 0xFF) << (8 * (k & 3));
    ++k;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      mix(c);
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(text, i);
    i += d.size;
    if (d.rune > 0xFFFF) {
      // U+1F600 gives v = 0xF600 and the units 0xD83D and 0xDE00, which fill two lanes with 0x3D
      // and 0x00.
      const std::uint32_t v = d.rune - 0x10000;
      mix(0xD800 + (v >> 10));
      mix(0xDC00 + (v & 0x3FF));
    } else {
      mix(d.rune);
    }
  }
  return h * 0x4F1BBCDCu;
}

std::uint32_t qrpHash(std::string_view text, unsigned bits) {
  if (bits == 0) return 0;
  return qrpSlot(qrpHashCode(text), bits);
}

QueryRoutingHashes HashQueryRouting(const QueryRouting& keys) {
  QueryRoutingHashes out;
  HashQueryRoutingInto(keys, out);
  return out;
}

void HashQueryRoutingInto(const QueryRouting& keys, QueryRoutingHashes& out) {
  out.WhatsNew = keys.WhatsNew;
  out.URNCodes.clear();
  out.URNCodes.reserve(keys.URNs.size());
  for (const std::string& urn : keys.URNs) out.URNCodes.push_back(qrpHashCode(urn));
  out.WordCodes.clear();
  out.WordCodes.reserve(keys.Words.size());
  for (const std::string& word : keys.Words) out.WordCodes.push_back(qrpHashCode(word));
}

}  // namespace marlix::gnutella
