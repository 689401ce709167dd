/*
 * Turns a user's network setting into a mode and answers from it which address families are
 * allowed and which network name to dial. Normalize looks the setting up in an alias table; the
 * Mode methods then compare the stored text with the three mode names. In dual mode, DialNetwork
 * lets the endpoint's own family decide.
 */
#include "netmode/mode.h"

#include <array>

#include "base/text.h"
#include "net/address.h"
#include "net/endpoint.h"

namespace marlix::netmode {
namespace {

struct Alias {
  std::string_view setting;
  std::string_view mode;
};

// Settings must be listed trimmed and in lower case, since the lookup key has that form. Inner
// blanks must match exactly, and the array size has to grow with each new entry.
constexpr std::array<Alias, 14> kAliases = {{
    {"", kModeIPv4},
    {"v4", kModeIPv4},
    {"ipv4", kModeIPv4},
    {"ipv4 only", kModeIPv4},
    {"ipv4-only", kModeIPv4},
    {"v6", kModeIPv6},
    {"ipv6", kModeIPv6},
    {"ipv6 only", kModeIPv6},
    {"ipv6-only", kModeIPv6},
    {"both", kModeDual},
    {"dual", kModeDual},
    {"dual-stack", kModeDual},
    {"ipv4+ipv6", kModeDual},
    {"ipv4 + ipv6", kModeDual},
}};

std::string trimLower(std::string_view s) { return ToLower(TrimSpace(s)); }

}  // namespace

Result<Mode> Normalize(std::string_view setting) {
  const std::string key = trimLower(setting);
  for (const Alias& a : kAliases) {
    if (a.setting == key) return Mode(std::string(a.mode));
  }
  return Fail("network mode must be ipv4, ipv6 or dual");
}

bool Mode::AllowsIPv4() const { return text_ == kModeIPv4 || text_ == kModeDual; }

bool Mode::AllowsIPv6() const { return text_ == kModeIPv6 || text_ == kModeDual; }

bool Mode::AllowsFamily(std::string_view family) const {
  const std::string f = trimLower(family);
  // A host name has no known family until it is resolved, so it is not refused here.
  if (f.empty() || f == net::kFamilyDNS) return true;
  if (f == net::kFamilyIPv4) return AllowsIPv4();
  if (f == net::kFamilyIPv6) return AllowsIPv6();
  return false;
}

std::string_view Mode::DialNetwork(std::string_view endpoint, std::string_view network) const {
  const bool udp = trimLower(network) == "udp";
  if (text_ == kModeDual) {
    std::string_view family = FamilyOfEndpoint(endpoint);
    if (family == net::kFamilyIPv4) return udp ? "udp4" : "tcp4";
    if (family == net::kFamilyIPv6) return udp ? "udp6" : "tcp6";
    return udp ? "udp" : "tcp";
  }
  if (text_ == kModeIPv6) return udp ? "udp6" : "tcp6";
  return udp ? "udp4" : "tcp4";
}

std::string_view FamilyOfEndpoint(std::string_view endpoint) {
  std::string_view text = TrimSpace(endpoint);
  std::string host;
  // A bare host without a port may not split; it is then used whole, and StripBrackets still
  // handles a form like "[::1]".
  if (auto hp = net::SplitHostPort(text)) {
    host = std::move(hp->host);
  } else {
    host = std::string(text);
  }
  return net::FamilyOfHost(net::StripBrackets(host));
}

}  // namespace marlix::netmode
