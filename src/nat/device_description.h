// Reading a gateway's device description and choosing the WAN connection service that
// takes our port-mapping calls.
//
// Thread-safety: free functions without shared state; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nat/gateway_address.h"
#include "nat/upnp_mapper.h"
#include "net/ip.h"

namespace marlix::nat {

// The services that can map a port, best first. WANIPConnection:2 is the version 2
// gateway's service; WANPPPConnection:1 is what gateways on PPP links offer.
inline constexpr std::array<std::string_view, 3> kPreferredServiceTypes = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// One service as the description lists it, both texts as written.
struct DescribedService {
  std::string service_type;
  std::string control_url;

  friend bool operator==(const DescribedService&, const DescribedService&) = default;
};

// Exposed for tests and sibling code in nat/.

// The services of the description in depth-first document order: for each "device"
// under the root element, the "service" elements of its "serviceList", then those of the
// devices in its "deviceList" (recursively), before the next device. Element names are
// matched by local name, so any namespace prefix is ignored. The text of a field is its
// own character data (nested elements are not part of it); when a field appears twice
// the later one counts. Malformed XML is an error.
Result<std::vector<DescribedService>> parseDeviceDescription(std::string_view xml);

// The first service, by type preference and then in order, whose type matches (trimmed,
// any case) and whose control URL, trimmed and resolved against `description_url`, is
// accepted by safeUPnPLocation for `device_ip`. An empty control URL resolves to the
// description URL itself. Error: "UPnP gateway has no supported WAN connection service".
Result<ControlPoint> chooseControlPoint(const std::vector<DescribedService>& services,
                                        std::string_view description_url,
                                        const net::IpAddr& device_ip,
                                        GatewayAddressRule rule = IsLocalGatewayAddress);

}  // namespace marlix::nat
