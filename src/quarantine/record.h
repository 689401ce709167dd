// The ban record, the evidence that makes one, and the ladder of ban lengths.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace marlix::quarantine {

// Written into every record: how the ban was decided and enforced (direct queries with hops
// 0, closing the address's connections through the connection registry).
inline constexpr std::string_view kEnforcementSource = "local-direct-hops0-r3-socket-registry";

// A strike this long after the previous one starts the series again at strike 1.
inline constexpr std::chrono::hours kStrikeResetAfter{30 * 24};

// Ban lengths by strike: strike k bans for entry k; strike 5 and every later strike for the
// last entry.
inline constexpr Duration kBanLadder[] = {std::chrono::minutes(30), std::chrono::hours(2),
                                          std::chrono::hours(24), std::chrono::hours(48),
                                          std::chrono::hours(7 * 24)};

// The ban length of strike `strike` (values below 1 count as 1).
Duration BanLengthForStrike(std::int64_t strike);

// One banned or formerly banned IP. Records are never removed: an ended ban keeps its strike
// count so that a repeat offender climbs the ladder.
struct Record {
  std::string IP;           // canonical IP text; the table key
  std::int64_t Strike = 0;  // strikes in the current series, 1 or more
  Time BanUntil;            // end of the current ban
  Time LastStrikeAt;
  std::string Reason;  // trigger reason of the last strike, trimmed
  // Evidence of the last strike, as the caller gave it.
  double ObservedMinutes = 0;
  std::int64_t Queries = 0;
  std::int64_t Filtered = 0;
  std::int64_t Abusive = 0;
  std::int64_t Spam = 0;
  double QueriesPerMin = 0;
  double FilteredPercent = 0;
  std::string TriggerEndpoint;  // canonical offending endpoint; empty when none was given
  std::string EnforcementSource;
  std::int64_t ClosedStreams = 0;  // connections closed because of the current strike
  // Connections refused since the current strike: counted in memory only, filled in
  // whenever a record is handed out, never written to the file.
  std::int64_t BlockedAttempts = 0;

  friend bool operator==(const Record&, const Record&) = default;
};

// The argument of a ban. The numbers are stored as given; callers check that they agree
// with each other.
struct Evidence {
  std::string IP;        // the exact address to ban
  std::string Endpoint;  // the offending endpoint, may be empty
  int Hops = 0;          // must be 0: only a neighbour's own queries count against it
  std::string TriggerReason;
  double ObservedMinutes = 0;
  std::int64_t Queries = 0;
  std::int64_t Filtered = 0;
  std::int64_t Abusive = 0;
  std::int64_t Spam = 0;
  double QueriesPerMin = 0;
  double FilteredPercent = 0;
};

}  // namespace marlix::quarantine
