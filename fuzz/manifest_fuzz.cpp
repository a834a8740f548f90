// The manifest parser on arbitrary text: every text it takes is written back as a text that reads
// back the same, and every fault it stops at lies on a line of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "updatedata/manifest.h"

namespace korvalume {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (size_t{1} << 20)) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ManifestParse parsed = ParseManifest(text);
  if (!parsed.manifest) {
    if (parsed.fault == ManifestFault::None) fuzz::Fail("refused without a fault");
    if (static_cast<size_t>(parsed.line) > size / 2 + 1) fuzz::Fail("fault past the last line");
    if (Describe(parsed.fault, parsed.line).rfind("Bad Manifest! (", 0) != 0)
      fuzz::Fail("fault without its text");
    return 0;
  }
  const std::string written = ManifestText(*parsed.manifest);
  if (written.empty()) fuzz::Fail("a manifest that was read cannot be written");
  const ManifestParse again = ParseManifest(written);
  if (!again.manifest) fuzz::Fail("the written text does not read back");
  if (again.manifest->updateNumber != parsed.manifest->updateNumber ||
      again.manifest->packets != parsed.manifest->packets ||
      again.manifest->files != parsed.manifest->files) {
    fuzz::Fail("the written text reads back as another manifest");
  }
  return 0;
}

}  // namespace korvalume
