// GrowableArray: the framework's array with a fixed growth rule and clamped element access.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "framework/framework_string.h"

namespace korvalume {

/// Names of an element type as the reflective interfaces report them (long form: the
/// attribute class presenting such an element). Types without a specialisation answer
/// "void"; the object model specialises it for its own pointer types.
template <typename T>
struct ContainerTypeName {
  static const char* Name(bool /*longForm*/) { return "void"; }
};
template <>
struct ContainerTypeName<int32_t> {
  static const char* Name(bool longForm) { return longForm ? "Wm3.AttributeInt" : "Int"; }
};
template <>
struct ContainerTypeName<FrameworkString> {
  static const char* Name(bool longForm) { return longForm ? "Wm3.AttributeString" : "String"; }
};
template <>
struct ContainerTypeName<char> {
  static const char* Name(bool longForm) { return longForm ? "Wm3.AttributeChar" : "Char"; }
};

/// A growable array of T. Every slot of the capacity holds a constructed (value-initialised)
/// T, so pointer and integer slots start as none/zero and strings as empty. Indexes are
/// clamped, never rejected.
template <typename T>
class GrowableArray {
 public:
  /// An empty array; an increment below 1 counts as 1.
  explicit GrowableArray(int32_t growthIncrement = 1) : increment_(std::max<int32_t>(1, growthIncrement)) {}
  GrowableArray(const GrowableArray& other) { CopyFrom(other); }
  GrowableArray(GrowableArray&& other) noexcept { MoveFrom(other); }
  GrowableArray& operator=(const GrowableArray& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  GrowableArray& operator=(GrowableArray&& other) noexcept {
    if (this != &other) MoveFrom(other);
    return *this;
  }

  // Reflective interface, in its fixed order.

  /// Elements in use.
  virtual int32_t Count() const { return count_; }
  /// See ContainerTypeName.
  virtual const char* ElementTypeName(bool longForm) const { return ContainerTypeName<T>::Name(longForm); }
  /// Bytes per element.
  virtual int32_t ElementSize() const { return static_cast<int32_t>(sizeof(T)); }
  /// Address of the first slot; nullptr while the capacity is 0.
  virtual T* Data() { return elements_.get(); }
  /// Address of the element, the index clamped to [0, count - 1]; nullptr when the array
  /// is empty.
  virtual T* ElementAddress(int32_t index) {
    if (count_ <= 0) return nullptr;
    return &elements_[static_cast<size_t>(std::clamp(index, 0, count_ - 1))];
  }
  /// Appends a copy of the element, growing by max(capacity + increment, capacity * 1.1);
  /// returns the new element's address.
  virtual T* Append(const T& element) {
    // A full 32-bit count cannot grow; the last element stands in rather than overflowing.
    if (count_ == std::numeric_limits<int32_t>::max()) return &elements_[static_cast<size_t>(count_ - 1)];
    if (count_ + 1 > capacity_) {
      // The element may live in the block about to be replaced (a.Append(a[0])), so it is
      // copied before the block goes.
      T copy = element;
      ++count_;
      Reallocate(GrownCapacity(), true);
      T* slot = &elements_[static_cast<size_t>(count_ - 1)];
      *slot = std::move(copy);
      return slot;
    }
    ++count_;
    T* slot = &elements_[static_cast<size_t>(count_ - 1)];
    *slot = element;
    return slot;
  }
  /// n below 0 counts as 0. Grows the capacity to n when needed (keeping the elements);
  /// slots from n up to the old count are cleared, new slots start cleared.
  virtual void SetCount(int32_t n) {
    n = std::max<int32_t>(0, n);
    if (n > capacity_) Reallocate(n, true);
    for (int32_t i = n; i < count_; ++i) elements_[static_cast<size_t>(i)] = T{};
    for (int32_t i = count_; i < n; ++i) elements_[static_cast<size_t>(i)] = T{};
    count_ = n;
  }
  virtual ~GrowableArray() = default;

  // Further operations.

  /// c <= 0 frees the block (count and capacity 0); c equal to the capacity does nothing;
  /// otherwise a new block of c slots, keeping the first min(capacity, c) slots and
  /// lowering the count to c (keep), or with count 0 (no keep).
  void Reallocate(int32_t c, bool keep) {
    if (c <= 0) {
      elements_.reset();
      count_ = 0;
      capacity_ = 0;
      return;
    }
    if (c == capacity_) return;
    auto block = std::make_unique<T[]>(static_cast<size_t>(c));
    if (keep) {
      const int32_t kept = std::min(capacity_, c);
      for (int32_t i = 0; i < kept; ++i)
        block[static_cast<size_t>(i)] = std::move(elements_[static_cast<size_t>(i)]);
      count_ = std::min(count_, c);
    } else {
      count_ = 0;
    }
    elements_ = std::move(block);
    capacity_ = c;
  }

  /// Clamped element access (see ElementAddress). On an empty array the result is a
  /// value-initialised scratch element that belongs to no slot; writes to it are lost.
  T& operator[](int32_t index) {
    if (T* p = ElementAddress(index)) return *p;
    return Scratch();
  }
  const T& operator[](int32_t index) const { return const_cast<GrowableArray&>(*this)[index]; }

  int32_t Capacity() const { return capacity_; }
  int32_t GrowthIncrement() const { return increment_; }
  /// An increment below 1 counts as 1.
  void SetGrowthIncrement(int32_t increment) { increment_ = std::max<int32_t>(1, increment); }
  bool IsEmpty() const { return count_ == 0; }

  T* begin() { return elements_.get(); }
  T* end() { return elements_.get() + count_; }
  const T* begin() const { return elements_.get(); }
  const T* end() const { return elements_.get() + count_; }

 protected:
  T& Slot(int32_t index) { return elements_[static_cast<size_t>(index)]; }

 private:
  // The larger of capacity + increment and capacity * 1.1, held below the 32-bit limit.
  int32_t GrownCapacity() const {
    constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
    const int64_t stepped = int64_t{capacity_} + increment_;
    const auto scaled = static_cast<int64_t>(capacity_ * 1.1);
    return static_cast<int32_t>(std::min(kLimit, std::max(stepped, scaled)));
  }
  static T& Scratch() {
    static thread_local T scratch{};
    scratch = T{};
    return scratch;
  }
  void CopyFrom(const GrowableArray& other) {
    std::unique_ptr<T[]> block;
    if (other.capacity_ > 0) {
      block = std::make_unique<T[]>(static_cast<size_t>(other.capacity_));
      for (int32_t i = 0; i < other.count_; ++i)
        block[static_cast<size_t>(i)] = other.elements_[static_cast<size_t>(i)];
    }
    elements_ = std::move(block);
    count_ = other.count_;
    capacity_ = other.capacity_;
    increment_ = other.increment_;
  }
  void MoveFrom(GrowableArray& other) noexcept {
    elements_ = std::move(other.elements_);
    count_ = std::exchange(other.count_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    increment_ = other.increment_;
  }

  int32_t count_ = 0;
  int32_t capacity_ = 0;
  int32_t increment_ = 1;
  std::unique_ptr<T[]> elements_;
};

template <typename T>
struct ContainerTypeName<GrowableArray<T>> {
  static const char* Name(bool longForm) { return longForm ? "Wm3.AttributeArray" : "Array"; }
};

}  // namespace korvalume
