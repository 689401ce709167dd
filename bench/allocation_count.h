// Counts every plain allocation of the process, for benchmarks that report allocations per
// operation. It replaces the global operator new, so a binary includes it from exactly
// one source file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace marlix::bench {

inline std::atomic<std::uint64_t> g_allocations{0};

inline std::uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace marlix::bench

// The array forms fall back on these in libstdc++. They stay out of line: inlined, GCC pairs
// malloc() or free() with its own idea of the other operator and warns about a mismatch
// that is not there.
[[gnu::noinline]] void* operator new(std::size_t n) {
  marlix::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
