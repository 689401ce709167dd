/*
 * Decides between leaf and ultrapeer from periods kept as timestamps, where the zero time means
 * that no period is running. Evaluate collects the host's signals, fills a copy of the status
 * under `mu_` and passes it to evaluateUltrapeer or evaluateLeaf, which stores it and returns a
 * link target if a switch is due. The switch itself follows after `mu_` is released, in
 * returnToLeaf or promoteToUltrapeer, and updates the timestamps only if the host accepted it.
 * AutoRoleSchedule repeats this at a fixed rhythm.
 */
#include "census/auto_role.h"

#include <algorithm>
#include <mutex>

#include "base/crypto.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/text.h"
#include "census/freshness.h"
#include "net/address.h"
#include "net/endpoint.h"
#include "net/ip.h"

namespace marlix::census {

AutoNetworkRoleStatus UnavailableAutoNetworkRoleStatus() {
  AutoNetworkRoleStatus s;
  s.Decision = kDecisionUnavailable;
  return s;
}

Duration DeterministicAutoRoleJitter(std::string_view node_id, Duration span) {
  // A zero span would divide by zero below, and a negative one would turn into a huge unsigned
  // modulus.
  if (span <= Duration::zero()) return Duration::zero();
  const Sha256Digest digest = Sha256(AsBytes(ToUpper(TrimSpace(node_id))));
  std::uint64_t n = 0;
  // Starting at byte 7 leaves byte 0 lowest: a digest beginning 01 02 followed by six zero bytes
  // gives 0x0201, or 513.
  for (int i = 7; i >= 0; --i) n = (n << 8) | digest[static_cast<std::size_t>(i)];
  return Duration(static_cast<Duration::rep>(n % static_cast<std::uint64_t>(span.count())));
}

bool PublicInboundRemote(std::string_view remote) {
  auto split = net::SplitHostPort(TrimSpace(remote));
  if (!split) return false;
  auto parsed = net::IpAddr::Parse(TrimSpace(split->host));
  if (!parsed) return false;
  // Unlike the host store's rule, 0.0.0.0/8 and 240.0.0.0/4 are not refused: no connection
  // is ever accepted from them.
  constexpr net::AddressFlags kNotFromTheInternet = net::kAddrNotGlobalUnicast | net::kAddrPrivate |
                                                    net::kAddrShared | net::kAddrDocumentation |
                                                    net::kAddrBenchmark;
  return (net::ClassifyAddress(*parsed) & kNotFromTheInternet) == 0;
}

AutoRoleNeed AutoRoleNeedFromSignals(const NetworkTopologyEstimate& topology,
                                     const AutoRoleHealth& health) {
  // Requiring one ultrapeer also keeps the division defined. 400 leaves on 20 ultrapeers give 20.0
  // and count as needed; 399 give 19.95 and do not, yet the answer is still known, so the header
  // signal is not consulted.
  if (topology.Available && topology.Ultrapeers >= 1) {
    const double ratio =
        static_cast<double>(topology.Leaves) / static_cast<double>(topology.Ultrapeers);
    return {true, ratio >= kAutoRoleLeavesPerUltrapeer, std::string(kNeedSourceCensus)};
  }
  if (health.ProvenPeers >= 2 && health.UltrapeerNeededPeers >= 2) {
    // Doubling avoids the rounding of an integer half: 2 of 4 links is enough, while 2 of 5
    // compares 4 with 5 and means known but not needed.
    return {true, 2 * health.UltrapeerNeededPeers >= health.ProvenPeers,
            std::string(kNeedSourceHeader)};
  }
  return {};
}

bool AutoRoleConnectionQuality(const AutoRoleHealth& health) {
  // An average of 0 is refused even when a link counts as measured, so missing figures cannot pass
  // for a fast connection.
  return health.ProvenPeers >= 2 && health.MeasuredRTTPeers >= 1 && health.AverageRTTMillis > 0 &&
         health.AverageRTTMillis <= kAutoRoleMaxAverageRTTMillis;
}

AutoNetworkRoleState::AutoNetworkRoleState(bool enabled, int leaf_target, int ultrapeer_target,
                                           std::string_view node_id, const Clock& clock)
    : clock_(clock),
      jitter_(DeterministicAutoRoleJitter(node_id, kAutoRoleJitterSpan)),
      enabled_(enabled),
      leaf_target_(leaf_target),
      ultrapeer_target_(ultrapeer_target) {
  status_.Enabled = enabled;
  status_.ActiveRole = kRoleLeaf;
  status_.RequiredStableFor = kAutoRoleRequiredStable;
  status_.Decision = enabled ? kDecisionStarting : kDecisionManual;
}

void AutoNetworkRoleState::Configure(bool enabled, int leaf_target, int ultrapeer_target,
                                     bool reset) {
  WriterMutexLock lock(mu_);
  enabled_ = enabled;
  leaf_target_ = leaf_target;
  ultrapeer_target_ = ultrapeer_target;
  // Without `reset` the running periods go on under the new targets, so a change of target alone
  // does not cost a leaf its stability history.
  if (reset) {
    healthy_since_ = {};
    promotion_at_ = {};
    up_unhealthy_since_ = {};
    auto_promoted_ = false;
  }
  status_.Enabled = enabled;
  status_.RequiredStableFor = kAutoRoleRequiredStable;
  // Turning the choice on leaves the previous decision text standing until the next Evaluate
  // replaces it.
  if (!enabled) {
    status_.PromotionEligible = false;
    status_.Decision = kDecisionManual;
  }
}

void AutoNetworkRoleState::SetTargets(int leaf_target, int ultrapeer_target) {
  WriterMutexLock lock(mu_);
  leaf_target_ = leaf_target;
  ultrapeer_target_ = ultrapeer_target;
}

bool AutoNetworkRoleState::IsEnabled() const {
  ReaderMutexLock lock(mu_);
  return enabled_;
}

void AutoNetworkRoleState::NotePublicInbound(Time at) {
  at = CensusNow(at, clock_);
  WriterMutexLock lock(mu_);
  last_inbound_at_ = at;
}

void AutoNetworkRoleState::ObserveInbound(std::string_view remote) {
  if (PublicInboundRemote(remote)) NotePublicInbound(kZeroTime);
}

AutoNetworkRoleStatus AutoNetworkRoleState::Snapshot() const {
  ReaderMutexLock lock(mu_);
  return status_;
}

void AutoNetworkRoleState::Evaluate(AutoRoleHost& host, Time now) {
  now = CensusNow(now, clock_);
  const bool ultrapeer = host.IsUltrapeer();
  // In manual mode the host's links and topology are not read; their figures in the status stay as
  // the last automatic evaluation left them.
  if (!IsEnabled()) {
    WriterMutexLock lock(mu_);
    status_.Enabled = false;
    status_.ActiveRole = ultrapeer ? kRoleUltrapeer : kRoleLeaf;
    status_.HealthySince = {};
    status_.StableFor = {};
    status_.PromotionAt = {};
    status_.PromotionEligible = false;
    status_.AutomaticUltrapeer = false;
    status_.Decision = kDecisionManual;
    return;
  }
  const AutoRoleHealth health = host.LinkHealth();
  const NetworkTopologyEstimate topology = host.Topology();
  const AutoRoleNeed need = AutoRoleNeedFromSignals(topology, health);
  const bool quality = AutoRoleConnectionQuality(health);

  WriterMutexLock lock(mu_);
  // Starts from the stored status, so fields that the chosen branch does not set, such as
  // StableFor for an ultrapeer, carry over.
  AutoNetworkRoleStatus s = status_;
  s.Enabled = true;
  s.RequiredStableFor = kAutoRoleRequiredStable;
  s.ActiveRole = ultrapeer ? kRoleUltrapeer : kRoleLeaf;
  s.ProvenPeers = health.ProvenPeers;
  s.MeasuredRTTPeers = health.MeasuredRTTPeers;
  s.AverageRTTMillis = health.AverageRTTMillis;
  s.UltrapeerNeededPeers = health.UltrapeerNeededPeers;
  s.ConnectionQualityOK = quality;
  s.NetworkNeedKnown = need.Known;
  s.NetworkNeedsUltrapeer = need.Needed;
  s.NetworkNeedSource = need.Source;
  // An unavailable topology shows as zero counts, which also makes the ratio below 0 instead of a
  // division by zero.
  s.Ultrapeers = topology.Available ? topology.Ultrapeers : 0;
  s.Leaves = topology.Available ? topology.Leaves : 0;
  s.LeavesPerUltrapeer =
      s.Ultrapeers > 0 ? static_cast<double>(s.Leaves) / static_cast<double>(s.Ultrapeers) : 0;
  s.LastPublicInboundAt = last_inbound_at_;
  // The zero time means no inbound connection was noted. A proof exactly six hours old still
  // counts.
  s.PublicInboundProven =
      !IsZero(last_inbound_at_) && now - last_inbound_at_ <= kAutoRoleInboundProof;
  s.LastPromotionAt = last_promotion_at_;
  s.LastDemotionAt = last_demotion_at_;
  // `auto_promoted_` may outlast the role when something other than returnToLeaf ended it, so the
  // current role must agree.
  s.AutomaticUltrapeer = auto_promoted_ && ultrapeer;
  const std::optional<int> switch_target = ultrapeer
                                               ? evaluateUltrapeer(now, quality, std::move(s))
                                               : evaluateLeaf(now, quality, need, std::move(s));
  // The switch functions take `mu_` again, through IsEnabled and for their own updates, so holding
  // it past this point would deadlock.
  lock.Unlock();
  if (!switch_target) return;
  if (ultrapeer) {
    returnToLeaf(host, now, *switch_target);
  } else {
    promoteToUltrapeer(host, now, *switch_target);
  }
}

std::optional<int> AutoNetworkRoleState::evaluateUltrapeer(Time now, bool quality,
                                                           AutoNetworkRoleStatus s) {
  s.HealthySince = healthy_since_;
  s.PromotionEligible = false;
  bool demote = false;
  // Clearing the poor period here keeps settling time out of it: with poor links from a promotion
  // at 0 min, the period begins at about 30 min and the return falls due at about 60 min. Without
  // a recorded promotion, quality is judged at once.
  if (!IsZero(last_promotion_at_) && now - last_promotion_at_ < kAutoRoleSettling) {
    up_unhealthy_since_ = {};
    s.Decision = kDecisionSettling;
  } else if (quality) {
    up_unhealthy_since_ = {};
    s.Decision = kDecisionHealthy;
  } else {
    // Set only at the first poor evaluation, so the period's length grows; a single good
    // evaluation clears it.
    if (IsZero(up_unhealthy_since_)) up_unhealthy_since_ = now;
    s.Decision = kDecisionObserving;
    demote = now - up_unhealthy_since_ >= kAutoRoleDemoteAfter;
  }
  status_ = std::move(s);
  if (!demote) return std::nullopt;
  return leaf_target_;
}

void AutoNetworkRoleState::returnToLeaf(AutoRoleHost& host, Time now, int target) {
  host.WithRoleLock([&] {
    if (!IsEnabled() || !host.IsUltrapeer()) return;
    // A refused switch leaves before anything is changed; the poor period keeps its start, so the
    // next evaluation that is still poor finds the return due again.
    if (!host.SetNetworkRoleLocked(false, target)) return;
    // Taken only after the host has switched, so Snapshot callers are not held up by the switch
    // and the role lock comes first.
    WriterMutexLock relock(mu_);
    last_demotion_at_ = now;
    // The history from before the promotion must go, or the first good evaluation as a leaf could
    // count as two stable hours already.
    healthy_since_ = {};
    promotion_at_ = {};
    up_unhealthy_since_ = {};
    auto_promoted_ = false;
    status_.Decision = kDecisionReturned;
  });
}

std::optional<int> AutoNetworkRoleState::evaluateLeaf(Time now, bool quality,
                                                      const AutoRoleNeed& need,
                                                      AutoNetworkRoleStatus s) {
  // One poor evaluation discards the whole healthy period and the promotion time with it.
  if (quality) {
    if (IsZero(healthy_since_)) healthy_since_ = now;
  } else {
    healthy_since_ = {};
    promotion_at_ = {};
  }
  s.HealthySince = healthy_since_;
  // A leaf that is not healthy has no stable period; the last one's length would mislead.
  s.StableFor =
      IsZero(healthy_since_) ? Duration::zero() : std::max(Duration::zero(), now - healthy_since_);
  s.PromotionEligible = false;
  // The first unmet condition picks the decision text, so the order of these tests is what the
  // user sees as progress. Each condition that fails also leaves `promotion_at_` cleared, and the
  // jitter wait starts afresh once all of them hold again.
  if (!quality) {
    s.Decision = kDecisionPoorLeaf;
  } else if (s.StableFor < kAutoRoleRequiredStable) {
    promotion_at_ = {};
    s.Decision = kDecisionStability;
  } else if (!s.PublicInboundProven) {
    promotion_at_ = {};
    s.Decision = kDecisionInbound;
  } else if (!need.Known) {
    promotion_at_ = {};
    s.Decision = kDecisionNeedUnknown;
  } else if (need.Needed) {
    // Fixed once and then kept; computing it at each evaluation would push it ahead of `now`
    // forever. With a jitter of 12 min and the conditions first met at 14:00, evaluations wait
    // until 14:12, and the first one from then on is eligible.
    if (IsZero(promotion_at_)) promotion_at_ = now + jitter_;
    if (now < promotion_at_) {
      s.Decision = kDecisionJitter;
    } else {
      s.Decision = kDecisionEligible;
      s.PromotionEligible = true;
    }
  } else {
    promotion_at_ = {};
    s.Decision = kDecisionSufficient;
  }
  s.PromotionAt = promotion_at_;
  const bool promote = s.PromotionEligible;
  status_ = std::move(s);
  // The status already reads eligible here. If the switch is refused it stays so, and
  // `promotion_at_` is kept, so the next evaluation can try without a new jitter wait.
  if (!promote) return std::nullopt;
  return ultrapeer_target_;
}

void AutoNetworkRoleState::promoteToUltrapeer(AutoRoleHost& host, Time now, int target) {
  host.WithRoleLock([&] {
    if (!IsEnabled() || host.IsUltrapeer()) return;
    if (!host.SetNetworkRoleLocked(true, target)) return;
    WriterMutexLock relock(mu_);
    // Starts the settling period that evaluateUltrapeer checks, counted from the evaluation's time
    // and not from the end of the switch.
    last_promotion_at_ = now;
    up_unhealthy_since_ = {};
    auto_promoted_ = true;
    // Evaluate stored this status while the node was a leaf; correcting it here spares readers a
    // stale role until the next evaluation.
    status_.ActiveRole = kRoleUltrapeer;
    status_.AutomaticUltrapeer = true;
    status_.PromotionEligible = false;
    status_.Decision = kDecisionPromoted;
  });
}

Duration AutoRoleSchedule::Step() {
  state_.Evaluate(host_, clock_.Now());
  // Read after Evaluate, so the time the evaluation took comes off the delay.
  const SteadyTime now = clock_.SteadyNow();
  // The first step anchors the rhythm. Later ones skip missed periods: with `next_` at 15 s and
  // `now` at 50 s, the loop moves it to 60 s and the answer is 10 s. A deadline equal to `now` is
  // passed over too, so the delay is above zero.
  if (!next_) next_ = now;
  while (*next_ <= now) *next_ += kAutoRoleEvaluationPeriod;
  return *next_ - now;
}

}  // namespace marlix::census
