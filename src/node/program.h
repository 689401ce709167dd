// The whole of a headless node program: marlix-node, and programs that run the same node
// with collaborators only C++ can give it (core::AppOptions). It reads one JSON
// configuration file (the core's Config fields by name; --help lists them), takes the data
// folder's instance lock, logs to marlix.log in the log folder and to standard output, and
// runs the core until RunFor has passed or SIGINT or SIGTERM arrives, then stops it within
// the shutdown timeout.
#pragma once

#include <string_view>

#include "core/app.h"

namespace marlix::node {

// Runs the program named `name` (in its usage and errors) with the command line
// `argv[0..argc)`. Returns the exit status: 0 after a clean stop, 1 when the run failed, 2
// when it could not start. Blocks SIGINT and SIGTERM in the calling thread (and so in every
// thread started after) and ignores SIGPIPE; call it from main before any thread starts. A
// run whose shut-down timed out ends the process with _exit.
int RunNodeProgram(std::string_view name, int argc, char** argv,
                   const core::AppOptions& options = {});

}  // namespace marlix::node
