// Opens the native window through the window module, loaded the first time a display is
// there: GTK and WebKit (a hundred libraries and tens of MiB once mapped) stay out of a run
// without one. The module lies beside the program and takes what it uses of the program's
// own code from the program, so both share one copy of it.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "shell/detail/window.h"

namespace marlix::shell::detail {
namespace {

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<NativeWindow> NativeWindow::Open(const WindowOptions& options,
                                                 const std::filesystem::path& web_data_dir,
                                                 const Logger& logger) {
  if (!hasDisplay()) {
    logger.Info("no display: running without a window");
    return nullptr;
  }
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    logger.Warn("window module not found: running without a window",
                {{"error", Error::FromErrno(ec.value())}});
    return nullptr;
  }
  const std::filesystem::path module = program.parent_path() / kWindowModuleFile;
  // Kept loaded to the end of the process: GTK cannot be unloaded.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    logger.Warn(
        "window module cannot load: running without a window",
        {{"module", module.string()}, {"error", std::string(why != nullptr ? why : "unknown")}});
    return nullptr;
  }
  auto* open = reinterpret_cast<OpenNativeWindowFunc*>(::dlsym(handle, kWindowModuleEntry));
  if (open == nullptr) {
    logger.Warn("window module has no entry: running without a window",
                {{"module", module.string()}});
    return nullptr;
  }
  return std::unique_ptr<NativeWindow>(open(options, web_data_dir, logger));
}

}  // namespace marlix::shell::detail
