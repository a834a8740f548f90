// The version file parser on arbitrary text: it must end after at most one call per line, stay
// inside the text and describe every fault it stops at.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "updatedata/version_file.h"

namespace korvalume {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch();  // packet files are hashed below the working folder, which stays empty
  if (size > (size_t{1} << 20)) return -1;
  VersionFile file{FrameworkString(static_cast<int32_t>(size), data)};
  size_t calls = 0;
  while (!file.ParseLine()) {
    if (++calls > size + 1) fuzz::Fail("ParseLine does not finish");
  }
  if (static_cast<size_t>(file.position) > size) fuzz::Fail("position past the end of the text");
  if (file.HasError()) {
    if (Describe(file.error).rfind("Bad VersionFile! (", 0) != 0) fuzz::Fail("fault without its text");
    if (file.openPacket) fuzz::Fail("a failed document keeps an open packet");
  }
  // Once finished it stays finished.
  if (!file.ParseLine()) fuzz::Fail("ParseLine goes on after the end");
  return 0;
}

}  // namespace korvalume
