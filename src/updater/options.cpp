// The effective options (config.bin merged with the command line), the installation id and
// ReadOptions.
#include <cstdio>
#include <string>
#include <vector>

#include "framework/log.h"
#include "framework/option_parser.h"
#include "framework/text.h"
#include "platform/clock.h"
#include "updatedata/scramble.h"
#include "updater/updater.h"

namespace korvalume {

namespace {

// A value the option text would split (blanks, line ends) is quoted so that it stays one
// token; a value with a double quote could end that quoting and add options of its own.
bool AppendGameFlag(std::string& text, std::string_view name, std::string_view value) {
  if (value.find('"') != std::string_view::npos) return false;
  text += "\n-";
  text += name;
  text += '\n';
  if (value.find_first_of(" \t\r\n") != std::string_view::npos) {
    text += '"';
    text += value;
    text += '"';
  } else {
    text += value;
  }
  return true;
}

std::optional<std::string> OptionalValue(OptionParser& parser, std::string_view name) {
  FrameworkString value;
  if (parser.GetValue(name, value) == 0) return std::nullopt;
  return value.Str();
}

// The configuration may be read from anywhere, but the id is only written back to a file
// below the working folder: "-config" must not make the updater append to any file it can
// read.
bool InsideWorkingFolder(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\' || path.find(':') != std::string_view::npos)
    return false;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

bool EndsInSeparator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

}  // namespace

std::string GenerateInstallationId() {
  const platform::DateTime now = platform::UtcNow();
  const uint32_t t =
      static_cast<uint32_t>((now.second + 60 * now.minute + 3600 * now.hour) * 1000 + now.millisecond);
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(t >> (i % 4));
  int64_t previous = platform::PerformanceCounter();
  for (int i = 0; i < 16; ++i) {
    platform::SleepMs(13);
    const int64_t counter = platform::PerformanceCounter();
    bytes[i] ^= static_cast<uint8_t>(static_cast<uint8_t>(counter) - static_cast<uint8_t>(previous));
    previous = counter;
  }
  return Base64Encode(bytes, sizeof bytes);
}

bool Updater::AssembleOptions(OptionParser& commandLine) {
  bool flag = false;
  if (commandLine.GetFlag("check", flag) != 0) {
    options = std::make_unique<OptionParser>(commandLine.RawText());
    return true;
  }
  commandLine.GetString("config", configPath);

  std::optional<std::vector<uint8_t>> stored = ReadScrambledFile(configPath.Str());
  if (!stored) {
    FrameworkString ignored;
    if (commandLine.IsSet("release") || commandLine.GetValue("hash", ignored) != 0) {
      UpdaterLog("bad config file ignored.");
      options = std::make_unique<OptionParser>(commandLine.RawText());
      return true;
    }
    UpdaterLog("bad config file");
    std::fputs("bad config file", stderr);
    std::fflush(stderr);
    return false;
  }

  // The option text ends at a NUL byte, as a file descrambled under the wrong key may hold.
  std::string configText(stored->begin(), stored->end());
  const std::string visibleConfig = configText.substr(0, configText.find('\0'));
  std::string text = "\"" + programPath.value_or("") + "\"\n" + visibleConfig;

  OptionParser config(visibleConfig.c_str());
  FrameworkString allowed;
  if (config.GetValue("allowedgameflags", allowed) != 0) {
    std::vector<std::string_view> names;
    const std::string_view list = allowed.View();
    for (size_t start = 0;;) {
      const size_t comma = list.find(',', start);
      names.push_back(
          list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // The list ends at its first empty name, which is still looked up once.
    for (size_t i = 0;; ++i) {
      const std::string_view name = i < names.size() ? names[i] : std::string_view();
      FrameworkString value;
      if (commandLine.GetValue(name, value) != 0 && !AppendGameFlag(text, name, value.View())) {
        UpdaterLog("game flag " + std::string(name) + " ignored: its value holds a double quote");
      }
      if (name.empty()) break;
    }
  }
  text += "\n-quibpath\n";
  text += sceneFolder.View();

  options = std::make_unique<OptionParser>(text.c_str());
  FrameworkString existingId;
  if (options->GetValue("installation", existingId) == 0) {
    const std::string line = "\n-installation " + GenerateInstallationId();
    configText += line;
    if (!InsideWorkingFolder(configPath.View())) {
      UpdaterLog("config file outside the working folder, installation id not saved: " + configPath.Str());
    } else if (visibleConfig.size() != stored->size()) {
      // An id appended after the NUL would never be read, so every run would add one; cutting
      // the file at the NUL could destroy a configuration that was only read under another key.
      UpdaterLog("config file holds a NUL byte, installation id not saved: " + configPath.Str());
    } else {
      WriteScrambledFile(std::vector<uint8_t>(configText.begin(), configText.end()), configPath.Str());
    }
    options = std::make_unique<OptionParser>((text + line).c_str());
  }
  return true;
}

bool Updater::ReadOptions(OptionParser& p) {
  FrameworkString value;
  if (p.GetArgument(value) == 0) return false;
  programPath = value.Str();

  if (auto hash = OptionalValue(p, "hash")) {
    hashFile = std::move(hash);
    return true;
  }
  if (p.GetString("language", language) == 0) return false;
  if (p.GetString("edition", edition) == 0) return false;
  if (p.GetString("game", gameName) == 0) return false;
  p.GetString("gamelogfile", gameLogFile);
  p.GetString("bugreport", bugReportAddress);

  if (p.IsSet("check")) {
    UpdaterLog("ERROR: commandline option \"check\" does not exist anymore!");
  } else if (auto execute = OptionalValue(p, "execute")) {
    executeOption = std::move(execute);
  } else if (p.IsSet("release")) {
    releaseMode = true;
  } else {
    installFile = OptionalValue(p, "install");
    if (!installFile) return false;
  }

  if (releaseMode) {
    std::optional<std::string>* const toolFields[] = {&tool.oldVersion, &tool.oldHashes, &tool.newVersion,
                                                      &tool.newHashes,  &tool.source,    &tool.target,
                                                      &tool.tag,        &tool.url,       &tool.platform};
    static constexpr const char* kToolNames[] = {"old_version", "old_hashes", "new_version",
                                                 "new_hashes",  "source",     "target",
                                                 "tag",         "url",        "platform"};
    for (size_t i = 0; i < std::size(kToolNames); ++i) {
      *toolFields[i] = OptionalValue(p, kToolNames[i]);
      if (!*toolFields[i]) return false;
    }
    FrameworkString module;
    if (p.GetValue("module", module) != 0) modules.push_back(module);
    if (!EndsInSeparator(*tool.source)) *tool.source += '/';
    if (!EndsInSeparator(*tool.target)) *tool.target += '/';
  } else if (!installFile) {
    if (auto id = OptionalValue(p, "installation")) installationId = std::move(id);
    FrameworkString module;
    for (int32_t at = p.GetValue("module", module); at != 0; at = p.GetValue("module", module, at)) {
      bool known = false;
      for (const auto& m : modules) known = known || m == module;
      if (!known) modules.push_back(module);
    }
  }

  if (p.IsSet("test")) testStage = true;
  if (auto local = OptionalValue(p, "local")) {
    localVersionFile = std::move(local);
    useLocal = true;
  }
  if (p.IsSet("nohash")) noHash = true;
  if (auto name = OptionalValue(p, "updater")) updaterName = std::move(name);
  if (p.GetString("quibpath", sceneFolder) != 0) sceneEnabled = true;
  return true;
}

}  // namespace korvalume
