#include "peers/address.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "base/text.h"
#include "net/address.h"
#include "net/endpoint.h"

namespace marlix::peers {
namespace {

constexpr std::int64_t kMinPort = 1;
constexpr std::int64_t kMaxPort = 65535;

// A decimal integer with an optional sign, as hand-written and peer-announced ports come
// ("+6346", "06346"); nothing for anything else or a value far out of any port's range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Past this the text is no port whatever follows; stopping here avoids overflow.
    if (value > kMaxPort * 10) return std::nullopt;
  }
  return negative ? -value : value;
}

// Refused by the learned rule: no host can be dialled there, or only on a private network.
// 0.0.0.0/8 means "this network" and is never a destination; 240.0.0.0/4 is reserved and
// dropped by routers and most stacks.
constexpr net::AddressFlags kNotLearnable =
    net::kAddrNotGlobalUnicast | net::kAddrPrivate | net::kAddrShared | net::kAddrDocumentation |
    net::kAddrBenchmark | net::kAddrThisNetwork | net::kAddrReserved;

}  // namespace

Result<std::string> normalizeAddress(std::string_view address, bool learned) {
  auto split = net::SplitHostPort(TrimSpace(address));
  if (!split) return Fail(split.error());

  const auto port = parseSignedDecimal(split->port);
  if (!port || *port < kMinPort || *port > kMaxPort)
    return Fail("port must be between 1 and 65535");
  const std::string port_text = fmt::format("{}", *port);

  const std::string_view host = net::TrimHost(split->host);
  if (host.empty()) return Fail("host is empty");

  std::optional<net::ZonedIP> numeric = net::ParseZonedIP(host);
  if (!numeric) {
    if (learned) return Fail("learned host is not a numeric IP address");
    return net::JoinHostPort(ToLower(host), port_text);
  }
  if (learned && !isPublicAddress(numeric->ip)) return Fail("learned address is not public");
  return net::JoinHostPort(numeric->String(), port_text);
}

std::string addressFamily(std::string_view address) {
  auto split = net::SplitHostPort(TrimSpace(address));
  if (!split) return "";
  const std::string_view host = net::TrimHost(split->host);
  if (host.empty()) return "";
  std::optional<net::ZonedIP> numeric = net::ParseZonedIP(host);
  if (!numeric) return std::string(net::kFamilyDNS);
  return std::string(numeric->ip.Is4() ? net::kFamilyIPv4 : net::kFamilyIPv6);
}

bool isPublicAddress(const net::IpAddr& ip) {
  return (net::ClassifyAddress(ip) & kNotLearnable) == 0;
}

}  // namespace marlix::peers
