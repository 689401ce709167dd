// The answers of the status poll: the whole status the first time and whenever the page does
// not hold the last answer given, else only the sections that changed since that answer.
//
// A delta names its sections and shares the status it was made from: a sent list is the
// status's own list, never copied, and the JSON is written straight from it.
//
// Thread-safety: plain values over an immutable status.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>

#include "app/status.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::app {

// The sections of a delta, in the order they are written.
enum class StatusSection : std::uint8_t {
  kCore,
  kEndpointEstimate,
  kNetwork,
  kNetworkPeers,
  kUltrapeer,
  kInboundDiagnostics,
  kUltrapeerLeaves,
  kNat,
  kDownloads,
  kDownloadItems,
  kWanted,
  kCompleted,
  kSettings,
  kShared,
  kSharedFolders,
  kSharedFolderSummaries,
  kSharedSessions,
  kCount,
};

struct GUIStatusDelta {
  std::uint64_t revision = 0;
  bool full = false;
  std::bitset<static_cast<std::size_t>(StatusSection::kCount)> sections;
  std::shared_ptr<const GUIStatus> status;  // what the present sections carry

  bool Has(StatusSection s) const { return sections.test(static_cast<std::size_t>(s)); }
  void Set(StatusSection s) { sections.set(static_cast<std::size_t>(s)); }
};

// Every section present, "full" true.
GUIStatusDelta fullGUIStatusDelta(std::uint64_t revision, std::shared_ptr<const GUIStatus> status);
// "core" and the sections in which `current` differs from `previous`, "full" false. Peer,
// leaf and wish lists whose only change is their elements' ages count as unchanged: the
// page ages those itself.
GUIStatusDelta incrementalGUIStatusDelta(std::uint64_t revision, const GUIStatus& previous,
                                         std::shared_ptr<const GUIStatus> current);

// {"revision", "full", then each present section: "core", "endpoint_estimate", "network",
// "network_peers", "ultrapeer", "inbound_diagnostics", "ultrapeer_leaves", "nat",
// "downloads", "download_items", "wanted", "completed", "settings", "shared",
// "shared_folders", "shared_folder_summaries", "shared_sessions"}.
void WriteGUIStatusDelta(JsonWriter& w, const GUIStatusDelta& d);

}  // namespace marlix::app
