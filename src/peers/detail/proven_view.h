// The fan-out view: the proven sessions of the pool's table in address order, as the sends
// to several sessions walk them. Held apart from the table so that routing a query (which
// the node does for every query it forwards) takes no pool lock and copies nothing per
// session: a send holds the list it loaded, which keeps every entry and session in it alive.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "gnutella/session.h"

namespace marlix::peers {
struct activePeer;
}  // namespace marlix::peers

namespace marlix::peers::detail {

// One proven session: its table key, its entry and its message session.
struct ProvenItem {
  std::string address;
  std::shared_ptr<activePeer> entry;
  std::shared_ptr<gnutella::Session> session;
};
// Sorted by address, byte-wise, as the table keeps them; never changed once published.
using ProvenList = std::vector<ProvenItem>;

// Thread-safety: every method is safe from any thread. mu_ is a leaf lock held only to swap
// or copy the list pointer. The pool adds and removes under its table lock (so the view
// never holds an entry the table dropped), never the reverse; readers take mu_ alone.
// An entry's retiring mark is read from the entry (it is atomic), not kept here.
class ProvenView {
 public:
  ProvenView() : list_(std::make_shared<const ProvenList>()) {}
  ProvenView(const ProvenView&) = delete;
  ProvenView& operator=(const ProvenView&) = delete;

  // The current list; the caller may walk it without any lock.
  std::shared_ptr<const ProvenList> Load() const;
  // Puts `entry` with `session` under `address`, replacing what was there.
  void Add(std::string_view address, std::shared_ptr<activePeer> entry,
           std::shared_ptr<gnutella::Session> session);
  // Drops `address` when it holds `entry` (any entry when null).
  void Remove(std::string_view address, const activePeer* entry = nullptr);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const ProvenList> list_ GUARDED_BY(mu_);  // never null
};

}  // namespace marlix::peers::detail
