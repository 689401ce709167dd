/*
 * Converts, classifies and prints IP addresses held in one 16-byte array, where an IPv4 address
 * sits in the last four bytes behind the IPv4-mapped prefix. Is4() looks only at that prefix, so
 * the range checks and the printer treat both forms of an IPv4 address alike, testing bytes 12 to
 * 15 for IPv4 and the leading bytes for IPv6. The separate form flag matters in ToSockaddr(),
 * where it picks the socket family. Parsing and socket conversion end in the same byte
 * constructors, which keeps the layout in one place.
 */
#include "net/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace marlix::net {
namespace {

// Must match the first twelve bytes that V4() and the default value store; Is4() recognises IPv4
// addresses by it.
constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IpAddr IpAddr::FromV4Bytes(std::span<const std::uint8_t, 4> b) {
  return V4(b[0], b[1], b[2], b[3]);
}

IpAddr IpAddr::FromV6Bytes(std::span<const std::uint8_t, 16> b) {
  IpAddr ip;
  std::copy(b.begin(), b.end(), ip.bytes_.begin());
  ip.v6_form_ = true;
  return ip;
}

std::optional<IpAddr> IpAddr::FromBytes(std::span<const std::uint8_t> b) {
  // The size test is what makes the fixed-size first<4>() valid, as its count must not exceed the
  // span's length.
  if (b.size() == 4) return FromV4Bytes(b.first<4>());
  if (b.size() == 16) return FromV6Bytes(b.first<16>());
  return std::nullopt;
}

IpAddr IpAddr::V6Unspecified() {
  IpAddr ip;
  ip.bytes_.fill(0);
  ip.v6_form_ = true;
  return ip;
}

IpAddr IpAddr::V6Loopback() {
  IpAddr ip = V6Unspecified();
  ip.bytes_[15] = 1;
  return ip;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  // The longest literal is 45 characters (six groups of four digits and a dotted quad);
  // inet_pton reads up to a NUL, so a text holding one is refused rather than cut short.
  char literal[INET6_ADDRSTRLEN];
  // INET6_ADDRSTRLEN is 46 and counts the terminating NUL, so 45 characters pass and 46 are
  // refused, leaving room for the NUL written below.
  if (text.empty() || text.size() >= sizeof literal) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(literal, text.data(), text.size());
  literal[text.size()] = '\0';
  // glibc's inet_pton is strict: exactly four decimal parts without leading zeros for IPv4
  // (no octal, hexadecimal or short forms as inet_aton takes), no zone for IPv6.
  if (text.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> v4;
    if (inet_pton(AF_INET, literal, v4.data()) != 1) return std::nullopt;
    return FromV4Bytes(v4);
  }
  std::array<std::uint8_t, 16> v6;
  if (inet_pton(AF_INET6, literal, v6.data()) != 1) return std::nullopt;
  return FromV6Bytes(v6);
}

std::optional<IpAddr> IpAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  // The length is checked before the copy so that nothing past the caller's buffer is read.
  // Copying into a local also avoids relying on the alignment of `sa`.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::uint8_t b[4];
    std::memcpy(b, &in.sin_addr, 4);
    return V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return FromV6Bytes(b);
  }
  return std::nullopt;
}

socklen_t IpAddr::ToSockaddr(std::uint16_t port, sockaddr_storage* out) const {
  // Clears the whole storage, so the bytes after the shorter sockaddr_in are zero too. For IPv6
  // the flow label and scope id stay zero, as an IpAddr carries no zone.
  std::memset(out, 0, sizeof *out);
  // Tests the form and not Is4(), so a mapped address stays usable with an IPv6 socket.
  if (!v6_form_) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, bytes_.data() + 12, 4);
    std::memcpy(out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&in6.sin6_addr, bytes_.data(), 16);
  std::memcpy(out, &in6, sizeof in6);
  return sizeof in6;
}

bool IpAddr::Is4() const {
  return std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

IpAddr IpAddr::Unmap() const {
  if (!Is4()) return *this;
  IpAddr ip = *this;
  // Only the flag changes; the bytes are already the mapped ones, so the result still compares
  // equal to the original.
  ip.v6_form_ = false;
  return ip;
}

std::span<const std::uint8_t> IpAddr::Bytes() const {
  // A view of the last four bytes of this object, not a copy.
  if (Is4()) return std::span(bytes_).subspan(12);
  return bytes_;
}

bool IpAddr::IsUnspecified() const {
  if (Is4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

bool IpAddr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  return *this == V6Loopback();
}

bool IpAddr::IsPrivate() const {
  if (Is4()) {
    // Masking with 0xf0 covers the /12: 172.31 gives 31 & 0xf0 = 16 and matches, while 172.32
    // gives 32 and does not.
    return bytes_[12] == 10 || (bytes_[12] == 172 && (bytes_[13] & 0xf0) == 16) ||
           (bytes_[12] == 192 && bytes_[13] == 168);
  }
  // The /7 leaves the lowest bit of the first byte free, so both fc and fd match.
  return (bytes_[0] & 0xfe) == 0xfc;
}

bool IpAddr::IsMulticast() const {
  // The top four bits 1110 cover first bytes 224 to 239.
  if (Is4()) return (bytes_[12] & 0xf0) == 0xe0;
  return bytes_[0] == 0xff;
}

bool IpAddr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[12] == 169 && bytes_[13] == 254;
  // Ten fixed bits: the first byte and the top two of the second, so fe80 to febf match and fec0
  // does not.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddr::IsLinkLocalMulticast() const {
  if (Is4()) return bytes_[12] == 224 && bytes_[13] == 0 && bytes_[14] == 0;
  // The low four bits of the second byte are the multicast scope, 2 being link-local; the upper
  // four are flags and are ignored, so ff02 and ff12 both match.
  return bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

// The top two bits of the second byte must be 01, which covers 100.64 to 100.127.
bool IpAddr::IsCGNAT() const { return Is4() && bytes_[12] == 100 && (bytes_[13] & 0xc0) == 64; }

bool IpAddr::IsDocumentation() const {
  if (Is4()) {
    const std::uint8_t a = bytes_[12], b = bytes_[13], c = bytes_[14];
    return (a == 192 && b == 0 && c == 2) || (a == 198 && b == 51 && c == 100) ||
           (a == 203 && b == 0 && c == 113);
  }
  return bytes_[0] == 0x20 && bytes_[1] == 0x01 && bytes_[2] == 0x0d && bytes_[3] == 0xb8;
}

// Clearing the lowest bit joins 198.18 and 198.19, the two halves of the /15.
bool IpAddr::IsBenchmark() const { return Is4() && bytes_[12] == 198 && (bytes_[13] & 0xfe) == 18; }

bool IpAddr::IsBroadcast() const {
  return Is4() && bytes_[12] == 255 && bytes_[13] == 255 && bytes_[14] == 255 && bytes_[15] == 255;
}

bool IpAddr::IsGlobalUnicast() const {
  return !IsBroadcast() && !IsUnspecified() && !IsLoopback() && !IsMulticast() &&
         !IsLinkLocalUnicast();
}

std::string IpAddr::String() const {
  if (Is4()) {
    // Written digit by digit: this runs for every query hit and every endpoint shown, and a
    // formatted print costs several times as much.
    char buf[15];
    // Four parts of at most three digits and three dots make 15 characters, exactly the buffer. No
    // NUL is needed because the string is built from the length.
    std::size_t n = 0;
    for (int i = 12; i < 16; ++i) {
      if (i > 12) buf[n++] = '.';
      const unsigned b = bytes_[i];
      if (b >= 100) buf[n++] = static_cast<char>('0' + b / 100);
      // The tens digit is also written when it is zero in a three-digit part: 105 gives '1', then
      // 105 / 10 % 10 = '0', then '5'.
      if (b >= 10) buf[n++] = static_cast<char>('0' + b / 10 % 10);
      buf[n++] = static_cast<char>('0' + b % 10);
    }
    return std::string(buf, n);
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{bytes_[2 * g]} << 8) | bytes_[2 * g + 1];
  // RFC 5952: the longest run of two or more zero groups becomes "::", the first on ties.
  int best_start = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 has two
    // runs of two and prints as 2001:db8::1:0:0:1.
    if (g - start > best_len) {
      best_start = start;
      best_len = g - start;
    }
  }
  // A single zero group is printed as "0", not shortened.
  if (best_len < 2) best_start = -1;
  std::string out;
  // Eight groups of four digits and seven colons make 39 characters, the longest text this branch
  // can produce.
  out.reserve(39);
  char buf[8];
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      // Skips the rest of the run; the loop's own increment accounts for the last group.
      g += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so none is added; adding one would turn ::1 into
    // ":::1".
    if (!out.empty() && out.back() != ':') out += ':';
    int n = std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Leaves the form flag out, as operator== does, because equal addresses must hash alike. The words
// are loaded in the machine's byte order, so a hash is not portable between machines and should
// not be stored or sent.
std::size_t IpAddr::Hash() const {
  std::uint64_t hi, lo;
  std::memcpy(&hi, bytes_.data(), 8);
  std::memcpy(&lo, bytes_.data() + 8, 8);
  std::uint64_t h = hi * 0x9e3779b97f4a7c15ULL;
  h ^= lo + 0x7f4a7c159e3779b9ULL + (h << 6) + (h >> 2);
  // Folds high bits into the low ones. On a little-endian machine an IPv4 address fills the upper
  // half of `lo`, so without this the low 32 bits would be the same for every IPv4 address.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace marlix::net
