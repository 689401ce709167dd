// Where the desktop program keeps everything it writes: the data root, with the folders
// "data", "downloads" and "logs" below it.
//
// Thread-safety: ResolveDataRootFrom is pure apart from the marker-file reads and the
// `writable` test it is given; ResolveDataRoot reads the environment (safe while no thread
// changes it).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlix::app {

inline constexpr std::string_view kRootEnv = "MARLIX_ROOT";
// The folders below the root: state files, completed downloads, logs.
inline constexpr std::string_view kDataFolder = "data";
inline constexpr std::string_view kDownloadsFolder = "downloads";
inline constexpr std::string_view kLogsFolder = "logs";
// Folders tested for the project marker, the executable's own included.
inline constexpr int kExecutableRootSearchFolders = 5;

// What the root depends on, gathered once.
struct RootInputs {
  std::string root_env{};                                 // MARLIX_ROOT ("" when unset)
  std::optional<std::filesystem::path> working_dir{};     // unknown: nothing
  std::optional<std::filesystem::path> executable_dir{};  // unknown: nothing
  std::string xdg_data_home{};                            // XDG_DATA_HOME ("" when unset)
  std::string home{};                                     // HOME ("" when unset)
  // Whether the program can create and write its folders below a found root.
  std::function<bool(const std::filesystem::path&)> writable{};
};

// The data root, the first rule that applies:
// 1. MARLIX_ROOT trimmed, when not empty: made absolute against the working folder and
//    cleaned (an unknown working folder fails "resolve MARLIX_ROOT: working folder
//    unknown" for a relative value). The user named it: it is used even when not writable.
// 2. The working folder, when it is the project root (base/project_root.h).
// 3. With the executable's folder D (unknown: "find executable folder"): when D is named
//    "bin" in any letter case, its parent, with no further test.
// 4. The first of D and its ancestors, 5 folders in all, that is the project root.
// 5. D itself.
// A root found by rules 2 to 5 that is not writable (an installed program in /usr/bin)
// gives way to $XDG_DATA_HOME/marlix (an absolute XDG_DATA_HOME only), else
// $HOME/.local/share/marlix; with neither: "<root> is not writable and no home folder is
// known (set MARLIX_ROOT)".
Result<std::filesystem::path> ResolveDataRootFrom(const RootInputs& in);

// ResolveDataRootFrom with the process's environment, folders and file access.
Result<std::filesystem::path> ResolveDataRoot();

// Whether this process may create and write files in `root`: its "data" folder when that
// exists, else the root itself (a read-only file system counts as not writable).
bool DataRootWritable(const std::filesystem::path& root);

}  // namespace marlix::app
