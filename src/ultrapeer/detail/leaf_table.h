// The server's hosted-leaf part: the leaves hosted now, by address, the list that routing
// walks, and the hosts of every leaf hosted since the start.
//
// Thread-safety: every method is safe from any thread. mu_ guards the three and is held for
// in-memory work only: no send, close or callback out of the part runs under it, except the
// reader handed to Read, which may take a leaf's own locks (qrpMu, pingMu, pressureMu) and
// nothing else. Which leaves are hosted changes through the leaf-slot
// part (Insert, under its lock, which comes before mu_ in the server's lock order,
// ultrapeer/server.h) and through a leaf's departure (Remove, mu_ alone).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer::detail {

class LeafTable {
 public:
  using Leaves = std::vector<std::shared_ptr<leafPeer>>;

  // Hosts `leaf` under its address (in place of a leaf hosted there before) and counts its
  // host as seen. The leaf-slot part calls it, so the slot it took is never counted twice.
  void Insert(const std::shared_ptr<leafPeer>& leaf) EXCLUDES(mu_);
  // Takes `leaf` out when it is still the one hosted under its address (a newer leaf from
  // the same endpoint stays); false when it was not.
  bool Remove(const std::shared_ptr<leafPeer>& leaf) EXCLUDES(mu_);

  std::shared_ptr<leafPeer> Find(std::string_view address) const EXCLUDES(mu_);
  // Every hosted leaf, as a list shared until the leaves change (never null).
  Server::HostedLeaves List() const EXCLUDES(mu_);

  // The leaves hosted in all and those of one IP, read at one moment.
  struct Held {
    int total = 0;
    int of_ip = 0;
  };
  Held HeldBy(std::string_view ip) const EXCLUDES(mu_);

  // Calls `read` under mu_ (shared) with the hosted leaves and the number of hosts seen, so a
  // status sees them as they are at one moment and no leaf departs while it is read.
  void Read(const std::function<void(const Leaves& leaves, std::size_t seen)>& read) const
      EXCLUDES(mu_);

 private:
  // Makes list_ anew from leaves_.
  void refreshListLocked() REQUIRES(mu_);

  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<leafPeer>> leaves_ GUARDED_BY(mu_);
  // The values of leaves_ in its order, replaced whenever leaves_ changes.
  Server::HostedLeaves list_ GUARDED_BY(mu_) = std::make_shared<const Leaves>();
  std::unordered_set<std::string> seen_ GUARDED_BY(mu_);
};

}  // namespace marlix::ultrapeer::detail
