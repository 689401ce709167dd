// Bounds on connections the listener holds for one purpose (being classified, being
// served as HTTP), in total and per remote address, so that a few addresses cannot take
// every place and many cannot keep newcomers out.
//
// Internal to the ultrapeer server.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/mutex.h"

namespace marlix::ultrapeer {

// Thread-safety: every method is safe from any thread; the table's lock is a leaf lock
// and is never held while a connection closes.
class admissionTable {
 public:
  struct Limits {
    int total = 0;   // places in all
    int per_ip = 0;  // places one address may hold
    // When the table is full, a newcomer takes a place instead of being refused: from the
    // address holding the most places, and more than the newcomer's own, the oldest of its
    // holders being waited on (see Waiting). For places that are held only until a
    // request is complete: an honest client completes its request at once and is long
    // gone before its place is wanted; a flood of slow requests, from however many
    // addresses, only ever pushes out its own; and a lone client that a busy machine has
    // not finished reading is not the one to go while a flood's addresses hold several
    // places each. A holder not yet waited on has had no chance to be read: a burst of
    // connections faster than the server gets round to them is refused instead of pushing
    // out its own unread predecessors, except that an address holding no place takes one
    // from the address holding the most (two or more).
    bool displace = false;
  };
  struct Admission {
    std::optional<std::uint64_t> ticket;  // none: refused
    // The displaced holder's cancel function, to call outside the table's lock.
    std::optional<CancelFunc> displaced;
  };

  explicit admissionTable(Limits limits) : limits_(limits) {}

  // Takes a place for `ip` (canonical text; "" counts as one address). `cancel` ends the
  // holder's work when a newcomer displaces it.
  Admission Admit(const std::string& ip, CancelFunc cancel = {});
  // The holder's work is now waiting for its client: from here on a newcomer may take its
  // place. A displaced or unknown ticket does nothing.
  void Waiting(std::uint64_t ticket);
  // Gives the place back; a displaced or unknown ticket does nothing.
  void Release(std::uint64_t ticket);

  int Held() const;
  int HeldBy(const std::string& ip) const;
  // Holders marked Waiting: the ones any newcomer may displace (see Limits::displace).
  int HeldWaiting() const;

 private:
  struct holder {
    std::string ip;
    CancelFunc cancel;
    bool waiting = false;
  };
  void eraseLocked(std::map<std::uint64_t, holder>::iterator it) REQUIRES(mu_);
  // The holder a newcomer whose address holds `newcomer_holds` places takes the place of
  // in a full table (see Limits::displace); end() when it is refused.
  std::map<std::uint64_t, holder>::iterator victimLocked(int newcomer_holds) REQUIRES(mu_);

  const Limits limits_;
  mutable Mutex mu_;
  std::uint64_t next_ticket_ GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, holder> holders_ GUARDED_BY(mu_);  // by ticket, oldest first
  std::unordered_map<std::string, int> per_ip_ GUARDED_BY(mu_);
};

}  // namespace marlix::ultrapeer
