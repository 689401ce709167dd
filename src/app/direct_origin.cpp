/*
 * Turns hand-entered ban evidence into a trigger reason or a refusal, brings addresses to one
 * canonical form, and writes a ban record as JSON. The evidence passes three stages in order: the
 * minimum observation, the consistency of its counters, then the trigger lines, which work on a
 * rate and a percentage derived from those counters.
 */
#include "app/direct_origin.h"

#include "base/json_writer.h"
#include "base/text.h"
#include "net/endpoint.h"
#include "protection/origin_state.h"
#include "quarantine/address.h"
#include "quarantine/record.h"

namespace marlix::app {
namespace {

// Rate and filtered share must both reach the line, but either the abusive or the spam count is
// enough; all bounds are inclusive.
bool lineHolds(const protection::TriggerLine& line, double rate, double percent,
               const DirectOriginQuarantineRequest& r) {
  return rate >= line.queries_per_min && percent >= line.filtered_percent &&
         (r.abusive >= line.abusive || r.spam >= line.spam);
}

}  // namespace

Result<std::string> normalizeQuarantineIP(std::string_view text) {
  return quarantine::normalizeIP(text);
}

Result<std::string> quarantineEndpointIP(std::string_view text) {
  auto hp = net::SplitHostPort(TrimSpace(text));
  if (!hp) return Fail(hp.error());
  // The host takes the same path as a bare IP, so both forms of one address can be compared as
  // text.
  return normalizeQuarantineIP(hp->host);
}

Result<std::string> directOriginEvidenceReason(const DirectOriginQuarantineRequest& r) {
  const double min_minutes =
      std::chrono::duration<double, std::ratio<60>>(protection::kMinObservation).count();
  // The negated comparison also refuses a NaN duration, which a plain "less than" would let
  // through.
  if (!(r.observed_minutes >= min_minutes) || r.queries < protection::kMinQueries)
    return Fail("refusing quarantine: minimum observation gate is not satisfied");
  // Each filtered query counts as either abusive or spam, not both: filtered 50 with abusive 30
  // and spam 20 passes, while 30 and 25 is refused.
  if (r.filtered < 0 || r.abusive < 0 || r.spam < 0 || r.filtered > r.queries ||
      r.abusive > r.filtered || r.spam > r.filtered || r.filtered != r.abusive + r.spam)
    return Fail("refusing quarantine: invalid evidence counters");
  const double rate = static_cast<double>(r.queries) / r.observed_minutes;
  // For example, 300 queries in 10 minutes with 60 filtered give a rate of 30 and a percentage of
  // 20.
  const double percent = static_cast<double>(r.filtered) * 100 / static_cast<double>(r.queries);
  std::string reason;
  // The loop goes on after a match, so evidence that meets both lines names both, in this fixed
  // order.
  for (const auto* line : {&protection::kHighRate, &protection::kSustainedBad}) {
    if (!lineHolds(*line, rate, percent, r)) continue;
    if (!reason.empty()) reason += protection::kTriggerJoiner;
    reason += line->name;
  }
  if (reason.empty())
    return Fail("refusing quarantine: server-side policy thresholds are not satisfied");
  return reason;
}

void WriteDirectOriginQuarantineRecord(JsonWriter& w, const quarantine::Record& r) {
  w.BeginObject();
  w.Key("ip").String(r.IP);
  w.Key("strike").Int(r.Strike);
  w.Key("banUntil").Time(r.BanUntil);
  w.Key("lastStrikeAt").Time(r.LastStrikeAt);
  w.Key("reason").String(r.Reason);
  w.Key("observedMinutes").Double(r.ObservedMinutes);
  w.Key("queries").Int(r.Queries);
  w.Key("filtered").Int(r.Filtered);
  w.Key("abusive").Int(r.Abusive);
  w.Key("spam").Int(r.Spam);
  w.Key("queriesPerMin").Double(r.QueriesPerMin);
  w.Key("filteredPercent").Double(r.FilteredPercent);
  w.Key("triggerEndpoint").String(r.TriggerEndpoint);
  w.Key("enforcementSource").String(r.EnforcementSource);
  w.Key("disconnectedStreams").Int(r.ClosedStreams);
  w.Key("blockedAttempts").Int(r.BlockedAttempts);
  w.EndObject();
}

}  // namespace marlix::app
