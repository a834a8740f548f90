// The scene manifest as the content service sends it (descrambled): whatever it says, every
// file it keeps has a plain name, so nothing is ever read or written outside the content folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "updater/scene_update.h"

namespace korvalume {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = fuzz::Scratch() + "scene/";
  static const bool made = (fuzz::EmptyFolder(folder), true);
  (void)made;
  if (size > (size_t{1} << 20)) return -1;
  SceneFileSet set(folder, folder);
  SceneUpdate::ReadManifest(fuzz::AsText(data, size), set);
  set.Check();  // the folder is empty: every entry not announced as "0" mismatches
  for (const std::string& name : set.Mismatches()) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
      fuzz::Fail("kept a file name that is not plain: " + name);
    }
  }
  return 0;
}

}  // namespace korvalume
