// The game's profile file: any XML gives at most the nicknames of players with a password.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "updater/profile_config.h"

namespace korvalume {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::Scratch() + kProfileConfigFile;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fuzz::Fail("cannot write the profile file");
  const bool written = std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) fuzz::Fail("cannot write the profile file");
  ProfileConfig profiles(path);
  const bool named = profiles.Read();
  if (named == profiles.Nicknames().empty()) fuzz::Fail("result does not match the nicknames");
  for (const std::string& nickname : profiles.Nicknames()) {
    if (nickname.empty()) fuzz::Fail("an empty nickname");
  }
  return 0;
}

}  // namespace korvalume
