// How nodes running this client recognise each other: the normal form of a node ID as the
// handshake header carries it, and the four-letter vendor code of a user agent.
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marlix::gnutella {

// The vendor code of a peer running this client; the pool, the ultrapeer server and the
// census treat such peers specially.
inline constexpr std::string_view kMarlixVendorCode = "MRLX";

// A node ID is 16 to 128 bytes of printable ASCII without blanks or commas (so it stays
// one token in a handshake header); the node's own is 32 upper-case hexadecimal digits.
inline constexpr std::size_t kMinNodeIDBytes = 16;
inline constexpr std::size_t kMaxNodeIDBytes = 128;

// Trims white space; gives "" unless the rest is a node ID as above. Dashes are removed
// when what remains is 32 hexadecimal digits, which come back in upper case; any other ID
// is returned trimmed but otherwise as given.
std::string NormalizeMarlixNodeID(std::string_view id);

// Compared trimmed and ignoring case: "MRLX" for "marlix/...", "marlix-go/..." and
// "marlix-go"; "GTKG", "RAZA", "PHEX" and "LIME" for gtk-gnutella, Shareaza, Phex and
// LimeWire, each as the name alone or followed by "/" or a blank; "" for anything else.
std::string VendorCodeForUserAgent(std::string_view user_agent);

}  // namespace marlix::gnutella
