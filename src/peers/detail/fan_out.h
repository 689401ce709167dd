// The pool's fan-out part: what the sends to several sessions and the messages coming back
// from them leave behind. The inter-ultrapeer route table last published (for sessions
// proven later), the hosts that pongs and GUESS answers named (for the loop to store in one
// write), and the running crawler samples by the message IDs of their pings. The targets of
// the sends are the table's (detail/peer_table.h), not this part's.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "gnutella/message.h"
#include "peers/crawler_pong.h"

namespace marlix::peers::detail {

// The hosts one reporting session (or, with an empty peer, the GUESS answers) named.
struct LearnedHosts {
  std::string peer;
  std::string_view source;  // a static label: kSourcePongHostVector or kSourceGuessIPP
  std::vector<std::string> hosts;
};

// Thread-safety: every method is safe from any thread. The part's three locks guard three
// separate pieces of state and are leaf locks: each is taken alone, never with another of
// them and never with a pool lock (table, role, manual slots) held, and nothing is called
// while one is held. They are apart so that a session's reader filing a pong never waits
// behind a route table being copied, nor one crawler sample behind another's pongs.
class FanOut {
 public:
  explicit FanOut(std::size_t learned_hosts_max) : learned_hosts_max_(learned_hosts_max) {}
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // ---- The inter-ultrapeer route table (qrp_mu_) ----
  void PublishInterQRP(std::vector<gnutella::Message> messages) EXCLUDES(qrp_mu_);
  // A copy of the table last published; empty when none (or after ClearInterQRP).
  std::vector<gnutella::Message> InterQRP() const EXCLUDES(qrp_mu_);
  std::size_t InterQRPSize() const EXCLUDES(qrp_mu_);
  void ClearInterQRP() EXCLUDES(qrp_mu_);

  // ---- Learned hosts (hosts_mu_) ----
  // Queues `hosts` learned from `peer` under `source`, merged with what the same peer and
  // source queued before, in order of first arrival; what does not fit under the bound
  // given at construction (counted over every queued host) is dropped.
  void QueueHosts(std::string_view peer, std::string_view source, std::vector<std::string> hosts)
      EXCLUDES(hosts_mu_);
  // Everything queued, emptying the queue.
  std::vector<LearnedHosts> TakeHosts() EXCLUDES(hosts_mu_);

  // ---- Crawler samples (crawler_mu_) ----
  void AddCapture(const gnutella::MessageID& id, std::shared_ptr<crawlerPingCapture> capture)
      EXCLUDES(crawler_mu_);
  // The sample the ping `id` belongs to; null when none runs.
  std::shared_ptr<crawlerPingCapture> Capture(const gnutella::MessageID& id) const
      EXCLUDES(crawler_mu_);
  void RemoveCaptures(std::span<const gnutella::MessageID> ids) EXCLUDES(crawler_mu_);
  // The IDs registered, in order; for tests.
  std::vector<gnutella::MessageID> CaptureIDs() const EXCLUDES(crawler_mu_);

 private:
  const std::size_t learned_hosts_max_;

  mutable SharedMutex qrp_mu_;
  std::vector<gnutella::Message> inter_qrp_ GUARDED_BY(qrp_mu_);

  Mutex hosts_mu_;
  std::vector<LearnedHosts> hosts_ GUARDED_BY(hosts_mu_);
  std::size_t host_count_ GUARDED_BY(hosts_mu_) = 0;

  mutable Mutex crawler_mu_;
  std::map<gnutella::MessageID, std::shared_ptr<crawlerPingCapture>> captures_
      GUARDED_BY(crawler_mu_);
};

}  // namespace marlix::peers::detail
