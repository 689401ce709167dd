// The job normaliser, source identity and merging, and the public-address rule that decides
// which peer addresses a download may ever contact.
//
// Every function is pure: no I/O, no lock, and every list returned is newly made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "downloads/job.h"
#include "net/alt_locations.h"
#include "net/ip.h"

namespace marlix::downloads::detail {

// The one error of a job left without a usable source.
const Error& errNoUsableSources();  // "download has no usable direct public sources"

// Trims the name, trims and upper-cases the SHA-1, checks name, SHA-1 and size (in that
// order), cleans, de-duplicates and merges the sources (at most kMaxJobSources, first come
// first kept) and sorts them by speed, then endpoint text, then index. `allow_private`
// admits every non-blank endpoint, host names included; it is off in every use the running
// system makes.
Result<Job> normalizeJob(const Job& job, std::int64_t max_size, bool allow_private);
// The sources as normalizeJob cleans, de-duplicates and merges them, in their order (not
// sorted); those left without a usable endpoint are dropped.
std::vector<Source> normalizeSources(const std::vector<Source>& sources, bool allow_private);

// "servent:" and 32 lower-case hex digits when the servent ID is not all zero, else
// "endpoint:", the trimmed lower-cased primary endpoint, "|" and the index.
std::string sourceIdentity(const Source& source);

// Index of the first entry that is the same peer as `candidate` (equal non-zero servent
// IDs, or any shared endpoint ignoring case); -1 when none.
int matchingSourceIndex(const std::vector<Source>& list, const Source& candidate);

// The primary followed by the further endpoints, trimmed, blanks dropped, non-public ones
// dropped unless `allow_private`, and repeats (ignoring case) dropped; first spelling kept.
std::vector<std::string> normalizeSourceEndpoints(std::string_view primary,
                                                  const std::vector<std::string>& further,
                                                  bool allow_private);

// The source's Endpoint then Endpoints, trimmed, blanks and repeats (ignoring case) dropped.
std::vector<std::string> sourceEndpointCandidates(const Source& source);

// Whether the trimmed `endpoint` is one of the source's candidates ignoring case.
bool sourceHasEndpoint(std::string_view endpoint, const Source& source);

// Existing entries first, then incoming ones; an entry of a peer already in the result is
// merged into it. Stops at kMaxJobSources entries. No address rule, no sorting.
std::vector<Source> mergeSources(const std::vector<Source>& existing,
                                 const std::vector<Source>& incoming);

// Combines two entries of one peer; the address that delivered data (mesh good) becomes
// the primary, non-zero and non-blank incoming fields win.
Source mergeSourceKnowledge(const Source& existing, const Source& incoming);

// A source caught serving data that does not belong to the download's file. It is not
// used again for that SHA-1, whichever way it turns up.
struct DroppedSource {
  std::string Key;       // its source identity
  std::string Endpoint;  // its primary address when it was caught
  std::string Reason;
  Time DroppedAt;

  friend bool operator==(const DroppedSource&, const DroppedSource&) = default;
};

// Why a download ends when every source it had was caught serving wrong data.
inline constexpr std::string_view kNoHonestSourceLeft =
    "no source is left that was not caught serving data that fails verification";

// Whether the source is one of `dropped`: the same identity, or any of its addresses is the
// address a dropped source was caught at (ignoring case): a liar that comes back under
// another servent ID or file index is still known by its address.
bool isDroppedSource(const std::vector<DroppedSource>& dropped, const Source& source);
// The sources that are not dropped, in order.
std::vector<Source> withoutDropped(const std::vector<DroppedSource>& dropped,
                                   const std::vector<Source>& sources);

// The public-address rule (net/alt_locations.h), under the names this module's code uses.
inline bool isPublicEndpoint(std::string_view endpoint) { return net::IsPublicEndpoint(endpoint); }
inline bool isPublicIP(const net::IpAddr& ip) { return net::IsPublicIP(ip); }
inline bool isPublicIPv4(const net::IpAddr& ip) { return net::IsPublicIPv4(ip); }
inline bool isPublicIPv6(const net::IpAddr& ip) { return net::IsPublicIPv6(ip); }

}  // namespace marlix::downloads::detail
