// The page's view of the protection against neighbours that flood this node with their own
// queries: the addresses the abuse detector watches, the bans in force, and a ban applied
// by hand from evidence that must pass the same gates the detector applies itself.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlix {
class JsonWriter;
}
namespace marlix::quarantine {
struct Record;
}

namespace marlix::app {

// At most this many rows in either list.
inline constexpr std::size_t kDirectOriginListCap = 100;

// Evidence about one neighbour's own (hop 0) queries.
struct DirectOriginQuarantineRequest {
  std::string ip;
  std::string endpoint;  // "IP:port", may be empty
  std::int64_t hops = 0;
  double observed_minutes = 0;
  std::int64_t queries = 0;
  std::int64_t filtered = 0;
  std::int64_t abusive = 0;
  std::int64_t spam = 0;
};

// The canonical text of an IP (trimmed, brackets stripped, IPv4-mapped IPv6 as IPv4);
// 0.0.0.0 and :: give "IP is not a usable address".
Result<std::string> normalizeQuarantineIP(std::string_view text);
// The canonical IP of the host of "IP:port"; a missing port is an error.
Result<std::string> quarantineEndpointIP(std::string_view text);

// The gates that the evidence itself must pass (everything but the live connection): its
// first refusal, or the trigger reason ("HIGH RATE", "SUSTAINED BAD" or both joined by
// " + ").
Result<std::string> directOriginEvidenceReason(const DirectOriginQuarantineRequest& request);

// A ban as the page reads it (mixed-case keys: "ip", "strike", "banUntil", ...).
void WriteDirectOriginQuarantineRecord(JsonWriter& w, const quarantine::Record& r);

}  // namespace marlix::app
