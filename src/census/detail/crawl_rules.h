// Internals of a crawl: the settings' normalisation, which endpoints may be crawled or
// counted, and the summary of refused answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "census/crawler.h"
#include "netmode/mode.h"

namespace marlix::census::detail {

Config normalizeConfig(Config cfg);

// The endpoint in canonical text ("a.b.c.d:port", "[v6]:port") when it is a numeric public
// address the mode allows with a port of 1 to 65535; nothing otherwise. Refused: host
// names, addresses that are not global unicast, private, loopback, link-local, multicast
// or unspecified. An IPv4-mapped address counts as IPv4; an IPv6 zone is ignored.
std::optional<std::string> normalizePublicEndpoint(std::string_view endpoint,
                                                   const netmode::Mode& mode);

// "403=1,503=3": each code ascending with its count; empty for none.
std::string formatStatusCounts(const std::map<std::int64_t, std::int64_t>& counts);

}  // namespace marlix::census::detail
