/*
 * Picks the folder below which the program writes. ResolveDataRoot gathers the environment, the
 * working folder and the executable's folder into one RootInputs, and ResolveDataRootFrom tries
 * them in order and stops at the first that applies. A root that was found goes through foundRoot,
 * which swaps an unwritable one for a per-user folder; a root named by the environment skips that
 * test.
 */
#include "app/data_root.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/project_root.h"
#include "base/text.h"

namespace marlix::app {
namespace fs = std::filesystem;
namespace {

std::string readEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

bool accessible(const fs::path& dir) {
  // Creating an entry in a folder needs both write and search permission. AT_EACCESS tests the
  // effective user, the one file creation goes by, not the real user.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

Result<fs::path> fallbackRoot(const fs::path& unwritable, const RootInputs& in) {
  if (fs::path xdg(TrimSpace(in.xdg_data_home)); xdg.is_absolute())
    return CleanPath(xdg / "marlix");
  if (fs::path home(TrimSpace(in.home)); home.is_absolute())
    return CleanPath(home / ".local" / "share" / "marlix");
  return Fail(fmt::format("{} is not writable and no home folder is known (set {})",
                          unwritable.string(), kRootEnv));
}

Result<fs::path> foundRoot(const fs::path& root, const RootInputs& in) {
  // An unset `writable` counts as writable, since calling an empty std::function throws.
  if (in.writable && !in.writable(root)) return fallbackRoot(root, in);
  return root;
}

}  // namespace

Result<fs::path> ResolveDataRootFrom(const RootInputs& in) {
  if (std::string_view env = TrimSpace(in.root_env); !env.empty()) {
    fs::path root(env);
    if (root.is_relative()) {
      if (!in.working_dir) return Fail(fmt::format("resolve {}: working folder unknown", kRootEnv));
      root = *in.working_dir / root;
    }
    return CleanPath(root);
  }
  if (in.working_dir && IsProjectRoot(*in.working_dir))
    return foundRoot(CleanPath(*in.working_dir), in);
  if (!in.executable_dir) return Fail("find executable folder");
  const fs::path dir = CleanPath(*in.executable_dir);
  if (AsciiToLower(dir.filename().string()) == "bin") return foundRoot(dir.parent_path(), in);
  if (auto root = FindProjectRoot(dir, kExecutableRootSearchFolders)) return foundRoot(*root, in);
  return foundRoot(dir, in);
}

bool DataRootWritable(const fs::path& root) {
  std::error_code ec;
  const fs::path data = root / kDataFolder;
  if (fs::is_directory(data, ec)) return accessible(data);
  return accessible(root);
}

Result<fs::path> ResolveDataRoot() {
  RootInputs in;
  in.root_env = readEnv(kRootEnv);
  in.xdg_data_home = readEnv("XDG_DATA_HOME");
  in.home = readEnv("HOME");
  in.writable = DataRootWritable;
  std::error_code ec;
  if (fs::path cwd = fs::current_path(ec); !ec) in.working_dir = std::move(cwd);
  // A named root needs no executable folder, so a failed lookup cannot block it. The trim matches
  // ResolveDataRootFrom, where a blank value counts as unset.
  if (TrimSpace(in.root_env).empty()) {
    auto dir = ExecutableDir();
    if (!dir) return Fail("find executable folder", dir.error());
    in.executable_dir = *dir;
  }
  return ResolveDataRootFrom(in);
}

}  // namespace marlix::app
