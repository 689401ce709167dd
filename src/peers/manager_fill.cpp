// The pool's dials on each pass of its loop (the filler part, detail/filler.h, picks whom),
// and the user's operations on slots.
//
// Table reads and writes happen under the table's lock (which may take the rooms of the
// schedule and the rotations, never the reverse); every store call and every connection close
// happens with it released; the filler's lock is taken only while it is not held. The role is
// re-checked under the table's lock from the atomic flag alone, never with role_mu_.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/node_id.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers {

void Manager::fill(const Context& ctx, TaskGroup& tasks, BoundedQueue<sessionResult>& results) {
  const bool ultrapeer = IsUltrapeer();
  startDials(ctx, tasks, results, ultrapeer, fillList(ultrapeer, now()));
}

std::vector<Record> Manager::fillList(bool ultrapeer, Time t) {
  detail::Filler::Pass pass = filler_.List(ultrapeer, t, Target(), outboundTarget());
  if (pass.searched && pass.records.empty()) scheduleAfterEmptyPass(t);
  return std::move(pass.records);
}

void Manager::scheduleAfterEmptyPass(Time t) {
  std::pair<Duration, bool> outage;
  std::pair<Duration, bool> refill;
  {
    MutexLock lock(table_.mu());
    outage = maybeScheduleOutageReconnectLocked(t);
  }
  refill = scheduleRefillBootstrap(t);
  if (outage.second) {
    logger_.Info("all reconnect candidates failed; outage wave paused",
                 {{"retry_in", outage.first}});
  }
  if (refill.second) {
    logger_.Info("peer refill candidates exhausted; fresh bootstrap scheduled",
                 {{"retry_in", refill.first}});
  }
}

void Manager::startDials(const Context& ctx, TaskGroup& tasks, BoundedQueue<sessionResult>& results,
                         bool ultrapeer, std::vector<Record> records) {
  for (Record& record : records) {
    {
      MutexLock lock(table_.mu());
      // A role switch retired everything: this pass's choices were for the other role.
      if (act_as_ultrapeer_.load() != ultrapeer) return;
      if (table_.FindLocked(record.Address) != nullptr) continue;
      const detail::PeerTable::Entries& entries = table_.EntriesLocked();
      const bool any_connected = std::any_of(entries.begin(), entries.end(), [](const auto& kv) {
        return !kv.second->retiring && kv.second->connected;
      });
      auto entry = std::make_shared<activePeer>();
      entry->direction = std::string(kDirectionOut);
      entry->advertised_address = record.Address;
      table_.InsertLocked(record.Address, std::move(entry));
      if (!any_connected) schedule_.NoteOutageAttempt(record.Address);
    }
    startSessionTask(ctx, tasks, results, std::move(record));
  }
}

Result<std::string> Manager::AddManualUltrapeer(std::string_view address) {
  auto added = store_->AddManualCandidate(address);
  if (!added) return Fail("invalid ultrapeer endpoint", added.error());
  const std::string& normalised = *added;

  bool in_table = false;
  int live = 0;
  {
    MutexLock lock(table_.mu());
    in_table = table_.FindLocked(normalised) != nullptr;
    for (const auto& [key, entry] : table_.EntriesLocked()) live += entry->retiring ? 0 : 1;
    if (!in_table) {
      // The user's host starts a fresh wave at once, whatever the pause.
      schedule_.ResetOutage();
      schedule_.ForgetRefillFailure(normalised);
    }
  }
  if (!in_table) {
    filler_.AddManual(normalised);
    if (live >= Target()) retireForManualSlot(normalised);
  }
  logger_.Info("manual ultrapeer added", {{"peer", normalised}, {"already_connected", in_table}});
  return normalised;
}

void Manager::retireForManualSlot(const std::string& manual_address) {
  std::string victim;
  linkCloser link;
  {
    MutexLock lock(table_.mu());
    std::vector<retireCandidate> live;
    for (const auto& [address, entry] : table_.EntriesLocked()) {
      if (entry->retiring || address == manual_address) continue;
      live.push_back({address, entry->proven, entry->connected_at, false});
    }
    if (live.empty()) return;
    std::sort(live.begin(), live.end(), retireCandidateLess);
    victim = live.front().address;
    activePeer& entry = *table_.FindLocked(victim);
    entry.retiring = true;
    link = closerOf(entry);
  }
  (void)store_->Defer(victim, kRetiredPeerDeferral);  // a missed deferral only costs a dial
  link.Close(gnutella::kByeCodeNotNeeded, kByeReasonRotated);
  logger_.Info("peer retired for manual ultrapeer slot",
               {{"peer", victim}, {"manual_peer", manual_address}});
}

Result<> Manager::DisconnectPeer(std::string_view address) {
  auto normalised = normalizeAddress(address, false);
  if (!normalised) return Fail(normalised.error());
  linkCloser link;
  {
    MutexLock lock(table_.mu());
    activePeer* entry = table_.FindLiveLocked(*normalised);
    if (entry == nullptr) return Fail(fmt::format("peer {} is not connected", *normalised));
    entry->retiring = true;
    link = closerOf(*entry);
  }
  (void)store_->Defer(*normalised, kRetiredPeerDeferral);  // a missed deferral only costs a dial
  // An entry still dialling has no connection: its task sees the mark and ends gracefully.
  link.Close(gnutella::kByeCodeUserClosed, kByeReasonUserClosed);
  logger_.Info("peer manually disconnected", {{"peer", *normalised}});
  return {};
}

}  // namespace marlix::peers
