#include "nat/ssdp.h"

#include <vector>

#include "base/text.h"
#include "nat/upnp_mapper.h"
#include "net/udp_socket.h"

namespace marlix::nat {

std::string ssdpSearchRequest(std::string_view st) {
  std::string out = "M-SEARCH * HTTP/1.1\r\nHOST: ";
  out += kSSDPHost;
  out += "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ";
  out += st;
  out += "\r\n\r\n";
  return out;
}

std::string parseSSDPLocation(std::string_view datagram) {
  while (!datagram.empty()) {
    auto nl = datagram.find('\n');
    std::string_view line = datagram.substr(0, nl);
    datagram = nl == std::string_view::npos ? std::string_view() : datagram.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimSpace(line);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (EqualFold(TrimSpace(line.substr(0, colon)), "location"))
      return std::string(TrimSpace(line.substr(colon + 1)));
  }
  return "";
}

std::optional<std::string> acceptSSDPAnswer(std::string_view datagram, const net::IpAddr& sender,
                                            GatewayAddressRule rule) {
  std::string location = parseSSDPLocation(datagram);
  // safeUPnPLocation also requires a URL that parses with the scheme "http".
  if (location.empty() || !safeUPnPLocation(location, sender, rule)) return std::nullopt;
  return location;
}

Result<DiscoveredDevice> UPnPMapper::discover(const Context& ctx) const {
  const Duration timeout =
      discovery_timeout_ > Duration::zero() ? discovery_timeout_ : kDefaultDiscoveryTimeout;
  // One deadline for the searches and every read.
  const SteadyTime deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(timeout);

  auto opened = net::UdpSocket::Open("udp4", "");
  if (!opened) return Fail("open UPnP SSDP socket", opened.error());
  std::unique_ptr<net::UdpSocket> sock = std::move(*opened);
  if (auto r = sock->SetDeadline(deadline); !r) return Fail(r.error());
  // A context that ends wakes the blocked read at once. Declared after the socket, so it
  // is unregistered before the socket goes away.
  ContextCallback wake = ctx.OnDone([s = sock.get()] { (void)s->Close(); });

  // A lost search is no error: the other one, or the deadline, settles the matter.
  for (std::string_view st : {kIGDv2, kIGDv1})
    (void)sock->SendTo(ssdp_target_, AsBytes(ssdpSearchRequest(st)));

  std::vector<std::uint8_t> buf(kSSDPReadBuffer);
  for (;;) {
    if (auto done = ctx.Check(); !done) return Fail(done.error());
    auto d = sock->ReadFrom(buf);
    if (!d) {
      if (auto err = ctx.Err()) return Fail(*err);
      if (d.error().Is(ErrorCode::kTimeout))
        return Fail("no UPnP Internet Gateway Device discovered");
      return Fail(d.error());
    }
    std::string_view text(reinterpret_cast<const char*>(buf.data()), d->size);
    if (auto location = acceptSSDPAnswer(text, d->from.ip, rule_))
      return DiscoveredDevice{std::move(*location), d->from.ip};
  }
}

}  // namespace marlix::nat
