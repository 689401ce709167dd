// The orders in which the host store offers hosts (to the pool for dialling, to the GUESS
// client for UDP queries), the filters that keep a host out, and the store's counts.
//
// The selection operations themselves are members of Store (host_store.h); this header
// holds what they share with their callers and tests.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "peers/host_store_record.h"

namespace marlix::peers {

// Canonical endpoint texts the caller is already connected or connecting to; a record
// whose key is in the set is not offered. A null pointer stands for the empty set.
using ExclusionSet = std::unordered_set<std::string>;

// Whether the process-wide quarantine bans the host of an endpoint text ("1.2.3.4:6346").
// Called under the store's lock, so it may take the quarantine's own lock but must never
// call back into the store. An empty function bans nothing.
using AddressBanCheck = std::function<bool(std::string_view address)>;

// The store's counts; the pool shows them and bases its bootstrap and dual-stack
// decisions on them.
struct StoreStats {
  int Total = 0;   // records
  int Proven = 0;  // records that have succeeded at least once
  int Marlix = 0;  // records whose vendor code is "MRLX" in any letter case
  int IPv4 = 0;    // records whose stored family is exactly "ipv4"
  int IPv6 = 0;    // ... "ipv6"
  int DNS = 0;     // ... "dns"

  friend bool operator==(const StoreStats&, const StoreStats&) = default;
};

// Exposed for the store and its tests.

// Dial order: fewer failures first, then the later last success (a host that never
// succeeded after every one that did), then the later last sighting, then the smaller
// address. Total, since addresses are unique.
bool candidateQualityLess(const Record& a, const Record& b);

// GUESS order: hosts that have succeeded first, then the later last success, the later
// last sighting, (with `count_failures`) fewer failures, and the smaller address.
bool guessCandidateLess(const Record& a, const Record& b, bool count_failures);

}  // namespace marlix::peers
