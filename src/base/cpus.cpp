#include "base/cpus.h"

#include <algorithm>
#include <thread>

namespace marlix {

int AllowedCpuCount(const cpu_set_t* mask, unsigned fallback) {
  if (mask == nullptr) return static_cast<int>(std::max(1u, fallback));
  return std::max(1, CPU_COUNT(mask));
}

int AllowedCpuCount() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Fails on a machine with more cores than a cpu_set_t holds: the machine's count then.
  const bool read = ::sched_getaffinity(0, sizeof mask, &mask) == 0;
  return AllowedCpuCount(read ? &mask : nullptr, std::thread::hardware_concurrency());
}

}  // namespace marlix
