// The automatic choice between leaf and ultrapeer. With it on, the node starts as a leaf and
// promotes itself only when its links have been healthy for two hours, hosts on the
// Internet have proved they can reach it, and the network signals that ultrapeers are
// scarce; it then waits a delay of up to 30 minutes fixed for each node, so that many
// nodes meeting the same signal do not switch at once. An automatic ultrapeer whose
// backbone stays poor for 30 minutes returns to leaf. Every evaluation ends in a status
// with a one-line decision text for the page. Nothing is persisted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "census/records.h"
#include "census/state.h"

namespace marlix::census {

inline constexpr Duration kAutoRoleRequiredStable = std::chrono::hours(2);
inline constexpr Duration kAutoRoleJitterSpan = std::chrono::minutes(30);
// An inbound connection from a public address proves reachability for this long.
inline constexpr Duration kAutoRoleInboundProof = std::chrono::hours(6);
// After a promotion the backbone's quality is not judged for this long.
inline constexpr Duration kAutoRoleSettling = std::chrono::minutes(30);
// Uninterrupted poor quality for this long returns an ultrapeer to leaf.
inline constexpr Duration kAutoRoleDemoteAfter = std::chrono::minutes(30);
inline constexpr Duration kAutoRoleEvaluationPeriod = std::chrono::seconds(15);
// The network needs ultrapeers when it has at least this many leaves per ultrapeer.
inline constexpr double kAutoRoleLeavesPerUltrapeer = 20.0;
inline constexpr std::int64_t kAutoRoleMaxAverageRTTMillis = 2000;

inline constexpr std::string_view kNeedSourceCensus = "Marlix Network Census";
inline constexpr std::string_view kNeedSourceHeader = "X-Ultrapeer-Needed";

// The decision texts.
inline constexpr std::string_view kDecisionManual = "Manual network role";
inline constexpr std::string_view kDecisionStarting = "Building stability history";
inline constexpr std::string_view kDecisionPoorLeaf = "Building stable Leaf connectivity";
inline constexpr std::string_view kDecisionStability = "Building 2h stability history";
inline constexpr std::string_view kDecisionInbound =
    "Waiting for proven public inbound reachability";
inline constexpr std::string_view kDecisionNeedUnknown =
    "Waiting for network Ultrapeer-capacity signal";
inline constexpr std::string_view kDecisionSufficient =
    "Network currently has sufficient Ultrapeer capacity";
inline constexpr std::string_view kDecisionJitter = "Eligible · waiting for promotion jitter";
inline constexpr std::string_view kDecisionEligible = "Eligible for automatic Ultrapeer promotion";
inline constexpr std::string_view kDecisionPromoted = "Automatic Ultrapeer · promoted by Marlix";
inline constexpr std::string_view kDecisionSettling =
    "Automatic Ultrapeer · settling after promotion";
inline constexpr std::string_view kDecisionHealthy = "Automatic Ultrapeer · healthy";
inline constexpr std::string_view kDecisionObserving =
    "Automatic Ultrapeer · connection quality under observation";
inline constexpr std::string_view kDecisionReturned =
    "Returned to Leaf after prolonged poor backbone health";
inline constexpr std::string_view kDecisionUnavailable = "Auto role unavailable";

// What the automatic choice reads of the node's proven links.
struct AutoRoleHealth {
  int ProvenPeers = 0;
  int MeasuredRTTPeers = 0;  // links with a measured round-trip time
  std::int64_t AverageRTTMillis = 0;
  int UltrapeerNeededPeers = 0;  // links whose ultrapeer sent "X-Ultrapeer-Needed: true"

  friend bool operator==(const AutoRoleHealth&, const AutoRoleHealth&) = default;
};

// The node's fixed promotion delay: the SHA-256 digest of the trimmed, upper-cased node ID,
// its first 8 bytes as a little-endian number, modulo `span`; 0 for a span of zero or less.
Duration DeterministicAutoRoleJitter(std::string_view node_id, Duration span);

// Whether an accepted connection from `remote` ("host:port") proves that hosts on the
// Internet can reach this node: a global unicast address that is not private, loopback,
// link-local, unspecified, shared (100.64.0.0/10), for documentation or for benchmarks.
bool PublicInboundRemote(std::string_view remote);

struct AutoRoleNeed {
  bool Known = false;
  bool Needed = false;
  std::string Source;

  friend bool operator==(const AutoRoleNeed&, const AutoRoleNeed&) = default;
};

// The census topology when it has an ultrapeer (needed at 20 leaves per ultrapeer), else
// the links' "X-Ultrapeer-Needed" when at least 2 proven links of which 2 said true
// (needed when they are at least half), else unknown.
AutoRoleNeed AutoRoleNeedFromSignals(const NetworkTopologyEstimate& topology,
                                     const AutoRoleHealth& health);
// Good with at least 2 proven links, 1 measured, and an average above 0 and at most 2 s.
bool AutoRoleConnectionQuality(const AutoRoleHealth& health);

// What an evaluation needs of the core; the core binds itself to it.
class AutoRoleHost {
 public:
  virtual bool IsUltrapeer() = 0;
  virtual AutoRoleHealth LinkHealth() = 0;
  // The topology estimate as the node's role sees it (local sources only for an ultrapeer).
  virtual NetworkTopologyEstimate Topology() = 0;
  // Runs `fn` holding the core's role lock, the lock every role change takes.
  virtual void WithRoleLock(const std::function<void()>& fn) = 0;
  // Switches the node to ultrapeer (or leaf) keeping `target` links; the caller holds the
  // role lock.
  virtual Result<> SetNetworkRoleLocked(bool ultrapeer, int target) = 0;

 protected:
  ~AutoRoleHost() = default;
};

// Every operation that takes a time uses the clock's wall time for the zero time.
// Thread-safety: every method is safe from any thread. Lock order: the core's role lock
// before mu_. An evaluation reads the links and the topology before it takes mu_, and
// releases mu_ before it takes the role lock for a switch; under the role lock it checks
// again that automatic selection is on and the role is still the one it judged, so a
// switch never races a manual change of mode.
class AutoNetworkRoleState {
 public:
  AutoNetworkRoleState(bool enabled, int leaf_target, int ultrapeer_target,
                       std::string_view node_id, const Clock& clock = SystemClock());
  AutoNetworkRoleState(const AutoNetworkRoleState&) = delete;
  AutoNetworkRoleState& operator=(const AutoNetworkRoleState&) = delete;

  // Stores the settings; with `reset` it also clears the healthy period, the promotion time,
  // the poor period and the automatic promotion (the inbound proof and the last promotion
  // and return are kept). Turned off, the status reads "Manual network role" at once.
  void Configure(bool enabled, int leaf_target, int ultrapeer_target, bool reset);
  void SetTargets(int leaf_target, int ultrapeer_target);
  bool IsEnabled() const;
  // Records an accepted inbound connection from a public address at `at`.
  void NotePublicInbound(Time at);
  // NotePublicInbound at the current time when `remote` passes PublicInboundRemote: for
  // every connection the listener accepts, before anything is read from it.
  void ObserveInbound(std::string_view remote);
  AutoNetworkRoleStatus Snapshot() const;
  Duration Jitter() const { return jitter_; }

  // One evaluation at `now`: decides, stores the status and carries out a due promotion or
  // return to leaf through `host`. A failed switch is tried again at the next evaluation.
  void Evaluate(AutoRoleHost& host, Time now);

 private:
  // Decide for the role held and store the status; the target of the role switch that is
  // due, if one is.
  std::optional<int> evaluateUltrapeer(Time now, bool quality, AutoNetworkRoleStatus s)
      REQUIRES(mu_);
  std::optional<int> evaluateLeaf(Time now, bool quality, const AutoRoleNeed& need,
                                  AutoNetworkRoleStatus s) REQUIRES(mu_);
  // Carry out the switch, mu_ not held: the role lock is taken first.
  void returnToLeaf(AutoRoleHost& host, Time now, int target) EXCLUDES(mu_);
  void promoteToUltrapeer(AutoRoleHost& host, Time now, int target) EXCLUDES(mu_);

  const Clock& clock_;
  const Duration jitter_;  // from 0 up to, not including, 30 minutes

  mutable SharedMutex mu_;
  bool enabled_ GUARDED_BY(mu_) = false;
  int leaf_target_ GUARDED_BY(mu_) = 0;
  int ultrapeer_target_ GUARDED_BY(mu_) = 0;
  Time healthy_since_ GUARDED_BY(mu_);  // leaf role, zero when not healthy
  Time last_inbound_at_ GUARDED_BY(mu_);
  Time promotion_at_ GUARDED_BY(mu_);  // zero while not eligible
  Time last_promotion_at_ GUARDED_BY(mu_);
  Time last_demotion_at_ GUARDED_BY(mu_);
  Time up_unhealthy_since_ GUARDED_BY(mu_);  // ultrapeer role, zero when not poor
  bool auto_promoted_ GUARDED_BY(mu_) = false;
  AutoNetworkRoleStatus status_ GUARDED_BY(mu_);
};

// The worker's schedule: evaluates at once, then every 15 s of `clock`; an evaluation that
// comes late is not made up for: the next one keeps the period's rhythm. The core runs its
// steps on its timer. `state`, `host` and `clock` outlive it.
// Thread-safety: one step at a time.
class AutoRoleSchedule {
 public:
  AutoRoleSchedule(AutoNetworkRoleState& state, AutoRoleHost& host, const Clock& clock)
      : state_(state), host_(host), clock_(clock) {}
  // Evaluates now; how long until the next evaluation is due.
  Duration Step();

 private:
  AutoNetworkRoleState& state_;
  AutoRoleHost& host_;
  const Clock& clock_;
  std::optional<SteadyTime> next_;
};

}  // namespace marlix::census
