// The parts of a query hit outside its result records: the trailer's vendor code, XML
// block bounds and GGEP block (IPv6 address, nickname), and the SHA-1 of a result's
// extension block.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/text.h"
#include "net/ip.h"
#include "search/hit_metadata_detail.h"
#include "search/query_hit.h"

namespace marlix::search {
namespace {

constexpr std::size_t kVendorCodeSize = 4;
// Trailer offsets: vendor code (4), open-data size (1), open data whose bytes 2-3 (trailer
// bytes 7-8) hold the XML block size.
constexpr std::size_t kOpenDataSizeOffset = 4;
constexpr std::size_t kOpenDataOffset = 5;
constexpr std::size_t kXMLSizeOffset = 7;
constexpr std::size_t kMinOpenDataSize = 4;
constexpr std::size_t kIPv6Size = 16;
// Nickname extension: version (1), servent ID (16), length (1), nickname.
constexpr std::size_t kNicknameHeaderSize = 18;

constexpr std::string_view kSHA1URN = "urn:sha1:";
constexpr std::string_view kBitprintURN = "urn:bitprint:";

bool isAsciiAlnum(std::uint8_t b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
}

bool hasVendorCode(ByteView trailer) {
  return trailer.size() >= kVendorCodeSize &&
         std::all_of(trailer.begin(), trailer.begin() + kVendorCodeSize, isAsciiAlnum);
}

constexpr bool isBase32Char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

constexpr std::size_t kSHA1Base32Size = 32;
}  // namespace

std::string extractQHDVendor(ByteView trailer) {
  if (!hasVendorCode(trailer)) return {};
  std::string code(AsText(trailer.first(kVendorCodeSize)));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return code;
}

QHDXMLBounds qhdXMLBounds(ByteView trailer) {
  const std::size_t n = trailer.size();
  if (n <= kXMLSizeOffset + 1 || !hasVendorCode(trailer)) return {};
  const std::size_t open_size = trailer[kOpenDataSizeOffset];
  if (open_size < kMinOpenDataSize || n < open_size + kOpenDataOffset) return {};
  const std::size_t xml_size =
      trailer[kXMLSizeOffset] | (std::size_t{trailer[kXMLSizeOffset + 1]} << 8);
  if (xml_size < kMinQHDXMLSize || xml_size > kMaxQHDXMLSize || xml_size > n) return {};
  if (n - xml_size < open_size + kOpenDataOffset || trailer[n - 1] != 0x00) return {};
  return {.Start = n - xml_size, .End = n - 1, .Ok = true};
}

std::vector<gnutella::GGEPExtension> qhdGGEP(ByteView trailer) {
  QHDXMLBounds bounds = qhdXMLBounds(trailer);
  ByteView range = bounds.Ok ? trailer.first(bounds.Start) : trailer;
  Result<std::vector<gnutella::GGEPExtension>> parsed = gnutella::ParseGGEP(range);
  if (!parsed) return {};
  return std::move(*parsed);
}

std::string qhdIPv6FromGGEP(const std::vector<gnutella::GGEPExtension>& extensions) {
  for (const gnutella::GGEPExtension& ext : extensions) {
    if (ext.ID != "6" && AsciiToLower(ext.ID) != "gtkg.ipv6") continue;
    if (ext.Data.size() < kIPv6Size) continue;
    std::span<const std::uint8_t, kIPv6Size> raw(ext.Data.data(), kIPv6Size);
    bool all_zero = std::all_of(raw.begin(), raw.end(), [](std::uint8_t b) { return b == 0; });
    if (all_zero || raw[0] == 0xFF) continue;  // unspecified, or multicast ff00::/8
    net::IpAddr ip = net::IpAddr::FromV6Bytes(raw);
    // The IPv6 text form even for a mapped IPv4 address: the responder announced an IPv6
    // address, and it is reached as one.
    if (ip.Is4In6()) return "::ffff:" + ip.Unmap().String();
    return ip.String();
  }
  return {};
}

std::string qhdNicknameFromGGEP(const std::vector<gnutella::GGEPExtension>& extensions,
                                const std::array<std::uint8_t, 16>& servent_id) {
  for (const gnutella::GGEPExtension& ext : extensions) {
    if (ext.ID != kNicknameExtensionID) continue;
    const Bytes& d = ext.Data;
    if (d.size() < kNicknameHeaderSize || d[0] != kNicknameExtensionVersion) continue;
    // The nickname belongs to the servent that wrote it; a relayed or stale block is ignored.
    if (!std::equal(servent_id.begin(), servent_id.end(), d.begin() + 1)) continue;
    const std::size_t length = d[kNicknameHeaderSize - 1];
    if (length < 1 || length > kMaxNicknameBytes || d.size() < kNicknameHeaderSize + length) {
      continue;
    }
    std::string nickname = ToValidUTF8(AsText(ByteView(d).subspan(kNicknameHeaderSize, length)));
    std::string_view trimmed = TrimSpace(nickname);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string extractQHDIPv6(ByteView trailer) { return qhdIPv6FromGGEP(qhdGGEP(trailer)); }

std::string extractQHDMarlixNickname(ByteView trailer,
                                     const std::array<std::uint8_t, 16>& servent_id) {
  return qhdNicknameFromGGEP(qhdGGEP(trailer), servent_id);
}

namespace {

using SHA1Text = std::array<char, kSHA1Base32Size>;

// normalizeBase32SHA1 into `sha1`; false where it gives nothing.
bool normalizeBase32SHA1Into(std::string_view text, SHA1Text& sha1) {
  text = TrimSpace(text);
  // Upper-casing ASCII keeps the length and touches only letters: no Unicode mapping. Eight
  // characters at a time: below 0x80 a byte's range tests are additions that carry into no
  // other byte.
  if (text.size() == kSHA1Base32Size) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = kOnes * 0x80;
    // 0x80 in each byte within [lo, hi].
    const auto in_range = [](std::uint64_t w, std::uint8_t lo, std::uint8_t hi) {
      return (w + kOnes * (0x80u - lo)) & ~(w + kOnes * (0x7Fu - hi)) & kHigh;
    };
    bool ascii = true;
    bool base32 = true;
    for (std::size_t at = 0; at < kSHA1Base32Size; at += sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & kHigh) != 0) {
        ascii = false;
        break;
      }
      const std::uint64_t lower = in_range(word, 'a', 'z');
      base32 &= (lower | in_range(word, 'A', 'Z') | in_range(word, '2', '7')) == kHigh;
      word -= lower >> 2;  // 0x20 off each lower-case letter
      std::memcpy(sha1.data() + at, &word, sizeof word);
    }
    if (ascii) return base32;
  }
  if (IsASCII(text)) return false;
  const std::string upper = ToUpper(text);
  if (upper.size() != kSHA1Base32Size || !std::all_of(upper.begin(), upper.end(), isBase32Char))
    return false;
  std::copy(upper.begin(), upper.end(), sha1.begin());
  return true;
}

// extractSHA1 into `sha1`; false where it gives nothing.
bool extractSHA1Text(ByteView block, SHA1Text& sha1) {
  std::string_view rest = AsText(block);
  for (;;) {
    std::size_t cut = rest.find(static_cast<char>(kExtensionSeparator));
    std::string_view part = TrimSpace(rest.substr(0, cut));
    if (AsciiHasPrefixFold(part, kSHA1URN)) {
      if (normalizeBase32SHA1Into(part.substr(kSHA1URN.size()), sha1)) return true;
    } else if (AsciiHasPrefixFold(part, kBitprintURN)) {
      // A bitprint is the SHA-1, a '.', and the Tiger tree root.
      std::string_view value = part.substr(kBitprintURN.size());
      if (normalizeBase32SHA1Into(value.substr(0, value.find('.')), sha1)) return true;
    }
    if (cut == std::string_view::npos) return false;
    rest = rest.substr(cut + 1);
  }
}

}  // namespace

std::string normalizeBase32SHA1(std::string_view text) {
  SHA1Text sha1;
  if (!normalizeBase32SHA1Into(text, sha1)) return {};
  return std::string(sha1.data(), sha1.size());
}

std::string extractSHA1(ByteView block) {
  SHA1Text sha1;
  if (!extractSHA1Text(block, sha1)) return {};
  return std::string(sha1.data(), sha1.size());
}

void extractSHA1Into(ByteView block, TextArena& arena, ArenaText& sha1) {
  SHA1Text text;
  if (extractSHA1Text(block, text))
    arena.copyInto(sha1, std::string_view(text.data(), text.size()));
}

}  // namespace marlix::search
