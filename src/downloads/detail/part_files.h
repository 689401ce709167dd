// The part file's whole-file hash and the move of a verified file to its final name: a
// name derived from the peer's file name that is safe on the local file system, and a
// publication that never overwrites an existing file.
//
// Thread-safety: pure functions and single file-system calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlix::downloads::detail {

// Longest final name in bytes (Linux file systems count bytes, not characters).
inline constexpr std::size_t kMaxFinalNameBytes = 255;
// Numbered candidates tried after the plain name: " (2)" .. " (9999)".
inline constexpr int kMaxNameNumber = 9999;

struct FileHash {
  std::string sha1;  // 32 upper-case Base32 characters
  std::int64_t size = 0;
};
// SHA-1 of the whole file. On a read error, the error (the bytes read so far are lost).
Result<FileHash> hashFileBase32(const std::filesystem::path& path);

// A file name for a name given by a peer: its last path element (Windows or POSIX
// separators), reserved and unsafe characters replaced by "_", invisible format characters
// (bidirectional controls among them) dropped, no leading or trailing dots or blanks,
// device names prefixed, the stem cut to 220 characters minus the extension (at least 16),
// and the whole at most kMaxFinalNameBytes bytes. Never empty, ".", ".." or holding "/".
std::string safeFinalName(std::string_view name);

// "<stem> (<n>)<ext>" for the name's stem and extension (from its last ".").
std::string numberedName(std::string_view name, std::int64_t n);

// The first of `name`, "name (2)" .. "name (9999)" that does not exist in `folder` (a path
// whose existence cannot be told counts as taken), else one numbered with the current Unix
// time in nanoseconds. Not reserved: see publishFinal.
std::filesystem::path chooseFinalPath(const std::filesystem::path& folder, std::string_view name);

// The mode of a verified file about to be published: 0666 less the process's umask, what
// the user's other programs give the files they create. The part file is created 0600 and
// stays so while it is written: its bytes are unverified and may be a peer's garbage, and
// the user sees them only once the whole file matched its SHA-1. Empty when the umask cannot
// be read (no /proc): the file then stays private rather than take a mode guessed wider.
std::optional<mode_t> finishedFileMode();

// Moves `part` into `folder` under the first free name of the same sequence, atomically
// refusing to replace any file: two downloads that finish at once with one name both keep
// their files. Returns the path published.
Result<std::filesystem::path> publishFinal(const std::filesystem::path& part,
                                           const std::filesystem::path& folder,
                                           std::string_view name);

}  // namespace marlix::downloads::detail
