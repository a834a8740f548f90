// The effective options (config.bin merged with the command line), the installation id and
// ReadOptions.
#include <cstdio>
#include <string>
#include <vector>

#include "framework/ascii.h"
#include "framework/log.h"
#include "framework/option_parser.h"
#include "framework/settings.h"
#include "framework/text.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "updatedata/installed_file.h"
#include "updatedata/scramble.h"
#include "updater/updater_config.h"

namespace korvalume {

namespace {

// A value the option text would split (blanks, line ends) is quoted so that it stays one
// token; a value with a double quote could end that quoting and add options of its own.
bool AppendGameFlag(std::string& text, std::string_view name, std::string_view value) {
  if (value.find('"') != std::string_view::npos) return false;
  text += "\n-";
  text += name;
  text += '\n';
  text += platform::QuotedIfSplit(value, " \t\r\n");
  return true;
}

std::optional<std::string> OptionalValue(OptionParser& parser, std::string_view name) {
  FrameworkString value;
  if (parser.GetValue(name, value) == 0) return std::nullopt;
  return value.Str();
}

// The configuration may be read from anywhere, but the id is only written back to a file
// below the working folder: "-config" must not make the updater append to any file it can
// read. A ":" anywhere is refused as well, since Windows takes it for a drive ("c:x") or a
// stream of another file ("config.bin:x").
bool InsideWorkingFolder(std::string_view path) {
  return !IsUnsafeName(path) && path.find(':') == std::string_view::npos;
}

bool EndsInSeparator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// A run that finds a required option missing says which one, so that whoever wrote the
// configuration can act on it; the run itself ends without a message box. A tool mode is run
// by a publisher at a terminal, who is told there as well.
bool Missing(const std::string& what, bool tool = false) {
  UpdaterLog("missing " + what);
  if (tool) ReportToolFailure(u"missing " + WidenBytes(what));
  return false;
}

// The kind of run the options ask for, none when they name no mode at all. "hash" wins over
// everything; "check" stands for a normal run whatever else is given; then "execute",
// "release" and "install" in this order of precedence.
std::optional<RunMode> DecideMode(OptionParser& p) {
  FrameworkString value;
  if (p.GetValue("hash", value) != 0) return RunMode::Hash;
  const bool release = p.IsSet("release");
  const bool install = p.GetValue("install", value) != 0;
  if (p.IsSet("check") || p.GetValue("execute", value) != 0)
    return release || install ? RunMode::PrepareOnly : RunMode::Update;
  if (release) return RunMode::Release;
  if (install) return RunMode::Install;
  return std::nullopt;
}

}  // namespace

void ReportToolFailure(const std::u16string& error) {
  std::string bytes;
  bytes.reserve(error.size() + 1);
  std::u16string wide;  // a run of units above the bytes, converted whole so pairs stay pairs
  for (const char16_t unit : error) {
    if (unit >= 256) {
      wide += unit;
      continue;
    }
    bytes += WideToUtf8(wide);
    wide.clear();
    bytes += static_cast<char>(unit);
  }
  bytes += WideToUtf8(wide);
  const size_t start = bytes.find_first_not_of('\n');
  bytes.erase(0, start == std::string::npos ? bytes.size() : start);
  if (bytes.empty()) return;
  if (bytes.back() != '\n') bytes += '\n';
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

FrameworkString DefaultBugReportAddress() {
  return FrameworkString(("http://" + SettingValue(Setting::Bugreport) + "/errorHandler.aspx?").c_str());
}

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

std::unique_ptr<OptionParser> AssembleOptions(OptionParser& commandLine, UpdaterConfig& config) {
  bool flag = false;
  if (commandLine.GetFlag("check", flag) != 0) return std::make_unique<OptionParser>(commandLine.RawText());
  FrameworkString& configPath = config.configPath;
  commandLine.GetString("config", configPath);

  std::optional<std::vector<uint8_t>> stored = ReadScrambledFile(configPath.Str());
  if (!stored) {
    FrameworkString ignored;
    if (commandLine.IsSet("release") || commandLine.GetValue("hash", ignored) != 0) {
      UpdaterLog("bad config file ignored.");
      return std::make_unique<OptionParser>(commandLine.RawText());
    }
    UpdaterLog("bad config file");
    std::fputs("bad config file", stderr);
    std::fflush(stderr);
    return nullptr;
  }

  // The option text ends at a NUL byte, as a file descrambled under the wrong key may hold.
  std::string configText(stored->begin(), stored->end());
  const std::string visibleConfig = configText.substr(0, configText.find('\0'));
  std::string text = "\"" + config.programPath + "\"\n" + visibleConfig;

  OptionParser configOptions(visibleConfig.c_str());
  FrameworkString allowed;
  if (configOptions.GetValue("allowedgameflags", allowed) != 0) {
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
  text += config.sceneFolder.View();

  auto options = std::make_unique<OptionParser>(text.c_str());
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
  return options;
}

bool ReadOptions(OptionParser& p, UpdaterConfig& config) {
  FrameworkString value;
  if (p.GetArgument(value) == 0) return Missing("program path");
  config.programPath = value.Str();

  const std::optional<RunMode> mode = DecideMode(p);
  if (mode == RunMode::Hash) {
    config.mode = RunMode::Hash;
    config.hashFile = OptionalValue(p, "hash").value_or("");
    return true;
  }
  const bool tool = mode && IsOneShot(*mode);
  if (p.GetString("language", config.language) == 0) return Missing("option -language", tool);
  if (p.GetString("edition", config.edition) == 0) return Missing("option -edition", tool);
  if (p.GetString("game", config.gameName) == 0) return Missing("option -game", tool);
  p.GetString("gamelogfile", config.gameLogFile);
  p.GetString("bugreport", config.bugReportAddress);

  if (p.IsSet("check")) {
    UpdaterLog("ERROR: commandline option \"check\" does not exist anymore!");
  } else if (mode == RunMode::Update || mode == RunMode::PrepareOnly) {
    config.executeOption = OptionalValue(p, "execute");
  } else if (mode == RunMode::Install) {
    config.installFile = OptionalValue(p, "install").value_or("");
  } else if (mode != RunMode::Release) {
    return Missing("option: one of -execute, -install or -release");
  }
  config.mode = *mode;

  if (config.mode == RunMode::Release) {
    ReleaseOptions& release = config.release;
    const struct {
      const char* name;
      std::string* field;
    } toolOptions[] = {{"old_version", &release.oldVersion},
                       {"old_hashes", &release.oldHashes},
                       {"new_version", &release.newVersion},
                       {"new_hashes", &release.newHashes},
                       {"source", &release.source},
                       {"target", &release.target},
                       {"tag", &release.tag},
                       {"url", &release.url},
                       {"platform", &release.platform}};
    for (const auto& option : toolOptions) {
      std::optional<std::string> given = OptionalValue(p, option.name);
      if (!given) return Missing(std::string("option -") + option.name, true);
      *option.field = std::move(*given);
    }
    // A release belongs to one module at most: the first one given.
    if (auto module = OptionalValue(p, "module")) release.module = std::move(module);
    if (!EndsInSeparator(release.source)) release.source += '/';
    if (!EndsInSeparator(release.target)) release.target += '/';
  } else if (config.mode != RunMode::Install) {
    if (auto id = OptionalValue(p, "installation")) config.installationId = std::move(id);
    FrameworkString module;
    for (int32_t at = p.GetValue("module", module); at != 0; at = p.GetValue("module", module, at)) {
      bool known = false;
      for (const auto& m : config.modules) known = known || m == module;
      if (!known) config.modules.push_back(module);
    }
  }

  if (p.IsSet("test")) config.testStage = true;
  if (auto local = OptionalValue(p, "local")) config.localVersionFile = std::move(local);
  if (p.IsSet("nohash")) config.noHash = true;
  if (auto name = OptionalValue(p, "updater")) config.updaterName = std::move(name);
  if (p.GetString("quibpath", config.sceneFolder) != 0) config.sceneEnabled = true;
  return true;
}

}  // namespace korvalume
