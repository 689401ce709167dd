// A byte buffer that is not zero-filled when sized.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace marlix {

// An allocator that leaves elements made without a value uninitialised (a resize or a
// sized construction writes nothing), for buffers a read fills right away.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

// Bytes that a sized construction or a resize leaves unwritten: a large buffer about to be
// filled by reads costs no pass of zeros first. Reads as a ByteView like Bytes.
using FillBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace marlix
