// Player profiles from the game's XML file.
#include "updater/profile_config.h"

#include <tinyxml2.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/files.h"

namespace korvalume {
namespace {

// A handful of profiles take a few kilobytes; a file far beyond that is no profile file, and
// reading it whole would only cost the player memory before the update.
constexpr size_t kMaxProfileFileBytes = size_t{4} << 20;

bool NonEmpty(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

ProfileConfig::ProfileConfig(std::string fileName) : fileName_(std::move(fileName)) {}

bool ProfileConfig::Read() {
  nicknames_.clear();
  // Read through the platform so the name is taken as UTF-8 everywhere and the size is bounded
  // before the parser sees a byte.
  std::vector<uint8_t> bytes;
  if (platform::ReadWholeFile(fileName_, bytes, kMaxProfileFileBytes) != platform::LoadResult::Loaded) {
    return false;
  }
  tinyxml2::XMLDocument document;
  if (document.Parse(reinterpret_cast<const char*>(bytes.data()), bytes.size()) != tinyxml2::XML_SUCCESS) {
    return false;
  }
  const tinyxml2::XMLElement* profiles = document.FirstChildElement("profiles");
  if (profiles == nullptr) return false;
  for (const tinyxml2::XMLElement* child = profiles->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (std::string_view(child->Name()) != "profile") continue;
    const tinyxml2::XMLElement* player = child->FirstChildElement("player");
    if (player == nullptr) continue;
    const char* nickname = player->Attribute("nickname");
    if (NonEmpty(nickname) && NonEmpty(player->Attribute("password"))) nicknames_.emplace_back(nickname);
  }
  return !nicknames_.empty();
}

}  // namespace korvalume
