// How many cores the program may use: the CPU affinity mask it runs under (which taskset,
// cpusets and container limits narrow), not how many the machine has. Sizing a pool of
// busy threads by the machine's count puts more of them than there are cores they may
// run on, and they take turns on those.
#pragma once

#include <sched.h>

namespace marlix {

// The cores set in `mask` (at least 1); `fallback` (at least 1) when there is no mask
// (null: it could not be read).
int AllowedCpuCount(const cpu_set_t* mask, unsigned fallback);

// The cores the calling thread may run on, from its affinity mask; the machine's count
// when the mask cannot be read.
int AllowedCpuCount();

}  // namespace marlix
