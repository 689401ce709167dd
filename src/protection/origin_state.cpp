/*
 * Turns the counters of one address into rates, the names of the trigger lines that hold, and a
 * risk from 0 to 100. Triggers and risk both start from originRatesAt, so they judge the same
 * numbers. A trigger needs the time, volume, rate and share thresholds met plus either count; the
 * risk scales each to 0..1 and lets the weakest decide.
 */
#include "protection/origin_state.h"

#include <algorithm>
#include <limits>

namespace marlix::protection {
namespace {

constexpr double kNanosPerMinute = 60e9;

// Whole minutes plus the fraction, computed apart so that long spans keep their precision.
double minutesOf(Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::minutes>(d);
  // 90 s gives 1 whole minute and 30e9 / 60e9, together 1.5.
  const Duration rest = d - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / kNanosPerMinute;
}

bool holds(const TriggerLine& line, const originState& state, const originRates& r) {
  return r.elapsed >= kMinObservation && state.total >= kMinQueries &&
         r.rate >= line.queries_per_min && r.percent >= line.filtered_percent &&
         (state.abusive >= line.abusive || state.spam >= line.spam);
}

double lineRisk(const TriggerLine& line, const originState& state, const originRates& r,
                double duration_ratio, double volume_ratio) {
  // The outer minimum lets the threshold furthest from being met decide; the inner maximum is
  // there because either count suffices. With 74 of 300 filtered, 40 of them abusive, in ten
  // minutes, HIGH RATE gives 24.67 / 25, about 0.987.
  return diagnosticMin(
      {duration_ratio, volume_ratio, diagnosticRatio(r.rate, line.queries_per_min),
       diagnosticRatio(r.percent, line.filtered_percent),
       diagnosticMax(
           {diagnosticRatio(static_cast<double>(state.abusive), static_cast<double>(line.abusive)),
            diagnosticRatio(static_cast<double>(state.spam), static_cast<double>(line.spam))})});
}

}  // namespace

originRates originRatesAt(const originState& state, Time now) {
  originRates r;
  r.elapsed = now - state.firstAt;
  r.minutes = minutesOf(r.elapsed);
  if (r.minutes > 0) r.rate = static_cast<double>(state.total) / r.minutes;
  if (state.total > 0) {
    r.percent = static_cast<double>(state.filtered) * 100 / static_cast<double>(state.total);
  }
  return r;
}

std::string triggerReason(const originState& state, Time now) {
  const originRates r = originRatesAt(state, now);
  std::string reason;
  for (const TriggerLine& line : {kHighRate, kSustainedBad}) {
    if (!holds(line, state, r)) continue;
    if (!reason.empty()) reason += kTriggerJoiner;
    reason += line.name;
  }
  return reason;
}

double diagnosticRatio(double x, double limit) {
  // Written as a negation so that a NaN limit also gives 0 instead of reaching the division.
  if (!(limit > 0)) return 0;
  return std::clamp(x / limit, 0.0, 1.0);
}

double diagnosticMin(std::initializer_list<double> values) {
  double m = std::numeric_limits<double>::infinity();
  for (double v : values) m = std::min(m, v);
  // An empty list would otherwise return the infinity m starts from.
  return values.size() == 0 ? 0 : m;
}

double diagnosticMax(std::initializer_list<double> values) {
  double m = 0;
  for (double v : values) m = std::max(m, v);
  return m;
}

double diagnosticOriginRisk(const originState* state, Time now) {
  if (state == nullptr || IsZero(state->firstAt) || state->total <= 0) return 0;
  originRates r = originRatesAt(*state, now);
  // A clock set back gives a negative span, read as none; the rate is already 0 then.
  if (r.elapsed < Duration::zero()) r.elapsed = Duration::zero();
  const double elapsed_s = std::chrono::duration<double>(r.elapsed).count();
  const double d =
      diagnosticRatio(elapsed_s, std::chrono::duration<double>(kMinObservation).count());
  const double v =
      diagnosticRatio(static_cast<double>(state->total), static_cast<double>(kMinQueries));
  const double high = lineRisk(kHighRate, *state, r, d, v);
  const double sustained = lineRisk(kSustainedBad, *state, r, d, v);
  return 100 * diagnosticMax({high, sustained});
}

}  // namespace marlix::protection
