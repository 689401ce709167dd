// The server's leaf-slot part: the reservations that hold a slot for each leaf still in its
// handshake, oldest first, and their count per address. With the hosted leaves (the table
// part) they make up what a new leaf is weighed against: LeafSlots in total and
// kMaxLeafSlotsPerIP per address.
//
// Thread-safety: every method is safe from any thread. mu_ guards the reservations and is
// held for in-memory work only; no cancel is called under it (a displaced reservation's
// cancel is handed back). Under mu_ the part reads the table's counts and hosts an admitted
// leaf in the table, so a reservation becomes a hosted leaf at one moment and no newcomer
// is counted against a slot twice or not at all: mu_ comes before the table's lock in the
// server's lock order (ultrapeer/server.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/mutex.h"
#include "ultrapeer/detail/leaf_table.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer::detail {

class LeafSlots {
 public:
  // `slots` leaves at most, hosted and in handshake together; `table` is the hosted leaves
  // and must outlive the part.
  LeafSlots(int slots, LeafTable& table) : slots_(slots), table_(table) {}

  // Server::reserveLeafSlot.
  Server::LeafReservation Reserve(const std::string& ip, CancelFunc cancel) EXCLUDES(mu_);
  // The handshake of `ticket` succeeded: it is no longer displaced. False when it already
  // was (or was never made).
  bool Complete(std::uint64_t ticket) EXCLUDES(mu_);
  // Gives a reservation back; a displaced, unknown or returned one frees nothing.
  void Release(std::uint64_t ticket) EXCLUDES(mu_);
  // Hosts `leaf` in the table in place of reservation `ticket` (0: none).
  void Admit(const std::shared_ptr<leafPeer>& leaf, std::uint64_t ticket) EXCLUDES(mu_);

 private:
  void releaseLocked(std::uint64_t ticket) REQUIRES(mu_);

  const int slots_;
  LeafTable& table_;

  struct pendingLeaf {
    std::string ip;
    CancelFunc cancel;
    bool complete = false;  // the handshake succeeded: no longer displaced
  };
  Mutex mu_;
  std::map<std::uint64_t, pendingLeaf> pending_ GUARDED_BY(mu_);  // by ticket, oldest first
  std::unordered_map<std::string, int> pending_ip_ GUARDED_BY(mu_);
  std::uint64_t next_ticket_ GUARDED_BY(mu_) = 1;
};

}  // namespace marlix::ultrapeer::detail
