// The pool's inbound part: the backbone places it gives remote ultrapeers that connect to it
// (the slot test, the duplicate tests and the reservation of a table entry), and the tasks
// their sessions run on. The handshake and the session itself are the pool's
// (manager_inbound.cpp), as for an outbound session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/task_group.h"
#include "net/ip.h"
#include "peers/detail/peer_table.h"

namespace marlix::peers::detail {

// Thread-safety: every method is safe from any thread. The part's state is the table's
// inbound entries, so the table's lock is its lock: a reservation holds it from the slot
// test to the insertion, so two connections cannot both take the last place. It takes no
// other lock under it but an entry's qrp_mu, after it released the table's. The task group
// keeps its own lock, taken with no pool lock held.
class Inbound {
 public:
  explicit Inbound(PeerTable& table) : table_(table) {}
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;

  // What a reservation decided.
  enum class Slot { kTaken, kFull, kDuplicateIP, kKeyRetiring };
  // Reserves `key` for `entry` when the table holds fewer than `target` entries and fewer
  // than kInboundUltrapeerLimit live inbound ones, no live entry has the key's IP, and no
  // entry (a retiring one, whose end would take the new one with it) has the key.
  Slot Reserve(const std::string& key, std::shared_ptr<activePeer> entry, int target)
      EXCLUDES(table_.mu());
  // Whether `entry` still holds its place at `key` and is not retiring; when it does, notes
  // the endpoint the peer advertised.
  bool Confirm(const std::string& key, activePeer& entry, const std::string& advertised)
      EXCLUDES(table_.mu());
  // Gives the place back (when `entry` still holds it) and releases its route table.
  void Release(const std::string& key, const std::shared_ptr<activePeer>& entry)
      EXCLUDES(table_.mu());

  // Live inbound entries.
  int ActiveCount() const EXCLUDES(table_.mu());
  // A live entry's key has the IP `ip` (IPv4 equal to its mapped form).
  bool HasActiveIP(const std::optional<net::IpAddr>& ip) const EXCLUDES(table_.mu());

  // Runs one session on a task of the part's; false when no thread could be started.
  bool Go(std::function<void()> session) { return tasks_.Go(std::move(session)); }

 private:
  int activeCountLocked() const REQUIRES(table_.mu());
  bool hasActiveIPLocked(const std::optional<net::IpAddr>& ip) const REQUIRES(table_.mu());

  PeerTable& table_;
  // The pool keeps the part last, so that this is destroyed first: its destructor waits for
  // every inbound session task while the rest of the pool is still whole. A task ends with
  // its session: when its context ends, when Run closes every connection on exit, or when
  // the entry is retired.
  TaskGroup tasks_;
};

}  // namespace marlix::peers::detail
