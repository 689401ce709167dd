// The canonical IP text that keys every ban and every tracked connection, so one host is
// never banned or counted twice under two spellings ("[::ffff:198.51.100.7]",
// " 198.51.100.7 " and "198.51.100.7" are all "198.51.100.7").
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace marlix::quarantine {

// The canonical text of one IP address: white space trimmed, then every "[" and "]" at
// either end; a numeric IPv4 address, or an IPv6 address with an optional non-empty zone
// after "%"; an IPv4-mapped IPv6 address becomes plain IPv4 (its zone dropped); IPv4 in
// dotted decimal, IPv6 in lower-case RFC 5952 text with the zone kept. Loopback, private and
// other special addresses are accepted. Errors: `invalid IP address "<text>"` for anything
// else, "IP is not a usable address" for 0.0.0.0 and ::.
Result<std::string> normalizeIP(std::string_view text);

// The canonical IP of an endpoint or a bare IP: trimmed; empty gives "endpoint is empty";
// text that is an IP literal (brackets allowed) goes through normalizeIP; anything else is
// split into host and port (the split's error returned as it is) and the host goes through
// normalizeIP.
Result<std::string> ipFromEndpoint(std::string_view text);

// The endpoint with its host in canonical form: "<ip>:<port>", or "[<ip>]:<port>" when the IP
// holds a colon, the port kept as written. Text that does not split into host and port, or
// whose host is not an IP, comes back trimmed and otherwise unchanged.
std::string canonicalEndpoint(std::string_view text);

}  // namespace marlix::quarantine
