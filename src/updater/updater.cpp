// The updater object: construction, the whole run, initialization with its modes, texts.
#include "updater/updater.h"

#include <string>
#include <utility>

#include "framework/log.h"
#include "framework/option_parser.h"
#include "framework/settings.h"
#include "framework/text.h"
#include "net/update_job.h"
#include "platform/clock.h"
#include "ui/text_tables.h"
#include "updatedata/hash_list.h"
#include "updatedata/signed_document.h"
#include "updater/release_tool.h"

namespace korvalume {

namespace {

Updater* current = nullptr;

// The keys of the texts LoadTexts fetches, in the order of UpdaterText.
constexpr const char* kTextKeys[kUpdaterTextCount] = {
    "error",  "checking version...", "new updater",    "play",       "packets",      "skip",
    "remain", "failed temp file",    "failed updater", "quib check", "quib download"};

}  // namespace

const char* DefaultUpdaterName() {
#if defined(_WIN32)
  return "updater.exe";
#else
  return "updater";
#endif
}

Updater::Updater()
    : application(std::make_unique<Application>()),
      bugReportAddress(("http://" + SettingValue(Setting::Bugreport) + "/errorHandler.aspx?").c_str()) {
  application->SetOwner(this);
  current = this;
}

Updater::~Updater() {
  job.reset();
  scene.reset();
  options.reset();
  TextTables::Release();
  application.reset();
  if (current == this) current = nullptr;
}

Updater* Updater::Current() { return current; }

void Updater::SetApplication(std::unique_ptr<Application> replacement) {
  if (!replacement) return;
  replacement->SetOwner(this);
  application = std::move(replacement);
}

void Updater::ExitHook() {}

void Updater::Exit() {
  UpdaterLog("exit");
  ExitHook();
}

void Updater::LoadTexts() {
  TextTables& tables = TextTables::Instance();
  tables.SetLanguage(language.View());
  for (int i = 0; i < kUpdaterTextCount; ++i) texts[static_cast<size_t>(i)] = tables.Lookup(kTextKeys[i]);
}

std::string Updater::BuildArguments(const std::string& prefix, const OptionParser& parser) {
  std::string result = prefix;
  const char* raw = parser.RawText();
  if (raw == nullptr) return result;
  std::string scratch(raw);
  char* position = nullptr;
  for (char* token = NextToken(scratch.data(), " \n", &position); token != nullptr;
       token = NextToken(nullptr, " \n", &position)) {
    const std::string_view text(token);
    result += ' ';
    if (text.find(' ') != std::string_view::npos) {
      result += '"';
      result += text;
      result += '"';
    } else {
      result += text;
    }
  }
  return result;
}

bool Updater::EndMode() {
  if (errorText.empty()) return true;
  application->LastErrorMessage(errorText);
  return false;
}

bool Updater::Init(const std::string& commandLine) {
  UpdaterLog("init");
  OptionParser c(commandLine.c_str());
  FrameworkString path;
  if (c.GetArgument(path) != 0) programPath = path.Str();

  // The role of this process follows from the name it runs under alone.
  const std::string& program = programPath ? *programPath : std::string();
  const size_t slash = program.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  const FrameworkString expected(updaterName ? *updaterName : std::string(DefaultUpdaterName()));
  if (FrameworkString(name).ToLower() != expected.ToLower()) {
    RenewUpdater(c, name);
    return false;
  }

  LoadPublicKey();
  if (!AssembleOptions(c)) return false;
  FrameworkString toDelete;
  if (c.GetValue("delete", toDelete) != 0) deleteFile = toDelete.Str();

  if (!ReadOptions(*options)) return false;
  LoadTexts();

  if (hashFile) {
    WriteUpdaterHash();
    return EndMode();
  }

  versionPath = VersionFolder(gameName, platformName, edition, testStage) + NewestVersionFileName(modules);

  if (installFile) {
    InstallPacketFile();
    return EndMode();
  }
  if (releaseMode) {
    BuildRelease();
    return EndMode();
  }

  if (!AcquireInstanceLock()) return false;
  if (deleteFile && !deleteFile->empty()) RemoveOldUpdater();
  UpdaterLog("connect");
  return StartUpdate();
}

int Updater::Run(int showCommand, const std::string& commandLine, Watchdog* end) {
  watchdog = end;
  if (!Init(commandLine)) {
    UpdaterLog("return error RETURN_INIT");
    return 4;
  }
  FrameworkString given;
  if (options->IsSet("release") || options->GetValue("hash", given) != 0 ||
      options->GetValue("install", given) != 0)
    return 0;

  if (!application->Initialize(showCommand, commandLine, watchdog, language)) {
    ReleaseInstanceLock();
    UpdaterLog("return error RETURN_INIT");
    return 4;
  }
  application->SetStatusText(Text(UpdaterText::CheckingVersion));
  application->SetButtonText(Text(UpdaterText::Skip));
  state = 1;
  const int result = application->Run();
  Finish();
  UpdaterLog("return " + std::to_string(result));
  return result;
}

void Updater::WriteUpdaterHash() {
  if (hashFile) korvalume::WriteUpdaterHash(*hashFile, "updater.hash", errorText);
}

ReleaseOptions Updater::ToolReleaseOptions() const {
  ReleaseOptions release;
  release.oldVersion = tool.oldVersion.value_or("");
  release.oldHashes = tool.oldHashes.value_or("");
  release.newVersion = tool.newVersion.value_or("");
  release.newHashes = tool.newHashes.value_or("");
  release.source = tool.source.value_or("");
  release.target = tool.target.value_or("");
  release.tag = tool.tag.value_or("");
  release.url = tool.url.value_or("");
  release.platform = tool.platform.value_or("");
  if (!modules.empty()) release.module = modules.front().Str();
  return release;
}

void Updater::BuildRelease() {
  std::u16string versionReport;
  korvalume::BuildRelease(ToolReleaseOptions(), errorText, versionReport);
  if (!versionReport.empty()) application->Print(u"%s", versionReport);
}

uint32_t Updater::WriteArchive(const std::string& name, const std::vector<FileHashEntry>& files) {
  return WriteReleasePacket(ToolReleaseOptions(), name, files, errorText);
}

std::string Updater::WriteVersionEntry(const std::string& name, uint32_t size, const std::string& kind,
                                       const std::vector<FileHashEntry>& files) {
  return ReleaseVersionEntry(ToolReleaseOptions(), name, size, kind, files);
}

}  // namespace korvalume
