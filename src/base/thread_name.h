// Names for the program's threads, as the system shows them (/proc/<pid>/task/<tid>/comm,
// ps -L, gdb, the diagnostics thread dump).
#pragma once

#include <string>
#include <string_view>

namespace marlix {

// Names the calling thread `name`, cut to the 15 bytes the system keeps (at a UTF-8
// character boundary). Naming is best effort: a failure is ignored.
void SetCurrentThreadName(std::string_view name);

// The calling thread's name as the system holds it; empty when it cannot be read.
std::string CurrentThreadName();

}  // namespace marlix
