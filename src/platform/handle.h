// One RAII owner for every kind of native handle (file descriptors, sockets, pipe ends, processes).
#pragma once

#include <cstdint>
#include <utility>

namespace korvalume::platform {

/// Owns one native handle and closes it through its traits. A traits type provides
///   using Native = ...;                        the handle's native type
///   static constexpr Native Invalid();         the value that holds nothing
///   static int Close(Native handle);           closes it; 0 on success, else the native error
/// The destructor never throws and ignores the close result; call Close() to see it.
template <typename Traits>
class ScopedHandle {
 public:
  using Native = typename Traits::Native;

  ScopedHandle() = default;
  explicit ScopedHandle(Native handle) : handle_(handle) {}
  ~ScopedHandle() { Close(); }

  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.take()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.take());
    return *this;
  }

  explicit operator bool() const { return handle_ != Traits::Invalid(); }
  Native get() const { return handle_; }

  /// Gives up ownership without closing; the handle is the caller's afterwards.
  Native take() { return std::exchange(handle_, Traits::Invalid()); }

  /// Closes the held handle (if any) and takes the new one.
  void reset(Native handle = Traits::Invalid()) {
    Close();
    handle_ = handle;
  }

  /// Closes the held handle; 0 when nothing was held or closing succeeded, else the native error.
  int Close() {
    if (handle_ == Traits::Invalid()) return 0;
    return Traits::Close(take());
  }

 private:
  Native handle_ = Traits::Invalid();
};

/// POSIX file descriptors (also pipe ends); -1 holds nothing.
struct FileDescriptorTraits {
  using Native = int;
  static constexpr Native Invalid() { return -1; }
  /// close(2); 0 on success, else errno. Implemented by the POSIX backend only.
  static int Close(Native fd);
};

using FileDescriptor = ScopedHandle<FileDescriptorTraits>;

}  // namespace korvalume::platform
