#include "protection/detector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "gnutella/query.h"
#include "protection/peer_identity.h"
#include "protection/query_text.h"

namespace marlix::protection {
namespace {

// The identity of the last peer text this thread recorded for. A session's messages arrive
// on its own reader thread under one label, so the text is parsed once per connection, not
// per query; any other text (a changed label, another connection) is parsed again.
struct peerIdentityMemo {
  std::string peer;
  std::optional<PeerIdentity> id;
  bool filled = false;
};

const std::optional<PeerIdentity>& memoPeerIdentity(std::string_view peer) {
  thread_local peerIdentityMemo memo;
  if (!memo.filled || memo.peer != peer) {
    memo.id = directPeerIdentity(peer);
    memo.peer.assign(peer);
    memo.filled = true;
  }
  return memo.id;
}

// What the last query text this thread recorded came to. A flooder repeats its text, so a
// run of one text is normalised, hashed and matched once; the verdict is kept with the
// filter that gave it (held, so no other filter can take its address).
struct queryTextMemo {
  std::string criteria;
  std::string text;  // normalizeQuery(criteria)
  std::uint64_t hash = 0;
  std::shared_ptr<const ContentFilter> filter;
  bool abusive = false;
  bool filled = false;
};

const queryTextMemo& memoQueryText(const std::shared_ptr<const ContentFilter>& filter,
                                   std::string_view criteria) {
  thread_local queryTextMemo memo;
  if (!memo.filled || memo.criteria != criteria) {
    memo.filled = false;
    memo.criteria.assign(criteria);
    normalizeQueryInto(criteria, memo.text);
    memo.hash = queryHash(memo.text);
    memo.filter = nullptr;
    memo.filled = true;
  }
  if (memo.filter != filter) {
    memo.abusive = isAbusiveQuery(*filter, memo.text);
    memo.filter = filter;
  }
  return memo;
}

}  // namespace

void WriteObservedOrigin(JsonWriter& w, const ObservedOriginDiagnostic& row) {
  w.BeginObject();
  w.Key("ip").String(row.IP);
  w.Key("riskPercent").Double(row.RiskPercent);
  w.Key("lastSeenUnix").Int(row.LastSeenUnix);
  w.EndObject();
}

Detector::Detector(QuarantineActions& quarantine, DetectorConfig config)
    : logger_(std::move(config.logger)),
      clock_(config.clock != nullptr ? *config.clock : SystemClock()),
      filter_(config.filter != nullptr ? std::move(config.filter) : DefaultContentFilter()),
      quarantine_(quarantine) {}

Detector::~Detector() { WaitForEnforcements(); }

std::unique_ptr<Detector> NewDirectOriginDetector(Logger logger, QuarantineActions& quarantine) {
  DetectorConfig config;
  config.logger = std::move(logger);
  return std::make_unique<Detector>(quarantine, std::move(config));
}

std::unique_ptr<Detector> NewDirectOriginDetector(Logger logger) {
  return NewDirectOriginDetector(std::move(logger), ProcessQuarantine());
}

void Detector::RecordInbound(std::string_view peer, const gnutella::Message& message) {
  RecordInbound(peer, message, gnutella::LazyQueryRouting(message.Payload));
}

void Detector::RecordInbound(std::string_view peer, const gnutella::Message& message,
                             const gnutella::LazyQueryRouting& query) {
  if (message.Header.Type != gnutella::kTypeQuery || message.Header.Hops != 0) return;
  const Result<gnutella::QueryPayloadView>& query_payload = query.Fields();
  if (!query_payload) return;
  // Both refer to this thread's memos, which nothing else on the thread changes before
  // return.
  const queryTextMemo& text = memoQueryText(filter_, query_payload->Criteria);
  if (text.text.empty()) return;
  const std::optional<PeerIdentity>& id = memoPeerIdentity(peer);
  if (!id) return;

  const Time now = clock_.Now();
  const bool abusive = text.abusive;
  const std::uint64_t hash = text.hash;

  std::optional<quarantine::Evidence> evidence;
  {
    MutexLock lock(mu_);
    pruneLocked(now);
    auto [it, created] = origins_.try_emplace(id->ip);
    trackedOrigin& tracked = it->second;
    originState& st = tracked.state;
    if (created) {
      st.ip = id->ip;
      st.firstAt = now;
    }
    st.endpoint = id->endpoint;
    st.lastAt = now;

    // A prohibited text is abusive however often it comes; only other texts can be repeats.
    auto [seen, first] = st.recent.try_emplace(hash);
    const bool spam = !abusive && !first && now - seen->second.at <= kSpamWindow;
    seen->second.at = now;
    // The pruning above left nothing that has expired at `now`, so only the cap can apply.
    if (st.recent.size() > kMaxRecentHashes) pruneRecentLocked(st, now);
    // A text expires before its address does (kRecentHashRetention < kOriginRetention).
    const Time expiry = now + kRecentHashRetention;
    tracked.recentExpiry = std::min(tracked.recentExpiry, expiry);
    nextExpiry_ = std::min(nextExpiry_, expiry);

    ++st.total;
    if (abusive || spam) ++st.filtered;
    if (abusive) ++st.abusive;
    if (spam) ++st.spam;

    if (!st.inFlight) {
      std::string reason = triggerReason(st, now);
      if (!reason.empty()) {
        st.inFlight = true;
        const originRates r = originRatesAt(st, now);
        evidence.emplace(quarantine::Evidence{
            .IP = st.ip,
            .Endpoint = st.endpoint,
            .Hops = 0,
            .TriggerReason = std::move(reason),
            .ObservedMinutes = r.minutes,
            .Queries = st.total,
            .Filtered = st.filtered,
            .Abusive = st.abusive,
            .Spam = st.spam,
            .QueriesPerMin = r.rate,
            .FilteredPercent = r.percent,
        });
      }
    }
  }
  if (evidence) startEnforcement(id->ip, std::move(*evidence));
}

std::vector<ObservedOriginDiagnostic> Detector::ObservedOrigins(double min_risk_percent,
                                                                int limit) {
  double min_risk = std::isnan(min_risk_percent) ? 0 : std::clamp(min_risk_percent, 0.0, 100.0);
  const Time now = clock_.Now();
  std::vector<ObservedOriginDiagnostic> rows;
  {
    MutexLock lock(mu_);
    pruneLocked(now);
    for (const auto& [ip, tracked] : origins_) {
      const originState& st = tracked.state;
      const double risk = diagnosticOriginRisk(&st, now);
      if (risk < min_risk) continue;
      rows.push_back({.IP = ip,
                      .RiskPercent = risk,
                      .LastSeenUnix = IsZero(st.lastAt) ? 0 : UnixSeconds(st.lastAt)});
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const ObservedOriginDiagnostic& a, const ObservedOriginDiagnostic& b) {
              if (a.RiskPercent != b.RiskPercent) return a.RiskPercent > b.RiskPercent;
              if (a.LastSeenUnix != b.LastSeenUnix) return a.LastSeenUnix > b.LastSeenUnix;
              return a.IP < b.IP;
            });
  if (limit < 1 || limit > kMaxObservedOrigins) limit = kMaxObservedOrigins;
  if (rows.size() > static_cast<std::size_t>(limit)) rows.resize(limit);
  return rows;
}

void Detector::pruneLocked(Time now) {
  // Erases exactly what a pass over every address and text would: all that has expired.
  if (now > nextExpiry_) {
    Time next = Time::max();
    for (auto it = origins_.begin(); it != origins_.end();) {
      trackedOrigin& tracked = it->second;
      if (now - tracked.state.lastAt > kOriginRetention) {
        it = origins_.erase(it);
        continue;
      }
      if (now > tracked.recentExpiry) {
        pruneRecentLocked(tracked.state, now);
        tracked.recentExpiry = Time::max();
        for (const auto& [hash, seen] : tracked.state.recent) {
          tracked.recentExpiry = std::min(tracked.recentExpiry, seen.at + kRecentHashRetention);
        }
      }
      next = std::min({next, tracked.recentExpiry, tracked.state.lastAt + kOriginRetention});
      ++it;
    }
    nextExpiry_ = next;
  }
  // The texts of an address are capped as they are recorded; the addresses here, before
  // one is added.
  while (origins_.size() > kMaxOrigins) {
    auto oldest = std::min_element(
        origins_.begin(), origins_.end(),
        [](const auto& a, const auto& b) { return a.second.state.lastAt < b.second.state.lastAt; });
    origins_.erase(oldest);
  }
}

void Detector::pruneRecentLocked(originState& state, Time now) {
  std::erase_if(state.recent,
                [now](const auto& entry) { return now - entry.second.at > kRecentHashRetention; });
  while (state.recent.size() > kMaxRecentHashes) {
    auto oldest =
        std::min_element(state.recent.begin(), state.recent.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    state.recent.erase(oldest);
  }
}

void Detector::clearInFlight(const std::string& ip) {
  MutexLock lock(mu_);
  if (auto it = origins_.find(ip); it != origins_.end()) it->second.state.inFlight = false;
}

void Detector::startEnforcement(const std::string& ip, quarantine::Evidence evidence) {
  const bool started = enforcements_.Go([this, ip, evidence = std::move(evidence)] {
    SetCurrentThreadName("protect");
    enforce(ip, evidence);
  });
  if (started) return;
  // No task, no enforcement: the next query from the address tries again.
  logger_.Debug("direct-origin protection deferred",
                {{"ip", ip}, {"error", "start enforcement: no thread could be started"}});
  clearInFlight(ip);
}

void Detector::enforce(const std::string& ip, const quarantine::Evidence& evidence) {
  // Only a neighbour still connected is banned: its connections are what the ban ends.
  if (!quarantine_.HasConnectedIP(ip)) {
    clearInFlight(ip);
    return;
  }
  auto applied = quarantine_.Apply(evidence);
  if (!applied) {
    logger_.Debug("direct-origin protection deferred", {{"ip", ip}, {"error", applied.error()}});
    clearInFlight(ip);
    return;
  }
  quarantine::Record record = std::move(*applied);
  const int closed = quarantine_.DisconnectIP(ip);
  if (closed > 0) {
    auto counted = quarantine_.AddClosedStreams(ip, closed);
    if (counted) {
      record = std::move(*counted);
    } else {
      // The ban stands; only the count on the record is missing.
      logger_.Warn("direct-origin quarantine stream count could not be persisted",
                   {{"ip", ip}, {"error", counted.error()}});
    }
  }
  logger_.Warn("direct-origin temporary quarantine applied", {{"ip", ip},
                                                              {"strike", record.Strike},
                                                              {"ban_until", record.BanUntil},
                                                              {"reason", record.Reason},
                                                              {"closed_streams", closed}});
  MutexLock lock(mu_);
  origins_.erase(ip);
}

std::optional<originState> Detector::originSnapshot(std::string_view ip) {
  MutexLock lock(mu_);
  auto it = origins_.find(std::string(ip));
  if (it == origins_.end()) return std::nullopt;
  return it->second.state;
}

void Detector::WaitForEnforcements() { enforcements_.Wait(); }

}  // namespace marlix::protection
