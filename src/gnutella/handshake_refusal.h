// Refusals of incoming Gnutella connections: a 503 answer that names other ultrapeers the
// remote may try instead. Nothing is read; the caller closes the connection afterwards.
//
// Thread-safety: one writer per connection at a time.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/conn.h"

namespace marlix::gnutella {

// Used when a refusal is given no positive write time-out.
inline constexpr Duration kDefaultRefusalWriteTimeout = std::chrono::seconds(2);
// A refusal reason is cut to this many bytes.
inline constexpr std::size_t kMaxRefusalReasonBytes = 80;

// The status line of RejectIncomingAsLeaf.
inline constexpr std::string_view kLeafNodeStatusLine =
    "GNUTELLA/0.6 503 I am a shielded leaf node";

// Reasons the callers pass to RejectIncomingUltrapeer.
inline constexpr std::string_view kRefuseBusy = "Busy";
inline constexpr std::string_view kRefuseFamilyUnavailable = "Network family unavailable";
inline constexpr std::string_view kRefuseUnsupportedPeer = "Unsupported peer";
inline constexpr std::string_view kRefuseNoUltrapeerSlots = "No Ultrapeer slots available";
inline constexpr std::string_view kRefuseDuplicateUltrapeer = "Duplicate Ultrapeer";
inline constexpr std::string_view kRefuseNotUltrapeer = "Not an Ultrapeer";

// Refuses a leaf: "GNUTELLA/0.6 503 No leaf slots available". Sets the write deadline to now
// plus `write_timeout` (kDefaultRefusalWriteTimeout when not positive; a failure to set it is
// ignored) and returns the write's error unchanged.
Result<> RejectIncomingLeaf(net::Conn& conn, Duration write_timeout,
                            std::span<const std::string> alternatives);

// Answers a Gnutella request to a node that is a leaf itself: "GNUTELLA/0.6 503 I am a
// shielded leaf node" with "X-Ultrapeer: False", naming the leaf's own ultrapeers in
// "X-Try-Ultrapeers" so that the remote learns where to go instead of meeting a silent
// close. Otherwise as RejectIncomingLeaf.
Result<> RejectIncomingAsLeaf(net::Conn& conn, Duration write_timeout,
                              std::span<const std::string> ultrapeers);

// Refuses an ultrapeer: "GNUTELLA/0.6 503 " and the reason, trimmed, "Busy" when that is
// empty, cut to kMaxRefusalReasonBytes bytes. Otherwise as RejectIncomingLeaf.
Result<> RejectIncomingUltrapeer(net::Conn& conn, Duration write_timeout, std::string_view reason,
                                 std::span<const std::string> alternatives);

// Exposed for tests and the incoming handshake: the refusal block of `status_line`:
// the status line, "X-Ultrapeer: True" ("False" when not `as_ultrapeer`),
// "X-Try-Ultrapeers: " and the alternatives joined by "," (only when there are any), and
// the empty line.
std::string refusalBlock(std::string_view status_line, std::span<const std::string> alternatives,
                         bool as_ultrapeer = true);

// The alternatives joined by "," as "X-Try-Ultrapeers" carries them.
std::string joinAlternatives(std::span<const std::string> alternatives);

}  // namespace marlix::gnutella
