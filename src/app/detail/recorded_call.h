// The transport telemetry of the page operations that move the most data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "observability/gui_transport_telemetry.h"

namespace marlix::app::detail {

// Runs one page call recorded on a route of `telemetry`: the call, then its error or (only
// while the telemetry is on, since sizing an answer costs a pass over it) the size `size`
// gives of its successful result.
template <class Run, class Size>
auto RecordedCall(observability::GUITransportTelemetry& telemetry, std::uint8_t route,
                  std::size_t request_bytes, Run run, Size size) {
  telemetry.RecordCall(route, request_bytes);
  auto result = run();
  if (!result) {
    telemetry.RecordError(route);
  } else if (telemetry.Enabled()) {
    telemetry.RecordResponse(route, size(result));
  }
  return result;
}

// The size of an answer that is nothing.
inline std::size_t NoAnswer(const Result<>&) { return 0; }

}  // namespace marlix::app::detail
