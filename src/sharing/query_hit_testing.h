// Reading back the QUERY HITs the node builds, and a fixed endpoint provider, for the
// query-hit and engine tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "gnutella/ggep.h"
#include "gnutella/message.h"
#include "net/endpoint.h"
#include "sharing/query_hit.h"

namespace marlix::sharing::testing {

// Answers with the endpoints it was given.
class FixedEndpoints final : public EndpointProvider {
 public:
  std::optional<net::Endpoint> v4, v6;

  // Answers from the IPv4 slot alone, so a provider holding only `v6` gives nullopt here.
  std::optional<net::Endpoint> PublicEndpoint() const override { return v4; }
  std::optional<net::Endpoint> PublicEndpointForFamily(std::string_view family) const override {
    if (family == net::kFamilyIPv4) return v4;
    if (family == net::kFamilyIPv6) return v6;
    return std::nullopt;
  }
};

inline net::Endpoint Ep(std::string_view text) {
  auto ep = net::Endpoint::Parse(text);
  EXPECT_TRUE(ep) << text;
  // A text that does not parse marks the test as failed but lets it run on with a default
  // endpoint.
  return ep ? *ep : net::Endpoint{};
}

struct HitRecord {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::string name;
  std::string urn;
};

// The parts of a QUERY HIT payload as BuildQueryHit lays it out.
struct ParsedHit {
  int count = 0;
  std::uint16_t port = 0;
  std::string ipv4;  // dotted
  std::uint32_t speed = 0;
  std::vector<HitRecord> records;
  std::string vendor;
  std::uint16_t xml_field = 0;
  std::vector<gnutella::GGEPExtension> ggep;
  std::string xml;  // without its closing 0x00
  Bytes servent_id;
};

// Goes from the highest byte down, shifting as it goes: bytes 34 12 (hex) with n = 2 give 0x1234.
// `n` is at most 4, the width of the result, and the caller makes sure that at + n stays inside
// `b`.
inline std::uint32_t LE(ByteView b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// Reads `p`; fails the test (and returns what it read) on a payload of another layout.
inline ParsedHit ParseHit(ByteView p) {
  ParsedHit h;
  if (p.size() < 11 + 12 + 16) {
    ADD_FAILURE() << "hit of " << p.size() << " bytes";
    return h;
  }
  h.count = p[0];
  h.port = static_cast<std::uint16_t>(LE(p, 1, 2));
  h.ipv4 = std::to_string(p[3]) + "." + std::to_string(p[4]) + "." + std::to_string(p[5]) + "." +
           std::to_string(p[6]);
  h.speed = LE(p, 7, 4);
  std::size_t at = 11;
  // Steps past the terminator even when none was found: `at` is then p.size() + 1, which ends the
  // record loop and trips the length check after it.
  auto cstring = [&](std::string& out) {
    while (at < p.size() && p[at] != 0) out.push_back(static_cast<char>(p[at++]));
    ++at;
  };
  // Also stops when fewer than 8 bytes are left, so `records` can be shorter than `count`.
  for (int i = 0; i < h.count && at + 8 <= p.size(); ++i) {
    HitRecord r;
    r.index = LE(p, at, 4);
    r.size = LE(p, at + 4, 4);
    at += 8;
    cstring(r.name);
    cstring(r.urn);
    h.records.push_back(r);
  }
  if (at + 9 > p.size()) {
    ADD_FAILURE() << "records run past the payload";
    return h;
  }
  h.vendor = std::string(AsText(p.subspan(at, 4)));
  EXPECT_EQ(p[at + 4], 4) << "open-data size";
  EXPECT_EQ(p[at + 5], 0);
  EXPECT_EQ(p[at + 6], 0);
  h.xml_field = static_cast<std::uint16_t>(LE(p, at + 7, 2));
  EXPECT_EQ(p[at + 9], 0);
  at += 10;
  const std::size_t end = p.size() - 16;
  // The XML length includes its closing zero. With 200 bytes and a length of 21, `end` is 184 and
  // `ggep_end` 163: 20 bytes of text start at 163 and the zero is at 183.
  const std::size_t ggep_end = end - h.xml_field;
  auto ggep = gnutella::ParseGGEP(p.subspan(at, ggep_end - at));
  EXPECT_TRUE(ggep) << (ggep ? "" : ggep.error().message());
  if (ggep) h.ggep = *ggep;
  if (h.xml_field != 0) {
    h.xml = std::string(AsText(p.subspan(ggep_end, h.xml_field - 1)));
    EXPECT_EQ(p[end - 1], 0) << "XML closing byte";
  }
  h.servent_id.assign(p.begin() + static_cast<std::ptrdiff_t>(end), p.end());
  return h;
}

// Returns the first match, or null. The pointer leads into `h.ggep`, so `h` must outlive it; do
// not pass a temporary.
inline const gnutella::GGEPExtension* FindExtension(const ParsedHit& h, std::string_view id) {
  for (const auto& e : h.ggep)
    if (e.ID == id) return &e;
  return nullptr;
}

}  // namespace marlix::sharing::testing
