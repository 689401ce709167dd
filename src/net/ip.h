// IP addresses as values: parse, format, classify, and convert to and from sockaddr.
//
// Text follows the forms peers and users write: dotted-quad IPv4 (no leading zeros in a
// part, so "010.1.1.1" is not silently read as octal or decimal), IPv6 with an optional
// trailing dotted IPv4 part, no zones. Output is dotted-quad for IPv4 and for IPv4-mapped
// IPv6 addresses (::ffff:a.b.c.d), and RFC 5952 text for other IPv6 addresses.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace marlix::net {

// An IPv4 or IPv6 address. It remembers the form it was made from (4 bytes, or 16 bytes
// that may be IPv4-mapped) because that decides the socket family, but its identity is the
// address: 1.2.3.4 and ::ffff:1.2.3.4 compare equal, hash alike and print alike, so maps
// keyed by address never hold both. Unmap() gives the 4-byte form.
// Thread-safety: an immutable value; safe to share.
class IpAddr {
 public:
  // The IPv4 unspecified address 0.0.0.0 (4-byte form).
  constexpr IpAddr() = default;

  static constexpr IpAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr ip;
    ip.bytes_ = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
    ip.v6_form_ = false;
    return ip;
  }
  static IpAddr FromV4Bytes(std::span<const std::uint8_t, 4> b);
  static IpAddr FromV6Bytes(std::span<const std::uint8_t, 16> b);
  // 4 bytes give an IPv4 address, 16 bytes an IPv6 one; other sizes give nothing.
  static std::optional<IpAddr> FromBytes(std::span<const std::uint8_t> b);

  static IpAddr V4Unspecified() { return IpAddr(); }
  static IpAddr V6Unspecified();
  static IpAddr V4Loopback() { return V4(127, 0, 0, 1); }
  static IpAddr V6Loopback();

  // Parses a literal address (no brackets, no zone, no surrounding blanks). Nothing for
  // anything else, host names included.
  static std::optional<IpAddr> Parse(std::string_view text);

  // The address of an AF_INET or AF_INET6 socket address (the port is ignored); nothing
  // for other families or a short length.
  static std::optional<IpAddr> FromSockaddr(const sockaddr* sa, socklen_t len);
  // Fills `out` with a socket address of this address and `port` in the form the address
  // was made from (AF_INET for 4-byte addresses, AF_INET6 otherwise) and returns its length.
  socklen_t ToSockaddr(std::uint16_t port, sockaddr_storage* out) const;

  // True for IPv4 addresses and IPv4-mapped IPv6 addresses.
  bool Is4() const;
  // True for an address made from 16 bytes of the form ::ffff:a.b.c.d.
  bool Is4In6() const { return v6_form_ && Is4(); }
  // True when the address is in the 16-byte form (IPv6, including IPv4-mapped).
  bool IsV6Form() const { return v6_form_; }
  // The 4-byte form of an IPv4-mapped address; other addresses unchanged.
  IpAddr Unmap() const;

  // The 4 bytes of an IPv4 (or mapped) address, else the 16 bytes. Valid while *this lives.
  std::span<const std::uint8_t> Bytes() const;
  // Always 16 bytes; IPv4 addresses in the mapped form.
  const std::array<std::uint8_t, 16>& Bytes16() const { return bytes_; }

  bool IsUnspecified() const;         // 0.0.0.0, ::
  bool IsLoopback() const;            // 127.0.0.0/8, ::1
  bool IsPrivate() const;             // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsMulticast() const;           // 224.0.0.0/4, ff00::/8
  bool IsLinkLocalUnicast() const;    // 169.254/16, fe80::/10
  bool IsLinkLocalMulticast() const;  // 224.0.0.0/24, ffX2::/16
  bool IsCGNAT() const;               // 100.64.0.0/10 (shared address space)
  bool IsDocumentation() const;       // 192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32
  bool IsBenchmark() const;           // 198.18.0.0/15
  bool IsBroadcast() const;           // 255.255.255.255
  // Not unspecified, broadcast, loopback, multicast or link-local unicast. Private and
  // reserved ranges count as global unicast.
  bool IsGlobalUnicast() const;

  // Dotted quad for IPv4 and IPv4-mapped addresses, RFC 5952 for other IPv6 addresses.
  std::string String() const;

  friend bool operator==(const IpAddr& a, const IpAddr& b) { return a.bytes_ == b.bytes_; }
  // Byte order of the 16-byte form, IPv4 addresses as ::ffff:a.b.c.d: a total order in
  // which all IPv4 addresses sit together.
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
    return a.bytes_ <=> b.bytes_;
  }

  std::size_t Hash() const;

 private:
  // Always the 16-byte form: IPv4 addresses are stored mapped, so that equality, ordering
  // and hashing treat both forms of an IPv4 address alike.
  std::array<std::uint8_t, 16> bytes_{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  bool v6_form_ = false;
};

}  // namespace marlix::net

template <>
struct std::hash<marlix::net::IpAddr> {
  std::size_t operator()(const marlix::net::IpAddr& ip) const noexcept { return ip.Hash(); }
};
