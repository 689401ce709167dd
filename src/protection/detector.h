// The direct-origin abuse detector: watches the queries that directly connected neighbours
// originate themselves (hops 0), on backbone sessions and from leaves alike, and hands a
// neighbour to the quarantine when, over at least ten minutes and 300 queries, it floods
// the node with queries of which a large share is caught by the content filter or repeats
// the same text within seconds.
//
//   auto detector = NewDirectOriginDetector(logger, quarantine);
//   detector->RecordInbound("203.0.113.10:6346", message);   // every received message
//   detector->ObservedOrigins(40, 100);                      // rows for the status display
//
// Counters are per IP address and in memory only; the quarantine keeps the bans.
//
// Thread-safety: public methods are safe from any thread. RecordInbound runs on the reader
// threads of every session at once; one lock guards the table, and normalisation, pattern
// matching and hashing happen before it is taken. No network or file work is done under
// it: each enforcement (the quarantine's file write and the closing of connections,
// possibly the very connection whose reader recorded the query) runs on a thread of its
// own, at most one per address, in a task group the detector joins before it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "gnutella/message.h"
#include "gnutella/query_routing.h"
#include "protection/content_filter.h"
#include "protection/origin_state.h"
#include "protection/quarantine_actions.h"
#include "protection/records.h"
#include "quarantine/record.h"

namespace marlix::protection {

struct DetectorConfig {
  Logger logger;  // a default Logger discards the records
  // Times every query; nullptr for the system clock. Must outlive the detector.
  const Clock* clock = nullptr;
  // The compiled content policy; nullptr for DefaultContentFilter().
  std::shared_ptr<const ContentFilter> filter;
};

class Detector {
 public:
  // Enforces through `quarantine`, which must outlive the detector.
  Detector(QuarantineActions& quarantine, DetectorConfig config);
  // Waits for running enforcements.
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Counts one received message. `peer` names the connection it came on: a session key
  // ("203.0.113.10:6346", "[2001:db8::1]:6346") or a leaf label ("leaf:" and the same).
  // Only queries with hops 0 count; malformed queries, empty normalised texts and peer
  // texts without a numeric address and a port are skipped silently.
  void RecordInbound(std::string_view peer, const gnutella::Message& message);
  // The same with the message's payload read as a query's by the caller, who shares the
  // parse with the message's other consumers. REQUIRES: `query` views message.Payload.
  void RecordInbound(std::string_view peer, const gnutella::Message& message,
                     const gnutella::LazyQueryRouting& query);

  // Rows for every address whose risk is at least `min_risk_percent` (clamped to 0..100),
  // by risk descending, then last seen descending, then IP ascending; at most `limit`
  // rows (a limit outside 1..100 counts as 100).
  std::vector<ObservedOriginDiagnostic> ObservedOrigins(double min_risk_percent, int limit);

  // Blocks until no enforcement runs (shut-down and tests).
  void WaitForEnforcements();

  // Exposed for tests: a copy of the state of `ip` (canonical text), if it is tracked.
  std::optional<originState> originSnapshot(std::string_view ip);

 private:
  void startEnforcement(const std::string& ip, quarantine::Evidence evidence);
  void enforce(const std::string& ip, const quarantine::Evidence& evidence);
  void clearInFlight(const std::string& ip);
  void pruneLocked(Time now) REQUIRES(mu_);
  static void pruneRecentLocked(originState& state, Time now);

  struct trackedOrigin {
    originState state;
    // No recent text of the state expires before this; it may be earlier than the
    // earliest true expiry (a refreshed text keeps its old one), never later.
    Time recentExpiry = Time::max();
  };

  const Logger logger_;
  const Clock& clock_;
  const std::shared_ptr<const ContentFilter> filter_;
  QuarantineActions& quarantine_;

  Mutex mu_;
  std::unordered_map<std::string, trackedOrigin> origins_ GUARDED_BY(mu_);
  // Nothing in the table expires before this (the least of the origins' recentExpiry and
  // lastAt + kOriginRetention, or earlier), so a pruning before it would erase nothing:
  // at the flooding rates of a busy neighbour pruning every table each query is the cost.
  Time nextExpiry_ GUARDED_BY(mu_) = Time::max();

  // Last: destroyed (and so joined) before the table the enforcements touch.
  TaskGroup enforcements_;
};

// A detector with the production content policy and the system clock, enforcing through
// `quarantine` (which must outlive it).
std::unique_ptr<Detector> NewDirectOriginDetector(Logger logger, QuarantineActions& quarantine);
// The same on the process-wide quarantine (ProcessQuarantine()).
std::unique_ptr<Detector> NewDirectOriginDetector(Logger logger);

}  // namespace marlix::protection
