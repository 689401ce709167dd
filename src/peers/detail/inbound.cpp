/*
 * Gives places in the peer table to remote ultrapeers that connect in, counting from the table
 * itself each time. Reserve tests and inserts under one lock hold, Confirm checks later that the
 * entry still owns its place, and Release gives it back. Retiring entries still occupy their key
 * but count neither as active nor as an IP in use.
 */
#include "peers/detail/inbound.h"

#include <utility>

#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers::detail {

Inbound::Slot Inbound::Reserve(const std::string& key, std::shared_ptr<activePeer> entry,
                               int target) {
  MutexLock lock(table_.mu());
  // The table's size includes retiring entries; the inbound count leaves them out.
  if (static_cast<int>(table_.EntriesLocked().size()) >= target ||
      activeCountLocked() >= kInboundUltrapeerLimit) {
    return Slot::kFull;
  }
  if (hasActiveIPLocked(endpointIP(key))) return Slot::kDuplicateIP;
  // A retiring entry under the same address and port: replacing it would let its session's
  // end remove this one.
  if (!table_.InsertLocked(key, std::move(entry))) return Slot::kKeyRetiring;
  return Slot::kTaken;
}

bool Inbound::Confirm(const std::string& key, activePeer& entry, const std::string& advertised) {
  MutexLock lock(table_.mu());
  if (table_.FindLocked(key) != &entry || entry.retiring) return false;
  entry.advertised_address = advertised;
  return true;
}

void Inbound::Release(const std::string& key, const std::shared_ptr<activePeer>& entry) {
  // The entry pointer goes along with the key, so a late release leaves a newer holder in place.
  table_.Take(key, entry.get());
  MutexLock qrp_lock(entry->qrp_mu);
  entry->qrp.Release();
}

int Inbound::ActiveCount() const {
  MutexLock lock(table_.mu());
  return activeCountLocked();
}

bool Inbound::HasActiveIP(const std::optional<net::IpAddr>& ip) const {
  MutexLock lock(table_.mu());
  return hasActiveIPLocked(ip);
}

int Inbound::activeCountLocked() const {
  int n = 0;
  for (const auto& [address, entry] : table_.EntriesLocked())
    if (!entry->retiring && peerDirection(entry.get()) == kDirectionIn) ++n;
  return n;
}

bool Inbound::hasActiveIPLocked(const std::optional<net::IpAddr>& ip) const {
  // Two empty optionals would compare equal below, so without this an endpoint with no IP could
  // match another.
  if (!ip) return false;
  for (const auto& [address, entry] : table_.EntriesLocked()) {
    if (entry->retiring) continue;
    if (endpointIP(address) == ip) return true;
  }
  return false;
}

}  // namespace marlix::peers::detail
