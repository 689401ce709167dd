// The peer pool's published records: its status and one row per session, and what the
// automatic role choice reads of the proven sessions. Plain values (thread-safety: as any
// value), so a reader of the status need not include the pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"

namespace marlix::peers {

// One session row of the snapshot.
struct PeerSnapshot {
  std::string Address;
  std::string Role;  // always "Ultrapeer"
  std::string Hostname;
  std::string UserAgent;
  std::string VendorCode;
  Time ConnectedAt;
  Time ProvenAt;
  bool Proven = false;
  bool LastHopQRP = false;
  bool QRPReady = false;
  int QRPTableSize = 0;
  std::int64_t RTTMillis = 0;
  std::string Direction;  // "IN" or "OUT"
  std::string AddressFamily;

  friend bool operator==(const PeerSnapshot&, const PeerSnapshot&) = default;
};

// The pool's status as the core's status file and the network view read it.
struct Snapshot {
  int Target = 0;
  std::vector<PeerSnapshot> Peers;  // only from Manager::Snapshot
  int KnownPeers = 0;
  int CachedProvenPeers = 0;
  int CachedMarlixPeers = 0;
  int CachedIPv4Peers = 0;
  int CachedIPv6Peers = 0;
  int ConnectingPeers = 0;
  int ConnectedPeers = 0;
  int ProvenPeers = 0;
  // Since when at least one session has stayed proven without a break (UTC); zero while
  // none is. A replaced or added session does not restart it; the last one gone does.
  Time OnlineSince;
  std::uint64_t ConnectionAttempts = 0;
  std::uint64_t SuccessfulHandshakes = 0;
  std::uint64_t Reconnects = 0;
  bool BootstrapEnabled = false;
  bool BootstrapInFlight = false;
  std::uint64_t BootstrapAttempts = 0;
  std::uint64_t BootstrapSuccesses = 0;
  std::uint64_t BootstrapCandidates = 0;
  Time LastBootstrapAt;
  std::string LastBootstrapError;
  std::string AdvertisedEndpoint;
  std::string PublicIPSource;
  std::string AdvertisedIPv4Endpoint;
  std::string IPv4Source;
  std::string AdvertisedIPv6Endpoint;
  std::string IPv6Source;
  std::string NetworkMode;
  int BackboneQRPReady = 0;
  std::uint64_t InterQRPReceived = 0;
  std::uint64_t InterQRPPublished = 0;
  // The host store's last failed write of peers.json, and when; empty (and zero) while
  // its writes succeed.
  std::string PeerStoreWriteError;
  Time PeerStoreWriteErrorAt;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// What the automatic role choice reads of the pool's proven sessions.
struct AutoRoleHealth {
  int ProvenPeers = 0;
  int MeasuredRTTPeers = 0;
  std::int64_t AverageRTTMillis = 0;
  int UltrapeerNeededPeers = 0;

  friend bool operator==(const AutoRoleHealth&, const AutoRoleHealth&) = default;
};

}  // namespace marlix::peers
