// Telemetry of the traffic between the page and the desktop bridge on the eight page
// operations that move the most data: how often each is called, answers or fails, and how
// many bytes go each way (totals and the largest single message). Off when the process
// starts; only a diagnostics request switches it on or off and collects its figures. Nothing
// is persisted.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace marlix::observability {

// Route indexes and, below, their names in the same order.
inline constexpr std::uint8_t kRouteSearchForeground = 0;      // GetSearch, GetSearchDelta
inline constexpr std::uint8_t kRouteSearchBackground = 1;      // GetSearchBackground(Delta)
inline constexpr std::uint8_t kRouteGetStatus = 2;             // GetStatus, GetStatusDelta
inline constexpr std::uint8_t kRouteGetDownloadDetails = 3;    // GetDownloadDetails
inline constexpr std::uint8_t kRouteSaveSearchWorkspace = 4;   // SaveSearchWorkspace(Delta)
inline constexpr std::uint8_t kRouteLoadSearchWorkspace = 5;   // LoadSearchWorkspace
inline constexpr std::uint8_t kRouteGetNetworkActivity = 6;    // GetNetworkActivity
inline constexpr std::uint8_t kRouteGetSharedFolderFiles = 7;  // GetSharedFolderFiles
inline constexpr std::size_t kGUITransportRouteCount = 8;
inline constexpr std::array<std::string_view, kGUITransportRouteCount> kGUITransportRouteNames = {
    "search_foreground",    "search_background",      "get_status",
    "get_download_details", "save_search_workspace",  "load_search_workspace",
    "get_network_activity", "get_shared_folder_files"};

struct GUITransportRouteSnapshot {
  std::string Name;
  std::uint64_t Calls = 0;
  std::uint64_t Responses = 0;
  std::uint64_t Errors = 0;
  std::uint64_t RequestBytes = 0;
  std::uint64_t ResponseBytes = 0;
  std::uint64_t MaxRequestBytes = 0;
  std::uint64_t MaxResponseBytes = 0;

  friend bool operator==(const GUITransportRouteSnapshot&,
                         const GUITransportRouteSnapshot&) = default;
};

struct GUITransportTelemetrySnapshot {
  bool Enabled = false;
  std::vector<GUITransportRouteSnapshot> Routes;  // always all eight, in index order

  friend bool operator==(const GUITransportTelemetrySnapshot&,
                         const GUITransportTelemetrySnapshot&) = default;
};

// {"enabled": ..., "routes": [{"name", "calls", "responses", "errors", "request_bytes",
// "response_bytes", "max_request_bytes", "max_response_bytes"}, ...]}.
void WriteJSON(JsonWriter& w, const GUITransportTelemetrySnapshot& s);

// A bridge operation records RecordCall on entry, then RecordError when it fails, or, only
// while Enabled (the bridge estimates a response's size only then), RecordResponse.
//
// Thread-safety: every method is safe from any thread and takes no lock; every counter is
// an independent atomic, so a snapshot is not one atomic cut (it may show a call without
// its response). Each record checks the switch again: a call recorded before a stop may
// have no response, and a response may arrive for a call recorded before a start. Start is
// not atomic as a whole: it switches off first, so calls during the reset are not counted.
class GUITransportTelemetry {
 public:
  GUITransportTelemetry() = default;
  GUITransportTelemetry(const GUITransportTelemetry&) = delete;
  GUITransportTelemetry& operator=(const GUITransportTelemetry&) = delete;

  // Switches off, zeroes every counter, switches on; returns a snapshot.
  GUITransportTelemetrySnapshot Start();
  // Switches off and returns a snapshot; the figures stay until the next Start.
  GUITransportTelemetrySnapshot Stop();
  GUITransportTelemetrySnapshot Snapshot() const;
  bool Enabled() const { return enabled_.load(); }

  // Each does nothing while off or for a route of 8 or more. Zero bytes count the call (or
  // response) but leave the byte totals and maxima alone.
  void RecordCall(std::uint8_t route, std::uint64_t request_bytes);
  void RecordResponse(std::uint8_t route, std::uint64_t response_bytes);
  void RecordError(std::uint8_t route);

 private:
  struct Route {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> responses{0};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> request_bytes{0};
    std::atomic<std::uint64_t> response_bytes{0};
    std::atomic<std::uint64_t> max_request{0};
    std::atomic<std::uint64_t> max_response{0};
  };

  Route* route(std::uint8_t index);

  std::atomic<bool> enabled_{false};
  std::array<Route, kGUITransportRouteCount> routes_;
};

}  // namespace marlix::observability
