// Which directly connected address a received message came from.
//
// The detector counts per IP address, not per connection: a neighbour that reconnects on
// another port, or is both a backbone peer and a leaf, keeps one set of counters.
//
// Thread-safety: pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marlix::protection {

// The label the ultrapeer server puts before a hosted leaf's address and port.
inline constexpr std::string_view kLeafLabelPrefix = "leaf:";

struct PeerIdentity {
  std::string ip;        // canonical text; IPv4-mapped addresses as plain IPv4
  std::string endpoint;  // "ip:port" or "[ip]:port", the port text as it was given

  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// Exposed for tests and sibling code.

// The address of a peer text: a session key ("host:port", "[v6]:port") or a leaf label
// ("leaf:" and the same). Nothing for a text that does not split into host and port, a
// host that is not a numeric address (names and zones included) and the unspecified
// addresses.
std::optional<PeerIdentity> directPeerIdentity(std::string_view peer);

}  // namespace marlix::protection
