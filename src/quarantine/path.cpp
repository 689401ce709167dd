/*
 * Finds the quarantine's state file by trying sources in a fixed order: the file variable, the
 * root variable, the executable's folder, then the working folder. resolvePath gathers these
 * inputs from the process and resolvePathFrom decides on them alone, so the decision can be tested
 * without touching the environment.
 */
#include "quarantine/path.h"

#include <cstdlib>
#include <system_error>

#include "base/project_root.h"
#include "base/text.h"

namespace marlix::quarantine {
namespace fs = std::filesystem;
namespace {

fs::path fileUnder(const fs::path& root) { return root / kDataFolder / kStateFileName; }

// getenv needs a terminated string, which a string_view does not promise, hence the copy. An unset
// variable reads the same as an empty one.
std::string readEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

}  // namespace

fs::path resolvePathFrom(const PathInputs& in) {
  if (std::string_view file = TrimSpace(in.quarantine_file); !file.empty())
    return CleanPath(fs::path(file));
  if (std::string_view root = TrimSpace(in.root); !root.empty())
    return fileUnder(CleanPath(fs::path(root)));
  if (in.executable_dir) {
    const fs::path& dir = *in.executable_dir;
    if (auto root = FindProjectRoot(dir, kProjectRootSearchFolders)) return fileUnder(*root);
    // An installed layout: <prefix>/bin/<program> keeps its data in <prefix>/data.
    const fs::path cleaned = CleanPath(dir);
    // For example, /opt/app/bin gives /opt/app/data/peer-quarantine.json.
    if (AsciiToLower(cleaned.filename().string()) == "bin") return fileUnder(cleaned.parent_path());
  }
  if (!in.working_dir) return fileUnder(fs::path());
  if (auto root = FindProjectRoot(*in.working_dir, kProjectRootSearchFolders))
    return fileUnder(*root);
  return fileUnder(*in.working_dir);
}

fs::path resolvePath() {
  PathInputs in;
  in.quarantine_file = readEnv(kQuarantineFileEnv);
  in.root = readEnv(kRootEnv);
  // Only read what a set variable would not make unnecessary: the walk up from the
  // executable tests files on disk.
  if (TrimSpace(in.quarantine_file).empty() && TrimSpace(in.root).empty()) {
    if (auto dir = ExecutableDir()) in.executable_dir = *dir;
    // With an error code a vanished working folder does not throw; working_dir stays unset and the
    // path becomes relative.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) in.working_dir = std::move(cwd);
  }
  return resolvePathFrom(in);
}

fs::path resolvePathIn(const fs::path& data_dir) {
  const std::string file = readEnv(kQuarantineFileEnv);
  // The file rule is the first one tried, so the unset inputs are not consulted.
  if (!TrimSpace(file).empty()) return resolvePathFrom({.quarantine_file = file});
  return data_dir / kStateFileName;
}

}  // namespace marlix::quarantine
