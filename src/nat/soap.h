// The SOAP requests of the WAN connection service: argument order and the envelope.
//
// Thread-safety: free functions without shared state; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "nat/upnp_mapper.h"

namespace marlix::nat {

// Only WAN connection services are called: this prefix guards against a description that
// points our calls at some other service of the gateway.
inline constexpr std::string_view kWANServicePrefix = "urn:schemas-upnp-org:service:WAN";

// Exposed for tests and sibling code in nat/.

// The arguments an action takes, in the order the service definition lists them; none
// for an action not listed here.
std::span<const std::string_view> soapArgumentOrder(std::string_view action);

// The request body: a SOAP 1.1 envelope on one line, the action element in the service's
// namespace, one element per argument in soapArgumentOrder (a missing argument is empty),
// values and the service type escaped with EscapeXMLText.
std::string soapEnvelope(std::string_view service_type, std::string_view action,
                         const SOAPArgs& args);

}  // namespace marlix::nat
