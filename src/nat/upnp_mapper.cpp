/*
 * Maps a TCP port on a local gateway in a chain where each step feeds the next: the search yields
 * a description URL and the gateway's address, the description yields the control URL and service
 * type, and the address yields the LAN address to forward to. The first of these steps to fail
 * ends the call. The mapper keeps no record of what it mapped, so the caller must hold on to the
 * returned Mapping. It carries all that UnmapTCP needs to call the gateway without a new search.
 */
#include "nat/upnp_mapper.h"

#include <string>

#include "base/text.h"
#include "net/http_client.h"

namespace marlix::nat {

UPnPMapper::UPnPMapper(Duration discovery_timeout, Duration http_timeout)
    : UPnPMapper(discovery_timeout, http_timeout, kSSDPMulticastEndpoint, IsLocalGatewayAddress) {}

UPnPMapper::UPnPMapper(Duration discovery_timeout, Duration http_timeout, net::Endpoint ssdp_target,
                       GatewayAddressRule rule)
    : discovery_timeout_(discovery_timeout),
      http_timeout_(http_timeout),
      ssdp_target_(ssdp_target),
      rule_(rule) {}

std::shared_ptr<UPnPMapper> NewUPnPMapper() {
  return std::make_shared<UPnPMapper>(kDefaultDiscoveryTimeout, kDefaultHTTPTimeout);
}

// Applied on reading, so http_timeout() still reports a configured -1 s where this gives 4 s.
Duration UPnPMapper::httpTimeout() const {
  return http_timeout_ > Duration::zero() ? http_timeout_ : kDefaultHTTPTimeout;
}

Result<Mapping> UPnPMapper::MapTCP(const Context& ctx, int port, std::string_view description) {
  if (port < 1 || port > 65535) return Fail("port must be between 1 and 65535");
  // Trimming only decides whether the text is blank; a description such as " my node " is sent
  // with its spaces.
  const std::string desc(TrimSpace(description).empty() ? kDefaultMappingDescription : description);
  auto device = discover(ctx);
  if (!device) return Fail(device.error());
  auto control = fetchControl(ctx, device->location, device->ip);
  if (!control) return Fail(control.error());
  auto lan = localIPForGateway(device->ip);
  if (!lan) return Fail(lan.error());

  Mapping m;
  m.control_url = control->control_url;
  m.service_type = control->service_type;
  // Both sides use the same number; if the gateway refuses it, no other port is tried.
  m.external_port = port;
  m.internal_port = port;
  m.internal_client = lan->String();

  const std::string port_text = std::to_string(port);
  // No remote-host restriction and no expiry: the mapping lives until we remove it at
  // shut-down (or the gateway restarts).
  const SOAPArgs add = {{"NewRemoteHost", ""},
                        {"NewProtocol", "TCP"},
                        {"NewEnabled", "1"},
                        {"NewLeaseDuration", "0"},
                        {"NewExternalPort", port_text},
                        {"NewInternalPort", port_text},
                        {"NewInternalClient", m.internal_client},
                        {"NewPortMappingDescription", desc}};
  if (auto r = soap(ctx, m.control_url, m.service_type, "AddPortMapping", add, false); !r)
    return Fail("UPnP AddPortMapping", r.error());

  // The external address is a bonus: the mapping works without it, so a gateway that
  // will not tell still counts as mapped.
  if (auto values = soap(ctx, m.control_url, m.service_type, "GetExternalIPAddress", {}, true)) {
    // A missing or blank value leaves external_ip empty.
    if (auto it = values->find("NewExternalIPAddress"); it != values->end())
      m.external_ip = std::string(TrimSpace(it->second));
  }
  return m;
}

Result<> UPnPMapper::UnmapTCP(const Context& ctx, const Mapping& mapping) {
  if (auto parsed = net::ParseURL(mapping.control_url); !parsed) return Fail(parsed.error());
  // A gateway finds the entry by these three values, so protocol and remote host must match what
  // MapTCP sent.
  const SOAPArgs args = {{"NewRemoteHost", ""},
                         {"NewProtocol", "TCP"},
                         {"NewExternalPort", std::to_string(mapping.external_port)}};
  auto r = soap(ctx, mapping.control_url, mapping.service_type, "DeletePortMapping", args, false);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace marlix::nat
