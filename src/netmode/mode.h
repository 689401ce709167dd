// The network mode: which address families the node listens on, dials and keeps.
//
// The core normalises the user's setting once at start-up; every component that listens,
// dials, stores or hands out addresses keeps the normalised Mode and asks it. All
// operations are pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace marlix::netmode {

inline constexpr std::string_view kModeIPv4 = "ipv4";
inline constexpr std::string_view kModeIPv6 = "ipv6";
inline constexpr std::string_view kModeDual = "dual";

// A mode text: "ipv4", "ipv6" or "dual" once normalised. The tests compare the text
// exactly, so any other text (the empty default included) allows neither family.
// Thread-safety: a plain value.
class Mode {
 public:
  Mode() = default;
  explicit Mode(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // The mode is "ipv4" or "dual".
  bool AllowsIPv4() const;
  // The mode is "ipv6" or "dual".
  bool AllowsIPv6() const;
  // `family` trimmed and lower-cased: empty or "dns" in every mode; "ipv4" and "ipv6" as
  // the two tests above; any other text never.
  bool AllowsFamily(std::string_view family) const;
  // The network to dial `endpoint` on: base "udp" when `network` (trimmed, lower-cased) is
  // "udp", else "tcp"; "dual" adds "4" for an IPv4 endpoint, "6" for an IPv6 endpoint and
  // nothing for a host name; "ipv6" always adds "6"; "ipv4" and any other text add "4".
  std::string_view DialNetwork(std::string_view endpoint, std::string_view network) const;

  friend bool operator==(const Mode&, const Mode&) = default;

 private:
  std::string text_;
};

// Maps a setting (white space trimmed, lower-cased) to its mode:
//   empty, "v4", "ipv4", "ipv4 only", "ipv4-only"              -> "ipv4"
//   "v6", "ipv6", "ipv6 only", "ipv6-only"                     -> "ipv6"
//   "both", "dual", "dual-stack", "ipv4+ipv6", "ipv4 + ipv6"   -> "dual"
// Anything else fails with "network mode must be ipv4, ipv6 or dual".
Result<Mode> Normalize(std::string_view setting);

// The family of an endpoint text: "ipv4" for an IPv4 or IPv4-mapped literal, "ipv6" for
// another IPv6 literal, "dns" otherwise. The text is trimmed and split into host and port
// when it splits (else the whole text is the host); brackets at either end of the host
// are ignored.
std::string_view FamilyOfEndpoint(std::string_view endpoint);

}  // namespace marlix::netmode
