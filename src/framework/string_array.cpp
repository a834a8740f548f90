// StringArray: removal and clearing keep the capacity and leave freed slots empty.
#include "framework/string_array.h"

#include <utility>

namespace korvalume {

void StringArray::RemoveAt(int32_t index) {
  const int32_t count = Count();
  if (index < 0 || index >= count) return;
  for (int32_t i = index; i + 1 < count; ++i) Slot(i) = std::move(Slot(i + 1));
  Slot(count - 1) = FrameworkString();
  SetCount(count - 1);
}

void StringArray::Clear() { SetCount(0); }

}  // namespace korvalume
