#include "base/thread_name.h"

#include <pthread.h>

#include <algorithm>

namespace marlix {

namespace {
constexpr std::size_t kMaxThreadName = 15;  // plus the terminating NUL
}

void SetCurrentThreadName(std::string_view name) {
  std::size_t n = std::min(name.size(), kMaxThreadName);
  // Never end inside a multi-byte character: back up over continuation bytes.
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  const std::string cut(name.substr(0, n));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string CurrentThreadName() {
  char buf[kMaxThreadName + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace marlix
