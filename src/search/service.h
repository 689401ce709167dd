// The search service: runs the node's own searches. For one search it waits for enough
// proven ultrapeers, registers the query's message ID, sends the query (broadcast as a
// leaf, staged dynamic sending as an ultrapeer, or GUESS over UDP), takes in the QUERY
// HITs that come back for that ID, merges their results into groups and hands progressive
// and final reports to its caller. Repeated searches are rationed (Fresh, Newest).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "gnutella/message.h"
#include "search/service_report.h"
#include "search/service_sender.h"

namespace marlix::search {

// Hits waiting for one search beyond this are dropped and counted: the session reader
// that delivers them never blocks.
inline constexpr std::size_t kSearchInboxCapacity = 2048;
// Bounds of Config.
inline constexpr int kMaxSearchTTL = 7;
inline constexpr int kMaxMinimumPeers = 8;
inline constexpr int kMaxSearchGroups = 5000;
// How often the peer wait asks for the number of proven ultrapeers.
inline constexpr std::chrono::milliseconds kPeerPollInterval{100};
// Dynamic sending: first probe width, expansion width and pace, and the raw-result count
// after which it stops widening.
inline constexpr int kDynamicProbePeers = 3;
inline constexpr int kDynamicExpandPeers = 4;
inline constexpr std::chrono::milliseconds kDynamicExpandInterval{1500};
inline constexpr int kDynamicTargetResults = 100;
inline constexpr int kDynamicMaxAddresses = 64;
inline constexpr int kDynamicMaxTTL = 4;
inline constexpr int kDynamicExpandMaxTTL = 2;
// Rationing: a text goes out classically at most once per window (else over GUESS), and
// What's New at most once per window for the whole node.
inline constexpr std::chrono::minutes kClassicReissueWindow{30};
inline constexpr std::chrono::minutes kWhatsNewWindow{5};

struct Config {
  Duration Timeout{};     // how long a search collects hits after sending; > 0
  Duration PeerWait{};    // longest wait for enough proven ultrapeers; > 0
  std::uint8_t TTL = 0;   // TTL of classic queries; 1..7
  int MinimumPeers = 0;   // proven ultrapeers required before sending; 1..8
  int MaximumGroups = 0;  // most result groups one search keeps; 1..5000
};

// Settings outside the core's configuration: the clock and the pace of the waits, which
// tests shorten. Production uses the defaults; a non-positive interval means its default.
struct ServiceOptions {
  // Clock of report times, of the rationing windows and of every wait of a search (its
  // time, the peer wait and its polls, the expansion ticks); nullptr means SystemClock().
  // A GUESS search's time is a context deadline on the real clock. Must outlive the service.
  const Clock* clock = nullptr;
  Duration peer_poll_interval = kPeerPollInterval;
  Duration dynamic_expand_interval = kDynamicExpandInterval;
};

// "insufficient proven ultrapeers": no proven ultrapeer was reached in time. Returned bare
// or wrapped with counts; test with Error::Is.
const Error& ErrInsufficientProvenUltrapeers();

// The final report of a search and the error that ended it (none for success). Failures
// before registration carry an empty report.
struct SearchOutcome {
  Report report;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Receives each progressive report and the final one, as its own copy, on the thread
// running the search.
using ReportCallback = std::function<void(Report)>;

// Whether other hosts can open connections to this node: an inbound connection from a
// public address was accepted, or the listen port is mapped. Asked at every search; the
// node's queries say "firewalled" (flags bit 14) while it returns false.
using ReachableFunc = std::function<bool()>;

// One per process.
// Thread-safety: every public method is safe from any thread; any number of searches run
// at once, each on its caller's thread. HandleMessage never blocks. Locks: active_mu_
// (running searches), guess_mu_ (the GUESS client) and route_mu_ (rationing) are never
// held together nor across I/O, a search, or a callback.
class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  int MinimumPeers() const;
  // Fails with "minimum proven peers must be between 1 and 8" and changes nothing when `n`
  // is out of range; otherwise takes effect at the next poll of running peer waits.
  Result<> SetMinimumPeers(int n);

  // Attaches the client GUESS searches use (once, at start-up).
  void SetGUESSClient(std::shared_ptr<GUESSClient> client);

  // Hit intake, for every message received on a backbone link and every QUERY HIT the
  // GUESS client receives: a QUERY HIT of a running search is queued for it without
  // waiting (dropped and counted when its inbox is full); anything else is ignored.
  void HandleMessage(std::string_view peer, const gnutella::Message& m);

  // A classic search: broadcast to the proven ultrapeers as a leaf, staged dynamic sending
  // as an ultrapeer. Blocks until it ends: after Config.Timeout with no error, or when
  // `ctx` ends with the context's error and the report so far. `on_report` may be empty.
  SearchOutcome RunWithUpdates(const Context& ctx, std::string_view query, Sender& sender,
                               const ReportCallback& on_report);
  SearchOutcome Run(const Context& ctx, std::string_view query, Sender& sender);

  // A classic search at most once per 30 minutes for the same text (trimmed, ignoring
  // case), GUESS otherwise. A classic attempt that reached nobody gives its turn back.
  SearchOutcome RunFreshWithUpdates(const Context& ctx, std::string_view query, Sender& sender,
                                    const ReportCallback& on_report);
  // A follow-up search, over GUESS only.
  SearchOutcome RunMoreWithUpdates(const Context& ctx, std::string_view query,
                                   const ReportCallback& on_report);
  // The What's New query, classic, at most once per 5 minutes for the node ("Newest can be
  // issued once every 5 minutes; try again in 4m12s"). An attempt that reached nobody
  // gives its turn back.
  SearchOutcome RunWhatsNewWithUpdates(const Context& ctx, Sender& sender,
                                       const ReportCallback& on_report);
  // A search over UDP through the GUESS client, lasting Config.Timeout; no peer wait.
  SearchOutcome RunGUESSWithUpdates(const Context& ctx, std::string_view query,
                                    const ReportCallback& on_report);

 private:
  struct activeSearch;
  struct searchRun;
  class registration;

  friend Result<std::unique_ptr<Service>> New(Config cfg, Logger logger, ReachableFunc reachable,
                                              ServiceOptions options);
  Service(Config cfg, Logger logger, ReachableFunc reachable, ServiceOptions options);

  Time now() const { return clock_->Now(); }
  SteadyTime steadyAfter(Duration d) const {
    return clock_->SteadyNow() + std::chrono::duration_cast<SteadyTime::duration>(d);
  }
  // The flags word of a query sent now (gnutella::QueryFlags of the reachability).
  std::uint16_t queryFlags() const;
  // Called by the peer wait with the proven and required counts: while it waits (at its
  // start and whenever the count changes) and, `waiting` false, when it gives up.
  using PeerWaitReport = std::function<void(int proven, int required, bool waiting)>;
  Result<> waitForPeers(const Context& ctx, Sender& sender, const PeerWaitReport& on_wait);
  Result<std::shared_ptr<activeSearch>> registerActive(const gnutella::MessageID& id);
  void unregisterActive(const gnutella::MessageID& id);
  // The classic run from its peer wait on, for `message` built by the caller.
  SearchOutcome runClassic(const Context& ctx, std::string query, const gnutella::Message& message,
                           Sender& sender, const ReportCallback& on_report);
  SearchOutcome runDynamicClassic(const Context& ctx, searchRun& run,
                                  const gnutella::Message& message, DynamicSender& dynamic,
                                  LastHopTargeter* targeter);
  // Collects hits until Config.Timeout passes (no error) or `ctx` ends (its error); calls
  // `on_tick` every `tick` when one is given.
  SearchOutcome collect(const Context& ctx, searchRun& run, Duration tick,
                        const std::function<void()>& on_tick);
  void mergeInbound(searchRun& run, std::string_view peer, const gnutella::Message& m);
  // A GUESS search; `classic_held_until` is set when the text was kept off the links.
  SearchOutcome runGUESS(const Context& ctx, std::string_view query,
                         const ReportCallback& on_report, Time classic_held_until);
  // Takes the text's turn over the links, or fails and tells until when the turn is taken.
  bool reserveClassic(const std::string& key, Time now, Time& held_until);
  void releaseClassic(const std::string& key);

  const Config cfg_;
  const Logger logger_;
  const ReachableFunc reachable_;
  const Clock* const clock_;
  const ServiceOptions options_;
  std::atomic<std::int64_t> minimum_peers_;

  mutable SharedMutex active_mu_;
  std::unordered_map<gnutella::MessageID, std::shared_ptr<activeSearch>,
                     gnutella::SeededMessageIDHash>
      active_ GUARDED_BY(active_mu_);

  mutable SharedMutex guess_mu_;
  std::shared_ptr<GUESSClient> guess_client_ GUARDED_BY(guess_mu_);

  Mutex route_mu_;
  std::unordered_map<std::string, Time> classic_issued_ GUARDED_BY(route_mu_);
  Time last_whats_new_ GUARDED_BY(route_mu_){};  // zero: none
};

// Makes the service. `reachable` may be empty: the node is then never known to be
// reachable. Checks, in this order: "search timeout must be positive", "search peer wait
// must be positive", "search TTL must be between 1 and 7", "minimum proven peers must be
// between 1 and 8", "maximum search groups must be between 1 and 5000".
Result<std::unique_ptr<Service>> New(Config cfg, Logger logger, ReachableFunc reachable,
                                     ServiceOptions options = {});

// ---- Internal steps, exposed for tests ----

// The order in which dynamic sending reaches ultrapeers: `targets` rotated left by
// `first_id_byte`, then `proven` rotated the same way without the targets.
std::vector<std::string> dynamicSendOrder(std::vector<std::string> proven,
                                          std::vector<std::string> targets,
                                          std::uint8_t first_id_byte);

// The wait in the Newest refusal: rounded to the nearest second, written as "4m12s",
// "1m0s", "59s".
std::string formatRetryIn(Duration remaining);

// The flags word of a built query as the search records write it: "0xe000", "0xa000".
std::string formatQueryFlags(const gnutella::Message& query);

}  // namespace marlix::search
