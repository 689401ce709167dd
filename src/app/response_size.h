// Approximate JSON sizes of the heaviest page answers, for the transport telemetry: a fixed
// base, the byte lengths of the record's texts and, per list element, a fixed amount plus
// its texts' lengths. Numbers and flags are covered by the fixed amounts. One pass over the
// record, no allocation, never a serialisation: callers compute them only while the
// telemetry is on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/network_activity.h"
#include "app/status.h"
#include "app/status_delta.h"

namespace marlix::app {

// A list of texts: 2, plus each text's length and 3.
std::int64_t TextListBytes(const std::vector<std::string>& list);

std::int64_t estimateGUIStatusResponseBytes(const GUIStatus& s);
std::int64_t estimateGUIStatusDeltaResponseBytes(const GUIStatusDelta& d);
std::int64_t estimateGUINetworkActivityResponseBytes(const GUINetworkActivity& a);
std::int64_t estimateGUISharedFolderPageResponseBytes(const GUISharedFolderPage& p);

}  // namespace marlix::app
