// Reading back, in tests, the records a component logged to a CaptureLogSink.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace marlix::testing {

// Every record `sink` holds, parsed, in the order written. A record that is not JSON fails
// the calling test (and is left out).
std::vector<nlohmann::json> LogRecords(const CaptureLogSink& sink);

// The records whose "msg" is `msg`.
std::vector<nlohmann::json> LogRecords(const CaptureLogSink& sink, std::string_view msg);

}  // namespace marlix::testing
