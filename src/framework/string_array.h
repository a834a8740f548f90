// StringArray: the growable array of framework strings, with removal and clearing.
#pragma once

#include <cstdint>

#include "framework/framework_string.h"
#include "framework/growable_array.h"

namespace korvalume {

class StringArray : public GrowableArray<FrameworkString> {
 public:
  using GrowableArray<FrameworkString>::GrowableArray;

  /// Removes the element at the index, moving the later ones down; an index outside
  /// [0, count) does nothing.
  void RemoveAt(int32_t index);
  /// Every element set empty, count 0; the capacity is kept.
  void Clear();
};

template <>
struct ContainerTypeName<StringArray> {
  static const char* Name(bool longForm) { return longForm ? "Wm3.AttributeArray" : "Array"; }
};

}  // namespace korvalume
