// The file form of the ban table, peer-quarantine.json:
//
//   {
//     "version": 1,
//     "records": [
//       {
//         "ip": "198.51.100.7",
//         "strike": 1,
//         ...
//       }
//     ]
//   }
//
// indented by two spaces, followed by one line feed. Every record ever banned is listed, in
// ascending byte order of "ip", with its keys in the order of Record; "trigger_endpoint" is
// left out when empty and "closed_streams" when 0; BlockedAttempts is never written. Times
// are RFC 3339 in UTC with up to nine fraction digits; text is JSON with "<", ">" and "&"
// escaped. Unknown keys are ignored on reading.
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarantine/record.h"

namespace marlix::quarantine {

// The only version this build reads and writes.
inline constexpr std::int64_t kStateVersion = 1;

// Exposed for tests and sibling code.

// The document for `records` (sorted here by IP). Fails with "encode quarantine state: <cause>"
// for a float that is not a finite number.
Result<std::string> encodeState(std::vector<Record> records);

// The records of a document, in file order. A record whose "ip" does not normalise, or whose
// "strike" is 0 or less, is dropped; the others get their canonical IP. Errors: "decode
// quarantine state: <cause>" for text that is not such a document (bad JSON, a value of the wrong
// type, an unreadable time), then "unsupported quarantine state version %d".
Result<std::vector<Record>> decodeState(std::string_view text);

}  // namespace marlix::quarantine
