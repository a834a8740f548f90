// Fuzz target: any bytes given to the object stream reader end in success or a failure reason,
// never a crash, a leak or an allocation beyond the input.
#include <cstddef>
#include <cstdint>

#include "framework/attribute_collection.h"
#include "framework/object.h"
#include "framework/object_stream.h"
#include "framework/rtti.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Naming a collection record links the collections in, so their factories are queued too.
  static const bool initialized =
      (korvalume::RunInitializers(), korvalume::AttributeArray::kRtti.Name() != nullptr);
  (void)initialized;
  korvalume::ObjectStream in;
  if (in.Load(data, size)) {
    // What was read must write again.
    korvalume::ObjectStream out;
    for (korvalume::Object* object : in.TopObjects()) out.Insert(object);
    (void)out.Save();
  }
  return 0;
}
