// Where the quarantine keeps peer-quarantine.json. The quarantine is shared by components
// that know nothing of the core's data folder setting, so it finds its file itself, by the
// same project-root rule the program uses for its data root.
//
// Thread-safety: resolvePathFrom is pure; resolvePath reads the environment (safe while no
// thread changes it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marlix::quarantine {

inline constexpr std::string_view kQuarantineFileEnv = "MARLIX_QUARANTINE_FILE";
inline constexpr std::string_view kRootEnv = "MARLIX_ROOT";
inline constexpr std::string_view kDataFolder = "data";
inline constexpr std::string_view kStateFileName = "peer-quarantine.json";
// Folders looked at, the start included, when searching upwards for the project root.
inline constexpr int kProjectRootSearchFolders = 8;

// What the path depends on, gathered once.
struct PathInputs {
  std::string quarantine_file{};                          // MARLIX_QUARANTINE_FILE ("" when unset)
  std::string root{};                                     // MARLIX_ROOT ("" when unset)
  std::optional<std::filesystem::path> executable_dir{};  // unknown: nothing
  std::optional<std::filesystem::path> working_dir{};     // unknown: nothing
};

// Exposed for tests and sibling code.

// The file's path, the first rule that applies:
// 1. MARLIX_QUARANTINE_FILE trimmed, when not empty: that path, cleaned (redundant
//    separators, "." and ".." resolved lexically, no trailing separator).
// 2. MARLIX_ROOT trimmed, when not empty: <cleaned root>/data/peer-quarantine.json.
// 3. With the executable's folder D known: the project root found from D (FindProjectRoot,
//    8 folders); else, when D's last element is "bin" in any letter case, D's parent; either
//    joined with data/peer-quarantine.json. Otherwise on to 4.
// 4. With the working folder unknown: the relative path data/peer-quarantine.json.
// 5. The project root found from the working folder, else the working folder itself, joined
//    with data/peer-quarantine.json.
std::filesystem::path resolvePathFrom(const PathInputs& in);

// resolvePathFrom with the process's environment, executable folder and working folder.
std::filesystem::path resolvePath();

// The file of a program that keeps its state in `data_dir`: MARLIX_QUARANTINE_FILE as in
// rule 1 when it is set, else <data_dir>/peer-quarantine.json.
std::filesystem::path resolvePathIn(const std::filesystem::path& data_dir);

}  // namespace marlix::quarantine
