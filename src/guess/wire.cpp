/*
 * Builds the query-key ping, reads keys and endpoints out of pongs, and brings endpoint texts into
 * one form. parsePong decodes the extensions once and hands them to pongCandidates, whose entries
 * all pass through addEntry and canonicalAddress. Because of that, an endpoint read from a pong
 * compares equal to the same host given as text. The functions share no state.
 */
#include "guess/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include "base/text.h"
#include "gnutella/query.h"
#include "net/address.h"
#include "net/endpoint.h"
#include "net/ip.h"

namespace marlix::guess {
namespace {

// The GUESS ping goes to one host only.
constexpr std::uint8_t kQueryKeyPingTTL = 1;

// Reads two bytes, so the caller must have checked the length. Bytes BA 18 give 0x18BA, port 6330.
std::uint16_t littleEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Port as the decimal number the protocol's other clients accept: an optional "+", then
// digits, 1..65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto port = net::ParsePort(text);
  if (!port || *port == 0) return std::nullopt;
  return *port;
}

void addEntry(std::vector<std::string>& out, const net::IpAddr& ip, std::uint16_t port) {
  if (port == 0 || ip.IsUnspecified()) return;
  // Going through canonicalAddress turns an IPv4-mapped address into plain IPv4, so the same host
  // from "IPP" and "IPP6" is recognized as a repeat.
  std::string text = canonicalAddress(net::FormatEndpoint(ip, port));
  if (!text.empty()) out.push_back(std::move(text));
}

}  // namespace

std::string canonicalAddress(std::string_view endpoint) {
  auto hp = net::SplitHostPort(TrimSpace(endpoint));
  if (!hp) return "";
  auto port = parsePort(hp->port);
  if (!port) return "";
  const std::string_view host = net::TrimHost(hp->host);
  if (host.empty()) return "";
  if (auto ip = net::IpAddr::Parse(host)) return net::FormatEndpoint(*ip, *port);
  // Whatever is not an IP literal counts as a host name. The port is printed from its number, so
  // "06346" becomes "6346".
  return net::JoinHostPort(ToLower(host), fmt::format("{}", *port));
}

std::uint8_t scpFlags(const netmode::Mode& mode) {
  return gnutella::SCPFlags(mode.AllowsIPv4(), mode.AllowsIPv6());
}

Result<gnutella::Message> newQueryKeyPing(const gnutella::MessageID& id, std::uint8_t scp) {
  const gnutella::GGEPExtension extensions[] = {{"SCP", Bytes{scp}}, {"QK", Bytes{}}};
  auto block = gnutella::EncodeGGEP(extensions);
  if (!block) return Fail(block.error());
  return gnutella::MakeMessage(id, gnutella::kTypePing, kQueryKeyPingTTL, 0, std::move(*block));
}

Result<parsedPong> parsePong(ByteView payload) {
  std::vector<gnutella::GGEPExtension> extensions;
  if (payload.size() > kPongFixedBytes) {
    auto parsed = gnutella::ParseGGEP(payload.subspan(kPongFixedBytes));
    if (!parsed) return Fail(parsed.error());
    extensions = std::move(*parsed);
  }
  parsedPong out;
  for (const auto& ext : extensions) {
    if (ext.ID == "QK") {
      out.key = ext.Data;
      // The first "QK" wins, even when it is empty; later ones are ignored.
      break;
    }
  }
  out.endpoints = pongCandidates(payload, extensions);
  return out;
}

std::vector<std::string> pongCandidates(ByteView payload,
                                        const std::vector<gnutella::GGEPExtension>& extensions) {
  std::vector<std::string> out;
  // Needs less than the full 14 bytes, so a shortened pong still gives its address. Here the port
  // comes first; in the entries below it follows the address.
  if (payload.size() >= 6) {
    addEntry(out, net::IpAddr::FromV4Bytes(std::span<const std::uint8_t, 4>(payload.data() + 2, 4)),
             littleEndian16(payload.data()));
  }
  for (const auto& ext : extensions) {
    // A length of 7 drops the whole extension, not just the odd byte. The check also keeps every
    // read of six bytes inside the data.
    if (ext.ID != "IPP" || ext.Data.size() % kIPPEntryBytes != 0) continue;
    for (std::size_t i = 0; i < ext.Data.size(); i += kIPPEntryBytes) {
      const std::uint8_t* e = ext.Data.data() + i;
      addEntry(out, net::IpAddr::FromV4Bytes(std::span<const std::uint8_t, 4>(e, 4)),
               littleEndian16(e + 4));
    }
  }
  for (const auto& ext : extensions) {
    if (ext.ID != "IPP6" || ext.Data.size() % kIPP6EntryBytes != 0) continue;
    for (std::size_t i = 0; i < ext.Data.size(); i += kIPP6EntryBytes) {
      const std::uint8_t* e = ext.Data.data() + i;
      addEntry(out, net::IpAddr::FromV6Bytes(std::span<const std::uint8_t, 16>(e, 16)),
               littleEndian16(e + 16));
    }
  }
  // std::unique removes only neighbouring repeats, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace marlix::guess
