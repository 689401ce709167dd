// The page's files as the program carries them in memory (see cmake/embed_files.cmake).
#pragma once

#include <span>
#include <string_view>

#include "base/io.h"

namespace marlix::shell {

struct PageFile {
  std::string_view name;  // path below the page's folder: "index.html", "lib/status.js"
  ByteView data;
};

// The Marlix page (the files of web/), from the library marlix::page.
std::span<const PageFile> MarlixPageFiles();

// The shell's own script that binds the operations to the page ("bridge.js"), generated
// into the shell library.
std::span<const PageFile> BridgeScriptFiles();

}  // namespace marlix::shell
