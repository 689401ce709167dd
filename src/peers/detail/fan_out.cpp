/*
 * Holds three independent stores that sessions fill and other code drains or copies: the published
 * route table, the queue of learned hosts and the running crawler samples. Each has its own lock,
 * and callers receive copies, moved-out data or shared pointers, so they never work on guarded
 * state after a method returns.
 */
#include "peers/detail/fan_out.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace marlix::peers::detail {

void FanOut::PublishInterQRP(std::vector<gnutella::Message> messages) {
  WriterMutexLock lock(qrp_mu_);
  inter_qrp_ = std::move(messages);
}

std::vector<gnutella::Message> FanOut::InterQRP() const {
  ReaderMutexLock lock(qrp_mu_);
  return inter_qrp_;
}

std::size_t FanOut::InterQRPSize() const {
  ReaderMutexLock lock(qrp_mu_);
  return inter_qrp_.size();
}

void FanOut::ClearInterQRP() {
  WriterMutexLock lock(qrp_mu_);
  inter_qrp_.clear();
}

void FanOut::QueueHosts(std::string_view peer, std::string_view source,
                        std::vector<std::string> hosts) {
  MutexLock lock(hosts_mu_);
  // host_count_ never exceeds the maximum, so this unsigned subtraction can't wrap. With a bound
  // of 5 and 4 queued, 3 new hosts are cut to 1.
  const std::size_t room = learned_hosts_max_ - host_count_;
  if (hosts.size() > room) hosts.resize(room);
  // Returning before the search keeps a peer whose hosts were all dropped from leaving an empty
  // entry.
  if (hosts.empty()) return;
  host_count_ += hosts.size();
  auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const LearnedHosts& p) {
    return p.peer == peer && p.source == source;
  });
  if (it == hosts_.end()) {
    hosts_.push_back({std::string(peer), source, std::move(hosts)});
  } else {
    it->hosts.insert(it->hosts.end(), std::make_move_iterator(hosts.begin()),
                     std::make_move_iterator(hosts.end()));
  }
}

std::vector<LearnedHosts> FanOut::TakeHosts() {
  std::vector<LearnedHosts> out;
  MutexLock lock(hosts_mu_);
  out.swap(hosts_);
  // Must be reset under the same lock as the swap, or the next QueueHosts would count hosts
  // already handed out.
  host_count_ = 0;
  return out;
}

void FanOut::AddCapture(const gnutella::MessageID& id,
                        std::shared_ptr<crawlerPingCapture> capture) {
  MutexLock lock(crawler_mu_);
  captures_[id] = std::move(capture);
}

std::shared_ptr<crawlerPingCapture> FanOut::Capture(const gnutella::MessageID& id) const {
  MutexLock lock(crawler_mu_);
  auto it = captures_.find(id);
  // The returned pointer shares ownership, so a pong can still be filed in a sample that
  // RemoveCaptures drops meanwhile.
  return it == captures_.end() ? nullptr : it->second;
}

void FanOut::RemoveCaptures(std::span<const gnutella::MessageID> ids) {
  MutexLock lock(crawler_mu_);
  for (const gnutella::MessageID& id : ids) captures_.erase(id);
}

std::vector<gnutella::MessageID> FanOut::CaptureIDs() const {
  MutexLock lock(crawler_mu_);
  std::vector<gnutella::MessageID> out;
  out.reserve(captures_.size());
  for (const auto& [id, capture] : captures_) out.push_back(id);
  return out;
}

}  // namespace marlix::peers::detail
