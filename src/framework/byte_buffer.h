// A byte vector that grows without writing the new room: for buffers that a receive or a read
// fills right after growing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/memory.h"

namespace korvalume {

/// std::allocator, except that an element made without a value is left uninitialised instead
/// of being zeroed: a large download grown before each receive would otherwise be written
/// twice, once with zeros and once with its bytes. Large blocks ask for large pages, since
/// such a buffer is written through once and a fault per small page is most of that cost.
template <class T>
class UninitializedAllocator : public std::allocator<T> {
 public:
  using value_type = T;
  /// From this size on a block asks for large pages; below it the pages are few anyway.
  static constexpr size_t kLargePagesFrom = size_t{8} << 20;

  UninitializedAllocator() noexcept = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>& /*other*/) noexcept {}

  T* allocate(size_t count) {
    T* block = std::allocator<T>::allocate(count);
    if (count >= kLargePagesFrom / sizeof(T)) platform::PreferLargePages(block, count * sizeof(T));
    return block;
  }

  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };

  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend bool operator==(const UninitializedAllocator& /*a*/,
                         const UninitializedAllocator<U>& /*b*/) noexcept {
    return true;
  }
};

/// The buffer a response is received into and handed on in, from the socket to whoever uses
/// the body, without a copy on the way. resize() leaves the bytes it adds uninitialised; only
/// grow it for room that is written before it is read.
using ByteBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

}  // namespace korvalume
