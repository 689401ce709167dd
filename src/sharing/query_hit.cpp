/*
 * Turns shared files into one binary hit message for a query. BuildQueryHit filters the files,
 * picks the endpoint to announce and writes the fixed fields and records; buildQHD then supplies
 * the descriptor, extensions and optional XML, and the node ID closes the payload. The XML comes
 * from limeXML, which names files by their position in the list, so it must get the same filtered
 * list as the records. Bad input ends in an error, while XML that is unwanted or too long is left
 * out and the hit still goes out.
 */
#include "sharing/query_hit.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "base/xml_text.h"
#include "gnutella/ggep.h"
#include "gnutella/node_id.h"
#include "gnutella/query.h"
#include "sharing/detail/query_hit.h"

namespace marlix::sharing {
namespace detail {
namespace {

constexpr std::size_t kReservedPayloadBytes = 1024;
constexpr std::uint8_t kOpenDataSize = 4;
constexpr std::uint8_t kMXIDVersion = 1;
constexpr std::string_view kMXIDExtension = "MXID";
constexpr std::string_view kIPv6Extension = "6";
constexpr std::string_view kXMLHead = "{}<?xml version=\"1.0\"?><audios>";
constexpr std::string_view kXMLTail = "</audios>";

void appendLE16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low byte first: 70000, or 0x00011170, is written as 70 11 01 00.
void appendLE32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void appendText(Bytes& out, std::string_view s) {
  // resize and copy: GCC 12 misreads an insert into an empty vector as an overflow.
  const std::size_t at = out.size();
  out.resize(at + s.size());
  if (!s.empty()) std::memcpy(out.data() + at, s.data(), s.size());
}

void appendBytes(Bytes& out, ByteView b) { appendText(out, AsText(b)); }

// The file can be a record of a hit: its fields fit the record and the record stays
// parseable (a NUL inside the name would end it early and shift every later field).
bool usableRecord(const File& f) {
  return f.Size >= 1 && f.Size <= kMaxSharedFileSize && f.Index != 0 && validSHA1(f.SHA1) &&
         f.Name.find('\0') == std::string::npos;
}

// The number in the trimmed text, or nothing when it does not parse or is below zero.
std::optional<std::int64_t> parseNonNegative(std::string_view text) {
  auto v = ParseInt64(TrimSpace(text));
  if (!v || *v < 0) return std::nullopt;
  return *v;
}

// A final `suffix` removed, when there is one.
std::string_view withoutSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

}  // namespace

// An IPv4 or IPv6 route first asks for an endpoint of its own family. When there is none, or the
// route is of another kind such as "dns", the general endpoint is used, so an IPv6 peer may be
// told an IPv4 address.
std::optional<net::Endpoint> endpointForRoute(const EndpointProvider* provider,
                                              std::string_view family) {
  if (provider == nullptr) return std::nullopt;
  if (family == net::kFamilyIPv4 || family == net::kFamilyIPv6) {
    if (auto ep = provider->PublicEndpointForFamily(family)) return ep;
  }
  return provider->PublicEndpoint();
}

Bytes mxidPayload(const std::array<std::uint8_t, 16>& node_id, std::string_view nickname) {
  // A longer nickname is shortened, not refused; the length byte written below counts the bytes
  // that remain.
  if (nickname.size() > kMaxNicknameBytes) nickname = nickname.substr(0, kMaxNicknameBytes);
  Bytes out;
  out.reserve(2 + node_id.size() + nickname.size());
  out.push_back(kMXIDVersion);
  out.insert(out.end(), node_id.begin(), node_id.end());
  out.push_back(static_cast<std::uint8_t>(nickname.size()));
  appendText(out, nickname);
  return out;
}

// Writes vendor code, open data, a zero byte, the GGEP block and, when present, the XML with its
// closing zero. Only the GGEP encoding can make it fail.
Result<Bytes> buildQHD(std::span<const File> files, const std::array<std::uint8_t, 16>& node_id,
                       std::string_view nickname, bool xml_wanted, const net::IpAddr& route_ip) {
  std::vector<gnutella::GGEPExtension> extensions;
  extensions.push_back({std::string(kMXIDExtension), mxidPayload(node_id, nickname)});
  if (route_ip.IsV6Form() && !route_ip.Is4()) {
    const auto& b = route_ip.Bytes16();
    extensions.push_back({std::string(kIPv6Extension), Bytes(b.begin(), b.end())});
  }
  auto ggep = gnutella::EncodeGGEP(extensions);
  if (!ggep) return Fail(ggep.error());

  std::string xml;
  if (xml_wanted) {
    xml = limeXML(files);
    // The size field also counts the closing zero, so 32766 bytes of text is the most that fits.
    // Longer XML is dropped whole, since a cut would leave it malformed.
    if (xml.size() >= kMaxQueryHitXMLField) xml.clear();
  }
  // Zero tells the reader that neither text nor closing zero follows.
  const std::uint16_t xml_field = xml.empty() ? 0 : static_cast<std::uint16_t>(xml.size() + 1);

  Bytes out;
  out.reserve(12 + ggep->size() + xml_field);
  appendText(out, gnutella::kMarlixVendorCode);
  // The 4 bytes of open data are the two flag bytes and the 16-bit XML size that follow; the zero
  // after them is not counted.
  out.push_back(kOpenDataSize);
  out.push_back(0);
  out.push_back(0);
  appendLE16(out, xml_field);
  out.push_back(0);
  appendBytes(out, *ggep);
  if (xml_field != 0) {
    appendText(out, xml);
    out.push_back(0);
  }
  return out;
}

// The index attribute is the file's position in `files`, not its Index. A file without usable
// attributes gets no element but still uses up its number, so the second file is always index 1.
std::string limeXML(std::span<const File> files) {
  std::string out(kXMLHead);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto attrs = metadataAttributes(files[i].Metadata);
    if (attrs.empty()) continue;
    out += fmt::format("<audio index=\"{}\"", i);
    for (const auto& [name, value] : attrs) {
      out += ' ';
      out += name;
      out += "=\"";
      // Values come from file tags and may hold quotes or angle brackets; the attribute names are
      // fixed words and need no escaping.
      out += EscapeXMLText(value);
      out += '"';
    }
    out += "/>";
  }
  out += kXMLTail;
  return out;
}

std::vector<std::pair<std::string, std::string>> metadataAttributes(
    const std::vector<MetadataField>& metadata) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const MetadataField& m : metadata) {
    const std::string name = ToLower(TrimSpace(m.Name));
    const std::string_view value = TrimSpace(m.Value);
    std::string attr, written;
    if (name == "artist" || name == "album" || name == "title" || name == "genre" ||
        name == "year") {
      attr = name;
      written = value;
    } else if (name == "bitrate") {
      attr = "bitrate";
      // Lowered first so that the suffix matches in any case: "320 KBPS" becomes "320". A bare
      // "kbps" becomes empty and is dropped below.
      const std::string lower = ToLower(value);
      written = TrimSpace(withoutSuffix(lower, "kbps"));
    } else if (name == "duration") {
      attr = "seconds";
      written = durationSeconds(value);
    } else if (name == "sample rate") {
      attr = "samplerate";
      written = sampleRateNumber(value);
    } else {
      continue;
    }
    if (written.empty()) continue;
    out.emplace_back(std::move(attr), std::move(written));
  }
  return out;
}

// Accepts minutes:seconds or hours:minutes:seconds and returns the total in seconds, or an empty
// string for anything else, a plain "185" included.
std::string durationSeconds(std::string_view text) {
  text = TrimSpace(text);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return "";
  std::int64_t total = 0;
  for (std::string_view part : parts) {
    auto v = parseNonNegative(part);
    if (!v) return "";
    // Tested before multiplying, because signed overflow is undefined. With 9223372036854775807:59
    // the first part still fits, and the second is refused here.
    if (total > (std::numeric_limits<std::int64_t>::max() - *v) / 60) return "";
    // Each part shifts the total by a factor of 60: "1:00:00" goes 1, 60, 3600.
    total = total * 60 + *v;
  }
  return std::to_string(total);
}

std::string sampleRateNumber(std::string_view text) {
  const std::string lower = ToLower(TrimSpace(text));
  std::string_view v = lower;
  // Tested before "hz", since a text ending in "khz" ends in "hz" too. Only the kHz form may have
  // a fraction.
  if (v.ends_with("khz")) {
    v = TrimSpace(withoutSuffix(v, "khz"));
    double khz = 0;
    const char* end = v.data() + v.size();
    auto [ptr, ec] = std::from_chars(v.data(), end, khz);
    if (ec == std::errc() && ptr == end && std::isfinite(khz) && khz > 0) {
      // Rounds to the nearest hertz, because a decimal such as 44.1 has no exact binary form and
      // its product may fall just short of 44100.
      const double hz = std::floor(khz * 1000 + 0.5);
      // The bound lies just under the largest 64-bit integer; converting a larger double would be
      // undefined.
      if (hz < 9.2e18) return std::to_string(static_cast<std::int64_t>(hz));
      return "";
    }
  }
  auto n = ParseInt64(TrimSpace(withoutSuffix(v, "hz")));
  if (!n || *n <= 0) return "";
  return std::to_string(*n);
}

}  // namespace detail

const Error& ErrNoSharingEndpoint() {
  static const Error e("no public sharing endpoint is available");
  return e;
}

// The checks run in a fixed order and the first failure decides the error, so a non-QUERY target
// is reported even when the file list is empty too.
Result<gnutella::Message> BuildQueryHit(std::span<const File> files, const Identity& identity,
                                        const gnutella::Message& query,
                                        const EndpointProvider* endpoint,
                                        std::string_view route_family) {
  if (query.Header.Type != gnutella::kTypeQuery) return Fail("response target is not a QUERY");
  if (files.empty()) return Fail("query hit contains no files");
  std::vector<File> taken;
  for (const File& f : files) {
    if (!detail::usableRecord(f)) continue;
    taken.push_back(f);
    if (taken.size() == kMaxQueryHitResults) break;
  }
  if (taken.empty()) return Fail("query hit contains no valid files");
  auto node_id = identity.NodeIDBytes();
  if (!node_id) return Fail(node_id.error());

  const std::optional<net::Endpoint> ep = detail::endpointForRoute(endpoint, route_family);
  if (!ep || ep->port == 0) return Fail(ErrNoSharingEndpoint());
  net::IpAddr ipv4;  // 0.0.0.0 unless the node has an IPv4 address on this port
  // The hit has a single port field, so an IPv4 address known under another port would be
  // misleading and stays 0.0.0.0. The provider cannot be null here, since a null one yields no
  // endpoint above.
  if (ep->ip.Is4()) {
    ipv4 = ep->ip.Unmap();
  } else if (auto v4 = endpoint->PublicEndpointForFamily(net::kFamilyIPv4);
             v4 && v4->port == ep->port && v4->ip.Is4()) {
    ipv4 = v4->ip.Unmap();
  }

  Bytes payload;
  payload.reserve(detail::kReservedPayloadBytes);
  payload.push_back(static_cast<std::uint8_t>(taken.size()));
  detail::appendLE16(payload, ep->port);
  detail::appendBytes(payload, ipv4.Bytes());
  detail::appendLE32(payload, kQueryHitSpeed);
  for (const File& f : taken) {
    detail::appendLE32(payload, f.Index);
    // usableRecord has already limited Size, so the cast to 32 bits loses nothing.
    detail::appendLE32(payload, static_cast<std::uint32_t>(f.Size));
    detail::appendText(payload, f.Name);
    payload.push_back(0);
    detail::appendText(payload, gnutella::kSHA1URNPrefix);
    // validSHA1 has passed this text, but it may still carry outer blanks or lower case; the
    // record gets one uniform spelling.
    detail::appendText(payload, ToUpper(TrimSpace(f.SHA1)));
    payload.push_back(0);
  }

  // Only the flags word is read; the payload must still parse for it to count.
  auto fields = gnutella::ParseQueryPayloadView(query.Payload);
  const bool xml_wanted = fields && (fields->Flags & gnutella::kQueryFlagXMLWanted) != 0;
  // Takes `taken`, not `files`, so that the XML indexes match the records after unusable files
  // were skipped.
  auto qhd = detail::buildQHD(taken, *node_id, identity.Nickname, xml_wanted, ep->ip);
  if (!qhd) return Fail(qhd.error());
  detail::appendBytes(payload, *qhd);
  // The same ID already stands in the MXID extension; readers expect it as the last 16 bytes too.
  detail::appendBytes(payload, *node_id);
  // Hops 0 and a TTL that carries the hit back the whole way the query came: with TTL 1 a
  // leaf's hit would die at the first ultrapeer it passes.
  return gnutella::MakeMessage(query.Header.ID, gnutella::kTypeQueryHit,
                               gnutella::QueryHitTTL(query.Header.Hops), 0, std::move(payload));
}

}  // namespace marlix::sharing
