// The configuration file of marlix-node: one JSON object whose keys are the names of the
// core's Config fields ("DataDir", "ListenPort", "SeedPeers", ...). Keys left out keep their
// defaults; a key that names no field is refused with its name. Values: text, whole numbers,
// true or false, lists of text, durations as text ("10s", "1m30s", "250ms"), content
// identities as "SHA1:SIZE".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/config.h"

namespace marlix::node {

// The seed file a configuration that names none reads, in its data folder (as the desktop
// program names it).
inline constexpr std::string_view kSeedFileName = "bootstrap-peers.txt";

// One key of the file, for --help.
struct ConfigKey {
  std::string_view name;
  std::string_view kind;     // "text", "integer", "boolean", "duration", "list of text", ...
  std::string_view meaning;  // what the value does
  // The values the node starts with, in words; a range written "a..b" first when there is one,
  // taken from the settings table where it holds the key (the checks themselves are the
  // core's, Config::Violations).
  std::string allowed;
};
// Every key, in the order of the Config fields.
const std::vector<ConfigKey>& ConfigKeys();

// `base` with the values of the JSON text applied. Errors name the key: "unknown
// configuration key \"Foo\"", "ListenPort: want an integer", "RunFor: invalid duration
// \"ten\"", or give the place of a syntax error: "not valid JSON: line 3, column 5: syntax
// error while parsing object - ...", or the number too large to read: "not valid JSON: number
// overflow parsing '1e400'". The result is not validated (see Config::Violations).
Result<core::Config> ApplyConfigText(std::string_view text, core::Config base);

// Every key of `cfg` with its value, as a configuration file in the key order, indented by two
// spaces with one key per line: what ApplyConfigText reads back into the same record.
std::string ConfigText(const core::Config& cfg);
// The value of one key of `cfg` as the file writes it ("3", "\"10s\"", "[]"); empty for an
// unknown key.
std::string ConfigValueText(const core::Config& cfg, std::string_view key);

// Reads the file at `path` (at most 1 MiB) over DefaultConfig; a PeerFile left empty becomes
// kSeedFileName in DataDir. Errors: "read configuration <path>: <cause>" or the errors above
// behind "configuration <path>: ".
Result<core::Config> ReadConfigFile(const std::filesystem::path& path);

}  // namespace marlix::node
