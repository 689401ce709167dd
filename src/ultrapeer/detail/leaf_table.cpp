/*
 * Keeps the hosted leaves in a map and does the work for routing at write time. Insert and Remove
 * rebuild the list under the writer lock, so List only copies a shared pointer under the reader
 * lock. The set of seen hosts only grows.
 */
#include "ultrapeer/detail/leaf_table.h"

#include <utility>

#include "net/endpoint.h"

namespace marlix::ultrapeer::detail {

namespace {

// The host part of an endpoint text, or the whole text when it does not split.
std::string hostOfLeafAddress(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  return hp ? hp->host : std::string(address);
}

}  // namespace

void LeafTable::Insert(const std::shared_ptr<leafPeer>& leaf) {
  WriterMutexLock lock(mu_);
  leaves_[leaf->address] = leaf;
  refreshListLocked();
  seen_.insert(hostOfLeafAddress(leaf->address));
}

bool LeafTable::Remove(const std::shared_ptr<leafPeer>& leaf) {
  WriterMutexLock lock(mu_);
  auto it = leaves_.find(leaf->address);
  if (it == leaves_.end() || it->second != leaf) return false;
  leaves_.erase(it);
  refreshListLocked();
  return true;
}

std::shared_ptr<leafPeer> LeafTable::Find(std::string_view address) const {
  ReaderMutexLock lock(mu_);
  auto it = leaves_.find(std::string(address));
  return it == leaves_.end() ? nullptr : it->second;
}

Server::HostedLeaves LeafTable::List() const {
  ReaderMutexLock lock(mu_);
  return list_;
}

LeafTable::Held LeafTable::HeldBy(std::string_view ip) const {
  ReaderMutexLock lock(mu_);
  Held out;
  out.total = static_cast<int>(leaves_.size());
  // Walks the whole table and compares the text of the IP, so a different spelling of the same
  // address is not counted.
  for (const auto& [address, leaf] : leaves_) out.of_ip += leaf->ip == ip ? 1 : 0;
  return out;
}

void LeafTable::Read(
    const std::function<void(const Leaves& leaves, std::size_t seen)>& read) const {
  ReaderMutexLock lock(mu_);
  read(*list_, seen_.size());
}

void LeafTable::refreshListLocked() {
  // Fills a new vector instead of editing the current one, which callers of List may still be
  // walking without the lock.
  auto list = std::make_shared<Leaves>();
  list->reserve(leaves_.size());
  for (const auto& [address, leaf] : leaves_) list->push_back(leaf);
  list_ = std::move(list);
}

}  // namespace marlix::ultrapeer::detail
