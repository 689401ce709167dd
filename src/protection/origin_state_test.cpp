/*
 * Checks the two trigger lines, the rates behind them and the risk percentage on display, all
 * against one fixed start time. stateOf builds the counters and the tests choose the moment at
 * which they are judged, so elapsed time is exact and no clock is read. The last test runs
 * triggerReason and diagnosticOriginRisk over the same states, so the two cannot drift apart on
 * that grid.
 */
#include "protection/origin_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace marlix::protection {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const Time kStart = FromUnixSeconds(1'767'225'600);  // 2026-01-01T00:00:00Z

// First and last query share kStart, so the time a test adds to kStart is the whole observation.
// The filtered count is the sum of both bad counts: 40 abusive and 35 spam give 75, which is 25 %
// of 300.
originState stateOf(std::int64_t total, std::int64_t abusive, std::int64_t spam) {
  originState st;
  st.ip = "192.0.2.7";
  st.firstAt = kStart;
  st.lastAt = kStart;
  st.total = total;
  st.abusive = abusive;
  st.spam = spam;
  st.filtered = abusive + spam;
  return st;
}

TEST(TriggerReason, Lines) {
  struct Case {
    std::string_view name;
    Duration elapsed;
    std::int64_t total, abusive, spam;
    std::string_view want;
  };
  // Several rows sit right at a limit. Of 300 queries, 40 + 35 filtered is exactly 25 % and fires,
  // while 40 + 34 is 24.67 % and does not; 50 + 100 is exactly 50 %, but 50 + 99 is 49.67 %. One
  // second past 25 minutes takes 300 queries just below 12 a minute.
  const Case kCases[] = {
      {"high rate by abusive", minutes(10), 300, 40, 35, "HIGH RATE"},
      {"both lines", minutes(10), 300, 50, 100, "HIGH RATE + SUSTAINED BAD"},
      {"high rate by spam alone", minutes(10), 300, 0, 120, "HIGH RATE"},
      {"one nanosecond short", minutes(10) - Duration(1), 300, 50, 100, ""},
      {"one query short", minutes(10), 299, 50, 100, ""},
      {"filtered under 25 %", minutes(10), 300, 40, 34, ""},
      {"neither count reached", minutes(10), 300, 39, 119, ""},
      // 300 queries over 25 min is 12 a minute: too slow for the first line.
      {"sustained only", minutes(25), 300, 50, 100, "SUSTAINED BAD"},
      {"sustained by spam alone", minutes(25), 300, 0, 250, "SUSTAINED BAD"},
      {"sustained under 12 a minute", minutes(25) + seconds(1), 300, 50, 100, ""},
      {"sustained under 50 %", minutes(25), 300, 50, 99, ""},
      {"sustained counts short", minutes(25), 600, 49, 249, ""},
      {"clock stepped back", -minutes(10), 300, 50, 100, ""},
  };
  for (const Case& c : kCases) {
    const originState st = stateOf(c.total, c.abusive, c.spam);
    EXPECT_EQ(triggerReason(st, kStart + c.elapsed), c.want) << c.name;
  }
}

TEST(OriginRates, WholeMinutesPlusFraction) {
  const originState st = stateOf(300, 75, 0);
  const originRates r = originRatesAt(st, kStart + minutes(7) + seconds(30));
  EXPECT_DOUBLE_EQ(r.minutes, 7.5);
  EXPECT_DOUBLE_EQ(r.rate, 40);
  EXPECT_DOUBLE_EQ(r.percent, 25);
  // With no time elapsed there is nothing to divide by, so the rate must come out as 0, not
  // infinity or NaN.
  const originRates none = originRatesAt(st, kStart);
  EXPECT_EQ(none.minutes, 0);
  EXPECT_EQ(none.rate, 0);
}

TEST(DiagnosticRatio, ClampsToZeroOne) {
  EXPECT_EQ(diagnosticRatio(-5, 10), 0);
  EXPECT_EQ(diagnosticRatio(5, 10), 0.5);
  EXPECT_EQ(diagnosticRatio(25, 10), 1);
  EXPECT_EQ(diagnosticMax({}), 0);
  EXPECT_EQ(diagnosticMax({-1, -2}), 0);
  EXPECT_EQ(diagnosticMin({0.3, 0.2, 0.9}), 0.2);
}

TEST(DiagnosticOriginRisk, Values) {
  originState unset = stateOf(300, 50, 100);
  // These counts give 100 after ten minutes when the start is known; without a first query time
  // the risk must stay 0.
  unset.firstAt = kZeroTime;
  struct Case {
    std::string_view name;
    originState st;
    Duration elapsed;
    double want;
  };
  const Case kCases[] = {
      // Five of ten minutes with every other ratio at or above its limit: half the way.
      {"half the observation", stateOf(300, 50, 100), minutes(5), 50},
      {"both lines hold", stateOf(300, 50, 100), minutes(10), 100},
      // 300 queries in 10 minutes, 30 % filtered, all 90 of them spam: the first line is
      // 90 / 120 of the way, the second min(30 / 50, 90 / 250).
      {"short of spam", stateOf(300, 0, 90), minutes(10), 75},
      {"short of volume", stateOf(150, 50, 100), minutes(10), 50},
      {"no queries", stateOf(0, 0, 0), minutes(10), 0},
      {"no first query time", unset, minutes(10), 0},
      {"clock stepped back", stateOf(300, 50, 100), -minutes(1), 0},
  };
  for (const Case& c : kCases) {
    EXPECT_DOUBLE_EQ(diagnosticOriginRisk(&c.st, kStart + c.elapsed), c.want) << c.name;
  }
  EXPECT_EQ(diagnosticOriginRisk(nullptr, kStart), 0);
}

// The display shows 100 % exactly when a trigger would fire, over a grid around every
// threshold of both lines.
TEST(DiagnosticOriginRisk, FullExactlyWhenATriggerHolds) {
  const Duration kElapsed[] = {minutes(10) - milliseconds(1),
                               minutes(10),
                               minutes(12),
                               minutes(24),
                               minutes(25),
                               minutes(26)};
  const std::int64_t kTotals[] = {299, 300, 301, 600};
  const std::int64_t kAbusive[] = {0, 39, 40, 49, 50, 200};
  const std::int64_t kSpam[] = {0, 119, 120, 249, 250};
  int fired = 0;
  for (Duration e : kElapsed) {
    for (std::int64_t total : kTotals) {
      for (std::int64_t abusive : kAbusive) {
        for (std::int64_t spam : kSpam) {
          // Filtered queries are part of the total, so a state such as 200 + 120 of 300 cannot
          // occur.
          if (abusive + spam > total) continue;
          const originState st = stateOf(total, abusive, spam);
          const bool holds = !triggerReason(st, kStart + e).empty();
          fired += holds ? 1 : 0;
          // The comparison with 100 must be exact: one millisecond short of ten minutes is about
          // 99.9998 % of the way and may not read as full.
          EXPECT_EQ(diagnosticOriginRisk(&st, kStart + e) == 100, holds)
              << "elapsed " << e.count() << " total " << total << " abusive " << abusive << " spam "
              << spam;
        }
      }
    }
  }
  // Without this the grid would also pass if no state fired and the risk stayed below 100
  // throughout.
  EXPECT_GT(fired, 0);
}

}  // namespace
}  // namespace marlix::protection
