/*
 * Checks the text forms of durations and RFC 3339 times against tables of exact strings, both ends
 * of the 64-bit nanosecond range included. Writers and readers are tied together by reading a
 * written text back and comparing it with the value it came from. One test compares the UTC writer
 * with the local-time writer over pseudo-random instants, and both tests of local time set the
 * process's time zone before they format. The error tables compare whole messages, so a change of
 * wording in the implementation fails here.
 */
#include "base/timefmt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "base/scoped_tz_testing.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

using marlix::testing::ScopedTZ;

// 2026-01-05T09:30:12 UTC plus `frac`.
Time At(Duration frac = Duration::zero()) {
  // The sum counts whole seconds and converts to Time without loss; `frac` is added afterwards, so
  // a row can go down to a single nanosecond.
  return Time{sys_days{year{2026} / 1 / 5} + 9h + 30min + 12s} + frac;
}

// This is -9223372036854775808 ns, one further from zero than kMaxDuration, so its absolute value
// does not fit a Duration. A formatter that simply negates a negative input overflows here.
constexpr Duration kMinDuration{std::numeric_limits<std::int64_t>::min()};
constexpr Duration kMaxDuration{std::numeric_limits<std::int64_t>::max()};

// The rows sit on both sides of each change of unit: 999ns and 1us, 999999999ns and 1s,
// 59.999999999s and 60s. Nothing is rounded up into the next unit, and hours are the largest unit,
// so 100h + 1s stays "100h0m1s" instead of turning into days.
TEST(TimeFmt, FormatDuration) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  const Case kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {10s, "10s"},
      {59s + 999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {2min + 30s, "2m30s"},
      {1h, "1h0m0s"},
      {3h + 25min + 45s + 500ms, "3h25m45.5s"},
      {100h + 1s, "100h0m1s"},
      {-1ns, "-1ns"},
      {-1500ns, "-1.5\u00b5s"},
      {-1s, "-1s"},
      {-(2min + 30s), "-2m30s"},
      {kMaxDuration, "2562047h47m16.854775807s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
  };
  // The count in the failure text is the input in nanoseconds, which identifies the row even when
  // the formatted text is wrong.
  for (const Case& c : kCases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Instants before 1970 show that the second is rounded down and the fraction counted up from it:
// -500ms is second -1 plus .5, hence 23:59:59.5. In the same way the minimum,
// -9223372036.854775808 s, is second -9223372037 plus .145224192.
TEST(TimeFmt, FormatRFC3339) {
  struct Case {
    Time t;
    std::string_view want;
  };
  const Case kCases[] = {
      {kZeroTime, "0001-01-01T00:00:00Z"},
      {At(), "2026-01-05T09:30:12Z"},
      {At(507123400ns), "2026-01-05T09:30:12.5071234Z"},
      {At(500ms), "2026-01-05T09:30:12.5Z"},
      {At(1ns), "2026-01-05T09:30:12.000000001Z"},
      {At(999999999ns), "2026-01-05T09:30:12.999999999Z"},
      {Time{1ns}, "1970-01-01T00:00:00.000000001Z"},
      {Time{-500ms}, "1969-12-31T23:59:59.5Z"},
      {Time{sys_days{year{2024} / 2 / 29} + 12h}, "2024-02-29T12:00:00Z"},
      {Time{kMinDuration}, "1677-09-21T00:12:43.145224192Z"},
      {Time{kMaxDuration}, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
    // The text already in the string must survive: a version that assigned to `out` instead of
    // appending would lose the "x".
    std::string appended = "x";
    AppendRFC3339(appended, c.t);
    EXPECT_EQ(appended, "x" + std::string(c.want));
    // Reading the expected text back makes each row a test of the parser too. For kZeroTime this
    // matters because year 1 lies outside what a Time can hold, so the parser has to map that text
    // to the marker value.
    Result<Time> back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().message();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

// The UTC writer does its own calendar arithmetic; the local writer goes through the
// standard library's. Both must name every instant alike.
TEST(TimeFmt, FormatRFC3339AgreesWithTheCalendarAcrossTheRange) {
  // With a zone offset of zero the local writer ends in "Z" as well, so the two texts can be
  // compared character by character.
  ScopedTZ tz("UTC0");
  // A fixed start value gives the same instants on each run, so a failure can be repeated. It must
  // not be zero, because the shifts and xors below would then yield zero forever.
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Read as signed, the 64 bits reach over the whole range of a Time, on both sides of 1970.
    std::int64_t ns = static_cast<std::int64_t>(x);
    // Every fourth instant on a whole second, so the fraction-free form is covered too
    // (cut toward zero: rounding down could leave the range).
    if (i % 4 == 0) ns = ns / 1'000'000'000 * 1'000'000'000;
    const Time t{Duration{ns}};
    // The unset value is written as a fixed text, not through calendar arithmetic, and has rows of
    // its own in the tables.
    if (IsZero(t)) continue;
    ASSERT_EQ(FormatRFC3339(t), FormatRFC3339Local(t)) << t.time_since_epoch().count();
  }
}

// POSIX zone strings count westward, so "CET-1" is one hour ahead of UTC and "<-0330>3:30" is
// three and a half hours behind. The January and July rows of the same zone show that the offset
// is taken for the instant being written, not for the moment the test runs.
TEST(TimeFmt, FormatRFC3339LocalUsesZoneOffset) {
  struct Case {
    const char* tz;
    Time t;
    std::string_view want;
    // False where the text cannot lead back to the instant: "00:09:21+00:09" reads as 00:00:21
    // UTC, 21 seconds after the midnight that was written.
    bool round_trips;
  };
  const Case kCases[] = {
      {"UTC0", At(500ms), "2026-01-05T09:30:12.5Z", true},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(500ms), "2026-01-05T10:30:12.5+01:00", true},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Time{sys_days{year{2026} / 7 / 1} + 12h},
       "2026-07-01T14:00:00+02:00", true},
      {"<-0330>3:30", At(), "2026-01-05T06:00:12-03:30", true},
      {"<+14>-14", Time{sys_days{year{2026} / 12 / 31} + 12h}, "2027-01-01T02:00:00+14:00", true},
      // Seconds of an offset are not written (the text then names a different instant).
      {"<LMT>-0:09:21", Time{sys_days{year{2026} / 1 / 5}}, "2026-01-05T00:09:21+00:09", false},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kZeroTime, "0001-01-01T00:00:00Z", true},
  };
  for (const Case& c : kCases) {
    // The zone must be in place before the call below, since FormatRFC3339Local reads it from the
    // process and takes no zone argument.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339Local(c.t), c.want) << c.tz;
    if (!c.round_trips) continue;
    Result<Time> back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().message();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

// An offset is subtracted to reach UTC: 10:30:12 at +01:00 and 04:00:12 at -05:30 are both
// 09:30:12Z, and +24:00 moves January 6 back to January 5. The zero instant is recognised after
// that step, which is why 01:00:00+01:00 in year 1 gives kZeroTime too.
TEST(TimeFmt, ParseRFC3339Accepts) {
  struct Case {
    std::string_view text;
    Time want;
  };
  const Case kCases[] = {
      {"2026-01-05T09:30:12Z", At()},
      {"2026-01-05T09:30:12.5071234Z", At(507123400ns)},
      {"2026-01-05T10:30:12.5071234+01:00", At(507123400ns)},
      {"2026-01-05T04:00:12-05:30", At()},
      {"2026-01-05T09:30:12,5Z", At(500ms)},                 // comma as decimal mark
      {"2026-01-05T09:30:12.1234567891Z", At(123456789ns)},  // tenth digit ignored
      {"2026-01-05T09:30:12.000Z", At()},
      {"2026-01-05T9:30:12Z", At()},        // one-digit hour
      {"2026-01-06T09:30:12+24:00", At()},  // 24-hour offset
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"0001-01-01T01:00:00+01:00", kZeroTime},  // same instant, other zone
      {"2024-02-29T00:00:00Z", Time{sys_days{year{2024} / 2 / 29}}},
      {"1677-09-21T00:12:43.145224192Z", Time{kMinDuration}},
      {"2262-04-11T23:47:16.854775807Z", Time{kMaxDuration}},
  };
  for (const Case& c : kCases) {
    Result<Time> got = ParseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The quoted rest begins at the element that failed: in "2026-1-05" the year and its dash are
// consumed, leaving "1-05T09:30:12Z" for "01". A dot without digits is no fraction, so ".Z" fails
// as the zone. One nanosecond past the maximum is already out of range.
TEST(TimeFmt, ParseRFC3339Rejects) {
  struct Case {
    std::string_view text;
    // These are raw strings, so \xc3\xa9 here means eight plain characters: the message must show
    // bytes outside ASCII in escaped form, while the input holds the two bytes themselves.
    std::string_view want;
  };
  const Case kCases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"26-01-05T09:30:12Z",
       R"(parsing time "26-01-05T09:30:12Z" as "2006-01-02T15:04:05Z07:00": cannot parse "26-01-05T09:30:12Z" as "2006")"},
      {"2026-1-05T09:30:12Z",
       R"(parsing time "2026-1-05T09:30:12Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-05T09:30:12Z" as "01")"},
      {"2026-01-05 09:30:12Z",
       R"(parsing time "2026-01-05 09:30:12Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 09:30:12Z" as "T")"},
      {"2026-01-05T09:30:12",
       R"(parsing time "2026-01-05T09:30:12" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-01-05T09:30:12z",
       R"(parsing time "2026-01-05T09:30:12z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-01-05T09:30:12+0100",
       R"(parsing time "2026-01-05T09:30:12+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2026-01-05T09:30:12.Z",
       R"(parsing time "2026-01-05T09:30:12.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-01-05T09:30:12*01:00",
       R"(parsing time "2026-01-05T09:30:12*01:00" as "2006-01-02T15:04:05Z07:00": cannot parse "*01:00" as "Z07:00")"},
      {"2026-01-05T09:30:12\xc3\xa9",
       R"(parsing time "2026-01-05T09:30:12\xc3\xa9" as "2006-01-02T15:04:05Z07:00": cannot parse "\xc3\xa9" as "Z07:00")"},
      {"2026-01-05T09:30:12Zjunk",
       R"(parsing time "2026-01-05T09:30:12Zjunk": extra text: "junk")"},
      {"2026-13-05T09:30:12Z", R"(parsing time "2026-13-05T09:30:12Z": month out of range)"},
      {"2026-00-05T09:30:12Z", R"(parsing time "2026-00-05T09:30:12Z": month out of range)"},
      {"2023-02-29T09:30:12Z", R"(parsing time "2023-02-29T09:30:12Z": day out of range)"},
      {"2026-04-31T09:30:12Z", R"(parsing time "2026-04-31T09:30:12Z": day out of range)"},
      {"2026-01-00T09:30:12Z", R"(parsing time "2026-01-00T09:30:12Z": day out of range)"},
      {"2026-01-05T24:00:00Z", R"(parsing time "2026-01-05T24:00:00Z": hour out of range)"},
      {"2026-01-05T23:60:00Z", R"(parsing time "2026-01-05T23:60:00Z": minute out of range)"},
      {"2026-01-05T23:59:60Z", R"(parsing time "2026-01-05T23:59:60Z": second out of range)"},
      {"2026-01-05T09:30:12+25:00",
       R"(parsing time "2026-01-05T09:30:12+25:00": time zone offset hour out of range)"},
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": instant out of range)"},
      {"0001-01-02T00:00:00Z", R"(parsing time "0001-01-02T00:00:00Z": instant out of range)"},
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": instant out of range)"},
  };
  for (const Case& c : kCases) {
    Result<Time> got = ParseRFC3339(c.text);
    // Stops the test on an unexpected success, because the next line reads an error that would not
    // be there.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(TimeFmt, ParseDurationReadsWhatFormatDurationWrites) {
  using std::chrono::nanoseconds;
  // Both spellings of microseconds appear, "us" and the two UTF-8 bytes C2 B5 before "s". Units
  // add up and none has to be present: "1m1ms" is 60000 + 1 = 60001 ms.
  const std::pair<std::string_view, Duration> accepted[] = {
      {"0", Duration::zero()},
      {"0s", Duration::zero()},
      {"10s", std::chrono::seconds(10)},
      {"1.5s", std::chrono::milliseconds(1500)},
      {"250ms", std::chrono::milliseconds(250)},
      {"2m30s", std::chrono::seconds(150)},
      {"1h0m0s", std::chrono::hours(1)},
      {"1h30m", std::chrono::minutes(90)},
      {"100ns", nanoseconds(100)},
      {"1.5us", nanoseconds(1500)},
      {"1.5\xC2\xB5s", nanoseconds(1500)},
      {"-2s", std::chrono::seconds(-2)},
      {"1m1ms", std::chrono::milliseconds(60001)},
  };
  for (const auto& [text, want] : accepted) {
    auto got = ParseDuration(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
  // The minimum is the hard one: its digits stand for one nanosecond more than the maximum, so a
  // reader that collects a positive Duration and negates it at the end would refuse or overflow.
  for (Duration d : {Duration::min(), Duration::max(), Duration(nanoseconds(1234567891)),
                     Duration(std::chrono::hours(-49))}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
  // Apart from "0" a number needs a unit, so "10" and the tail of "1s2" fail. "3000000h" is well
  // formed but is 10.8 billion seconds, beyond the roughly 9.22 billion a Duration holds.
  for (std::string_view bad : {"", "s", "10", "1x", "1.s5", ".s", "-", "1s2", "3000000h"}) {
    auto got = ParseDuration(bad);
    ASSERT_FALSE(got) << bad;
    // The message quotes the whole input whatever part was at fault, and an overflow reads the
    // same as a syntax error.
    EXPECT_EQ(got.error().message(), fmt::format("invalid duration \"{}\"", bad));
  }
}

}  // namespace
}  // namespace marlix
