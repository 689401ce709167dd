// The steps of the sharing engine, for its tests.
#pragma once

#include <string>
#include <vector>

#include "sharing/engine.h"

namespace marlix::sharing::detail {

// The route-table tokens of the shared set: the library's `tokens` in their order, then
// "urn:sha1:" and the lower-case SHA-1 of each file `list` gives that has a verified
// chunk, unless that token is already there (compared trimmed, ignoring case).
std::vector<std::string> qrpTokenSet(std::vector<std::string> tokens,
                                     const PartialFileListProvider& list);

}  // namespace marlix::sharing::detail
