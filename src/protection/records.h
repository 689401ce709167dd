// The abuse detector's published record: one row of the status display's observed direct
// origins, its JSON writer and the bounds of the desktop's view. A plain value
// (thread-safety: as any value), so a reader of the rows need not include the detector.
#pragma once

#include <cstdint>
#include <string>

namespace marlix {
class JsonWriter;
}

namespace marlix::protection {

// The desktop bridge's view: addresses at or above this risk, at most this many rows.
inline constexpr double kDisplayMinRiskPercent = 40;
inline constexpr int kMaxObservedOrigins = 100;

// One row of the status display.
struct ObservedOriginDiagnostic {
  std::string IP;
  double RiskPercent = 0;         // 0 to 100; 100 exactly when a trigger line holds
  std::int64_t LastSeenUnix = 0;  // Unix seconds of the latest query, 0 when unset

  friend bool operator==(const ObservedOriginDiagnostic&,
                         const ObservedOriginDiagnostic&) = default;
};

// Writes the row as {"ip":..., "riskPercent":..., "lastSeenUnix":...} (mixed-case keys,
// as the page reads them).
void WriteObservedOrigin(JsonWriter& w, const ObservedOriginDiagnostic& row);

}  // namespace marlix::protection
