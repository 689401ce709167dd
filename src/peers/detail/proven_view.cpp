/*
 * Publishes the sorted list by copy-on-write: Add and Remove change a copy and swap the pointer
 * under mu_, so a list returned by Load stays as it was while its reader walks it.
 */
#include "peers/detail/proven_view.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"

namespace marlix::peers::detail {
namespace {

// Finds the first item not below `address`, which may be the end or another address, so callers
// compare before they use it.
ProvenList::const_iterator findAddress(const ProvenList& list, std::string_view address) {
  return std::lower_bound(
      list.begin(), list.end(), address,
      [](const ProvenItem& item, std::string_view key) { return item.address < key; });
}

}  // namespace

std::shared_ptr<const ProvenList> ProvenView::Load() const {
  MutexLock lock(mu_);
  return list_;
}

void ProvenView::Add(std::string_view address, std::shared_ptr<activePeer> entry,
                     std::shared_ptr<gnutella::Session> session) {
  MutexLock lock(mu_);
  // Copied: readers may still walk the old list. Sessions are proven rarely, queries often.
  auto next = std::make_shared<ProvenList>(*list_);
  // The search runs on the old list, so its offset is carried to the copy: adding b to {a, c}
  // gives offset 1, between them.
  auto at = next->begin() + (findAddress(*list_, address) - list_->begin());
  ProvenItem item{std::string(address), std::move(entry), std::move(session)};
  if (at != next->end() && at->address == address) {
    *at = std::move(item);
  } else {
    next->insert(at, std::move(item));
  }
  list_ = std::move(next);
}

void ProvenView::Remove(std::string_view address, const activePeer* entry) {
  MutexLock lock(mu_);
  auto found = findAddress(*list_, address);
  // Returning before the copy keeps the published list when nothing matches.
  if (found == list_->end() || found->address != address) return;
  if (entry != nullptr && found->entry.get() != entry) return;
  auto next = std::make_shared<ProvenList>(*list_);
  next->erase(next->begin() + (found - list_->begin()));
  list_ = std::move(next);
}

}  // namespace marlix::peers::detail
