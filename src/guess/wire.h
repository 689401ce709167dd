// The datagrams of GUESS: the query-key ping we send, the pongs we read, and the endpoint
// texts under which the client keeps hosts.
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "gnutella/ggep.h"
#include "gnutella/message.h"
#include "netmode/mode.h"

namespace marlix::guess {

// Bytes of a pong before its GGEP block: port (2), IPv4 address (4), file count and
// kilobytes (8, not read).
inline constexpr std::size_t kPongFixedBytes = 14;
// IPP entries: IPv4 address and port; IPP6 entries: IPv6 address and port.
inline constexpr std::size_t kIPPEntryBytes = 6;
inline constexpr std::size_t kIPP6EntryBytes = 18;

// ---- Exposed for the client and tests ----

// The endpoint text of `endpoint` in the one form the client keys hosts by: trimmed, split
// into host and port (IPv6 in brackets), the port a decimal number 1..65535 (a leading "+"
// allowed), the host without brackets; IP literals in their standard text (IPv4-mapped as
// plain IPv4, IPv6 per RFC 5952, then bracketed), host names lower-cased. Anything that
// does not fit gives the empty text.
std::string canonicalAddress(std::string_view endpoint);

// The "SCP" byte for the network mode: 0x00 for "ipv4", 0x04 for "dual", 0x0C for "ipv6".
std::uint8_t scpFlags(const netmode::Mode& mode);

// The query-key ping: type 0x00, TTL 1, hops 0, payload the GGEP block "SCP" = `scp`
// followed by "QK" with no data (11 bytes: C3 03 'S' 'C' 'P' 41 scp 82 'Q' 'K' 40).
Result<gnutella::Message> newQueryKeyPing(const gnutella::MessageID& id, std::uint8_t scp);

// What the client reads from a pong.
struct parsedPong {
  Bytes key;                           // data of the first "QK" extension; empty when none
  std::vector<std::string> endpoints;  // pongCandidates of the pong
};

// Parses the GGEP block after the fixed part (a payload of 14 bytes or fewer has none) and
// collects key and endpoints. Fails when the block does not parse.
Result<parsedPong> parsePong(ByteView payload);

// The endpoints a pong carries: its own address from the fixed part (when the payload has
// at least 6 bytes), then every entry of each "IPP" extension whose length is a multiple of
// 6 and of each "IPP6" extension whose length is a multiple of 18. Entries with port 0 or
// an unspecified address are skipped. Canonical texts, without repeats, sorted by byte.
std::vector<std::string> pongCandidates(ByteView payload,
                                        const std::vector<gnutella::GGEPExtension>& extensions);

}  // namespace marlix::guess
