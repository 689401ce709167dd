// The combined status the desktop side asks the core for: one snapshot of each component,
// gathered one after the other (not one consistent cut across them).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>

#include "downloads/records.h"
#include "guess/config.h"
#include "nat/records.h"
#include "observability/collector.h"
#include "peers/records.h"
#include "sharing/records.h"
#include "ultrapeer/snapshot.h"

namespace marlix::core {

// Which of the costly per-row parts a snapshot carries; all off by default.
struct InteractiveSnapshotOptions {
  bool NetworkPeers = false;        // the peer pool's per-peer rows
  bool UltrapeerLeaves = false;     // the ultrapeer server's per-leaf rows
  bool InboundDiagnostics = false;  // the server's recent inbound-connection diagnostics
  bool SharedDetails = false;       // folder summaries and upload sessions of the sharing view

  friend bool operator==(const InteractiveSnapshotOptions&,
                         const InteractiveSnapshotOptions&) = default;
};

// JSON keys, for whoever writes it: "network", "downloads", "catalog_entries",
// "observability", "guess", "ultrapeer", "nat", "sharing".
struct InteractiveSnapshot {
  peers::Snapshot Network;
  downloads::Snapshot Downloads;
  std::int64_t CatalogEntries = 0;
  // Only the traffic counters: Searches stays empty (nullopt).
  observability::Snapshot Observability;
  guess::Stats GUESS;
  ultrapeer::Snapshot Ultrapeer;
  nat::ManagerSnapshot NAT;
  // Never any file items (Items stays empty).
  sharing::Snapshot Sharing;
};

}  // namespace marlix::core
