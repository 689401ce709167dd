// Text forms of durations and wall times, as the state files, the log and error messages
// write them.
//
// Thread-safety: every function is safe from any thread. The local-time functions read the
// process's time zone, which changes only through setenv("TZ") plus tzset().
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace marlix {

// The layout name that parse errors quote, so messages read the same as other tools'.
inline constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Hours, minutes and seconds with the fraction trimmed ("1h0m0s", "2m30s", "1.5s"); below a
// second the largest fitting unit of ms, µs (U+00B5) or ns ("250ms", "1.5µs", "100ns"); "0s"
// for zero; a leading "-" when negative. Exact for every value, the minimum included.
std::string FormatDuration(Duration d);
// Reads the form FormatDuration writes: one or more decimal numbers (a fraction allowed),
// each followed by a unit of h, m, s, ms, us, µs or ns ("1h30m", "1.5s", "250ms"), with an
// optional leading "-"; "0" alone is zero. Errors: "invalid duration \"<text>\"" (also for
// a value beyond about 292 years).
Result<Duration> ParseDuration(std::string_view text);

// UTC with the fraction of the second to nine digits, trailing zeros and an empty fraction
// dropped, and "Z": "2026-01-05T09:30:12.5071234Z". kZeroTime (unset) is written as
// "0001-01-01T00:00:00Z", the form stored files use for "no time".
std::string FormatRFC3339(Time t);
// Appends the FormatRFC3339 text to `out` without building a string of its own: for
// writers that format many times in a row.
void AppendRFC3339(std::string& out, Time t);

// As FormatRFC3339 in the process's local time zone with its offset ("+01:00", "-05:30"),
// or "Z" when the offset is zero; seconds of an offset are dropped. kZeroTime is written as
// "0001-01-01T00:00:00Z".
std::string FormatRFC3339Local(Time t);

// Reads an RFC 3339 time: "YYYY-MM-DDThh:mm:ss" (a one-digit hour is accepted too), an
// optional fraction ("." or "," and any number of digits; those past the ninth are ignored),
// then "Z" or "+hh:mm"/"-hh:mm" (up to 24:60); the result is the instant in UTC. Any spelling of
// the zero instant of year 1
// ("0001-01-01T00:00:00Z") gives kZeroTime. Malformed text, fields out of range and instants
// a Time cannot hold (before 1677-09-21 or after 2262-04-11) fail; the messages follow the
// form `parsing time "<text>" as "2006-01-02T15:04:05Z07:00": cannot parse "<rest>" as
// "<element>"` or `parsing time "<text>": month out of range`.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace marlix
