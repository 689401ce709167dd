// The node's durable identity: the 16-byte node ID (the servent ID of every query hit this
// node sends and the value of the node-ID handshake header) and the nickname the user
// chose, both kept in identity.json in the data folder.
//
// Thread-safety: the functions keep no state; the sharing engine serialises nickname
// changes, so one file is never written by two callers at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace marlix::sharing {

inline constexpr int kIdentityVersion = 1;
// A nickname is at most this many bytes of UTF-8 after trimming (bytes, not characters).
inline constexpr std::size_t kMaxNicknameBytes = 48;
// The short form of a node ID shown to the user has this many characters.
inline constexpr std::size_t kShortIDLength = 12;

// A plain value, copied freely. A valid identity has Version 1, a NodeID of 16 non-zero
// bytes in hexadecimal and a nickname that passes the nickname rules.
struct Identity {
  int Version = 0;
  std::string NodeID;  // 32 upper-case hexadecimal characters when made here
  std::string Nickname;

  // The node ID decoded from its text (trimmed, either letter case). Fails with "node id
  // must contain 16 bytes" or "node id is zero".
  Result<std::array<std::uint8_t, 16>> NodeIDBytes() const;
  // The node ID trimmed, upper-cased and cut to its first 12 characters.
  std::string ShortID() const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Loads identity.json at `path`, or makes a new identity (random node ID with byte 8 = 0xFF
// and byte 15 = 0x00, nickname "Marlix-" and 8 characters derived from it) and stores it.
// A file that is not a valid identity (or is over its size cap) is moved to
// "<path>.corrupt-<Unix ns of clock>", beside any earlier copy, with a WARN record on
// `logger` naming the copy, and a new identity takes its place: that is never an error. A
// valid file is not rewritten; its nickname comes back trimmed and its node ID exactly as
// stored. Fails with "identity path is empty", "read identity: <cause>", "create node id:
// <cause>" or a save error.
Result<Identity> OpenIdentity(const std::filesystem::path& path, const Logger& logger = {},
                              const Clock& clock = SystemClock());

// Stores `current` with a new nickname and returns it. The nickname rules' error, the
// node ID's error or the save error comes back unchanged, and the file keeps its content.
Result<Identity> SetNickname(const std::filesystem::path& path, const Identity& current,
                             std::string_view nickname);

// The nickname rules, in order: trimmed of white space, not empty ("nickname is empty"),
// valid UTF-8 ("nickname is not valid UTF-8"), at most 48 bytes ("nickname exceeds 48 UTF-8
// bytes"), and free of control characters (U+0000-U+001F, U+007F-U+009F) and of < > " & '
// ("nickname contains a reserved character"). Returns the trimmed nickname.
Result<std::string> normalizeNickname(std::string_view nickname);

// Writes the identity file through the atomic replace: "version", "node_id", "nickname",
// two-space indentation, one final newline.
Result<> saveIdentity(const std::filesystem::path& path, const Identity& identity);

}  // namespace marlix::sharing
