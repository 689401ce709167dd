/*
 * Sorts IP addresses into range flags and reads them out of written text. IPOfAddress is the
 * forgiving reader: it splits off a port and sheds blanks and brackets through TrimHost before
 * parsing, while ParseZonedIP takes a bare literal only. StripBrackets and TrimHost return views
 * into the caller's text, which must outlive them.
 */
#include "net/address.h"

#include "base/text.h"
#include "net/endpoint.h"

namespace marlix::net {

AddressFlags ClassifyAddress(const IpAddr& ip) {
  AddressFlags flags = 0;
  const auto set = [&flags](bool holds, AddressFlags flag) {
    if (holds) flags |= flag;
  };
  set(ip.Is4(), kAddrIPv4);
  set(ip.IsUnspecified(), kAddrUnspecified);
  set(ip.IsLoopback(), kAddrLoopback);
  set(ip.IsPrivate(), kAddrPrivate);
  set(ip.IsMulticast(), kAddrMulticast);
  set(ip.IsLinkLocalUnicast(), kAddrLinkLocalUnicast);
  set(ip.IsLinkLocalMulticast(), kAddrLinkLocalMulticast);
  set(ip.IsCGNAT(), kAddrShared);
  set(ip.IsDocumentation(), kAddrDocumentation);
  set(ip.IsBenchmark(), kAddrBenchmark);
  set(ip.IsBroadcast(), kAddrBroadcast);
  if (ip.Is4()) {
    const auto b = ip.Bytes();
    set(b[0] == 0, kAddrThisNetwork);
    set(b[0] == 192 && b[1] == 0 && b[2] == 0, kAddrProtocolAssignments);
    set((b[0] & 0xf0) == 0xf0, kAddrReserved);
  }
  return flags;
}

std::string_view StripBrackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

std::string_view TrimHost(std::string_view text) { return StripBrackets(TrimSpace(text)); }

std::string ZonedIP::String() const {
  if (zone.empty()) return ip.String();
  return ip.String() + "%" + zone;
}

std::optional<ZonedIP> ParseZonedIP(std::string_view text) {
  const std::size_t sep = text.find_first_of(".:%");
  if (sep == std::string_view::npos || text[sep] == '%') return std::nullopt;
  if (text[sep] == '.') {
    auto ip = IpAddr::Parse(text);
    if (!ip) return std::nullopt;
    return ZonedIP{*ip, {}};
  }
  std::string_view zone;
  if (std::size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto ip = IpAddr::Parse(text);
  if (!ip) return std::nullopt;
  if (ip->Is4()) return ZonedIP{ip->Unmap(), {}};
  return ZonedIP{*ip, std::string(zone)};
}

std::optional<IpAddr> IPOfAddress(std::string_view address) {
  address = TrimSpace(address);
  // A successful split is final: when its host is no IP literal, the whole text is not tried.
  if (auto split = SplitHostPort(address)) return IpAddr::Parse(TrimHost(split->host));
  return IpAddr::Parse(TrimHost(address));
}

}  // namespace marlix::net
