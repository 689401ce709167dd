#include "nat/gateway_address.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "net/address.h"
#include "net/endpoint.h"
#include "net/http_client.h"

namespace marlix::nat {
namespace {

// The port of the gateway's SSDP service; only used to pick the route.
constexpr std::uint16_t kSSDPPort = 1900;

// The host exactly as written in the URL's authority, brackets removed. The URL parser
// that later fetches the URL normalises some host forms ("3232235777" becomes
// 192.168.1.1), so both views must agree before the host counts as a literal address.
std::optional<std::string_view> rawHost(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.rfind(':'));
}

}  // namespace

bool IsLocalGatewayAddress(const net::IpAddr& ip) {
  return (net::ClassifyAddress(ip) & (net::kAddrPrivate | net::kAddrLinkLocalUnicast)) != 0;
}

bool safeUPnPLocation(std::string_view url, const net::IpAddr& device_ip, GatewayAddressRule rule) {
  auto parsed = net::ParseURL(url);
  if (!parsed || parsed->scheme != "http") return false;
  auto raw = rawHost(url);
  if (!raw) return false;
  auto written = net::IpAddr::Parse(*raw);
  auto seen = net::IpAddr::Parse(parsed->host);
  if (!written || !seen || !(*written == *seen)) return false;
  return *seen == device_ip && rule(*seen);
}

Result<net::IpAddr> localIPForGateway(const net::IpAddr& device_ip) {
  const net::Endpoint gateway{device_ip, kSSDPPort};
  auto dialError = [&](const Error& cause) {
    return Fail("determine LAN address",
                Error::Wrap(fmt::format("dial udp4 {}", gateway.String()), cause));
  };
  if (!device_ip.Is4()) return dialError(Error("address family not supported by protocol"));
  sockaddr_storage ss{};
  const socklen_t len = device_ip.Unmap().ToSockaddr(kSSDPPort, &ss);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return dialError(Error::FromErrno("socket", errno));
  // Connecting a datagram socket only chooses the route and the source address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    ::close(fd);
    return dialError(Error::FromErrno("connect", err));
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  const int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  ::close(fd);
  if (rc != 0) return Fail("could not determine LAN address");
  auto ip = net::IpAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&local), local_len);
  if (!ip) return Fail("could not determine LAN address");
  return *ip;
}

}  // namespace marlix::nat
