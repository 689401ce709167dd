// The user's seed file (bootstrap-peers.txt): ultrapeer endpoints the user wants tried,
// one a line, read once at start-up and handed to OpenStore.
//
// Thread-safety: touches no shared state; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marlix::peers {

// What a missing seed file is created with, so the user finds an example of the form.
inline constexpr std::string_view kSeedFileTemplate =
    "# One Gnutella ultrapeer address per line, for example 203.0.113.10:6346\n";

// Longest line, its terminator not counted.
inline constexpr std::size_t kMaxSeedLineBytes = 64 * 1024;

// The seed lines of the file in file order. Each line (ended by LF or CR LF) loses a
// leading UTF-8 byte-order mark and surrounding white space; empty lines and lines whose
// first character is "#" are skipped. Addresses are not checked here (OpenStore does).
// A missing file is created with kSeedFileTemplate (and its folder with missing parents)
// and gives no seeds. Errors: "peer seed file path is empty", "create peer seed directory:
// ...", "create peer seed file: ...", "open peer seed file: ...", "read peer seed file:
// ..." (also for a line longer than kMaxSeedLineBytes; no seeds are returned then).
Result<std::vector<std::string>> ReadSeedFile(const std::filesystem::path& path);

}  // namespace marlix::peers
