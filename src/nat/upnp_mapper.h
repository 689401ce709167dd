// Port mapping through a UPnP Internet Gateway Device (IPv4 only): find the gateway by an
// SSDP search, read its device description, and call its WAN connection service by SOAP.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "nat/gateway_address.h"
#include "nat/mapping.h"
#include "nat/xml_text.h"
#include "net/endpoint.h"

namespace marlix::nat {

// Used when a configured time-out is zero or less.
inline constexpr Duration kDefaultDiscoveryTimeout = std::chrono::seconds(3);
inline constexpr Duration kDefaultHTTPTimeout = std::chrono::seconds(4);
// Largest device description or SOAP answer we read (1 MiB); a gateway has no reason to
// send more, and the limit keeps a hostile one from filling memory.
inline constexpr std::size_t kMaxUPnPBody = std::size_t{1} << 20;
// The SSDP multicast group. Only the production mapper sends there.
inline constexpr net::Endpoint kSSDPMulticastEndpoint{net::IpAddr::V4(239, 255, 255, 250), 1900};

// The description of "AddPortMapping" when the caller gives none.
inline constexpr std::string_view kDefaultMappingDescription = "Marlix";

// SOAP arguments by name.
using SOAPArgs = std::map<std::string, std::string, std::less<>>;

// The gateway that answered the search.
struct DiscoveredDevice {
  std::string location;  // the description URL, as the answer gave it
  net::IpAddr ip;        // the address the answer came from
};

// The WAN connection service chosen from a description.
struct ControlPoint {
  std::string control_url;   // absolute
  std::string service_type;  // the preferred type's text
};

// Thread-safety: holds only its configuration; safe from any thread.
class UPnPMapper : public Mapper {
 public:
  // Searches the SSDP multicast group and uses only gateways with private or link-local
  // addresses. Time-outs of zero or less mean the defaults above.
  UPnPMapper(Duration discovery_timeout, Duration http_timeout);

  // Errors: "port must be between 1 and 65535"; discovery, description and LAN-address
  // errors unchanged; "UPnP AddPortMapping: <cause>". A failed "GetExternalIPAddress"
  // leaves external_ip empty and is no error.
  Result<Mapping> MapTCP(const Context& ctx, int port, std::string_view description) override;
  // Sends "DeletePortMapping" for the mapping's external port.
  Result<> UnmapTCP(const Context& ctx, const Mapping& mapping) override;

  Duration discovery_timeout() const { return discovery_timeout_; }
  Duration http_timeout() const { return http_timeout_; }

  // Exposed for tests and sibling code in nat/.

  // The configured HTTP time-out, or the default when it is zero or less.
  Duration httpTimeout() const;
  // Sends the two searches (IGD version 2, then 1) and returns the first acceptable
  // answer. Errors: "open UPnP SSDP socket: <cause>", "no UPnP Internet Gateway Device
  // discovered", the context's error, other read errors unchanged.
  Result<DiscoveredDevice> discover(const Context& ctx) const;
  // Reads the device description and picks the WAN connection service to call.
  Result<ControlPoint> fetchControl(const Context& ctx, std::string_view description_url,
                                    const net::IpAddr& device_ip) const;
  // Calls `action` on the service; the answer's values when `want_values`, else none.
  Result<SOAPValues> soap(const Context& ctx, std::string_view control_url,
                          std::string_view service_type, std::string_view action,
                          const SOAPArgs& args, bool want_values) const;

 protected:
  // For test doubles only (nat/upnp_testing.h): search `ssdp_target` instead of the
  // multicast group and accept gateway addresses by `rule`.
  UPnPMapper(Duration discovery_timeout, Duration http_timeout, net::Endpoint ssdp_target,
             GatewayAddressRule rule);

 private:
  const Duration discovery_timeout_;
  const Duration http_timeout_;
  const net::Endpoint ssdp_target_;
  const GatewayAddressRule rule_;
};

// The production mapper: 3 s discovery, 4 s per HTTP exchange.
std::shared_ptr<UPnPMapper> NewUPnPMapper();

}  // namespace marlix::nat
