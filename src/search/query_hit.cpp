#include "search/query_hit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "net/endpoint.h"
#include "net/ip.h"
#include "search/hit_metadata_detail.h"

namespace marlix::search {
namespace {

std::uint32_t le32(ByteView b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// Offset of the first zero byte in [from, end), or `end` when there is none.
std::size_t indexByte(ByteView b, std::size_t from, std::size_t end) {
  const void* zero = std::memchr(b.data() + from, 0, end - from);
  return zero == nullptr
             ? end
             : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - b.data());
}

}  // namespace

Result<std::vector<ParsedHit>> ParseQueryHit(std::string_view route_peer,
                                             const gnutella::Message& message) {
  if (message.Header.Type != gnutella::kTypeQueryHit) return Fail("message is not a QUERY HIT");
  const ByteView p = message.Payload;
  if (p.size() < kMinQueryHitPayload) {
    return Fail(fmt::format("query hit payload too short: {}", p.size()));
  }
  const std::size_t count = p[0];
  if (count == 0) return Fail("query hit declares zero results");
  const std::uint16_t port = static_cast<std::uint16_t>(p[1] | p[2] << 8);
  if (port == 0) return Fail("query hit source port is zero");

  // Private and loopback addresses are kept: a responder on the same network is reachable.
  net::IpAddr ipv4 = net::IpAddr::V4(p[3], p[4], p[5], p[6]);
  std::string endpoint;
  if (!ipv4.IsUnspecified() && !ipv4.IsMulticast()) {
    endpoint = net::FormatEndpoint(ipv4, port);
  }
  const std::uint32_t speed = le32(p, 7);
  const std::size_t end = p.size() - kServentIDSize;
  std::array<std::uint8_t, 16> servent_id;
  std::copy(p.begin() + static_cast<std::ptrdiff_t>(end), p.end(), servent_id.begin());

  // Every text of every result goes into one arena: names and SHA-1s fit in the payload's
  // size, and the metadata from the trailer's XML gets a block of its own when it comes.
  TextArena arena(p.size());
  std::vector<ParsedHit> hits;
  hits.reserve(count);
  std::size_t pos = kQueryHitHeaderSize;
  for (std::size_t j = 0; j < count; ++j) {
    if (end - pos < kMinQueryHitRecord)
      return Fail(fmt::format("query hit result {} truncated", j));
    ParsedHit& hit = hits.emplace_back();
    hit.Index = le32(p, pos);
    hit.Size = le32(p, pos + 4);
    pos += 8;

    const std::size_t name_end = indexByte(p, pos, end);
    if (name_end == end) {
      return Fail(fmt::format("query hit result {} filename is not terminated", j));
    }
    if (name_end - pos > kMaxQueryHitNameBytes) {
      return Fail(fmt::format("query hit result {} filename exceeds limit", j));
    }
    if (name_end == pos) return Fail(fmt::format("query hit result {} filename is empty", j));
    const std::string_view name = AsText(p.subspan(pos, name_end - pos));
    if (IsValidUTF8(name)) {
      arena.copyInto(hit.Name, name);
    } else {
      arena.copyInto(hit.Name, ToValidUTF8(name));
    }

    const std::size_t block_start = name_end + 1;
    const std::size_t block_end = indexByte(p, block_start, end);
    if (block_end == end) {
      return Fail(fmt::format("query hit result {} extension block is not terminated", j));
    }
    ByteView block = p.subspan(block_start, block_end - block_start);
    extractSHA1Into(block, arena, hit.SHA1);
    hit.Metadata = extractResultMetadata(block);
    pos = block_end + 1;
  }

  // Nothing in the trailer can fail the parse: each piece is used only when it is sound.
  const ByteView trailer = p.subspan(pos, end - pos);
  const std::vector<gnutella::GGEPExtension> extensions = qhdGGEP(trailer);
  // A responder that announces both families is reached over IPv6.
  if (std::string ipv6 = qhdIPv6FromGGEP(extensions); !ipv6.empty()) {
    endpoint = net::JoinHostPort(ipv6, std::to_string(port));
  }
  if (endpoint.empty()) return Fail("query hit source has neither usable IPv4 nor IPv6 endpoint");
  const SharedText shared_endpoint(std::move(endpoint));
  const SharedText shared_route_peer(route_peer);
  const SharedText shared_vendor(extractQHDVendor(trailer));
  const SharedText shared_nickname(qhdNicknameFromGGEP(extensions, servent_id));
  std::vector<std::vector<MetadataField>> trailer_metadata(count);
  extractQHDMetadataInto(trailer, trailer_metadata, arena);

  for (std::size_t j = 0; j < hits.size(); ++j) {
    ParsedHit& hit = hits[j];
    hit.Endpoint = shared_endpoint;
    hit.ServentID = servent_id;
    hit.RoutePeer = shared_route_peer;
    hit.SpeedKbps = speed;
    hit.Vendor = shared_vendor;
    hit.Nickname = shared_nickname;
    // The result's own fields win over the trailer's on a name clash.
    if (hit.Metadata.empty()) {
      hit.Metadata = std::move(trailer_metadata[j]);
    } else if (!trailer_metadata[j].empty()) {
      hit.Metadata = mergeMetadataFields(hit.Metadata, trailer_metadata[j]);
    }
  }
  return hits;
}

}  // namespace marlix::search
