// The pool's status as the core and the desktop application read it, and the health
// figures of the automatic role. Both are read-only views; the table is read under its lock.
#include <algorithm>

#include "base/mutex.h"
#include "gnutella/node_id.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers {

std::string formatAdvertisedEndpoint(const net::Endpoint& endpoint) {
  // JoinHostPort puts an IPv6 address in brackets, so 2a00:1450:4001::5 with port 6346 reads
  // "[2a00:1450:4001::5]:6346" and the port stays distinct.
  return net::JoinHostPort(endpoint.ip.String(), std::to_string(endpoint.port));
}

peers::Snapshot Manager::Snapshot() const { return snapshot(/*with_rows=*/true); }

peers::Snapshot Manager::Summary() const { return snapshot(/*with_rows=*/false); }

// Works in stages: the store, endpoint and host cache figures are gathered first, then the table
// is walked under its lock, and finally the rows are sorted and the counters copied. Both public
// readers come through here, so their totals follow the same rules and differ only in whether rows
// are built.
peers::Snapshot Manager::snapshot(bool with_rows) const {
  peers::Snapshot s;
  // Before the pool lock: the pool lock is never held while the store's is taken here.
  const StoreStats stats = store_->Stats();
  const StoreWriteStatus writes = store_->WriteStatus();
  // So is the endpoint room's, and the port mapping's callback behind it.
  const std::optional<sourcedEndpoint> v4 = endpoint_.Public(net::kFamilyIPv4);
  const std::optional<sourcedEndpoint> v6 = endpoint_.Public(net::kFamilyIPv6);
  const detail::HostCacheRequestState request = schedule_.RequestState();
  MutexLock lock(table_.mu());

  s.PeerStoreWriteError = writes.LastError;
  s.PeerStoreWriteErrorAt = writes.LastErrorAt;
  s.KnownPeers = stats.Total;
  s.CachedProvenPeers = stats.Proven;
  s.CachedMarlixPeers = stats.Marlix;
  s.CachedIPv4Peers = stats.IPv4;
  s.CachedIPv6Peers = stats.IPv6;
  // Target() runs here with the pool lock already held, so it has to stay callable under that
  // lock.
  s.Target = Target();
  s.BootstrapEnabled = bootstrap_ != nullptr;
  s.BootstrapInFlight = request.in_flight;
  s.LastBootstrapAt = request.last_at;
  s.LastBootstrapError = request.last_error;
  s.NetworkMode = cfg_.NetworkMode;
  s.OnlineSince = table_.OnlineSinceLocked();

  for (const auto& [address, entry] : table_.EntriesLocked()) {
    // A retiring entry is left out of the totals and the rows alike, even while its connection is
    // still marked as up.
    if (entry->retiring) continue;
    if (!entry->connected) {
      ++s.ConnectingPeers;
      continue;
    }
    ++s.ConnectedPeers;
    if (entry->proven) ++s.ProvenPeers;
    bool qrp_ready = false;
    int qrp_size = 0;
    {
      // Readiness and size are copied under one hold of the entry's own lock, so they describe the
      // same table state. The order is pool lock first, then qrp_mu; code that takes both the
      // other way round could deadlock with this walk.
      MutexLock qrp_lock(entry->qrp_mu);
      qrp_ready = entry->qrp.Ready();
      qrp_size = entry->qrp.Size();
    }
    if (entry->last_hop_qrp && qrp_ready) ++s.BackboneQRPReady;
    // Comes after the last total, so a summary counts exactly what a full snapshot counts.
    if (!with_rows) continue;
    PeerSnapshot row;
    row.Address = address;
    row.Role = std::string(kRoleUltrapeer);
    row.Hostname = entry->hostname;
    row.UserAgent = entry->user_agent;
    row.VendorCode = gnutella::VendorCodeForUserAgent(entry->user_agent);
    row.ConnectedAt = entry->connected_at;
    row.ProvenAt = entry->proven_at;
    row.Proven = entry->proven;
    row.LastHopQRP = entry->last_hop_qrp;
    row.QRPReady = qrp_ready;
    row.QRPTableSize = qrp_size;
    row.RTTMillis = entry->rtt_millis.load();
    row.Direction = std::string(peerDirection(entry.get()));
    row.AddressFamily = entry->address_family;
    s.Peers.push_back(std::move(row));
  }
  std::sort(s.Peers.begin(), s.Peers.end(), [](const PeerSnapshot& a, const PeerSnapshot& b) {
    if (a.Proven != b.Proven) return a.Proven;
    if (a.ConnectedAt != b.ConnectedAt) return a.ConnectedAt < b.ConnectedAt;
    return a.Address < b.Address;
  });

  s.ConnectionAttempts = attempts_.load();
  s.SuccessfulHandshakes = handshakes_.load();
  s.Reconnects = reconnects_.load();
  s.BootstrapAttempts = bootstrap_attempts_.load();
  s.BootstrapSuccesses = bootstrap_successes_.load();
  s.BootstrapCandidates = bootstrap_candidates_.load();
  s.InterQRPReceived = inter_qrp_received_.load();
  s.InterQRPPublished = inter_qrp_published_.load();

  if (v4) {
    s.AdvertisedIPv4Endpoint = formatAdvertisedEndpoint(v4->endpoint);
    s.IPv4Source = v4->source;
  }
  if (v6) {
    s.AdvertisedIPv6Endpoint = formatAdvertisedEndpoint(v6->endpoint);
    s.IPv6Source = v6->source;
  }
  // IPv4 wins when both families have an endpoint. With neither, the IPv6 fields copied below were
  // not filled either, so the combined endpoint is empty.
  if (!s.AdvertisedIPv4Endpoint.empty()) {
    s.AdvertisedEndpoint = s.AdvertisedIPv4Endpoint;
    s.PublicIPSource = s.IPv4Source;
  } else {
    s.AdvertisedEndpoint = s.AdvertisedIPv6Endpoint;
    s.PublicIPSource = s.IPv6Source;
  }
  return s;
}

// Looks only at connected, proven sessions that are not retiring, all in one pass under the pool
// lock.
peers::AutoRoleHealth Manager::AutoRoleHealth() const {
  peers::AutoRoleHealth h;
  std::int64_t rtt_sum = 0;
  MutexLock lock(table_.mu());
  for (const auto& [address, entry] : table_.EntriesLocked()) {
    if (entry->retiring || !entry->connected || !entry->proven) continue;
    ++h.ProvenPeers;
    // A round trip of 0 counts as not yet measured: the session still adds to ProvenPeers but
    // stays out of the average, which it would otherwise pull down.
    if (const std::int64_t rtt = entry->rtt_millis.load(); rtt > 0) {
      ++h.MeasuredRTTPeers;
      rtt_sum += rtt;
    }
    if (entry->ultrapeer_needed) ++h.UltrapeerNeededPeers;
  }
  // The check avoids dividing by zero when nothing was measured. Integer division drops the
  // fraction: 100 and 201 give 301 / 2 = 150.
  if (h.MeasuredRTTPeers > 0) h.AverageRTTMillis = rtt_sum / h.MeasuredRTTPeers;
  return h;
}

}  // namespace marlix::peers
