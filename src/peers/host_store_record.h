// One host of the host cache and the layout of peers.json, the file that carries the
// cache across restarts.
//
// peers.json is one compact JSON line and a line feed:
//   {"version":1,"peers":[{"address":"8.8.8.8:6346","source":"bootstrap",...},...]}
// with the records in ascending byte order of "address", every time in RFC 3339 UTC (the
// unset time as "0001-01-01T00:00:00Z"), "<", ">" and "&" escaped as \u003c, \u003e and
// \u0026, and "peers" null while the store has never written a record.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace marlix::peers {

// The only layout of peers.json this store reads or writes.
inline constexpr int kPeerStoreVersion = 1;

// How a host was first learned (Record::Source).
inline constexpr std::string_view kSourceBootstrap = "bootstrap";
inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceHandshakeReferral = "handshake-referral";
inline constexpr std::string_view kSourcePongHostVector = "pong-host-vector";
inline constexpr std::string_view kSourceGuessIPP = "guess-ipp";
inline constexpr std::string_view kSourceUDPHostCache = "udp-host-cache";
inline constexpr std::string_view kSourceGlobalHostCache = "global-host-cache";
inline constexpr std::string_view kSourceProvenHandshake = "proven-handshake";
inline constexpr std::string_view kSourceActiveSessionRecovery = "active-session-recovery";
// Found in files of older releases and never written; such records that never succeeded
// are dropped at start (Store::PruneLegacyUnprovenLearned).
inline constexpr std::string_view kSourceLegacyHandshake = "handshake";

// One host. Times are wall-clock instants; kZeroTime means "never" (LastSuccess) or "no
// back-off" (NextAttempt).
struct Record {
  std::string Address;             // canonical endpoint text, the record's key
  std::string Source;              // how the host was first learned (kSource*)
  Time FirstSeen;                  // when the record was created
  Time LastSeen;                   // last added again, dialled with a result, deferred or cleared
  Time LastSuccess;                // last proven session
  std::int64_t FailureCount = 0;   // failed dials and sessions since the last success
  Time NextAttempt;                // not offered for dialling before this instant
  std::string VendorCode;          // four-letter code derived from UserAgent
  std::string UserAgent;           // the peer's User-Agent from its handshake
  std::string Role;                // role the peer had when proven ("Ultrapeer")
  std::string AddressFamily;       // "ipv4", "ipv6" or "dns"
  std::uint64_t SuccessCount = 0;  // proven sessions

  friend bool operator==(const Record&, const Record&) = default;
};

// Exposed for the store and its tests.

// Largest peers.json read at start: 3000 records take well under a megabyte, so anything
// this large is not a file this store wrote.
inline constexpr std::size_t kMaxPeerStoreFileBytes = 64u << 20;

// Replaces the content of `out` (its capacity is kept, so a store can reuse one buffer for
// every rewrite) with the whole document for `records`, in the order given, and its final
// line feed. With `null_peers` and no records, "peers" is written as null. Text is
// escaped as AppendJsonString does with the HTML escapes on.
void encodePeerStore(std::string& out, std::span<const Record* const> records, bool null_peers);
// The same for records held by value.
void encodePeerStore(std::string& out, std::span<const Record> records, bool null_peers);

// The records of a peers.json document, in file order, exactly as written (addresses are
// not normalised here). Fails with "decode peer store: <why>" for text that is not JSON
// or not of this layout (wrong value types, bad times), and with "unsupported peer store
// version <n>" for any version but 1 (a missing version is 0; one above 1 has the cause
// ErrNewerPeerStore, a file of a later program rather than a damaged one). Unknown keys
// are ignored,
// missing keys and null values leave the zero value, and a null or missing "peers" gives
// no records.
Result<std::vector<Record>> decodePeerStore(std::string_view text);
const Error& ErrNewerPeerStore();

}  // namespace marlix::peers
