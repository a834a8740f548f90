// The player profiles the game keeps in its folder, read for the nicknames they name.
#pragma once

#include <string>
#include <vector>

namespace korvalume {

/// The game's profile file in the game folder.
inline constexpr const char* kProfileConfigFile = "ProfileConfig.xml";

/// Reads the nicknames of the profiles whose player has both a nickname and a password. The
/// updater never writes this file, and the password is only tested for being there: it is neither
/// kept nor sent.
class ProfileConfig {
 public:
  explicit ProfileConfig(std::string fileName);

  /// True when the file loaded and named at least one nickname; on false Nicknames() is empty.
  bool Read();

  /// The nicknames in document order, as UTF-8.
  const std::vector<std::string>& Nicknames() const { return nicknames_; }

 private:
  std::string fileName_;
  std::vector<std::string> nicknames_;
};

}  // namespace korvalume
