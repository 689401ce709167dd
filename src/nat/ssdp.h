// The SSDP side of gateway discovery: the search request we send and the reading of the
// answers.
//
// Thread-safety: free functions without shared state; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nat/gateway_address.h"
#include "net/ip.h"

namespace marlix::nat {

// The HOST header of every search: the multicast group, whichever address the request is
// actually sent to.
inline constexpr std::string_view kSSDPHost = "239.255.255.250:1900";
// Searched in this order: a version 2 gateway offers WANIPConnection:2.
inline constexpr std::string_view kIGDv2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
inline constexpr std::string_view kIGDv1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// An SSDP answer fits one datagram.
inline constexpr std::size_t kSSDPReadBuffer = 65536;

// Exposed for tests and sibling code in nat/.

// The M-SEARCH datagram for the device type `st`, ending in an empty line.
std::string ssdpSearchRequest(std::string_view st);

// The trimmed value of the first "LOCATION" header (name in any case) of an SSDP answer,
// or "" when there is none.
std::string parseSSDPLocation(std::string_view datagram);

// The description URL of an answer from `sender` when it is one we will use: a location
// with the scheme "http" that safeUPnPLocation accepts for the sender. The status line is
// not looked at: gateways differ in what they put there.
std::optional<std::string> acceptSSDPAnswer(std::string_view datagram, const net::IpAddr& sender,
                                            GatewayAddressRule rule = IsLocalGatewayAddress);

}  // namespace marlix::nat
