// The counters the detector keeps for one directly connected address, the two trigger
// lines they are judged against, and the risk shown for them on the status display.
//
// Exposed for tests and sibling code; the detector owns these states under its lock.
// Thread-safety: plain values and pure functions; callers guard the states.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace marlix::protection {

// The same normalised text again within this time (inclusive) is a repeat, counted as spam.
inline constexpr std::chrono::seconds kSpamWindow{8};
// Texts are remembered only as long as they can still make a repeat, with some slack.
inline constexpr std::chrono::seconds kRecentHashRetention{24};
inline constexpr std::size_t kMaxRecentHashes = 512;
// An address idle this long is forgotten; at most this many are kept after each pruning.
inline constexpr std::chrono::minutes kOriginRetention{30};
inline constexpr std::size_t kMaxOrigins = 512;

// No trigger before this much observation (inclusive) and this many queries: a short burst
// from a busy but honest neighbour never bans it.
inline constexpr std::chrono::minutes kMinObservation{10};
inline constexpr std::int64_t kMinQueries = 300;

// One trigger line: every threshold must be met, and either count.
struct TriggerLine {
  const char* name;
  double queries_per_min;
  double filtered_percent;
  std::int64_t abusive;
  std::int64_t spam;
};
inline constexpr TriggerLine kHighRate{"HIGH RATE", 25, 25, 40, 120};
inline constexpr TriggerLine kSustainedBad{"SUSTAINED BAD", 12, 50, 50, 250};
// Joins the names when both lines hold, "HIGH RATE" first.
inline constexpr const char* kTriggerJoiner = " + ";

struct recentHash {
  Time at;  // when the normalised text with this hash was last seen from the address
};

struct originState {
  std::string ip;        // the table key
  std::string endpoint;  // the address and port of the latest query's connection
  Time firstAt;          // first counted query
  Time lastAt;           // latest counted query
  std::int64_t total = 0;
  std::int64_t filtered = 0;  // abusive + spam
  std::int64_t abusive = 0;
  std::int64_t spam = 0;
  bool inFlight = false;  // an enforcement task for this address is running
  std::unordered_map<std::uint64_t, recentHash> recent;
};

// The arithmetic shared by the triggers and the risk. `elapsed` is now - firstAt as it is
// (negative when the wall clock stepped back); minutes counts whole minutes plus the
// fraction; rate is total / minutes (0 unless minutes > 0); percent is filtered * 100 /
// total (0 for no queries).
struct originRates {
  Duration elapsed{};
  double minutes = 0;
  double rate = 0;
  double percent = 0;
};
originRates originRatesAt(const originState& state, Time now);

// The names of the lines that hold at `now`, joined by " + "; empty when none holds.
std::string triggerReason(const originState& state, Time now);

// x / limit clamped to 0..1.
double diagnosticRatio(double x, double limit);
double diagnosticMin(std::initializer_list<double> values);
// The largest value, starting from 0.
double diagnosticMax(std::initializer_list<double> values);

// 0 to 100: how close the address is to a trigger line, 100 exactly when one holds.
// 0 for an absent state, a state without firstAt, or no queries.
double diagnosticOriginRisk(const originState* state, Time now);

}  // namespace marlix::protection
