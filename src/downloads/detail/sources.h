// The job normaliser, source identity and merging, and the public-address rule that decides
// which peer addresses a download may ever contact.
//
// Every function is pure: no I/O, no lock, and every list returned is newly made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "downloads/job.h"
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

// The public-address rule on "ip:port" / "[ipv6]:port" text: a numeric host that passes
// isPublicIP and a port from 1 to 65535.
bool isPublicEndpoint(std::string_view endpoint);
// IPv4 (4-byte form) to isPublicIPv4, anything else to isPublicIPv6.
bool isPublicIP(const net::IpAddr& ip);
// Refuses 0.0.0.0/8, loopback, private, link-local, multicast, 100.64.0.0/10,
// 192.0.0.0/24, the three documentation blocks and 198.18.0.0/15; accepts 240.0.0.0/4 and
// the broadcast address. Refuses an address in the 16-byte form.
bool isPublicIPv4(const net::IpAddr& ip);
// Refuses every IPv4-mapped address, ::, ::1, fc00::/7, fe80::/10, ff00::/8 and
// 2001:db8::/32; refuses an address in the 4-byte form.
bool isPublicIPv6(const net::IpAddr& ip);

}  // namespace marlix::downloads::detail
