// The port-mapping manager's published record: its state for the status display, with its
// field list (the JSON keys in order). A plain value (thread-safety: as any value), so a
// reader of the status need not include the manager.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/json_writer.h"
#include "base/record_fields.h"

namespace marlix::nat {

// States of the manager.
inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateDiscovering = "discovering";
inline constexpr std::string_view kStateMapped = "mapped";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateStopped = "stopped";

struct ManagerSnapshot {
  bool enabled = false;
  std::string state;
  std::string external_ip;
  int external_port = 0;
  std::string error;

  friend bool operator==(const ManagerSnapshot&, const ManagerSnapshot&) = default;
};

inline constexpr auto kManagerSnapshotFields =
    std::tuple{Field("enabled", &ManagerSnapshot::enabled), Field("state", &ManagerSnapshot::state),
               Field("external_ip", &ManagerSnapshot::external_ip),
               Field("external_port", &ManagerSnapshot::external_port),
               Field("error", &ManagerSnapshot::error)};

// The snapshot as a JSON object of its fields.
inline void WriteJSON(JsonWriter& w, const ManagerSnapshot& s) {
  WriteRecord(w, s, kManagerSnapshotFields);
}

}  // namespace marlix::nat
