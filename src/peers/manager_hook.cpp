// What the pool takes from every message its sessions receive (pong timing, pong host
// vectors, inter-ultrapeer route tables) before the core's hook sees it, and the two
// dual-stack operations: the discovery ping and the rotation of an IPv4 slot.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/mutex.h"
#include "base/text.h"
#include "peers/address.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers {
namespace {

inline constexpr std::size_t kPongFixedBytes = 14;
inline constexpr std::size_t kIPPEntryBytes = 6;
// An entry is the raw address followed by a two-byte port, so 4 + 2 bytes above and 16 + 2 here.
inline constexpr std::size_t kIPP6EntryBytes = 18;

}  // namespace

// Collects hosts from the IPP and IPP6 vectors in the order they come, with one limit shared by
// both, and skips other extensions. Duplicates are detected after normalisation and do not use up
// the limit.
std::vector<std::string> packedPongCandidates(std::span<const gnutella::GGEPExtension> extensions,
                                              int limit) {
  std::vector<std::string> out;
  if (limit < 1) return out;
  std::unordered_set<std::string> seen;
  // The cast relies on the return above for a limit below 1; a negative one would become a huge
  // size here.
  const auto full = [&] { return out.size() >= static_cast<std::size_t>(limit); };
  for (const gnutella::GGEPExtension& ext : extensions) {
    if (full()) break;
    std::size_t entry_bytes = 0;
    if (ext.ID == "IPP") {
      entry_bytes = kIPPEntryBytes;
    } else if (ext.ID == "IPP6") {
      entry_bytes = kIPP6EntryBytes;
    } else {
      continue;
    }
    if (ext.Data.size() % entry_bytes != 0) continue;  // a malformed vector is skipped whole
    const std::size_t ip_bytes = entry_bytes - 2;
    for (std::size_t off = 0; off < ext.Data.size() && !full(); off += entry_bytes) {
      const std::uint8_t* entry = ext.Data.data() + off;
      // The port is little-endian: the bytes 0xCA 0x18 give 0x18CA, which is 6346.
      const auto port = static_cast<std::uint16_t>(entry[ip_bytes] | (entry[ip_bytes + 1] << 8));
      auto ip = net::IpAddr::FromBytes(std::span<const std::uint8_t>(entry, ip_bytes));
      if (!ip || port == 0 || ip->IsUnspecified()) continue;
      auto address = normalizeAddress(net::FormatEndpoint(*ip, port), /*learned=*/true);
      if (!address || !seen.insert(*address).second) continue;
      out.push_back(std::move(*address));
    }
  }
  // Sorting comes after the cut, so the limit keeps the first hosts found and not the lowest
  // addresses.
  std::sort(out.begin(), out.end());
  return out;
}

void Manager::handlePeerMessage(std::string_view address, const gnutella::Message& m) {
  if (m.Header.Type == gnutella::kTypePong) {
    captureCrawlerPong(m);
    observePong(address, m.Header.ID);
    rememberPongHostVectors(address, m.Payload);
  } else if (m.Header.Type == gnutella::kTypeRouteTableUpdate) {
    // Both are set under the table lock and used after it is released: the shared pointer keeps
    // the entry alive even if it leaves the table meanwhile, and the closer lets the link be shut
    // without that lock.
    std::shared_ptr<activePeer> entry;
    linkCloser link;
    {
      MutexLock lock(table_.mu());
      const detail::PeerTable::Entries& entries = table_.EntriesLocked();
      auto it = entries.find(address);
      if (it != entries.end() && it->second->as_ultrapeer && it->second->last_hop_qrp) {
        entry = it->second;
        link = closerOf(*entry);
      }
    }
    if (entry) {
      Result<> applied;
      bool ready = false;
      int slots = 0;
      {
        MutexLock qrp_lock(entry->qrp_mu);
        applied = entry->qrp.Apply(m);
        ready = entry->qrp.Ready();
        slots = entry->qrp.Size();
      }
      if (!applied) {
        // A peer whose table cannot be rebuilt would be routed to blindly: drop the link.
        logger_.Warn("invalid inter-ultrapeer QRP; closing backbone peer",
                     {{"peer", address}, {"error", applied.error()}});
        link.Close(gnutella::kByeCodeInvalidMessage, kByeReasonInvalidQRP);
        // Returning here keeps the bad message from both the counter and the hook.
        return;
      }
      inter_qrp_received_.fetch_add(1);
      if (ready) logger_.Debug("inter-ultrapeer QRP ready", {{"peer", address}, {"slots", slots}});
    }
  }
  if (cfg_.OnMessage) cfg_.OnMessage(address, m);
}

void Manager::notePingSent(std::string_view address, const gnutella::MessageID& id) {
  std::shared_ptr<activePeer> entry = findEntry(address);
  if (!entry) return;
  MutexLock lock(entry->ping_mu);
  // One ping per peer is remembered: a newer one overwrites the ID, and a late pong to the older
  // ping is then ignored.
  entry->ping_id = id;
  entry->ping_sent_at = clock_->SteadyNow();
}

void Manager::observePong(std::string_view address, const gnutella::MessageID& id) {
  std::shared_ptr<activePeer> entry = findEntry(address);
  if (!entry) return;
  MutexLock lock(entry->ping_mu);
  if (entry->ping_sent_at == SteadyTime{} || id != entry->ping_id) return;
  const Duration rtt = clock_->SteadyNow() - entry->ping_sent_at;
  // Clearing the send time ends the measurement, so further pongs with the same ID leave the first
  // round trip in place.
  entry->ping_sent_at = SteadyTime{};
  if (rtt < Duration::zero()) return;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  // Held at 1 or more: a round trip of 0.4 ms truncates to 0 and is stored as 1.
  entry->rtt_millis.store(std::max<std::int64_t>(millis, 1));
}

void Manager::rememberPongHostVectors(std::string_view address, ByteView payload) {
  if (mode_.text() != netmode::kModeDual || payload.size() <= kPongFixedBytes) return;
  auto extensions = gnutella::ParseGGEP(payload.subspan(kPongFixedBytes));
  if (!extensions) return;
  std::vector<std::string> hosts = packedPongCandidates(*extensions, kPongHostVectorLimit);
  if (hosts.empty()) return;
  queueLearnedHosts(address, kSourcePongHostVector, std::move(hosts));
}

void Manager::queueLearnedHosts(std::string_view peer, std::string_view source,
                                std::vector<std::string> hosts) {
  fan_out_.QueueHosts(peer, source, std::move(hosts));
}

void Manager::flushPongHostVectors() {
  std::vector<detail::LearnedHosts> pending = fan_out_.TakeHosts();
  if (pending.empty()) return;
  // One batch per pending entry in the same order, so that (*added)[i] below is the count for
  // pending[i]. Only the hosts are moved out; peer and source are still needed for the log.
  std::vector<CandidateBatch> batches;
  batches.reserve(pending.size());
  for (detail::LearnedHosts& p : pending)
    batches.push_back({std::move(p.hosts), std::string(p.source)});
  auto added = store_->AddCandidateBatches(batches);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const detail::LearnedHosts& p = pending[i];
    if (p.source == kSourceGuessIPP) {
      if (!added) {
        logger_.Warn("GUESS-discovered peers could not be stored", {{"error", added.error()}});
      } else if ((*added)[i] > 0) {
        logger_.Debug("GUESS-discovered peers stored", {{"new_candidates", (*added)[i]}});
      }
    } else if (!added) {
      logger_.Debug("PONG host vectors could not be stored",
                    {{"peer", p.peer}, {"error", added.error()}});
    } else if ((*added)[i] > 0) {
      logger_.Info("learned dual-stack peers from proven session",
                   {{"peer", p.peer}, {"new_candidates", (*added)[i]}});
    }
  }
}

Result<> Manager::sendDualStackDiscoveryPing(gnutella::Session* session, std::string_view address) {
  // Without a session or outside dual mode there is nothing to send, which counts as success;
  // errors come from making the ID, encoding or sending.
  if (session == nullptr || mode_.text() != netmode::kModeDual) return {};
  auto id = gnutella::NewMessageID();
  if (!id) return Fail(id.error());
  const gnutella::GGEPExtension scp{"SCP", Bytes{kDualStackDiscoverySCP}};
  auto block = gnutella::EncodeGGEP(std::span(&scp, 1));
  if (!block) return Fail(block.error());
  const gnutella::Message ping =
      gnutella::MakeMessage(*id, gnutella::kTypePing, 1, 0, std::move(*block));
  if (auto sent = session->Send(ping); !sent) return sent;
  logger_.Debug("dual-stack IPv6 discovery ping sent",
                {{"peer", address}, {"scp", fmt::format("0x{:02x}", kDualStackDiscoverySCP)}});
  return {};
}

// Frees one slot when a full pool has no live IPv6 session: it gathers the other sessions under
// the lock, checks the store for an IPv6 host with the lock released, then locks again to retire
// the first in retireCandidateLess order. It dials nothing itself.
void Manager::ensureDualStackFamilySlot() {
  if (mode_.text() != netmode::kModeDual) return;
  const int target = Target();
  if (target <= 0) return;

  ExclusionSet exclude;
  std::vector<retireCandidate> candidates;
  {
    MutexLock lock(table_.mu());
    bool some_retiring = false;
    bool has_ipv6 = false;
    int live = 0;
    for (const auto& [address, entry] : table_.EntriesLocked()) {
      // Retiring entries are excluded too, so a host on its way out does not count as the IPv6
      // host worth a slot.
      exclude.insert(address);
      if (entry->retiring) {
        some_retiring = true;
        continue;
      }
      ++live;
      if (netmode::FamilyOfEndpoint(address) == net::kFamilyIPv6) {
        has_ipv6 = true;
      } else {
        candidates.push_back({address, entry->proven, entry->connected_at, false});
      }
    }
    // While a victim is still going, no second one: its slot is what the fill will use.
    if (has_ipv6 || some_retiring || live < target) return;
  }

  const auto ipv6_hosts =
      store_->CandidatesNetwork(1, &exclude, now(), netmode::Mode(std::string(netmode::kModeIPv6)));
  if (ipv6_hosts.empty() || candidates.empty()) return;
  std::sort(candidates.begin(), candidates.end(), retireCandidateLess);
  const std::string& victim = candidates.front().address;

  linkCloser link;
  {
    MutexLock lock(table_.mu());
    // The table may have changed while unlocked, so the victim is looked up again and left alone
    // if no live entry is found.
    activePeer* entry = table_.FindLiveLocked(victim);
    if (entry == nullptr || netmode::FamilyOfEndpoint(victim) == net::kFamilyIPv6) return;
    // Marked before the lock is released, so a pass that looks at the table next sees the slot
    // change under way and picks no second victim.
    entry->retiring = true;
    link = closerOf(*entry);
  }
  logger_.Info("rotating IPv4 backbone slot for IPv6 dual-stack probe", {{"peer", victim}});
  link.Close(gnutella::kByeCodeNotNeeded, kByeReasonRotated);
}

}  // namespace marlix::peers
